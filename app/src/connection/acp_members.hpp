// Readers of members of the agent's JSON, shared by the parts of the ACP
// client: a member that is missing or of another type reads as absent.
#pragma once

#include <string>
#include <string_view>

#include "app/connection/acp_wire.hpp"

namespace quillmar::app::detail {

inline const AcpJson* member(const AcpJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::string string_member(const AcpJson& object, std::string_view key) {
  const AcpJson* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline AcpJson member_or_null(const AcpJson& object, std::string_view key) {
  const AcpJson* v = member(object, key);
  return v ? *v : AcpJson();
}

// JSON text of a value built in memory, for the readers that take messages;
// text that is not UTF-8 is replaced rather than thrown about.
inline std::string json_text(const AcpJson& value) {
  return value.dump(-1, ' ', false, AcpJson::error_handler_t::replace);
}

}  // namespace quillmar::app::detail
