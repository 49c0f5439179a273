// The document model: accessors, edits and data comparison.
#include <algorithm>
#include <cmath>

#include "toml/internal.hpp"

namespace qm::toml {
namespace {

using detail::Access;

// An empty string counts as blank.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

// The line break and indentation that start `prefix` text's last line, when
// that text spans lines ("\n    " for an element on its own line).
std::optional<std::string> line_start_of(const std::optional<std::string>& prefix) {
  if (!prefix) return std::nullopt;
  const std::size_t nl = prefix->rfind('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string indent = prefix->substr(nl + 1);
  // Text other than blanks after the last break is not indentation; the break itself is still
  // used.
  if (!is_blank(indent)) indent.clear();
  // Keeps the line ending of the copied line, so a CRLF document does not get a lone LF here.
  const bool crlf = nl > 0 && (*prefix)[nl - 1] == '\r';
  return (crlf ? "\r\n" : "\n") + indent;
}

// Indentation of a key-value line: the blanks after the last line break of
// its leading text (all of it on the first line of the file).
std::string indentation_of(const std::optional<std::string>& prefix) {
  if (!prefix) return {};
  const std::size_t nl = prefix->rfind('\n');
  std::string indent = nl == std::string::npos ? *prefix : prefix->substr(nl + 1);
  return is_blank(indent) ? indent : std::string();
}

// The key-value entry the writer puts last among the lines of `t` (its own
// values and those of its dotted sub-tables), by the same ordering rule:
// lines without a document rank follow the highest rank seen before them.
struct LastLine {
  // Stays null until a first value line is found.
  const Entry* entry = nullptr;
  std::size_t order = 0;
};
// `running` is passed by reference through the recursion, so a line without a rank inherits the
// highest one seen so far, even from another sub-table. The `>=` lets the later of two equal lines
// win: ranks 3, none, 1 give 3, 3, 1, and the second line is the last. Sub-tables with a header of
// their own are skipped, as their lines do not belong to `t`.
void find_last_line(const Table& t, std::size_t& running, LastLine& best) {
  for (const Entry& e : Access::entries(t)) {
    if (e.item().kind() == ItemKind::kValue) {
      const std::size_t order = Access::order(e).value_or(running);
      running = std::max(running, order);
      if (!best.entry || order >= best.order) best = {&e, order};
    } else if (const Table* sub = e.item().as_table();
               sub && (sub->kind() == TableKind::kDotted || t.kind() == TableKind::kInline)) {
      find_last_line(*sub, running, best);
    }
  }
}
// Null when there is no value line at all. The pointer leads into the entries of `t` or of a
// sub-table, so it must be used before those entries change.
const Entry* last_line(const Table& t) {
  std::size_t running = 0;
  LastLine best;
  find_last_line(t, running, best);
  return best.entry;
}

// Highest position of `t` and of the tables below it, including elements of arrays of tables. A
// table without a position counts as 0, and inline tables are not entered because as_table() does
// not return them.
std::size_t max_position(const Table& t) {
  std::size_t m = t.position().value_or(0);
  for (const Entry& e : t.entries()) {
    if (const Table* sub = e.item().as_table()) {
      m = std::max(m, max_position(*sub));
    } else if (const ArrayOfTables* a = e.item().as_array_of_tables()) {
      for (const Table& el : a->tables()) m = std::max(m, max_position(el));
    }
  }
  return m;
}

// Compares floats as data rather than as numbers: NaN equals NaN, whatever its sign, while 0.0 and
// -0.0 differ.
bool float_equal(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// The tables of an array of tables, or of an array whose elements are all
// inline tables; false for anything else.
bool tables_of(const Item& item, std::vector<const Table*>& out) {
  // The pointers in `out` are borrowed from `item`. On a false return `out` may already hold some
  // tables and must not be used. An empty array succeeds with no tables, which lets `[]` match an
  // empty array of tables.
  if (const ArrayOfTables* a = item.as_array_of_tables()) {
    for (const Table& t : a->tables()) out.push_back(&t);
    return true;
  }
  const Value* v = item.as_value();
  const Array* arr = v ? v->as_array() : nullptr;
  if (!arr) return false;
  for (const Value& el : arr->values()) {
    const Table* t = el.as_inline_table();
    if (!t) return false;
    out.push_back(t);
  }
  return true;
}

}  // namespace

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return "string";
    case ValueKind::kInteger:
      return "integer";
    case ValueKind::kFloat:
      return "float";
    case ValueKind::kBoolean:
      return "boolean";
    case ValueKind::kOffsetDateTime:
      return "offset date-time";
    case ValueKind::kLocalDateTime:
      return "local date-time";
    case ValueKind::kLocalDate:
      return "local date";
    case ValueKind::kLocalTime:
      return "local time";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kInlineTable:
      return "inline table";
  }
  return "value";
}

std::string key_to_toml(std::string_view name) {
  return detail::encode_key(name);
}

// ---- Array ----------------------------------------------------------------

std::size_t Array::size() const {
  return values_.size();
}
bool Array::empty() const {
  return values_.empty();
}
// The index is not checked; the caller must keep it below size().
const Value& Array::operator[](std::size_t i) const {
  return values_[i];
}
Value& Array::operator[](std::size_t i) {
  return values_[i];
}
std::span<const Value> Array::values() const {
  return values_;
}
std::span<Value> Array::values() {
  return values_;
}

// Fits a new element into the layout already there. A prefix or suffix set by the caller is kept;
// otherwise the element starts on its own line with the same indentation if the last one does, or
// after one space. A first element gets no layout here.
void Array::push_back(Value v) {
  if (!values_.empty()) {
    Value& last = values_.back();
    if (!v.decor().prefix) {
      auto start = line_start_of(last.decor().prefix);
      v.decor().prefix = start ? *start : " ";
    }
    // The blanks (or line break) before `]` stay before `]`.
    const auto& suffix = last.decor().suffix;
    // With no trailing comma, the last suffix is the text before `]`, so it moves to the new last
    // element: `[ 1 ]` becomes `[ 1, 2 ]`. A suffix holding a comment stays with the element it
    // follows. This has to precede the push_back below, which may reallocate and leave `last`
    // dangling.
    if (!trailing_comma_ && !v.decor().suffix && suffix && suffix->find('#') == std::string::npos) {
      v.decor().suffix = std::move(*last.decor().suffix);
      last.decor().suffix = std::string();
    }
  }
  values_.push_back(std::move(v));
}

// An index past the end is ignored.
void Array::erase(std::size_t i) {
  if (i >= values_.size()) return;
  // Both the place and the decor have to be taken before the erase, which changes the size and
  // destroys the element.
  const bool was_last = i + 1 == values_.size();
  Decor removed = std::move(values_[i].decor());
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
  if (values_.empty()) return;
  // The neighbours take over the removed element's place in the layout: the
  // text after `[` for a new first element, the text before `]` for a new last
  // one (unless either holds a comment, which is not moved).
  if (i == 0) values_.front().decor().prefix = std::move(removed.prefix);
  // Removing 2 from `[ 1, 2 ]` hands its closing blank to 1, giving `[ 1 ]`. With a trailing comma
  // the suffix stands before that comma and not before `]`, so nothing moves.
  auto& suffix = values_.back().decor().suffix;
  if (was_last && !trailing_comma_ && removed.suffix &&
      removed.suffix->find('#') == std::string::npos &&
      (!suffix || suffix->find('#') == std::string::npos)) {
    suffix = std::move(removed.suffix);
  }
}

void Array::clear() {
  values_.clear();
  trailing_.clear();
  trailing_comma_ = false;
}

// Puts the array back on one line. The decor is set to explicit strings and not left unset, so
// later push_back calls see a plain `[1, 2]` layout. Comments held in the old decor are lost;
// layout inside nested values is not touched.
void Array::reset_layout() {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    values_[i].decor().prefix = i == 0 ? "" : " ";
    values_[i].decor().suffix = "";
  }
  trailing_.clear();
  trailing_comma_ = false;
}

// ---- Value ----------------------------------------------------------------

Value::Value() : data_(std::string()) {}
Value::Value(Data data) : data_(std::move(data)) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// The factories name the alternative by index, so no implicit conversion between bool, integer and
// double can pick another one. kind() and the as_ accessors rely on the same numbers, 0 to 6;
// reordering Data means changing them together.
Value Value::string(std::string text) {
  return Value(Data(std::in_place_index<0>, std::move(text)));
}
Value Value::integer(std::int64_t n) {
  return Value(Data(std::in_place_index<1>, n));
}
Value Value::floating(double x) {
  return Value(Data(std::in_place_index<2>, x));
}
Value Value::boolean(bool b) {
  return Value(Data(std::in_place_index<3>, b));
}
Value Value::datetime(const Datetime& dt) {
  return Value(Data(std::in_place_index<4>, dt));
}
Value Value::array(Array a) {
  return Value(Data(std::in_place_index<5>, std::move(a)));
}

// The elements go through push_back, so each one after the first gets a space in front.
Value Value::array_of_strings(const std::vector<std::string>& items) {
  Array a;
  for (const std::string& s : items) a.push_back(Value::string(s));
  return array(std::move(a));
}

Value Value::inline_table(Table t) {
  // The kind is forced whatever the caller built, because insert and find_last_line choose their
  // layout rules by it.
  t.set_kind(TableKind::kInline);
  return Value(Data(std::in_place_index<6>, detail::Box<Table>(std::move(t))));
}

ValueKind Value::kind() const {
  switch (data_.index()) {
    case 0:
      return ValueKind::kString;
    case 1:
      return ValueKind::kInteger;
    case 2:
      return ValueKind::kFloat;
    case 3:
      return ValueKind::kBoolean;
    case 4: {
      // One alternative holds the four date and time kinds, told apart by the parts that are set.
      // An offset counts only when date and time are both there; without a date the result is a
      // local time.
      const Datetime& dt = std::get<4>(data_);
      if (dt.date && dt.time) {
        return dt.offset_minutes ? ValueKind::kOffsetDateTime : ValueKind::kLocalDateTime;
      }
      return dt.date ? ValueKind::kLocalDate : ValueKind::kLocalTime;
    }
    case 5:
      return ValueKind::kArray;
    default:
      return ValueKind::kInlineTable;
  }
}

// The view points into this value's own string and ends with it or with the next change to it.
// Like the other accessors, it answers only for its exact type: as_float() on the integer 3 gives
// nothing, not 3.0.
std::optional<std::string_view> Value::as_string() const {
  if (const auto* s = std::get_if<0>(&data_)) return std::string_view(*s);
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_integer() const {
  if (const auto* n = std::get_if<1>(&data_)) return *n;
  return std::nullopt;
}
std::optional<double> Value::as_float() const {
  if (const auto* x = std::get_if<2>(&data_)) return *x;
  return std::nullopt;
}
std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<3>(&data_)) return *b;
  return std::nullopt;
}
const Datetime* Value::as_datetime() const {
  return std::get_if<4>(&data_);
}
const Array* Value::as_array() const {
  return std::get_if<5>(&data_);
}
Array* Value::as_array() {
  return std::get_if<5>(&data_);
}
const Table* Value::as_inline_table() const {
  const auto* b = std::get_if<6>(&data_);
  return b ? b->get() : nullptr;
}
Table* Value::as_inline_table() {
  auto* b = std::get_if<6>(&data_);
  return b ? b->get() : nullptr;
}

std::string Value::to_toml() const {
  std::string out;
  detail::write_value(*this, out);
  return out;
}

// ---- Table ----------------------------------------------------------------

Table::Table(TableKind kind) : kind_(kind) {}

std::size_t Table::size() const {
  return entries_.size();
}
bool Table::empty() const {
  return entries_.empty();
}
bool Table::contains(std::string_view key) const {
  return index_.find(key) != index_.end();
}

// Looks up the slot number in `index_`, then the entry in `entries_`. The pointer is good until an
// insert or remove on this table, since either can move the entries.
const Entry* Table::entry(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}
const Item* Table::get(std::string_view key) const {
  const Entry* e = entry(key);
  return e ? &e->item() : nullptr;
}
Item* Table::get(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].item();
}
Entry* Table::entry(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}
std::span<const Entry> Table::entries() const {
  return entries_;
}
std::span<Entry> Table::entries() {
  return entries_;
}

const Item* Table::find(std::span<const std::string_view> path) const {
  // Casting away const is harmless here because the other overload only reads.
  return const_cast<Table*>(this)->find(path);
}
// Follows one key per level through tables and inline tables alike. The walk ends in null on a
// missing key, on a plain value with keys still to go, and on an array of tables, which has no
// single table to go into. An empty path names nothing and also gives null.
Item* Table::find(std::span<const std::string_view> path) {
  if (path.empty()) return nullptr;
  Item* item = get(path.front());
  for (std::size_t i = 1; item && i < path.size(); ++i) {
    Table* t = item->as_table_like();
    item = t ? t->get(path[i]) : nullptr;
  }
  return item;
}

// `index_` must map each key to its place in `entries_`. Erasing from the middle shifts the later
// places, so the whole map is built again.
void Table::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key(), i);
}

// Adds a new entry at the end and gives a value the look of the line it will follow. An existing
// key is refused with null and nothing changes; replace or set_value is for that case. The
// returned pointer leads into `entries_` and may dangle after the next insert.
Item* Table::insert(std::string key, Item item) {
  if (contains(key)) return nullptr;
  // Only values copy layout from a neighbouring line; tables and arrays of tables are added as
  // they are. `last` points into existing entries, so all use of it comes before add_entry, which
  // may reallocate them.
  const Entry* last = item.kind() == ItemKind::kValue ? last_line(*this) : nullptr;
  Entry e(key, std::move(item));
  if (Value* v = e.item().as_value()) {
    Key k(key);
    if (kind_ == TableKind::kInline) {
      // Multi-line inline tables keep one entry per line.
      if (last && !last->key_path().empty()) {
        if (auto start = line_start_of(last->key_path().front().decor.prefix)) {
          k.decor.prefix = *start;
        }
      }
      // The text before `}` moves on to the new last value, as Array::push_back does before `]`.
      // The const_cast is allowed because the entry belongs to this table, which is not const
      // here, and last_line returns value entries only, so `lv` is not null.
      if (last && !trailing_comma_) {
        Value* lv = const_cast<Entry*>(last)->item().as_value();
        auto& suffix = lv->decor().suffix;
        if (!v->decor().suffix && suffix && suffix->find('#') == std::string::npos) {
          v->decor().suffix = std::move(*suffix);
          suffix = std::string();
        }
      }
    } else if (last) {
      // Just the indentation is copied, not comments or blank lines above the neighbour: a prefix
      // of `# note`, a line break and two spaces yields the two spaces.
      if (!last->key_path().empty()) {
        std::string indent = indentation_of(last->key_path().front().decor.prefix);
        if (!indent.empty()) k.decor.prefix = std::move(indent);
      }
      // The line ending is copied too. An empty one is not passed on, and the new entry's own
      // stays unset.
      if (last->newline() && !last->newline()->empty()) e.set_newline(last->newline());
    }
    e.key_path().push_back(std::move(k));
  }
  return &Access::add_entry(*this, std::move(e)).item();
}

// Erases first, while `it` is still valid, and rebuilds the index afterwards. The cost grows with
// the size of the table, and pointers to its entries no longer hold.
bool Table::remove(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
  reindex();
  return true;
}

// Swaps the item and leaves the rest of the entry alone, so key spelling, place and document rank
// stay. The old value's decor goes with it; set_value keeps that.
Item* Table::replace(std::string_view key, Item item) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  Item& slot = entries_[it->second].item();
  slot = std::move(item);
  return &slot;
}

// Changes a value in place and keeps the blanks and comments around it, overriding any decor the
// new value brought. Returns false for a missing key and for a table or an array of tables; an
// inline table counts as a value.
bool Table::set_value(std::string_view key, Value value) {
  Item* item = get(key);
  Value* old = item ? item->as_value() : nullptr;
  if (!old) return false;
  // Has to come before the assignment, which overwrites the old decor.
  value.decor() = old->decor();
  *old = std::move(value);
  return true;
}

// Resets the position here and, through Item::clear_positions, in the tables beneath. max_position
// then counts them as 0.
void Table::clear_positions() {
  position_.reset();
  for (Entry& e : entries_) e.item().clear_positions();
}

// ---- ArrayOfTables, Item ----------------------------------------------------

Table& ArrayOfTables::push_back(Table t) {
  tables_.push_back(std::move(t));
  return tables_.back();
}
// An index past the end is ignored.
void ArrayOfTables::erase(std::size_t i) {
  if (i < tables_.size()) tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
}

// As with Value, these index numbers are what kind() and the accessors go by.
Item::Item(Value v) : data_(std::in_place_index<0>, std::move(v)) {}
Item::Item(Table t) : data_(std::in_place_index<1>, detail::Box<Table>(std::move(t))) {}
Item::Item(ArrayOfTables a) : data_(std::in_place_index<2>, std::move(a)) {}

ItemKind Item::kind() const {
  switch (data_.index()) {
    case 0:
      return ItemKind::kValue;
    case 1:
      return ItemKind::kTable;
    default:
      return ItemKind::kArrayOfTables;
  }
}
const Value* Item::as_value() const {
  return std::get_if<0>(&data_);
}
Value* Item::as_value() {
  return std::get_if<0>(&data_);
}
const Table* Item::as_table() const {
  const auto* b = std::get_if<1>(&data_);
  return b ? b->get() : nullptr;
}
Table* Item::as_table() {
  auto* b = std::get_if<1>(&data_);
  return b ? b->get() : nullptr;
}
const ArrayOfTables* Item::as_array_of_tables() const {
  return std::get_if<2>(&data_);
}
ArrayOfTables* Item::as_array_of_tables() {
  return std::get_if<2>(&data_);
}
// Accepts both a table and a value that is an inline table, for callers that care about the keys
// and not the spelling; as_table() gives null for the inline one.
const Table* Item::as_table_like() const {
  if (const Table* t = as_table()) return t;
  const Value* v = as_value();
  return v ? v->as_inline_table() : nullptr;
}
Table* Item::as_table_like() {
  if (Table* t = as_table()) return t;
  Value* v = as_value();
  return v ? v->as_inline_table() : nullptr;
}

std::optional<Span> Item::span() const {
  if (const Value* v = as_value()) return v->span();
  if (const Table* t = as_table()) return t->span();
  // Neither a value nor a table, so `a` cannot be null. An array of tables reports the span of its
  // first element, and an empty one has none.
  const ArrayOfTables* a = as_array_of_tables();
  return a->empty() ? std::nullopt : (*a)[0].span();
}

// The last branch may dereference as_value() because the two other alternatives have been ruled
// out. Plain arrays are not searched for inline tables.
void Item::clear_positions() {
  if (Table* t = as_table()) {
    t->clear_positions();
  } else if (ArrayOfTables* a = as_array_of_tables()) {
    for (Table& el : a->tables()) el.clear_positions();
  } else if (Table* inl = as_value()->as_inline_table()) {
    inl->clear_positions();
  }
}

// ---- data comparison --------------------------------------------------------

bool data_equal(const Value& a, const Value& b) {
  // Compares content only; decor and spelling play no part. Kinds must match, so the integer 1 and
  // the float 1.0 differ, and array elements must agree in order.
  const Table* ta = a.as_inline_table();
  const Table* tb = b.as_inline_table();
  if (ta || tb) return ta && tb && data_equal(*ta, *tb);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::kString:
      return *a.as_string() == *b.as_string();
    case ValueKind::kInteger:
      return *a.as_integer() == *b.as_integer();
    case ValueKind::kFloat:
      return float_equal(*a.as_float(), *b.as_float());
    case ValueKind::kBoolean:
      return *a.as_bool() == *b.as_bool();
    case ValueKind::kArray: {
      const Array& x = *a.as_array();
      const Array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!data_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::kInlineTable:
      return false;  // handled above
    default:
      // The kinds are equal and the others are handled above, so both sides hold a date-time and
      // neither pointer is null.
      return *a.as_datetime() == *b.as_datetime();
  }
}

// Keys may come in any order. Equal sizes plus every key of `a` being found in `b` is enough,
// because keys are unique within a table.
bool data_equal(const Table& a, const Table& b) {
  if (a.size() != b.size()) return false;
  for (const Entry& e : a.entries()) {
    const Item* other = b.get(e.key());
    if (!other || !data_equal(e.item(), *other)) return false;
  }
  return true;
}

bool data_equal(const Item& a, const Item& b) {
  // A table with a header and an inline table are equal when their data is: `[a]` with `x = 1`
  // matches `a = { x = 1 }`.
  const Table* ta = a.as_table_like();
  const Table* tb = b.as_table_like();
  if (ta || tb) return ta && tb && data_equal(*ta, *tb);
  // In the same way, an array of tables matches an array made up of inline tables, element by
  // element. tables_of brings both spellings to one list and fails for a mixed array.
  if (a.as_array_of_tables() || b.as_array_of_tables()) {
    std::vector<const Table*> xs, ys;
    if (!tables_of(a, xs) || !tables_of(b, ys) || xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!data_equal(*xs[i], *ys[i])) return false;
    }
    return true;
  }
  // Tables and arrays of tables have returned by now, so both items are values.
  return data_equal(*a.as_value(), *b.as_value());
}

// ---- Document -----------------------------------------------------------------

Document::Document() : root_(TableKind::kRoot) {}

// Adds a table with its own header after all others, creating missing parents as implicit tables.
// In an array of tables the path goes on into the last element, as a TOML header would. Null means
// that the path is empty, a step is a value or an empty array, or the last key is taken. Nothing
// has been created then: below a newly made parent no later step can fail.
Table* Document::append_table(std::span<const std::string_view> path) {
  if (path.empty()) return nullptr;
  Table* t = &root_;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Item* item = t->get(path[i]);
    if (!item) {
      t = t->insert(std::string(path[i]), Item(Table(TableKind::kImplicit)))->as_table();
    } else if (Table* sub = item->as_table()) {
      t = sub;
    } else if (ArrayOfTables* a = item->as_array_of_tables(); a && !a->empty()) {
      t = &(*a)[a->size() - 1];
    } else {
      return nullptr;
    }
  }
  // One above the highest position in use, so positions 1 and 4 give 5.
  const std::size_t position = max_position(root_) + 1;
  if (Item* item = t->get(path.back())) {
    Table* existing = item->as_table();
    // An implicit table exists only because of its children, as `a` does for `[a.b]`; it may still
    // receive its own header and keeps its entries. Other kinds are already defined and are
    // refused.
    if (!existing || existing->kind() != TableKind::kImplicit) return nullptr;
    existing->set_kind(TableKind::kStandard);
    existing->set_position(position);
    return existing;
  }
  Table fresh(TableKind::kStandard);
  fresh.set_position(position);
  return t->insert(std::string(path.back()), Item(std::move(fresh)))->as_table();
}

bool Document::remove(std::span<const std::string_view> path) {
  if (path.empty()) return false;
  Table* parent = &root_;
  // A single key lives in the root, which find() cannot return for an empty path. Longer paths may
  // end in an inline table, but unlike append_table they do not pass through arrays of tables.
  if (path.size() > 1) {
    Item* item = root_.find(path.first(path.size() - 1));
    parent = item ? item->as_table_like() : nullptr;
  }
  return parent && parent->remove(path.back());
}

}  // namespace qm::toml
