// Session leases: a lease file keeps two processes from running turns of one
// conversation at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace quillmar {

struct LeaseInfo {
  std::uint32_t pid = 0;
  std::string hostname;
  qm::Timestamp acquired_at;
  qm::Timestamp process_start;
  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

// Indented JSON (two spaces), members pid, hostname, acquired_at,
// process_start; no final line feed.
std::string encode_lease_info(const LeaseInfo& info);
// Any decoding failure means "unreadable lease"; callers never report why.
EngineResult<LeaseInfo> parse_lease_info(std::string_view text);

}  // namespace quillmar
