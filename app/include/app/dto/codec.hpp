// What every payload type of the application commands shares: each has a
// `decode` from the strict reader's document and an `encode` into the JSON
// value that a command answers with.
//
// Decoding is lenient as to form and strict as to content: members may come
// in any order and unknown ones are skipped, but a missing required key, a
// value of the wrong type, a number out of its type's range, a name that is
// not one of an enumeration's, and a second copy of a known key all fail,
// worded as the strict reader words them ("missing field `x`", "invalid
// type: null, expected a string", "unknown variant `Low`, expected one of
// ..."). A nullable field reads a missing key and null alike as nothing.
// Records are read from objects only.
//
// Encoding writes every key in declaration order (camelCase), nothing as
// null, lists as arrays, enumerations as their wire names and integers as
// numbers. Texts are copied as they are; invalid UTF-8 is replaced where the
// value is written out (IpcReply, qm::json::dump).
//
// All functions are pure, never throw and may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"
#include "support/json_reader.hpp"

namespace quillmar::app::dto {

using Json = nlohmann::ordered_json;

// A string-to-string map (`env`, `headers`): a JSON object whose values are
// strings. Its order carries no meaning; it is written sorted by key.
using StringMap = std::map<std::string, std::string>;

// Decodes a payload type; specialised beside each type. A specialisation is
// also a decoder in the sense of support/json_decode.hpp, so it composes
// with seq_of, decode_nullable and Record::required.
template <class T>
qm::json::Decoded<T> decode(qm::json::Value v);

// Every value of a StringMap must be a string; a key given twice fails with
// "duplicate field `k`".
template <>
qm::json::Decoded<StringMap> decode<StringMap>(qm::json::Value v);
Json encode(const StringMap& map);

inline Json encode(const std::string& text) {
  return Json(text);
}

// Lists and optional results (a command answering "T or null") through the
// element type's encode.
template <class T>
Json encode(const std::vector<T>& list) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(list.size());
  for (const T& item : list) out.push_back(encode(item));
  return out;
}
template <class T>
Json encode(const std::optional<T>& value) {
  return value ? encode(*value) : Json(nullptr);
}

}  // namespace quillmar::app::dto
