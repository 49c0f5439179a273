// The payload types of projects and their files: a project of an agent,
// another agent working on the same folder, an entry of a folder listing
// and the preview of one file. The application writes them; the front end
// only reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

// Another agent that has a project on the same folder.
struct OtherAgentDto {
  std::string id;
  std::string name;
  friend bool operator==(const OtherAgentDto&, const OtherAgentDto&) = default;
};

// One project: a folder an agent works in.
struct ProjectDto {
  std::string id;
  std::string profile_id;
  std::string name;
  std::string path;
  std::int64_t created_at = 0;                 // seconds since the Unix epoch
  std::optional<std::int64_t> last_opened_at;  // none until first opened
  std::string connection_id;                   // "local:<profile>/<project>"
  bool is_open = false;
  std::vector<OtherAgentDto> also_used_by;  // empty, never none
  bool is_home_dir = false;
  bool folder_missing = false;
  std::optional<bool> allow_shell;  // none keeps the agent's setting
  friend bool operator==(const ProjectDto&, const ProjectDto&) = default;
};

// How the Files view previews a file. Wire names "text", "image",
// "binary", "too_large".
enum class PreviewKind { Text, Image, Binary, TooLarge };

std::string_view wire_name(PreviewKind kind) noexcept;

// One entry of a project folder listing.
struct ArtifactEntryDto {
  std::string path;  // relative to the project's folder, '/'-separated
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;  // Unix epoch milliseconds
  friend bool operator==(const ArtifactEntryDto&, const ArtifactEntryDto&) = default;
};

// The preview of one file.
struct ArtifactContentDto {
  PreviewKind kind = PreviewKind::Binary;
  std::optional<std::string> text;       // for Text
  std::optional<std::string> base64;     // for Image
  std::optional<std::string> mime_type;  // for Image
  std::uint64_t size = 0;
  friend bool operator==(const ArtifactContentDto&, const ArtifactContentDto&) = default;
};

template <>
qm::json::Decoded<OtherAgentDto> decode<OtherAgentDto>(qm::json::Value v);
template <>
qm::json::Decoded<ProjectDto> decode<ProjectDto>(qm::json::Value v);
template <>
qm::json::Decoded<PreviewKind> decode<PreviewKind>(qm::json::Value v);
template <>
qm::json::Decoded<ArtifactEntryDto> decode<ArtifactEntryDto>(qm::json::Value v);
template <>
qm::json::Decoded<ArtifactContentDto> decode<ArtifactContentDto>(qm::json::Value v);

Json encode(const OtherAgentDto& agent);
Json encode(const ProjectDto& project);
Json encode(PreviewKind kind);
Json encode(const ArtifactEntryDto& entry);
Json encode(const ArtifactContentDto& content);

}  // namespace quillmar::app::dto
