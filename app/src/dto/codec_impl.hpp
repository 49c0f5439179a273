// Helpers shared by the payload types' decoders and encoders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/dto/codec.hpp"

namespace quillmar::app::dto::detail {

namespace json = qm::json;

// The shape every payload record is read in: an object only (no array
// form), unknown members skipped. `name` is the type's name as messages
// quote it: "invalid type: sequence, expected struct ImagePayload".
template <std::size_t N>
constexpr json::RecordSpec record(std::string_view name, const std::string_view (&fields)[N]) {
  return json::RecordSpec{name, fields, 0, false, false};
}

inline json::Decoded<std::vector<std::string>> decode_strings(json::Value v) {
  return json::decode_seq(v, json::decode_string);
}

template <class T>
json::Decoded<std::vector<T>> decode_list(json::Value v) {
  return json::decode_seq(v, decode<T>);
}

// A nullable text or number: the value, or null.
template <class T>
Json or_null(const std::optional<T>& value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

inline Json strings(const std::vector<std::string>& list) {
  return Json(list);
}

}  // namespace quillmar::app::dto::detail
