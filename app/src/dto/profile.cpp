/*
 * Converts the profile types to JSON and back. Each type has a list of keys, a spec built from
 * that list, a decode specialisation that opens the value as a record under the spec, and an
 * encode overload that writes the same keys. Decoding goes key by key through TRY, so the first
 * bad key ends it and the caller gets the error in place of a half-filled struct. A key therefore
 * stands in three places, which have to change together.
 */
#include "app/dto/profile.hpp"

#include "codec_impl.hpp"

namespace quillmar::app::dto {

using detail::record;
namespace json = qm::json;

namespace {

// These are the JSON spellings, which differ from the member names. `template` is a keyword in
// C++, so its member is `template_id`. The reads and writes below follow the same order.
constexpr std::string_view kProfileFields[] = {
    "id",       "name",      "description",          "icon", "color",       "template", "createdAt",
    "isActive", "onboarded", "embeddedConnectionId", "dir",  "sharedMemory"};
constexpr auto kProfileSpec = record("struct ProfileDto", kProfileFields);

constexpr std::string_view kTemplateFields[] = {"id", "name", "description", "icon"};
constexpr auto kTemplateSpec = record("struct ProfileTemplateDto", kTemplateFields);

constexpr std::string_view kSettingsFields[] = {"name", "description", "icon", "color"};
constexpr auto kSettingsSpec = record("struct ProfileSettings", kSettingsFields);

constexpr std::string_view kStatsFields[] = {"available", "notes"};
constexpr auto kStatsSpec = record("struct SharedMemoryStatsDto", kStatsFields);

}  // namespace

template <>
json::Decoded<ProfileDto> decode<ProfileDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kProfileSpec));
  // All twelve keys are read as required and no default is filled in here, so adding one makes
  // JSON written without it fail to decode.
  ProfileDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  out.description = TRY(r.required("description", json::decode_string));
  out.icon = TRY(r.required("icon", json::decode_string));
  out.color = TRY(r.required("color", json::decode_string));
  out.template_id = TRY(r.required("template", json::decode_string));
  out.created_at = TRY(r.required("createdAt", json::decode_i64));
  out.is_active = TRY(r.required("isActive", json::decode_bool));
  out.onboarded = TRY(r.required("onboarded", json::decode_bool));
  out.embedded_connection_id = TRY(r.required("embeddedConnectionId", json::decode_string));
  out.dir = TRY(r.required("dir", json::decode_string));
  out.shared_memory = TRY(r.required("sharedMemory", json::decode_bool));
  return out;
}

template <>
json::Decoded<ProfileTemplateDto> decode<ProfileTemplateDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kTemplateSpec));
  ProfileTemplateDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  out.description = TRY(r.required("description", json::decode_string));
  out.icon = TRY(r.required("icon", json::decode_string));
  return out;
}

template <>
json::Decoded<ProfileSettings> decode<ProfileSettings>(json::Value v) {
  // Opened under its own spec and not kProfileSpec, since it carries just four of the twelve
  // profile keys.
  json::Record r = TRY(json::Record::open(v, kSettingsSpec));
  ProfileSettings out;
  out.name = TRY(r.required("name", json::decode_string));
  out.description = TRY(r.required("description", json::decode_string));
  out.icon = TRY(r.required("icon", json::decode_string));
  out.color = TRY(r.required("color", json::decode_string));
  return out;
}

template <>
json::Decoded<SharedMemoryStatsDto> decode<SharedMemoryStatsDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kStatsSpec));
  SharedMemoryStatsDto out;
  out.available = TRY(r.required("available", json::decode_bool));
  // Read as unsigned, unlike `createdAt` in ProfileDto, because a count of notes has no negative
  // values.
  out.notes = TRY(r.required("notes", json::decode_u64));
  return out;
}

// The mirror of decode<ProfileDto>. A key misspelt here still compiles, but the result no longer
// decodes, because the reader requires each one.
Json encode(const ProfileDto& profile) {
  Json out = Json::object();
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["description"] = profile.description;
  out["icon"] = profile.icon;
  out["color"] = profile.color;
  out["template"] = profile.template_id;
  out["createdAt"] = profile.created_at;
  out["isActive"] = profile.is_active;
  out["onboarded"] = profile.onboarded;
  out["embeddedConnectionId"] = profile.embedded_connection_id;
  out["dir"] = profile.dir;
  out["sharedMemory"] = profile.shared_memory;
  return out;
}

Json encode(const ProfileTemplateDto& profile_template) {
  Json out = Json::object();
  out["id"] = profile_template.id;
  out["name"] = profile_template.name;
  out["description"] = profile_template.description;
  out["icon"] = profile_template.icon;
  return out;
}

Json encode(const ProfileSettings& settings) {
  Json out = Json::object();
  out["name"] = settings.name;
  out["description"] = settings.description;
  out["icon"] = settings.icon;
  out["color"] = settings.color;
  return out;
}

Json encode(const SharedMemoryStatsDto& stats) {
  Json out = Json::object();
  out["available"] = stats.available;
  out["notes"] = stats.notes;
  return out;
}

}  // namespace quillmar::app::dto
