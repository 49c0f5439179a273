// Writes the document model back to text. Everything read from the source is
// written verbatim; only parts without source text get the default layout.
#include <algorithm>

#include "toml/internal.hpp"

namespace qm::toml {
namespace detail {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One key-value line of a body (or one entry of an inline table). `entry` is
// null for an emptied dotted table, which can only be kept as `key = {}`.
struct Line {
  std::vector<std::string_view> path;  // keys from the table that owns the body
  const Entry* entry = nullptr;
  std::size_t order = 0;
};

// The key-values written in the body of `t`: its own and, through dotted
// tables (every sub-table, inside an inline table), those of its sub-tables.
// Lines without a document rank (new ones) follow the highest rank seen before
// them, so a new key lands after the last line of its table.
void collect_lines(const Table& t, bool in_inline, std::vector<std::string_view>& path,
                   std::size_t& running, std::vector<Line>& out) {
  for (const Entry& e : Access::entries(t)) {
    path.push_back(e.key());
    const Table* sub = e.item().as_table();
    if (e.item().kind() != ItemKind::kTable) {
      const std::size_t order = Access::order(e).value_or(running);
      running = std::max(running, order);
      if (e.item().kind() == ItemKind::kValue || in_inline) out.push_back({path, &e, order});
    } else if (in_inline || sub->kind() == TableKind::kDotted) {
      if (sub->empty()) {
        out.push_back({path, nullptr, running});
      } else {
        collect_lines(*sub, in_inline, path, running, out);
      }
    }
    path.pop_back();
  }
}

std::vector<Line> body_lines(const Table& t, bool in_inline) {
  std::vector<Line> lines;
  std::vector<std::string_view> path;
  std::size_t running = 0;
  collect_lines(t, in_inline, path, running, lines);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.order < b.order; });
  return lines;
}

// Writes a key path. The parts as written are used when they spell this very
// path; otherwise (an entry moved by an edit) the key is spelt afresh, keeping
// the text before it and the blanks before `=`.
void write_key_path(std::string& out, std::span<const std::string_view> names,
                    const std::vector<Key>& stored, std::string_view first_prefix,
                    std::string_view last_suffix) {
  bool same = stored.size() == names.size();
  for (std::size_t i = 0; same && i < names.size(); ++i) same = stored[i].name == names[i];
  const std::size_t last = names.size() - 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '.';
    std::optional<std::string> prefix, raw, suffix;
    if (same) {
      prefix = stored[i].decor.prefix;
      raw = stored[i].raw;
      suffix = stored[i].decor.suffix;
    } else if (!stored.empty()) {
      if (i == 0) prefix = stored.front().decor.prefix;
      if (i == last) {
        suffix = stored.back().decor.suffix;
        if (stored.back().name == names[i]) raw = stored.back().raw;
      }
    }
    out += prefix ? std::string_view(*prefix) : (i == 0 ? first_prefix : "");
    out += raw ? *raw : encode_key(names[i]);
    out += suffix ? std::string_view(*suffix) : (i == last ? last_suffix : "");
  }
}

void write_array(const Array& a, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += ',';
    const Decor& d = a[i].decor();
    out += d.prefix ? std::string_view(*d.prefix) : (i ? " " : "");
    write_value(a[i], out);
    out += d.suffix.value_or("");
  }
  if (a.trailing_comma() && !a.empty()) out += ',';
  out += a.trailing();
  out += ']';
}

void write_inline_table(const Table& t, std::string& out);

// An array of tables inside an inline table can only be an array of inline
// tables; only edits can build that.
void write_tables_inline(const ArrayOfTables& a, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += ", ";
    write_inline_table(a[i], out);
  }
  out += ']';
}

void write_inline_table(const Table& t, std::string& out) {
  out += '{';
  const std::vector<Line> lines = body_lines(t, true);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    const Line& line = lines[i];
    static const std::vector<Key> kNoKeys;
    write_key_path(out, line.path, line.entry ? line.entry->key_path() : kNoKeys, " ", " ");
    out += '=';
    if (!line.entry) {
      out += " {}";
    } else if (const Value* v = line.entry->item().as_value()) {
      out += v->decor().prefix.value_or(" ");
      write_value(*v, out);
      out += v->decor().suffix.value_or("");
    } else {
      out += ' ';
      write_tables_inline(*line.entry->item().as_array_of_tables(), out);
    }
  }
  if (t.trailing_comma() && !lines.empty()) out += ',';
  out += t.trailing() ? std::string_view(*t.trailing()) : (lines.empty() ? "" : " ");
  out += '}';
}

// A table that gets its own header, with the key path leading to it.
struct Section {
  std::size_t position = 0;
  const Table* table = nullptr;
  std::vector<std::string_view> path;
  bool array_element = false;
};

// Tables in tree order (a table before its sub-tables, sub-tables in key
// order). A table without a position takes that of the table before it, so
// that the stable sort by position keeps it right after that table.
//
// The one order TOML itself imposes: a header below an array of tables
// belongs to its last element so far, so each element's sub-tables must come
// after the element's header and before the next element's. Positions read
// from a file always satisfy this; after edits (say, one element lost its
// position) `floor` enforces it. Returns the highest position in the subtree.
std::size_t collect_sections(const Table& t, std::vector<std::string_view>& path,
                             bool array_element, std::size_t floor, std::size_t& last,
                             std::vector<Section>& out) {
  std::size_t highest = floor;
  std::size_t child_floor = floor;
  if (t.kind() != TableKind::kDotted) {
    const std::size_t position = std::max(t.position().value_or(last), floor);
    last = position;
    highest = position;
    if (array_element) child_floor = position;
    out.push_back({position, &t, path, array_element});
  }
  for (const Entry& e : Access::entries(t)) {
    if (const Table* sub = e.item().as_table()) {
      path.push_back(e.key());
      highest = std::max(highest, collect_sections(*sub, path, false, child_floor, last, out));
      path.pop_back();
    } else if (const ArrayOfTables* a = e.item().as_array_of_tables()) {
      path.push_back(e.key());
      std::size_t element_floor = child_floor;
      for (const Table& el : a->tables()) {
        element_floor = collect_sections(el, path, true, element_floor, last, out);
      }
      highest = std::max(highest, element_floor);
      path.pop_back();
    }
  }
  return highest;
}

class DocumentWriter {
 public:
  explicit DocumentWriter(const Document& doc) : doc_(doc) {}

  std::string run() {
    if (doc_.has_bom()) out_ += kBom;
    start_ = out_.size();
    std::vector<Section> sections;
    std::vector<std::string_view> path;
    std::size_t last = 0;
    collect_sections(doc_.root(), path, false, 0, last, sections);
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.position < b.position; });
    for (const Section& s : sections) write_section(s);
    if (!doc_.trailing().empty()) {
      begin_line();
      out_ += doc_.trailing();
    }
    return std::move(out_);
  }

 private:
  // A line read from the end of a file has no line break; when an edit puts
  // something after it, it gets one.
  void begin_line() {
    if (need_break_) out_ += doc_.newline();
    need_break_ = false;
  }
  void end_line(const std::optional<std::string>& newline) {
    if (!newline) {
      out_ += doc_.newline();
    } else if (newline->empty()) {
      need_break_ = true;
    } else {
      out_ += *newline;
    }
  }

  void write_section(const Section& s) {
    const Table& t = *s.table;
    const std::vector<Line> lines = body_lines(t, false);
    // An implicit table stays without a header while it only holds tables.
    const bool header = !s.path.empty() && (s.array_element || t.kind() != TableKind::kImplicit ||
                                            !lines.empty() || t.empty());
    if (header) {
      begin_line();
      const Decor& d = t.decor();
      if (d.prefix) {
        out_ += *d.prefix;
      } else if (out_.size() > start_) {
        out_ += doc_.newline();  // a blank line before a new table
      }
      out_ += s.array_element ? "[[" : "[";
      write_key_path(out_, s.path, t.header(), "", "");
      out_ += s.array_element ? "]]" : "]";
      out_ += d.suffix.value_or("");
      end_line(t.newline());
    }
    for (const Line& line : lines) {
      begin_line();
      static const std::vector<Key> kNoKeys;
      write_key_path(out_, line.path, line.entry ? line.entry->key_path() : kNoKeys, "", " ");
      out_ += '=';
      if (!line.entry) {
        out_ += " {}";
        end_line(std::nullopt);
        continue;
      }
      const Value& v = *line.entry->item().as_value();
      out_ += v.decor().prefix.value_or(" ");
      write_value(v, out_);
      out_ += v.decor().suffix.value_or("");
      end_line(line.entry->newline());
    }
  }

  const Document& doc_;
  std::string out_;
  std::size_t start_ = 0;
  bool need_break_ = false;
};

}  // namespace

void write_value(const Value& v, std::string& out) {
  if (v.raw()) {
    out += *v.raw();
    return;
  }
  const auto& data = Access::data(v);
  switch (v.kind()) {
    case ValueKind::kString:
      out += encode_string(std::get<0>(data));
      return;
    case ValueKind::kInteger:
      out += encode_integer(std::get<1>(data));
      return;
    case ValueKind::kFloat:
      out += encode_float(std::get<2>(data));
      return;
    case ValueKind::kBoolean:
      out += std::get<3>(data) ? "true" : "false";
      return;
    case ValueKind::kArray:
      write_array(std::get<5>(data), out);
      return;
    case ValueKind::kInlineTable:
      write_inline_table(*std::get<6>(data), out);
      return;
    default:
      out += encode_datetime(std::get<4>(data));
      return;
  }
}

std::string write_document(const Document& doc) {
  return DocumentWriter(doc).run();
}

}  // namespace detail

std::string Document::to_string() const {
  return detail::write_document(*this);
}

}  // namespace qm::toml
