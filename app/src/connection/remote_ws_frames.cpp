// Channel envelopes and the endpoints of an entered server URL: pure
// functions, no I/O.

#include <string>

#include "app/connection/remote_ws.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace quillmar::app {

namespace {

// Writes a read value back compactly: members in their order, strings
// escaped by the one writer of the system, numbers from their held form.
void write_compact(qm::json::Writer& w, qm::json::Value v) {
  using qm::json::Type;
  // Integers have cases of their own so that they do not pass through a double: 9007199254740993
  // (2^53 + 1) would come back as 9007199254740992, and a JSON-RPC id would no longer match.
  switch (v.type()) {
    case Type::Null:
      w.null();
      break;
    case Type::Bool:
      w.boolean(v.as_bool());
      break;
    case Type::Unsigned:
      w.u64(v.as_unsigned());
      break;
    case Type::Signed:
      w.i64(v.as_signed());
      break;
    case Type::Float:
      w.f64(v.as_double());
      break;
    case Type::String:
      w.string(v.as_string());
      break;
    case Type::Array:
      w.begin_array();
      // Recurses once per level of nesting, so the stack used grows with the depth of the
      // document.
      for (qm::json::Value e : v.elements()) write_compact(w, e);
      w.end_array();
      break;
    case Type::Object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(m.name());
        write_compact(w, m.value);
      }
      w.end_object();
      break;
  }
}

std::string compact(qm::json::Value v) {
  std::string out;
  qm::json::Writer w(out);
  write_compact(w, v);
  return out;
}

// Names match exactly, case included; any other name yields nullopt, which makes the reader refuse
// the whole envelope.
std::optional<WsChannel> channel_name(std::string_view name) {
  if (name == "agent") return WsChannel::Agent;
  if (name == "fs") return WsChannel::Fs;
  return std::nullopt;
}

// "agent", "fs", or in the object form {"agent": null} / {"fs": null}.
std::optional<WsChannel> read_channel(qm::json::Value v, bool allow_unit_object) {
  if (v.is_string()) return channel_name(v.as_string());
  // Just the object envelope allows this form; the array envelope passes false and takes a plain
  // string.
  if (allow_unit_object && v.is_object() && v.size() == 1) {
    auto member = *v.members().begin();
    // {"agent": null} names the channel, {"agent": 1} is refused.
    if (!member.value.is_null()) return std::nullopt;
    return channel_name(member.name());
  }
  return std::nullopt;
}

}  // namespace

// The message is parsed and written anew, not pasted in, so text that is not JSON cannot break the
// envelope: it gives nullopt. For example, `{ "id": 1 }` becomes
// {"channel":"agent","data":{"id":1}}.
std::optional<std::string> encode_ws_frame(std::string_view message) {
  auto doc = qm::json::read(message);
  if (!doc) return std::nullopt;
  std::string out = R"({"channel":"agent","data":)";
  // Room for the message and the closing brace. This is a hint, as the rewritten text may differ
  // in length from the one given.
  out.reserve(out.size() + message.size() + 1);
  qm::json::Writer w(out);
  write_compact(w, doc->root());
  out += '}';
  return out;
}

std::optional<WsEnvelope> read_ws_envelope(qm::json::Value root) {
  if (root.is_array()) {
    // The array form is exactly [channel, data], in that order: ["agent", {"id": 1}].
    if (root.size() != 2) return std::nullopt;
    auto it = root.elements().begin();
    auto channel = read_channel(*it, false);
    if (!channel) return std::nullopt;
    ++it;
    return WsEnvelope{*channel, *it};
  }
  if (!root.is_object()) return std::nullopt;
  // Optionals tell a missing member from one that is null: "data": null counts as present.
  std::optional<qm::json::Value> channel_value, data;
  for (const auto& m : root.members()) {
    if (m.name() == "channel") {
      // A repeated `channel` or `data` is refused, as it would be unclear which one counts;
      // members with other names are ignored.
      if (channel_value) return std::nullopt;
      channel_value = m.value;
    } else if (m.name() == "data") {
      if (data) return std::nullopt;
      data = m.value;
    }
  }
  if (!channel_value || !data) return std::nullopt;
  auto channel = read_channel(*channel_value, true);
  if (!channel) return std::nullopt;
  return WsEnvelope{*channel, *data};
}

std::string ws_data_text(qm::json::Value data) {
  return compact(data);
}

std::optional<WsFrameIn> decode_ws_frame(std::string_view text) {
  auto doc = qm::json::read(text);
  if (!doc) return std::nullopt;
  auto envelope = read_ws_envelope(doc->root());
  if (!envelope) return std::nullopt;
  // The data is written out as text while `doc` is still alive, so the result does not depend on
  // the parsed document.
  return WsFrameIn{envelope->channel, ws_data_text(envelope->data)};
}

namespace {

// The code points with Unicode's White_Space property. The zero-width space U+200B and the byte
// order mark U+FEFF are not among them, so they are not trimmed.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point ending at `end` (UTF-8), and its length; 0 when ill-formed.
std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte. For E2 80 89, len goes from 1
  // to 3 and stops at E2; the bits then give 0x2, 0x80 and 0x2009, a thin space.
  std::size_t len = 1;
  while (len <= 4 && len <= s.size() &&
         (static_cast<unsigned char>(s[s.size() - len]) & 0xC0) == 0x80)
    ++len;
  // No lead byte was found: the text ran out, or more than three continuation bytes came in a row.
  if (len > s.size() || len > 4) return {0, 0};
  auto lead = static_cast<unsigned char>(s[s.size() - len]);
  char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = s.size() - len + 1; i < s.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {c, len};
}

std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
  // `s` must not be empty; trim_unicode_space checks that before the call.
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // Length 0 means that the text starts with a continuation byte; a length beyond the end means a
  // sequence that is cut off.
  if (len == 0 || len > s.size()) return {0, 0};
  char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {c, len};
}

// The result is a view into `s`, so it is valid for as long as the entered text is. Text of
// nothing but spaces is used up by the first loop.
std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = first_code_point(s);
    if (len == 0 || !is_unicode_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    auto [c, len] = last_code_point(s);
    if (len == 0 || !is_unicode_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

// The entered text as messages may quote it: a password in its user
// information written "***", everything else as entered (also when the text
// does not parse, which is when it is quoted).
std::string quotable(std::string_view entered) {
  auto slashes = entered.find("//");
  if (slashes == std::string_view::npos) return std::string(entered);
  std::size_t start = slashes + 2;
  std::size_t end = entered.find_first_of("/\\?#", start);
  if (end == std::string_view::npos) end = entered.size();
  std::string_view authority = entered.substr(start, end - start);
  // The last "@" ends the user information, as a password may itself have been typed with an "@"
  // in it.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(entered);
  auto colon = authority.find(':');
  // Nothing to hide: no colon, a colon that belongs to the port (bob@host:80), or an empty
  // password (bob:@host).
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(entered);
  return std::string(entered.substr(0, start + colon + 1)) + "***" +
         std::string(entered.substr(start + at));
}

}  // namespace

EngineResult<RemoteEndpoints> remote_endpoints(std::string_view entered) {
  std::string_view trimmed = trim_unicode_space(entered);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto parsed = qm::parse_url(trimmed);
  if (!parsed) {
    return qm::Unexpected{
        EngineError::other("invalid URL '" + quotable(entered) + "': " + parsed.error())};
  }
  const std::string& scheme = parsed->scheme();
  // Set by both accepted branches below; the remaining one returns.
  std::string_view http_scheme, ws_scheme;
  if (scheme == "http" || scheme == "ws") {
    http_scheme = "http";
    ws_scheme = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    http_scheme = "https";
    ws_scheme = "wss";
  } else {
    return qm::Unexpected{EngineError::other("unsupported URL scheme '" + scheme +
                                             "' \u2014 use http(s):// or ws(s)://")};
  }
  // Both addresses start as copies of the entered URL, so they share its host, port and user
  // information.
  RemoteEndpoints out{*parsed, *parsed};
  // http and ws share the default port 80, https and wss 443, so an address entered without a port
  // leads to the same one on both.
  out.http_base.set_scheme(http_scheme);
  out.http_base.set_pathname("");
  out.socket_url.set_scheme(ws_scheme);
  out.socket_url.set_pathname("/ws");
  return out;
}

}  // namespace quillmar::app
