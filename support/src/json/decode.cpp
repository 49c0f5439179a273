/*
 * Turns parsed JSON values into C++ scalars, enum indices, records and tagged unions, and reports
 * a mismatch as an Error built from the offending Value. The scalar decoders check the value's
 * type and, for integers, its range. For a struct, Record::open matches members or array elements
 * to the spec's field list and keeps their node indices in slots; get and require then look a
 * field up by name. A tagged union is opened in two steps: the tag selects a variant, whose spec
 * then governs the remaining members or elements.
 */
#include "support/json_decode.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qm::json {
namespace {

// serde's wording for a missing length: "struct Message with 2 elements".
std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

Error invalid_length(Value at, std::size_t found, std::string_view expected) {
  return at.error(fmt::format("invalid length {}, expected {}", found, expected), true);
}

// The range is checked before the narrowing cast. For u16, 70000 exceeds 65535 and is an invalid
// value, as is any Signed number, while a string is an invalid type.
template <class T>
Decoded<T> decode_unsigned(Value v, std::string_view name) {
  switch (v.type()) {
    case Type::Unsigned:
      if (v.as_unsigned() > std::numeric_limits<T>::max()) return Unexpected{v.invalid_value(name)};
      return static_cast<T>(v.as_unsigned());
    case Type::Signed:
      return Unexpected{v.invalid_value(name)};
    default:
      return Unexpected{v.invalid_type(name)};
  }
}

template <class T>
Decoded<T> decode_signed(Value v, std::string_view name) {
  switch (v.type()) {
    case Type::Unsigned:
      // Widening the limit to uint64_t keeps the comparison unsigned. For i32, 2147483648 is
      // refused here instead of wrapping to a negative number in the cast.
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return Unexpected{v.invalid_value(name)};
      }
      return static_cast<T>(v.as_unsigned());
    case Type::Signed:
      // Only the lower bound is tested, so this relies on Signed numbers never lying above T's
      // maximum.
      if (v.as_signed() < std::numeric_limits<T>::min()) return Unexpected{v.invalid_value(name)};
      return static_cast<T>(v.as_signed());
    default:
      return Unexpected{v.invalid_type(name)};
  }
}

// Linear, case-sensitive search; if a name is listed twice, the first position wins.
std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Decoded<std::string> decode_string(Value v) {
  if (!v.is_string()) return Unexpected{v.invalid_type("a string")};
  return std::string(v.as_string());
}

// Returns a view without copying, so the result must not outlive the text behind the Value;
// decode_string makes an owned copy.
Decoded<std::string_view> decode_str(Value v) {
  if (!v.is_string()) return Unexpected{v.invalid_type("a string")};
  return v.as_string();
}

Decoded<bool> decode_bool(Value v) {
  if (!v.is_bool()) return Unexpected{v.invalid_type("a boolean")};
  return v.as_bool();
}

Decoded<std::uint64_t> decode_u64(Value v) {
  return decode_unsigned<std::uint64_t>(v, "u64");
}
Decoded<std::uint32_t> decode_u32(Value v) {
  return decode_unsigned<std::uint32_t>(v, "u32");
}
Decoded<std::uint16_t> decode_u16(Value v) {
  return decode_unsigned<std::uint16_t>(v, "u16");
}
Decoded<std::int64_t> decode_i64(Value v) {
  return decode_signed<std::int64_t>(v, "i64");
}
Decoded<std::int32_t> decode_i32(Value v) {
  return decode_signed<std::int32_t>(v, "i32");
}

Decoded<double> decode_f64(Value v) {
  if (!v.is_number()) return Unexpected{v.invalid_type("f64")};
  return v.as_double();
}

Decoded<nlohmann::ordered_json> decode_any(Value v) {
  return v.to_ordered_json();
}

// Two names give "`a` or `b`"; three give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Error unknown_variant(Value at, std::string_view found, std::span<const std::string_view> names) {
  if (names.empty())
    return at.error(fmt::format("unknown variant `{}`, there are no variants", found));
  return at.error(fmt::format("unknown variant `{}`, expected {}", found, one_of(names)));
}

Error unknown_field(Value at, std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return at.error(fmt::format("unknown field `{}`, there are no fields", found));
  return at.error(fmt::format("unknown field `{}`, expected {}", found, one_of(names)));
}

// An absent field has no node of its own, so the error is attached to the enclosing object.
Error missing_field(Value object, std::string_view field) {
  return object.error(fmt::format("missing field `{}`", field), true);
}

Error duplicate_field(Value key, std::string_view field) {
  return key.error(fmt::format("duplicate field `{}`", field));
}

// The result is a position in `names`, so a caller mapping it to an enum must keep both in the
// same order.
Decoded<std::size_t> decode_name(Value v, std::string_view expecting,
                                 std::span<const std::string_view> names) {
  if (!v.is_string()) return Unexpected{v.invalid_type(expecting)};
  if (auto i = index_of(names, v.as_string())) return *i;
  return Unexpected{unknown_variant(v, v.as_string(), names)};
}

Decoded<std::size_t> decode_unit_enum(Value v, std::string_view expecting,
                                      std::span<const std::string_view> names) {
  if (!v.is_object()) return decode_name(v, expecting, names);
  // {"name": null}: the map form of a unit variant.
  if (v.size() != 1) return Unexpected{invalid_length(v, v.size(), "map with a single key")};
  // The size check above guarantees that begin() refers to a member.
  const auto member = *v.members().begin();
  const auto index = index_of(names, member.name());
  if (!index) return Unexpected{unknown_variant(member.key, member.name(), names)};
  if (!member.value.is_null()) return Unexpected{member.value.invalid_type("unit variant")};
  return *index;
}

std::size_t Record::slot_of(std::string_view field) const {
  if (auto i = index_of(spec_->fields, field)) return *i;
  std::abort();  // a decoder asked for a field its own spec does not list
}

Decoded<Record> Record::open(Value v, const RecordSpec& spec) {
  if (v.is_array() && spec.array_form) return open_elements(v, spec, 0);
  if (!v.is_object()) return Unexpected{v.invalid_type(spec.expecting)};
  return open_members(v, spec, {});
}

// Fills one slot per known field. Unknown members are skipped unless the spec denies them, and
// even then a member named `tag` is let through; an empty `tag` exempts nothing.
Decoded<Record> Record::open_members(Value v, const RecordSpec& spec, std::string_view tag) {
  if (spec.fields.size() > kMaxFields) std::abort();
  Record r(v, spec);
  for (auto m : v.members()) {
    const auto i = index_of(spec.fields, m.name());
    if (!i) {
      if (spec.deny_unknown && !(!tag.empty() && m.name() == tag))
        return Unexpected{unknown_field(m.key, m.name(), spec.fields)};
      continue;
    }
    auto& slot = r.slots_[*i];
    // Zero marks an unfilled slot. The node index is tested rather than the value, so a repeated
    // field is caught even if its first value was null.
    if (slot != 0) return Unexpected{duplicate_field(m.key, m.name())};
    slot = m.value.index_;
  }
  return r;
}

// Maps elements to fields by position after dropping the first `skip`. With skip 1, ["a", 5, 6]
// has count 2, and 5 lands in slot 0. Trailing fields may be left out down to min_elements, and
// their slots stay 0.
Decoded<Record> Record::open_elements(Value array, const RecordSpec& spec, std::size_t skip) {
  if (spec.fields.size() > kMaxFields) std::abort();
  Record r(array, spec);
  // Unsigned subtraction: the array must hold at least `skip` elements. open_tagged refuses an
  // empty array before passing 1.
  const std::size_t count = array.size() - skip;
  if (count < spec.min_elements || count > spec.fields.size()) {
    return Unexpected{
        invalid_length(array, count, with_elements(spec.expecting, spec.fields.size()))};
  }
  std::size_t i = 0;
  for (Value e : array.elements()) {
    if (i >= skip) r.slots_[i - skip] = e.index_;
    ++i;
  }
  return r;
}

// Empty means the field was absent; a field present as null still yields a Value. Asking for a
// name outside the spec aborts in slot_of.
std::optional<Value> Record::get(std::string_view field) const {
  const std::uint32_t node = slots_[slot_of(field)];
  if (node == 0) return std::nullopt;
  return value_.doc_->value(node);
}

Decoded<Value> Record::require(std::string_view field) const {
  const std::size_t i = slot_of(field);
  if (slots_[i] != 0) return value_.doc_->value(slots_[i]);
  if (value_.is_array()) {
    // Only a spec whose min_elements leaves out a required field gets here.
    return Unexpected{invalid_length(value_, value_.size(),
                                     with_elements(spec_->expecting, spec_->fields.size()))};
  }
  return Unexpected{missing_field(value_, field)};
}

// `names` and `variants` are parallel: the index found in one selects the spec in the other. In
// array form the tag is the first element and the fields follow it.
Decoded<Tagged> open_tagged(Value v, const TaggedSpec& spec) {
  if (v.is_array()) {
    if (v.size() == 0) return Unexpected{invalid_length(v, 0, spec.expecting)};
    const Value tag = *v.elements().begin();
    const std::size_t index = TRY(decode_name(tag, "variant identifier", spec.names));
    Record fields = TRY(Record::open_elements(v, spec.variants[index], 1));
    return Tagged{index, std::move(fields)};
  }
  if (!v.is_object()) return Unexpected{v.invalid_type(spec.expecting)};
  std::optional<Value> tag;
  // The tag may stand anywhere in the object, so it is found before any field is interpreted. The
  // loop runs on after a match because a second tag must be caught here: open_members skips a tag
  // that is not also a field.
  for (auto m : v.members()) {
    if (m.name() != spec.tag) continue;
    if (tag) return Unexpected{duplicate_field(m.key, spec.tag)};
    tag = m.value;
  }
  if (!tag) return Unexpected{missing_field(v, spec.tag)};
  const std::size_t index = TRY(decode_name(*tag, "variant identifier", spec.names));
  // Passing the tag's name keeps a variant that denies unknown fields from rejecting the tag
  // itself.
  Record fields = TRY(Record::open_members(v, spec.variants[index], spec.tag));
  return Tagged{index, std::move(fields)};
}

}  // namespace qm::json
