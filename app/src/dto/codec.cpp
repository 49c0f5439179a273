#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

namespace json = qm::json;

template <>
json::Decoded<StringMap> decode<StringMap>(json::Value v) {
  if (!v.is_object()) return qm::Unexpected{v.invalid_type("a map")};
  StringMap out;
  for (auto member : v.members()) {
    std::string value = TRY(json::decode_string(member.value));
    // The keys name environment variables and headers: a second copy
    // would silently win, so it is refused like a repeated field.
    if (!out.emplace(member.name(), std::move(value)).second) {
      return qm::Unexpected{json::duplicate_field(member.key, member.name())};
    }
  }
  return out;
}

Json encode(const StringMap& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace quillmar::app::dto
