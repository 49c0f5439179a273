/*
 * Converts projects, the other agents that share their folders, and the entries and contents of
 * the file preview to JSON and back. Records are opened under a spec and read key by key, with TRY
 * passing the first error to the caller. Members that may be empty are read with optional and
 * written through or_null, while the others are required. PreviewKind travels as a name, and one
 * array serves both its directions.
 */
#include "app/dto/project.hpp"

#include "codec_impl.hpp"

namespace quillmar::app::dto {

using detail::or_null;
using detail::record;
namespace json = qm::json;

namespace {

constexpr std::string_view kOtherAgentFields[] = {"id", "name"};
constexpr auto kOtherAgentSpec = record("struct OtherAgentDto", kOtherAgentFields);

constexpr std::string_view kProjectFields[] = {
    "id",           "profileId", "name",       "path",      "createdAt",     "lastOpenedAt",
    "connectionId", "isOpen",    "alsoUsedBy", "isHomeDir", "folderMissing", "allowShell"};
constexpr auto kProjectSpec = record("struct ProjectDto", kProjectFields);

// Position carries the meaning: entry i names the PreviewKind whose value is i. A new kind goes at
// the same place in the enumeration and here, and the count given to names<PreviewKind, 4> in
// payload.cpp goes up with it.
constexpr std::string_view kPreviewNames[] = {"text", "image", "binary", "too_large"};

constexpr std::string_view kEntryFields[] = {"path", "name", "isDir", "size", "modifiedMs"};
constexpr auto kEntrySpec = record("struct ArtifactEntryDto", kEntryFields);

constexpr std::string_view kContentFields[] = {"kind", "text", "base64", "mimeType", "size"};
constexpr auto kContentSpec = record("struct ArtifactContentDto", kContentFields);

}  // namespace

// The view points at a string literal, so it stays valid after the call. There is no range check:
// the value must be 0 to 3, where 3 gives `too_large`.
std::string_view wire_name(PreviewKind kind) noexcept {
  return kPreviewNames[static_cast<std::size_t>(kind)];
}

template <>
json::Decoded<OtherAgentDto> decode<OtherAgentDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kOtherAgentSpec));
  OtherAgentDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  return out;
}

template <>
json::Decoded<ProjectDto> decode<ProjectDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kProjectSpec));
  ProjectDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.profile_id = TRY(r.required("profileId", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  out.path = TRY(r.required("path", json::decode_string));
  out.created_at = TRY(r.required("createdAt", json::decode_i64));
  out.last_opened_at = TRY(r.optional("lastOpenedAt", json::decode_i64));
  out.connection_id = TRY(r.required("connectionId", json::decode_string));
  out.is_open = TRY(r.required("isOpen", json::decode_bool));
  out.also_used_by = TRY(r.required("alsoUsedBy", detail::decode_list<OtherAgentDto>));
  out.is_home_dir = TRY(r.required("isHomeDir", json::decode_bool));
  out.folder_missing = TRY(r.required("folderMissing", json::decode_bool));
  // Keeps true, false and not set apart. A default of false would turn a project that follows its
  // agent's setting into one that forbids the shell.
  out.allow_shell = TRY(r.optional("allowShell", json::decode_bool));
  return out;
}

template <>
json::Decoded<PreviewKind> decode<PreviewKind>(json::Value v) {
  return json::decode_enum<PreviewKind>(v, "enum PreviewKind", kPreviewNames);
}

template <>
json::Decoded<ArtifactEntryDto> decode<ArtifactEntryDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kEntrySpec));
  ArtifactEntryDto out;
  out.path = TRY(r.required("path", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  out.is_dir = TRY(r.required("isDir", json::decode_bool));
  out.size = TRY(r.required("size", json::decode_u64));
  out.modified_ms = TRY(r.optional("modifiedMs", json::decode_i64));
  return out;
}

template <>
json::Decoded<ArtifactContentDto> decode<ArtifactContentDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kContentSpec));
  ArtifactContentDto out;
  // Nothing here ties the kind to the fields after it: a `text` kind without any text still
  // decodes, so code using the result has to test each optional.
  out.kind = TRY(r.required("kind", decode<PreviewKind>));
  out.text = TRY(r.optional("text", json::decode_string));
  out.base64 = TRY(r.optional("base64", json::decode_string));
  out.mime_type = TRY(r.optional("mimeType", json::decode_string));
  out.size = TRY(r.required("size", json::decode_u64));
  return out;
}

Json encode(const OtherAgentDto& agent) {
  Json out = Json::object();
  out["id"] = agent.id;
  out["name"] = agent.name;
  return out;
}

Json encode(const ProjectDto& project) {
  Json out = Json::object();
  out["id"] = project.id;
  out["profileId"] = project.profile_id;
  out["name"] = project.name;
  out["path"] = project.path;
  out["createdAt"] = project.created_at;
  out["lastOpenedAt"] = or_null(project.last_opened_at);
  out["connectionId"] = project.connection_id;
  out["isOpen"] = project.is_open;
  // Written even when no other agent shares the folder, because decode requires the key.
  out["alsoUsedBy"] = encode(project.also_used_by);
  out["isHomeDir"] = project.is_home_dir;
  out["folderMissing"] = project.folder_missing;
  out["allowShell"] = or_null(project.allow_shell);
  return out;
}

Json encode(PreviewKind kind) {
  return Json(wire_name(kind));
}

Json encode(const ArtifactEntryDto& entry) {
  Json out = Json::object();
  out["path"] = entry.path;
  out["name"] = entry.name;
  out["isDir"] = entry.is_dir;
  out["size"] = entry.size;
  out["modifiedMs"] = or_null(entry.modified_ms);
  return out;
}

Json encode(const ArtifactContentDto& content) {
  Json out = Json::object();
  // Writes the name, for instance `image`, and not the enumerator's number, since
  // decode<PreviewKind> looks the value up among the names.
  out["kind"] = encode(content.kind);
  out["text"] = or_null(content.text);
  out["base64"] = or_null(content.base64);
  out["mimeType"] = or_null(content.mime_type);
  out["size"] = content.size;
  return out;
}

}  // namespace quillmar::app::dto
