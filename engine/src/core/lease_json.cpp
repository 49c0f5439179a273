// The lease file's JSON form; acquiring and releasing leases is lease.cpp.
#include "engine/core/lease.hpp"

#include "engine/core/models.hpp"
#include "support/json_decode.hpp"
#include "support/json_writer.hpp"

namespace quillmar {
namespace {

namespace json = qm::json;

// Members added later go last and are optional: earlier readers skip them.
constexpr std::string_view kLeaseFields[] = {
    "pid", "hostname", "acquired_at", "process_start", "process_start_ticks", "boot_id"};
// The count 4 matches the four leading names, which decode_lease_info reads as required; the two
// after them are read as optional.
constexpr json::RecordSpec kLeaseSpec{"struct LeaseInfo", kLeaseFields, 4};

// Each TRY returns the first failure at once, so a caller gets either a fully read lease or an
// error, not a half-filled one.
json::Decoded<LeaseInfo> decode_lease_info(json::Value v) {
  const json::Record r = TRY(json::Record::open(v, kLeaseSpec));
  LeaseInfo info;
  info.pid = TRY(r.required("pid", json::decode_u32));
  info.hostname = TRY(r.required("hostname", json::decode_string));
  info.acquired_at = TRY(r.required("acquired_at", decode_timestamp));
  info.process_start = TRY(r.required("process_start", decode_timestamp));
  // A lease without this member still decodes and leaves the field unset; the same goes for
  // boot_id.
  info.process_start_ticks = TRY(r.optional("process_start_ticks", json::decode_u64));
  info.boot_id = TRY(r.optional("boot_id", json::decode_string));
  return info;
}

}  // namespace

std::string encode_lease_info(const LeaseInfo& info) {
  std::string out;
  json::Writer w(out, 2);
  w.begin_object();
  w.key("pid").u64(info.pid);
  w.key("hostname").string(info.hostname);
  w.key("acquired_at").string(qm::format_rfc3339(info.acquired_at));
  w.key("process_start").string(qm::format_rfc3339(info.process_start));
  // An unset optional is left out rather than written as null, and decode_lease_info reads the
  // missing member back as unset.
  if (info.process_start_ticks) w.key("process_start_ticks").u64(*info.process_start_ticks);
  if (info.boot_id) w.key("boot_id").string(*info.boot_id);
  w.end_object();
  return out;
}

// Malformed text and a wrong or missing member both come back as an EngineError, converted from
// the decoder's own error.
EngineResult<LeaseInfo> parse_lease_info(std::string_view text) {
  auto info = json::decode_text(text, decode_lease_info);
  if (!info) return qm::Unexpected{to_engine_error(info.error())};
  return std::move(info).value();
}

}  // namespace quillmar
