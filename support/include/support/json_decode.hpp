// The decoding toolkit on top of the strict reader: short, non-throwing
// `decode` functions for records, with the error wording every JSON reader of
// the system shares.
//
// A decoder is any callable `Decoded<T>(Value)`. The primitives below name
// what they expected the way the messages need it ("a string", "u64", ...);
// records go through Record, internally tagged unions through open_tagged:
//
//   constexpr std::string_view kFields[] = {"role", "content"};
//   constexpr RecordSpec kSpec{"struct Message", kFields, 2};
//
//   Decoded<Message> decode_message(Value v) {
//     Record r = TRY(Record::open(v, kSpec));
//     Message m;
//     m.role = TRY(r.required("role", decode_role));
//     m.content = TRY(r.required("content", seq_of(decode_block)));
//     return m;
//   }
//
// Every error carries its position and the path of the faulty value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_reader.hpp"

namespace qm::json {

// The T of a decoder returning Decoded<T>.
template <class F>
using DecodedType = typename std::invoke_result_t<F&, Value>::value_type;

// --- Primitives -------------------------------------------------------------

Decoded<std::string> decode_string(Value v);          // expects "a string"
Decoded<std::string_view> decode_str(Value v);        // same, borrowed from the document
Decoded<bool> decode_bool(Value v);                   // "a boolean"
Decoded<std::uint64_t> decode_u64(Value v);           // "u64"
Decoded<std::uint32_t> decode_u32(Value v);           // "u32"
Decoded<std::uint16_t> decode_u16(Value v);           // "u16"
Decoded<std::int64_t> decode_i64(Value v);            // "i64"
Decoded<std::int32_t> decode_i32(Value v);            // "i32"
Decoded<double> decode_f64(Value v);                  // "f64"; any number
Decoded<nlohmann::ordered_json> decode_any(Value v);  // any value, copied

// "unknown variant `x`, expected one of `a`, `b`, `c`" (with two names
// "expected `a` or `b`", with one "expected `a`").
Error unknown_variant(Value at, std::string_view found, std::span<const std::string_view> names);
// "unknown field `x`, expected ..." in the same form.
Error unknown_field(Value at, std::string_view found, std::span<const std::string_view> names);
// "missing field `x`", reported at the end of `object`.
Error missing_field(Value object, std::string_view field);
// "duplicate field `x`", reported at the key.
Error duplicate_field(Value key, std::string_view field);
// The expected names as in the two errors above: "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// A name out of `names` given as a string; any other type fails with
// "invalid type: ..., expected <expecting>". Returns the name's index.
Decoded<std::size_t> decode_name(Value v, std::string_view expecting,
                                 std::span<const std::string_view> names);
// Like decode_name, but also accepts the object form of a unit variant: one
// member whose key is the name and whose value is null ({"user": null}).
Decoded<std::size_t> decode_unit_enum(Value v, std::string_view expecting,
                                      std::span<const std::string_view> names);
// decode_unit_enum mapped onto an enum whose values are declared in the
// order of `names`.
template <class E>
Decoded<E> decode_enum(Value v, std::string_view expecting,
                       std::span<const std::string_view> names) {
  auto index = TRY(decode_unit_enum(v, expecting, names));
  return static_cast<E>(index);
}

// --- Combinators --------------------------------------------------------------

// A JSON array, each element through `element`; otherwise "invalid type: ...,
// expected a sequence".
template <class F>
auto decode_seq(Value v, F&& element) -> Decoded<std::vector<DecodedType<F>>> {
  if (!v.is_array()) return Unexpected{v.invalid_type("a sequence")};
  std::vector<DecodedType<F>> out;
  out.reserve(v.size());
  for (Value e : v.elements()) out.push_back(TRY(element(e)));
  return out;
}
// decode_seq as a decoder, e.g. r.required("skills", seq_of(decode_string)).
template <class F>
auto seq_of(F element) {
  return [element](Value v) { return decode_seq(v, element); };
}

// Null as nullopt, anything else through `decode`.
template <class F>
auto decode_nullable(Value v, F&& decode) -> Decoded<std::optional<DecodedType<F>>> {
  if (v.is_null()) return std::optional<DecodedType<F>>{};
  return std::optional<DecodedType<F>>{TRY(decode(v))};
}

// --- Records ------------------------------------------------------------------

struct TaggedSpec;
struct Tagged;

// The shape of a record. Specs are meant to be constants with static storage:
// a Record keeps a pointer to its spec.
struct RecordSpec {
  // What the record is called in messages: "struct Message".
  std::string_view expecting;
  // Field names in declaration order (the array form's element order).
  std::span<const std::string_view> fields;
  // Array form: elements that must be there; fields after them may be left
  // off from the end. Ignored when the array form is not accepted.
  std::size_t min_elements = 0;
  // Whether the record is also read from an array of its fields' values.
  bool array_form = true;
  // Whether members that are not fields fail ("unknown field `x`, ...")
  // instead of being skipped.
  bool deny_unknown = false;
};

// One record being decoded: the object (or array) checked against its
// RecordSpec, its fields located. Field getters take names from that field
// list; asking for a name it does not list is a programming error and aborts.
class Record {
 public:
  static constexpr std::size_t kMaxFields = 64;

  // Object form: every member whose key is a field is located; a second
  // member with the same field name fails with "duplicate field `x`"; other
  // members are skipped (or refused, see deny_unknown). Array form: the
  // elements are the fields in order; fewer than min_elements or more than
  // the fields fail with "invalid length N, expected <expecting> with M
  // elements". Anything else fails with "invalid type: ..., expected
  // <expecting>".
  static Decoded<Record> open(Value v, const RecordSpec& spec);

  Value value() const noexcept { return value_; }
  bool is_array_form() const noexcept { return value_.is_array(); }

  // The field's value; nullopt when the member is missing or the element was
  // left off.
  std::optional<Value> get(std::string_view field) const;
  // The field's value, or "missing field `x`" at the end of the object.
  Decoded<Value> require(std::string_view field) const;

  // The field through `decode`; missing fails.
  template <class F>
  auto required(std::string_view field, F&& decode) const -> Decoded<DecodedType<F>> {
    Value v = TRY(require(field));
    return decode(v);
  }
  // The field through `decode`; missing or null gives nullopt.
  template <class F>
  auto optional(std::string_view field, F&& decode) const
      -> Decoded<std::optional<DecodedType<F>>> {
    auto v = get(field);
    if (!v || v->is_null()) return std::optional<DecodedType<F>>{};
    return std::optional<DecodedType<F>>{TRY(decode(*v))};
  }
  // The field through `decode`; missing gives `fallback`. Null goes to
  // `decode` like any other value (and usually fails there).
  template <class F, class D>
  auto or_default(std::string_view field, F&& decode, D&& fallback) const
      -> Decoded<DecodedType<F>> {
    auto v = get(field);
    if (!v) return DecodedType<F>(std::forward<D>(fallback));
    return decode(*v);
  }

 private:
  friend Decoded<Tagged> open_tagged(Value v, const TaggedSpec& spec);
  Record(Value v, const RecordSpec& spec) : value_(v), spec_(&spec) {}
  static Decoded<Record> open_elements(Value array, const RecordSpec& spec, std::size_t skip);
  // `tag`, when given, is the union's tag member: never a field, never refused.
  static Decoded<Record> open_members(Value object, const RecordSpec& spec, std::string_view tag);
  std::size_t slot_of(std::string_view field) const;

  Value value_;
  const RecordSpec* spec_;
  // Node index of each field's value; 0 (the root, never a field) = missing.
  std::array<std::uint32_t, kMaxFields> slots_{};
};

// An internally tagged union: an object whose member `tag` names the variant
// (standing anywhere among the members), the variant's fields as the other
// members; or an array whose first element is the tag, followed by the
// variant's fields in order.
struct TaggedSpec {
  std::string_view expecting;               // "internally tagged enum ContentBlock"
  std::string_view tag;                     // "type"
  std::span<const std::string_view> names;  // tag values in declaration order
  std::span<const RecordSpec> variants;     // the variants' records, same order
};
struct Tagged {
  std::size_t index;  // into names / variants
  Record fields;
};
// Fails with "missing field `type`", "duplicate field `type`", "unknown
// variant ...", "invalid type: ..., expected variant identifier" (a tag that
// is no string) or as Record::open for the variant's fields.
Decoded<Tagged> open_tagged(Value v, const TaggedSpec& spec);

// --- Whole texts --------------------------------------------------------------

// Reads `text` and decodes its root. The result must not borrow from the
// document (decode_str, Value), which is gone when this returns.
template <class F>
auto decode_text(std::string_view text, F&& decode, const ReadOptions& options = {})
    -> Decoded<DecodedType<F>> {
  Document doc = TRY(read(text, options));
  return decode(doc.root());
}

}  // namespace qm::json
