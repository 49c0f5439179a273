// The pretty writer: a record as a fresh TOML document. The same document
// is the text of a new file and the two sides (fresh and base) of the merge,
// so it is built as the parser would have read its text, decoration
// included, and it must be a pure function of the record: maps without an
// order of their own (env, headers) are written sorted.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/profile/config_file.hpp"
#include "profile/internal.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"

namespace quillmar::app {
namespace detail {
namespace {

namespace toml = qm::toml;

// A TOML integer is a signed 64-bit one; a larger count would be written
// wrapped, or as a number no reader takes.
constexpr std::uint64_t kLargestTomlInteger = std::numeric_limits<std::int64_t>::max();

class Builder {
 public:
  toml::Table& root() { return doc_.root(); }

  // A table with a header line, after one empty line unless it is the first
  // thing in the text.
  toml::Table& header_table(toml::Table& parent, std::string_view key) {
    check(key);
    toml::Table t(toml::TableKind::kStandard);
    t.decor().prefix = written_ ? "\n" : "";
    t.decor().suffix = "";
    written_ = true;
    return *parent.insert(std::string(key), toml::Item(std::move(t)))->as_table();
  }
  // A table without a header of its own: it only holds tables.
  toml::Table& implicit_table(toml::Table& parent, std::string_view key) {
    check(key);
    return *parent.insert(std::string(key), toml::Item(toml::Table(toml::TableKind::kImplicit)))
                ->as_table();
  }

  void string(toml::Table& t, std::string_view key, std::string_view text) {
    check(text);
    put(t, key, toml::Value::string(std::string(text)));
  }

  AppResult<void> path(toml::Table& t, std::string_view key, const std::filesystem::path& p) {
    if (!qm::is_valid_utf8(p.native())) {
      return qm::Unexpected{AppError::other("path contains invalid UTF-8 characters")};
    }
    put(t, key, toml::Value::string(p.native()));
    return {};
  }

  AppResult<void> count(toml::Table& t, std::string_view key, std::uint64_t n,
                        std::string_view field) {
    if (n > kLargestTomlInteger) {
      return qm::Unexpected{
          AppError::invalid(fmt::format("`{}` = {} is too large: a TOML integer holds at most {}",
                                        field, n, kLargestTomlInteger))};
    }
    put(t, key, toml::Value::integer(static_cast<std::int64_t>(n)));
    return {};
  }

  void boolean(toml::Table& t, std::string_view key, bool b) {
    put(t, key, toml::Value::boolean(b));
  }

  // None: `[]`; one: on the key's line; more: one per line, indented by four
  // blanks, each followed by a comma.
  void strings(toml::Table& t, std::string_view key, const std::vector<std::string>& items) {
    toml::Array array;
    for (const std::string& s : items) {
      check(s);
      toml::Value v = toml::Value::string(s);
      if (items.size() > 1) v.decor() = toml::Decor{"\n    ", ""};
      array.push_back(std::move(v));
    }
    if (items.size() > 1) {
      array.set_trailing_comma(true);
      array.set_trailing("\n");
    }
    put(t, key, toml::Value::array(std::move(array)));
  }

  AppResult<toml::Document> take() {
    // Paths have been checked one by one; any other text of a record that is
    // not UTF-8 would make a file that no reader takes.
    if (!utf8_)
      return qm::Unexpected{AppError::invalid("a name or setting is not valid UTF-8 text")};
    return std::move(doc_);
  }

 private:
  void put(toml::Table& t, std::string_view key, toml::Value v) {
    check(key);
    v.decor() = toml::Decor{" ", ""};
    t.insert(std::string(key), toml::Item(std::move(v)));
    written_ = true;
  }
  void check(std::string_view text) { utf8_ = utf8_ && qm::is_valid_utf8(text); }

  toml::Document doc_;
  bool written_ = false;
  bool utf8_ = true;
};

std::string dotted(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

AppResult<void> add_providers(Builder& b, const ProviderMap& providers) {
  if (providers.empty()) {
    b.header_table(b.root(), "providers");
    return {};
  }
  toml::Table& all = b.implicit_table(b.root(), "providers");
  for (const auto& entry : providers) {
    const auto& name = entry.first;
    const auto& p = entry.second;
    auto field = [&](std::string_view key) { return dotted({"providers", name, key}); };
    toml::Table& t = b.header_table(all, name);
    if (p.kind) b.string(t, "kind", to_string(*p.kind));
    b.string(t, "api_base", p.api_base);
    b.string(t, "default_model", p.default_model);
    b.strings(t, "models", p.models);
    if (p.env_var) b.string(t, "env_var", *p.env_var);
    if (p.api_key) b.string(t, "api_key", *p.api_key);
    if (p.timeout_secs) TRY(b.count(t, "timeout_secs", *p.timeout_secs, field("timeout_secs")));
    if (p.max_tokens) TRY(b.count(t, "max_tokens", *p.max_tokens, field("max_tokens")));
    if (p.context_window) {
      TRY(b.count(t, "context_window", *p.context_window, field("context_window")));
    }
    b.string(t, "effort", to_string(p.effort));
    if (p.replay_thinking) b.boolean(t, "replay_thinking", *p.replay_thinking);
  }
  return {};
}

void add_string_map(Builder& b, toml::Table& server, std::string_view key,
                    const std::unordered_map<std::string, std::string>& map) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted(map.begin(), map.end());
  std::sort(sorted.begin(), sorted.end());
  toml::Table& t = b.header_table(server, key);
  for (const auto& [name, value] : sorted) b.string(t, name, value);
}

AppResult<void> add_mcp_servers(Builder& b, const std::map<std::string, McpServerConfig>& servers) {
  if (servers.empty()) {
    b.header_table(b.root(), "mcp_servers");
    return {};
  }
  toml::Table& all = b.implicit_table(b.root(), "mcp_servers");
  for (const auto& [name, s] : servers) {
    toml::Table& t = b.header_table(all, name);
    if (s.command) b.string(t, "command", *s.command);
    b.strings(t, "args", s.args);
    if (s.url) b.string(t, "url", *s.url);
    if (s.tool_timeout_secs) {
      TRY(b.count(t, "tool_timeout_secs", *s.tool_timeout_secs,
                  dotted({"mcp_servers", name, "tool_timeout_secs"})));
    }
    add_string_map(b, t, "env", s.env);
    add_string_map(b, t, "headers", s.headers);
  }
  return {};
}

}  // namespace

AppResult<qm::toml::Document> agent_config_document(const Config& c) {
  Builder b;
  toml::Table& root = b.root();
  b.string(root, "default_provider", c.default_provider);
  TRY(b.count(root, "max_iterations", c.max_iterations, "max_iterations"));
  b.strings(root, "default_skills", c.default_skills);
  if (c.work_dir) TRY(b.path(root, "work_dir", *c.work_dir));
  b.boolean(root, "allow_shell", c.allow_shell);
  b.strings(root, "always_allowed_tools", c.always_allowed_tools);
  if (c.data_dir) TRY(b.path(root, "data_dir", *c.data_dir));
  toml::Table& tui = b.header_table(root, "tui");
  if (c.tui.theme_color) b.string(tui, "theme_color", *c.tui.theme_color);
  TRY(add_providers(b, c.providers));
  TRY(add_mcp_servers(b, c.mcp_servers));
  if (c.memory) {
    const MemoryConfig& m = *c.memory;
    toml::Table& t = b.header_table(root, "memory");
    if (m.embedding_provider) b.string(t, "embedding_provider", *m.embedding_provider);
    if (m.embedding_model) b.string(t, "embedding_model", *m.embedding_model);
    if (m.db_path) TRY(b.path(t, "db_path", *m.db_path));
    TRY(b.count(t, "top_k", m.top_k, "memory.top_k"));
  }
  return b.take();
}

AppResult<qm::toml::Document> providers_file_document(const ProviderMap& providers) {
  Builder b;
  TRY(add_providers(b, providers));
  return b.take();
}

}  // namespace detail

AppResult<std::string> serialize_agent_config(const Config& config) {
  return TRY(detail::agent_config_document(config)).to_string();
}

AppResult<std::string> serialize_providers_file(const ProviderMap& providers) {
  return TRY(detail::providers_file_document(providers)).to_string();
}

}  // namespace quillmar::app
