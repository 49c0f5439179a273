/*
 * Finds a loopback address absent from the record of origins served before, and adds the new one
 * to that record. take_fresh_origin() reads the record, draws an address outside it, has the
 * caller's bind() try it, and records the address with the port that came back. The record is a
 * text file in the data directory, one "address:port" per line, oldest first, rewritten whole for
 * each new entry.
 */
#include "app/shell/serve_origin.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <sodium.h>

#include "support/fs.hpp"

namespace quillmar::app::shell {

namespace {

// The longest line of the record ("127.255.255.255:65535\n") times the bound,
// with room to spare: a bigger file is no record of ours.
constexpr std::size_t kMaxRecordBytes = kMaxRecordedOrigins * 32;

// The whole text must be digits and a leading zero is refused, so each value has one spelling: "0"
// passes, "07", "+7" and "7 " do not.
std::optional<unsigned> number(std::string_view text, unsigned most) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || n > most ||
      (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  return n;
}

std::optional<ServedOrigin> parse_origin(std::string_view line) {
  auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = number(line.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  std::string_view address = line.substr(0, colon);
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    auto dot = address.find('.');
    // The first three octets need a dot after them and the fourth must have none: "127.1.2" fails
    // at i = 2, "127.1.2.3.4" at i = 3.
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    auto octet = number(address.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    value = (value << 8) | *octet;
    address = dot == std::string_view::npos ? std::string_view{} : address.substr(dot + 1);
  }
  if ((value >> 24) != 127) return std::nullopt;
  return ServedOrigin{value, static_cast<std::uint16_t>(*port)};
}

bool is_drawable(std::uint32_t address) {
  const unsigned second = (address >> 16) & 0xff;
  const unsigned last = address & 0xff;
  return (address >> 24) == 127 && second != 0 && last != 0 && last != 255;
}

}  // namespace

std::string address_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

std::string host_text(const ServedOrigin& origin) {
  return fmt::format("{}:{}", address_text(origin.address), origin.port);
}

std::vector<ServedOrigin> read_served_origins(const std::filesystem::path& data_dir) {
  std::vector<ServedOrigin> out;
  auto text = qm::read_small_file_nofollow(data_dir / kServedOriginsFile, kMaxRecordBytes);
  // An unreadable record counts as empty: no address is then excluded.
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // A malformed line is skipped alone, and is gone from the file after the next rewrite.
    if (auto origin = parse_origin(line)) out.push_back(*origin);
  }
  return out;
}

qm::Result<void, std::string> record_served_origin(const std::filesystem::path& data_dir,
                                                   const ServedOrigin& origin) {
  std::vector<ServedOrigin> all = read_served_origins(data_dir);
  all.push_back(origin);
  // Drops from the front, the oldest entries; the comparison keeps the unsigned subtraction from
  // wrapping.
  const std::size_t from = all.size() > kMaxRecordedOrigins ? all.size() - kMaxRecordedOrigins : 0;
  std::string text;
  for (std::size_t i = from; i < all.size(); ++i) {
    text += host_text(all[i]);
    text += '\n';
  }
  auto written = qm::write_file_atomic(data_dir / kServedOriginsFile, text, 0600);
  if (!written)
    return qm::Unexpected{
        fmt::format("{}: {}", (data_dir / kServedOriginsFile).string(), written.error().message())};
  return {};
}

std::optional<std::uint32_t> pick_loopback_address(std::span<const ServedOrigin> used,
                                                   const RandomWord& random) {
  // Refused draws count too, so the loop ends even if `used` covers everything `random` yields.
  for (int draw = 0; draw < 4096; ++draw) {
    // Keeps the low 24 bits under 127: 0xdeadbeef gives 0x7fadbeef, 127.173.190.239.
    const std::uint32_t address = 0x7f000000u | (random() & 0x00ffffffu);
    if (!is_drawable(address)) continue;
    // Ports are ignored: an address served on one port is not drawn for another.
    if (std::any_of(used.begin(), used.end(),
                    [&](const ServedOrigin& o) { return o.address == address; })) {
      continue;
    }
    return address;
  }
  return std::nullopt;
}

std::uint32_t system_random_word() {
  // As random_token(): fails only without the kernel's random source.
  if (sodium_init() < 0) std::abort();
  return randombytes_random();
}

qm::Result<ServedOrigin, std::string> take_fresh_origin(
    const std::filesystem::path& data_dir,
    const std::function<qm::Result<std::uint16_t, std::string>(const std::string& address)>& bind,
    const RandomWord& random, const std::function<void(std::string_view)>& warn) {
  std::vector<ServedOrigin> used = read_served_origins(data_dir);
  std::string last_error = "no loopback address could be drawn";
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    auto address = pick_loopback_address(used, random);
    if (!address) break;
    auto port = bind(address_text(*address));
    if (!port) {
      // The latest bind error replaces the initial text, and stays the one returned if a later
      // draw finds nothing.
      last_error = port.error();
      // Not drawn again in this start; not recorded, as nothing served it.
      used.push_back({*address, 0});
      continue;
    }
    const ServedOrigin origin{*address, *port};
    // The address is already bound here, so a failed write only warns, and `warn` may be empty.
    if (auto recorded = record_served_origin(data_dir, origin); !recorded && warn) {
      warn(fmt::format(
          "the address served could not be recorded, so a later run might serve it again: {}",
          recorded.error()));
    }
    return origin;
  }
  return qm::Unexpected{last_error};
}

}  // namespace quillmar::app::shell
