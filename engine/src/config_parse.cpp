// Reading config.toml into Config.
//
// The messages follow the wording users of serde-style readers know
// ("missing field `x`", "invalid type: ..., expected ...", "unknown variant
// ..."), framed by the TOML layer's five-line error form so that the user sees
// the line and the place at fault. Only the line that holds the fault is
// quoted: a neighbouring line may hold an API key.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/config.hpp"

#include "support/json_reader.hpp"
#include "support/toml.hpp"

namespace quillmar {
namespace {

namespace toml = qm::toml;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Readers of this file in the serde tradition present a date-time as a table
// whose only key is this reserved one. A date-time where a record's table
// belongs reads the same way here: the key is unknown to the record, goes on
// the ignored list, and the record takes its defaults. Everywhere else a
// date-time is simply a value of the wrong type.
constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

struct Failure {
  toml::Span span;
  std::string message;
};

template <class T>
using Read = qm::Result<T, Failure>;

bool is_datetime(toml::ValueKind kind) {
  return kind == toml::ValueKind::kOffsetDateTime || kind == toml::ValueKind::kLocalDateTime ||
         kind == toml::ValueKind::kLocalDate || kind == toml::ValueKind::kLocalTime;
}

// Values are quoted the way the JSON reader's messages quote them.
std::string debug_string(std::string_view s) {
  std::string out;
  qm::json::append_debug_string(out, s);
  return out;
}

// Shortest round-trip digits without an exponent, always with a fraction
// part, so that a float is never mistaken for an integer in a message.
std::string display_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Room for any double in fixed form (DBL_MAX has 309 integer digits, the
  // smallest subnormal needs 324 fraction digits to round-trip).
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (r.ec != std::errc{}) return fmt::format("{}", x);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// What was found, as the invalid-type message names it.
std::string unexpected(const toml::Value& v) {
  switch (v.kind()) {
    case toml::ValueKind::kString:
      return "string " + debug_string(*v.as_string());
    case toml::ValueKind::kInteger:
      return fmt::format("integer `{}`", *v.as_integer());
    case toml::ValueKind::kFloat:
      return fmt::format("floating point `{}`", display_float(*v.as_float()));
    case toml::ValueKind::kBoolean:
      return fmt::format("boolean `{}`", *v.as_bool() ? "true" : "false");
    case toml::ValueKind::kOffsetDateTime:
    case toml::ValueKind::kLocalDateTime:
    case toml::ValueKind::kLocalDate:
    case toml::ValueKind::kLocalTime:
      return fmt::format("{} `{}`", toml::kind_name(v.kind()), v.to_toml());
    case toml::ValueKind::kArray:
      return "sequence";
    case toml::ValueKind::kInlineTable:
      return "map";
  }
  return "value";
}

std::string unexpected(const toml::Table&) {
  return "map";
}

std::string unexpected(const toml::Item& item) {
  if (const toml::Value* v = item.as_value()) return unexpected(*v);
  return item.as_table() ? "map" : "sequence";
}

toml::Span span_of(const toml::Item& item) {
  return item.span().value_or(toml::Span{});
}
toml::Span span_of(const toml::Value& v) {
  return v.span().value_or(toml::Span{});
}
toml::Span span_of(const toml::Table& t) {
  return t.span().value_or(toml::Span{});
}

template <class Node>
Failure invalid_type(const Node& node, std::string_view expected) {
  return {span_of(node), fmt::format("invalid type: {}, expected {}", unexpected(node), expected)};
}

std::string join(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out(parent);
  out += '.';
  out += key;
  return out;
}

// ---- scalars ------------------------------------------------------------------

Read<std::string> read_string(const toml::Value& v, std::string_view expected = "a string") {
  if (auto s = v.as_string()) return std::string(*s);
  return qm::Unexpected{invalid_type(v, expected)};
}

Read<std::string> read_string(const toml::Item& item, std::string_view expected = "a string") {
  if (const toml::Value* v = item.as_value()) return read_string(*v, expected);
  return qm::Unexpected{invalid_type(item, expected)};
}

Read<std::filesystem::path> read_path(const toml::Item& item) {
  return std::filesystem::path(TRY(read_string(item, "path string")));
}

Read<bool> read_bool(const toml::Item& item) {
  if (const toml::Value* v = item.as_value()) {
    if (auto b = v->as_bool()) return *b;
  }
  return qm::Unexpected{invalid_type(item, "a boolean")};
}

// TOML integers are signed 64-bit; an unsigned field takes those from 0 up to
// its width. Floats are refused even when they hold a whole number.
template <class Unsigned>
Read<Unsigned> read_unsigned(const toml::Item& item, std::string_view type_name) {
  const toml::Value* v = item.as_value();
  const std::optional<std::int64_t> n = v ? v->as_integer() : std::nullopt;
  if (!n) return qm::Unexpected{invalid_type(item, type_name)};
  if (*n < 0 || static_cast<std::uint64_t>(*n) > std::numeric_limits<Unsigned>::max()) {
    return qm::Unexpected{Failure{
        span_of(*v), fmt::format("invalid value: integer `{}`, expected {}", *n, type_name)}};
  }
  return static_cast<Unsigned>(*n);
}

Read<std::uint64_t> read_u64(const toml::Item& item) {
  return read_unsigned<std::uint64_t>(item, "u64");
}
Read<std::uint32_t> read_u32(const toml::Item& item) {
  return read_unsigned<std::uint32_t>(item, "u32");
}

// An enumeration written as one of its names, exactly.
template <class Enum, std::size_t N>
Read<Enum> read_enum(const toml::Item& item, std::string_view type_name,
                     const std::array<Enum, N>& variants) {
  const toml::Value* v = item.as_value();
  const std::optional<std::string_view> name = v ? v->as_string() : std::nullopt;
  if (!name) return qm::Unexpected{invalid_type(item, fmt::format("enum {}", type_name))};
  std::string names;
  for (const Enum e : variants) {
    if (to_string(e) == *name) return e;
    if (!names.empty()) names += ", ";
    names += fmt::format("`{}`", to_string(e));
  }
  return qm::Unexpected{
      Failure{span_of(*v), fmt::format("unknown variant `{}`, expected one of {}", *name, names)}};
}

Read<ProviderKind> read_kind(const toml::Item& item) {
  static constexpr std::array kKinds = {ProviderKind::OpenAi, ProviderKind::Anthropic,
                                        ProviderKind::Gemini, ProviderKind::OpenAiCompatible};
  return read_enum(item, "ProviderKind", kKinds);
}

Read<Effort> read_effort(const toml::Item& item) {
  static constexpr std::array kEfforts = {Effort::Default, Effort::Low, Effort::Medium,
                                          Effort::High};
  return read_enum(item, "Effort", kEfforts);
}

// ---- containers ---------------------------------------------------------------

Read<std::vector<std::string>> read_strings(const toml::Item& item) {
  std::vector<std::string> out;
  if (const toml::ArrayOfTables* tables = item.as_array_of_tables()) {
    // A sequence whose elements are tables: the first one is the fault.
    return qm::Unexpected{invalid_type((*tables)[0], "a string")};
  }
  const toml::Value* v = item.as_value();
  const toml::Array* array = v ? v->as_array() : nullptr;
  if (!array) return qm::Unexpected{invalid_type(item, "a sequence")};
  out.reserve(array->size());
  for (const toml::Value& element : array->values()) out.push_back(TRY(read_string(element)));
  return out;
}

// A table of strings; it takes any key.
Read<std::unordered_map<std::string, std::string>> read_string_map(const toml::Item& item) {
  const toml::Table* table = item.as_table_like();
  if (!table) return qm::Unexpected{invalid_type(item, "a map")};
  std::unordered_map<std::string, std::string> out;
  for (const toml::Entry& e : table->entries()) out.emplace(e.key(), TRY(read_string(e.item())));
  return out;
}

// ---- records ------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  Read<Config> config(const toml::Table& root) {
    Config out;
    std::optional<std::string> default_provider;
    for (const toml::Entry& e : root.entries()) {
      const std::string_view key = e.key();
      const toml::Item& item = e.item();
      if (key == "default_provider") {
        default_provider = TRY(read_string(item));
      } else if (key == "max_iterations") {
        out.max_iterations = TRY(read_u64(item));
      } else if (key == "tui") {
        out.tui = TRY(tui(item, "tui"));
      } else if (key == "providers") {
        out.providers = TRY(named_records<ProviderConfig>(item, "providers", &Reader::provider));
      } else if (key == "mcp_servers") {
        out.mcp_servers =
            TRY(named_records<McpServerConfig>(item, "mcp_servers", &Reader::mcp_server));
      } else if (key == "default_skills") {
        out.default_skills = TRY(read_strings(item));
      } else if (key == "work_dir") {
        out.work_dir = TRY(read_path(item));
      } else if (key == "allow_shell") {
        out.allow_shell = TRY(read_bool(item));
      } else if (key == "always_allowed_tools") {
        out.always_allowed_tools = TRY(read_strings(item));
      } else if (key == "memory") {
        out.memory = TRY(memory(item, "memory"));
      } else if (key == "data_dir") {
        out.data_dir = TRY(read_path(item));
      } else {
        ignore(std::string(key));
      }
    }
    if (!default_provider) {
      // The whole document lacks the key: point at its first character.
      const std::size_t start = source_.starts_with(kBom) ? kBom.size() : 0;
      return qm::Unexpected{missing({start, start}, "default_provider")};
    }
    out.default_provider = std::move(*default_provider);
    return out;
  }

  Read<std::map<std::string, ProviderConfig>> providers(const toml::Item& item) {
    return named_records<ProviderConfig>(item, "providers", &Reader::provider);
  }

  std::vector<std::string> take_ignored() { return std::move(ignored_); }

 private:
  void ignore(std::string path) { ignored_.push_back(std::move(path)); }

  static Failure missing(toml::Span span, std::string_view field) {
    return {span, fmt::format("missing field `{}`", field)};
  }

  // The table of a record; nullptr when a date-time stands in its place,
  // which reads as a table holding only the reserved key, so the record
  // takes its defaults.
  Read<const toml::Table*> record_table(const toml::Item& item, std::string_view expected,
                                        const std::string& path) {
    if (const toml::Table* t = item.as_table_like()) return t;
    if (const toml::Value* v = item.as_value(); v && is_datetime(v->kind())) {
      ignore(join(path, kDatetimeKey));
      return nullptr;
    }
    return qm::Unexpected{invalid_type(item, expected)};
  }

  // `providers` and `mcp_servers`: one record per key, ordered by the keys'
  // bytes (std::map over std::string compares as unsigned char).
  template <class Record>
  Read<std::map<std::string, Record>> named_records(
      const toml::Item& item, std::string_view path,
      Read<Record> (Reader::*read_one)(const toml::Item&, const std::string&)) {
    const toml::Table* table = item.as_table_like();
    if (!table) return qm::Unexpected{invalid_type(item, "a map")};
    std::map<std::string, Record> out;
    for (const toml::Entry& e : table->entries()) {
      out.emplace(e.key(), TRY((this->*read_one)(e.item(), join(path, e.key()))));
    }
    return out;
  }

  Read<TuiConfig> tui(const toml::Item& item, const std::string& path) {
    TuiConfig out;
    const toml::Table* table = TRY(record_table(item, "struct TuiConfig", path));
    if (!table) return out;
    for (const toml::Entry& e : table->entries()) {
      if (e.key() == "theme_color") {
        out.theme_color = TRY(read_string(e.item()));
      } else {
        ignore(join(path, e.key()));
      }
    }
    return out;
  }

  Read<MemoryConfig> memory(const toml::Item& item, const std::string& path) {
    MemoryConfig out;
    const toml::Table* table = TRY(record_table(item, "struct MemoryConfig", path));
    if (!table) return out;
    for (const toml::Entry& e : table->entries()) {
      const std::string_view key = e.key();
      if (key == "embedding_provider") {
        out.embedding_provider = TRY(read_string(e.item()));
      } else if (key == "embedding_model") {
        out.embedding_model = TRY(read_string(e.item()));
      } else if (key == "db_path") {
        out.db_path = TRY(read_path(e.item()));
      } else if (key == "top_k") {
        out.top_k = TRY(read_u64(e.item()));
      } else {
        ignore(join(path, key));
      }
    }
    return out;
  }

  Read<ProviderConfig> provider(const toml::Item& item, const std::string& path) {
    ProviderConfig out;
    std::optional<std::string> api_base;
    std::optional<std::string> default_model;
    std::optional<std::vector<std::string>> models;
    const toml::Table* table = TRY(record_table(item, "struct ProviderConfig", path));
    const toml::Span span = table ? span_of(*table) : span_of(item);
    if (table) {
      for (const toml::Entry& e : table->entries()) {
        const std::string_view key = e.key();
        const toml::Item& value = e.item();
        if (key == "kind") {
          out.kind = TRY(read_kind(value));
        } else if (key == "api_base") {
          api_base = TRY(read_string(value));
        } else if (key == "default_model") {
          default_model = TRY(read_string(value));
        } else if (key == "models") {
          models = TRY(read_strings(value));
        } else if (key == "env_var") {
          out.env_var = TRY(read_string(value));
        } else if (key == "api_key") {
          out.api_key = TRY(read_string(value));
        } else if (key == "timeout_secs") {
          out.timeout_secs = TRY(read_u64(value));
        } else if (key == "max_tokens") {
          out.max_tokens = TRY(read_u32(value));
        } else if (key == "context_window") {
          out.context_window = TRY(read_u64(value));
        } else if (key == "effort") {
          out.effort = TRY(read_effort(value));
        } else if (key == "replay_thinking") {
          out.replay_thinking = TRY(read_bool(value));
        } else {
          ignore(join(path, key));
        }
      }
    }
    // Checked once the table has been read, in field order, so the first
    // missing field is named whatever order the keys came in.
    if (!api_base) return qm::Unexpected{missing(span, "api_base")};
    if (!default_model) return qm::Unexpected{missing(span, "default_model")};
    if (!models) return qm::Unexpected{missing(span, "models")};
    out.api_base = std::move(*api_base);
    out.default_model = std::move(*default_model);
    out.models = std::move(*models);
    return out;
  }

  Read<McpServerConfig> mcp_server(const toml::Item& item, const std::string& path) {
    McpServerConfig out;
    const toml::Table* table = TRY(record_table(item, "struct McpServerConfig", path));
    if (!table) return out;
    for (const toml::Entry& e : table->entries()) {
      const std::string_view key = e.key();
      const toml::Item& value = e.item();
      if (key == "command") {
        out.command = TRY(read_string(value));
      } else if (key == "args") {
        out.args = TRY(read_strings(value));
      } else if (key == "env") {
        out.env = TRY(read_string_map(value));
      } else if (key == "url") {
        out.url = TRY(read_string(value));
      } else if (key == "headers") {
        out.headers = TRY(read_string_map(value));
      } else if (key == "tool_timeout_secs") {
        out.tool_timeout_secs = TRY(read_u64(value));
      } else {
        ignore(join(path, key));
      }
    }
    return out;
  }

  std::string_view source_;
  std::vector<std::string> ignored_;
};

}  // namespace

EngineResult<ParsedConfig> parse_config(std::string_view text) {
  auto doc = toml::Document::parse(text);
  if (!doc) return qm::Unexpected{EngineError::toml(doc.error().render(text))};
  return read_config(*doc, text);
}

EngineResult<ParsedConfig> read_config(const toml::Document& doc, std::string_view text) {
  Reader reader(text);
  auto config = reader.config(doc.root());
  if (!config) {
    const Failure& f = config.error();
    return qm::Unexpected{EngineError::toml(toml::render_error(text, f.span, f.message))};
  }
  return ParsedConfig{std::move(*config), reader.take_ignored()};
}

EngineResult<std::map<std::string, ProviderConfig>> read_provider_table(const toml::Item& providers,
                                                                        std::string_view text) {
  Reader reader(text);
  auto map = reader.providers(providers);
  if (!map) {
    const Failure& f = map.error();
    return qm::Unexpected{EngineError::toml(toml::render_error(text, f.span, f.message))};
  }
  return std::move(*map);
}

}  // namespace quillmar
