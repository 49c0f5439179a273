// Where a served run listens. A browser keeps what an origin held (its
// storage, a service worker, scripts it cached) for as long as it likes, and
// whoever binds a stopped run's address and port serves that origin next: so
// no run serves an origin that an earlier run of its data directory served.
// Each start takes an address of 127/8 drawn at random (the whole block is
// loopback on Linux, and browsers treat it as the secure context 127.0.0.1
// is) that the data directory's record of earlier runs does not hold, and
// adds it to the record before anyone is told of it.
//
// Thread-safety: the functions touch nothing but their arguments and the
// record's file; the record must not be written by two processes at once
// (the data directory's instance lock sees to that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quillmar::app::shell {

// An IPv4 loopback address (host byte order) and a port.
struct ServedOrigin {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const ServedOrigin&, const ServedOrigin&) = default;
};

// "127.A.B.C".
std::string address_text(std::uint32_t address);
// "127.A.B.C:PORT", the Host of the origin's requests.
std::string host_text(const ServedOrigin& origin);

// The record, one "127.A.B.C:PORT" a line, oldest first, in the data
// directory. It keeps the newest kMaxRecordedOrigins: an address older than
// those comes back only by a draw of about one in sixteen million.
inline constexpr std::string_view kServedOriginsFile = "serve-origins";
inline constexpr std::size_t kMaxRecordedOrigins = 4096;

// The origins of the record; a missing or unreadable record is empty, and
// a line that is no origin of ours is passed over.
std::vector<ServedOrigin> read_served_origins(const std::filesystem::path& data_dir);

// Adds `origin` as the newest, dropping the oldest beyond the bound; the
// file is replaced atomically, mode 0600. Errors: the system's text.
qm::Result<void, std::string> record_served_origin(const std::filesystem::path& data_dir,
                                                   const ServedOrigin& origin);

// Draws from `random` until it gives an address none of `used` has: 127.X.Y.Z
// with X not 0 (127.0.0.0/16 holds 127.0.0.1, which earlier versions served,
// and the addresses other services take) and Z from 1 to 254. Nullopt when
// 4096 draws found none, which only a broken source does.
using RandomWord = std::function<std::uint32_t()>;
std::optional<std::uint32_t> pick_loopback_address(std::span<const ServedOrigin> used,
                                                   const RandomWord& random);

// The kernel's random source.
std::uint32_t system_random_word();

// Starts a server on a fresh address: `bind` is called with a drawn address
// ("127.A.B.C") until one succeeds (at most kBindAttempts, each address
// tried once) and answers the port it got; the origin is recorded before
// this returns. A failure to record is reported on `warn` and the run goes
// on. Errors: the last bind's.
inline constexpr int kBindAttempts = 8;
qm::Result<ServedOrigin, std::string> take_fresh_origin(
    const std::filesystem::path& data_dir,
    const std::function<qm::Result<std::uint16_t, std::string>(const std::string& address)>& bind,
    const RandomWord& random = system_random_word,
    const std::function<void(std::string_view)>& warn = {});

}  // namespace quillmar::app::shell
