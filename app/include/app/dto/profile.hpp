// The payload types of agents (profiles): an agent as the front end shows
// it, the templates an agent is created from, the part of an agent that the
// user edits (an argument), and the state of the memory all agents share.
#pragma once

#include <cstdint>
#include <string>

#include "app/app_db.hpp"
#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

// One agent.
struct ProfileDto {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  std::string color;            // empty for the neutral default
  std::string template_id;      // `template`: the template it was created from
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  bool is_active = false;
  bool onboarded = false;
  std::string embedded_connection_id;  // "local:" and the id
  std::string dir;
  bool shared_memory = false;
  friend bool operator==(const ProfileDto&, const ProfileDto&) = default;
};

// A template a new agent can be created from.
struct ProfileTemplateDto {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  friend bool operator==(const ProfileTemplateDto&, const ProfileTemplateDto&) = default;
};

// Who an agent is: the record the profiles table stores, read as the
// `settings` argument of `create_profile` and `update_profile` (all four
// keys required).
using ProfileSettings = quillmar::app::ProfileSettings;

// The memory shared by all agents: unavailable (and 0 notes) when opening
// it failed at start-up.
struct SharedMemoryStatsDto {
  bool available = false;
  std::uint64_t notes = 0;
  friend bool operator==(const SharedMemoryStatsDto&, const SharedMemoryStatsDto&) = default;
};

template <>
qm::json::Decoded<ProfileDto> decode<ProfileDto>(qm::json::Value v);
template <>
qm::json::Decoded<ProfileTemplateDto> decode<ProfileTemplateDto>(qm::json::Value v);
template <>
qm::json::Decoded<ProfileSettings> decode<ProfileSettings>(qm::json::Value v);
template <>
qm::json::Decoded<SharedMemoryStatsDto> decode<SharedMemoryStatsDto>(qm::json::Value v);

Json encode(const ProfileDto& profile);
Json encode(const ProfileTemplateDto& profile_template);
Json encode(const ProfileSettings& settings);
Json encode(const SharedMemoryStatsDto& stats);

}  // namespace quillmar::app::dto
