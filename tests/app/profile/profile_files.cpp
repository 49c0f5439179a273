/*
 * Gives the config tests a second opinion on what a file says, and random records to write. The
 * oracle functions rebuild a Config from toml++'s parse tree without using the application's own
 * reader. Draw turns a seed into field values, from which random_config fills a record.
 * expect_reads_as then reads a written file both ways and compares each result with the wanted
 * record, so an error shared by our writer and our reader still shows up.
 */
#include "profile_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <vector>

#include <toml++/toml.h>

#include "app/profile/config_file.hpp"
#include "testing/files.hpp"

namespace quillmar::app::testing {
namespace {

// An absent list and an empty one both give an empty vector. An element that is not a string makes
// value() throw, which oracle_config reports as a test failure.
std::vector<std::string> oracle_strings(const ::toml::node_view<const ::toml::node>& node) {
  std::vector<std::string> out;
  if (!node) return out;
  for (const ::toml::node& element : *node.as_array()) {
    out.push_back(element.value<std::string>().value());
  }
  return out;
}

// As with lists, an absent table reads as an empty map.
std::unordered_map<std::string, std::string> oracle_string_map(
    const ::toml::node_view<const ::toml::node>& node) {
  std::unordered_map<std::string, std::string> out;
  if (!node) return out;
  for (const auto& [key, value] : *node.as_table()) {
    out.emplace(std::string(key.str()), value.value<std::string>().value());
  }
  return out;
}

// TOML integers are signed 64-bit, so the value is read as such and checked for a minus sign
// before the cast to T. An absent key stays nullopt and leaves the default to the caller: 10 for
// max_iterations, 5 for top_k.
template <class T>
std::optional<T> oracle_count(const ::toml::node_view<const ::toml::node>& node) {
  if (!node) return std::nullopt;
  const std::int64_t n = node.value<std::int64_t>().value();
  EXPECT_GE(n, 0);
  return static_cast<T>(n);
}

// Absence gives nullopt, while a present value that is not a string throws.
std::optional<std::string> oracle_string(const ::toml::node_view<const ::toml::node>& node) {
  if (!node) return std::nullopt;
  return node.value<std::string>().value();
}

// Matches against to_string of each enumerator, so a new kind has to be added to this list as
// well. After an unknown name the returned value is only a filler; the test has already been
// marked as failed.
ProviderKind oracle_kind(std::string_view name) {
  for (ProviderKind k : {ProviderKind::OpenAi, ProviderKind::Anthropic, ProviderKind::Gemini,
                         ProviderKind::OpenAiCompatible}) {
    if (to_string(k) == name) return k;
  }
  ADD_FAILURE() << "toml++ read an unknown kind " << name;
  return ProviderKind::OpenAi;
}

Effort oracle_effort(std::string_view name) {
  for (Effort e : {Effort::Default, Effort::Low, Effort::Medium, Effort::High}) {
    if (to_string(e) == name) return e;
  }
  ADD_FAILURE() << "toml++ read an unknown effort " << name;
  return Effort::Default;
}

// States the file format a second time, so a changed default or a new field must be entered here
// by hand. Keys read with a bare value(), such as default_provider and api_base, are required and
// throw when missing.
Config oracle_from(const ::toml::table& root) {
  Config c;
  c.default_provider = root["default_provider"].value<std::string>().value();
  c.max_iterations = oracle_count<std::uint64_t>(root["max_iterations"]).value_or(10);
  // Indexing an absent table gives an empty view, so a file without [tui] needs no check of its
  // own.
  c.tui.theme_color = oracle_string(root["tui"]["theme_color"]);
  if (const ::toml::table* providers = root["providers"].as_table()) {
    for (const auto& [name, node] : *providers) {
      // Wrapping the node in a view makes a lookup of a missing key give an empty view.
      const ::toml::node_view<const ::toml::node> p(node);
      ProviderConfig entry;
      if (auto kind = oracle_string(p["kind"])) entry.kind = oracle_kind(*kind);
      entry.api_base = p["api_base"].value<std::string>().value();
      entry.default_model = p["default_model"].value<std::string>().value();
      entry.models = oracle_strings(p["models"]);
      // oracle_strings accepts a missing list, so the rule that models must be written, even when
      // empty, is checked separately.
      EXPECT_TRUE(p["models"].is_array());
      entry.env_var = oracle_string(p["env_var"]);
      entry.api_key = oracle_string(p["api_key"]);
      entry.timeout_secs = oracle_count<std::uint64_t>(p["timeout_secs"]);
      entry.max_tokens = oracle_count<std::uint32_t>(p["max_tokens"]);
      entry.context_window = oracle_count<std::uint64_t>(p["context_window"]);
      if (auto effort = oracle_string(p["effort"])) entry.effort = oracle_effort(*effort);
      // Stays optional, because unset and false are different values here, unlike allow_shell
      // below, where absence means false.
      entry.replay_thinking = p["replay_thinking"].value<bool>();
      c.providers.emplace(std::string(name.str()), std::move(entry));
    }
  }
  if (const ::toml::table* servers = root["mcp_servers"].as_table()) {
    for (const auto& [name, node] : *servers) {
      const ::toml::node_view<const ::toml::node> s(node);
      McpServerConfig entry;
      entry.command = oracle_string(s["command"]);
      entry.args = oracle_strings(s["args"]);
      entry.env = oracle_string_map(s["env"]);
      entry.url = oracle_string(s["url"]);
      entry.headers = oracle_string_map(s["headers"]);
      entry.tool_timeout_secs = oracle_count<std::uint64_t>(s["tool_timeout_secs"]);
      c.mcp_servers.emplace(std::string(name.str()), std::move(entry));
    }
  }
  c.default_skills = oracle_strings(root["default_skills"]);
  if (auto dir = oracle_string(root["work_dir"])) c.work_dir = *dir;
  c.allow_shell = root["allow_shell"].value<bool>().value_or(false);
  c.always_allowed_tools = oracle_strings(root["always_allowed_tools"]);
  // An empty [memory] table still produces a MemoryConfig, with top_k 5; only a missing table
  // leaves c.memory unset.
  if (root["memory"]) {
    const auto m = root["memory"];
    MemoryConfig memory;
    memory.embedding_provider = oracle_string(m["embedding_provider"]);
    memory.embedding_model = oracle_string(m["embedding_model"]);
    if (auto path = oracle_string(m["db_path"])) memory.db_path = *path;
    memory.top_k = oracle_count<std::uint64_t>(m["top_k"]).value_or(5);
    c.memory = memory;
  }
  if (auto dir = oracle_string(root["data_dir"])) c.data_dir = *dir;
  return c;
}

// ---- random records -----------------------------------------------------------

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must not be zero. Plain modulo is used because the standard library's
  // distributions may give different numbers on different implementations, and a seed would then
  // not reproduce its record elsewhere.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool coin() { return below(2) == 0; }

  // Pieces that exercise every quoting rule of the writer.
  std::string text() {
    // Each piece is valid UTF-8, so any joined text is too. Up to three are joined, which also
    // yields mixes such as ''' next to """ that no single piece contains.
    static constexpr std::array<std::string_view, 20> kPieces = {"plain",
                                                                 "with space",
                                                                 "quo\"te",
                                                                 "back\\slash",
                                                                 "C:\\Users\\me",
                                                                 "it's",
                                                                 "line\nfeed",
                                                                 "cr\r\nlf",
                                                                 "tab\there",
                                                                 "bell\x07",
                                                                 "del\x7f",
                                                                 "na\xC3\xAFve",
                                                                 "\xE6\x97\xA5\xE6\x9C\xAC",
                                                                 "'''",
                                                                 "\"\"\"",
                                                                 "end\"",
                                                                 "x-y_z.0",
                                                                 "#hash",
                                                                 "=",
                                                                 "[br]"};
    std::string out;
    const std::uint64_t n = below(4);
    for (std::uint64_t i = 0; i < n; ++i) out += kPieces[below(kPieces.size())];
    return out;
  }
  // For map keys: an empty text is replaced by a name from p0 to p999.
  std::string name() {
    std::string out = text();
    return out.empty() ? "p" + std::to_string(below(1000)) : out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(below(4));
    for (std::string& s : out) s = text();
    return out;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  // Half of the draws take a boundary value, such as the largest u32 or the largest signed 64-bit
  // integer. The others are masked to 63 bits, since a larger count could not be written as a TOML
  // integer.
  std::uint64_t count() {
    static constexpr std::array<std::uint64_t, 6> kEdges = {
        0,   1,           10,
        120, 4294967295u, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
    return coin() ? kEdges[below(kEdges.size())]
                  : rng_() & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  std::optional<std::uint64_t> maybe_count() {
    return coin() ? std::optional(count()) : std::nullopt;
  }
  std::unordered_map<std::string, std::string> string_map() {
    std::unordered_map<std::string, std::string> out;
    const std::uint64_t n = below(4);
    // A repeated name overwrites the earlier entry, so the map may end up with fewer than n
    // entries.
    for (std::uint64_t i = 0; i < n; ++i) out[name()] = text();
    return out;
  }

 private:
  std::mt19937_64 rng_;  // the engine's sequence is fixed by the standard
};

}  // namespace

Config oracle_config(std::string_view text) {
  // parse_error is itself a std::exception, so its handler has to come first to report the line
  // number. Either failure ends in a default Config, so the caller's comparison can still run.
  try {
    return oracle_from(::toml::parse(text));
  } catch (const ::toml::parse_error& e) {
    ADD_FAILURE() << "toml++ refuses the file: " << e.description() << " at line "
                  << e.source().begin.line << "\n"
                  << text;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "toml++ reads a value of another type: " << e.what() << "\n" << text;
  }
  return {};
}

// The record depends on the exact order of the draws. Adding or moving one changes the fields
// after it for the same seed, so a seed noted from a failed run only reproduces with this order.
Config random_config(std::uint64_t seed) {
  Draw d(seed);
  Config c;
  c.default_provider = d.text();
  c.max_iterations = d.count();
  c.tui.theme_color = d.maybe_text();
  for (std::uint64_t i = d.below(4); i > 0; --i) {
    ProviderConfig p;
    // Relies on the four kinds having the values 0 to 3; a fifth would not be drawn until the
    // bound is raised. The same goes for effort below.
    if (d.coin()) p.kind = static_cast<ProviderKind>(d.below(4));
    p.api_base = d.text();
    p.default_model = d.text();
    p.models = d.texts();
    p.env_var = d.maybe_text();
    p.api_key = d.maybe_text();
    p.timeout_secs = d.maybe_count();
    // The bound 2^32 is exclusive, so the draw covers the whole u32 range up to 4294967295.
    if (d.coin()) p.max_tokens = static_cast<std::uint32_t>(d.below(1ull << 32));
    p.context_window = d.maybe_count();
    p.effort = static_cast<Effort>(d.below(4));
    // The first coin decides whether the field is set and the second its value, so unset, true and
    // false all occur.
    if (d.coin()) p.replay_thinking = d.coin();
    c.providers[d.name()] = std::move(p);
  }
  for (std::uint64_t i = d.below(3); i > 0; --i) {
    McpServerConfig s;
    s.command = d.maybe_text();
    s.args = d.texts();
    s.env = d.string_map();
    s.url = d.maybe_text();
    s.headers = d.string_map();
    s.tool_timeout_secs = d.maybe_count();
    c.mcp_servers[d.name()] = std::move(s);
  }
  c.default_skills = d.texts();
  if (d.coin()) c.work_dir = d.text();
  c.allow_shell = d.coin();
  c.always_allowed_tools = d.texts();
  if (d.coin()) {
    MemoryConfig m;
    m.embedding_provider = d.maybe_text();
    m.embedding_model = d.maybe_text();
    if (d.coin()) m.db_path = d.text();
    m.top_k = d.count();
    c.memory = m;
  }
  if (d.coin()) c.data_dir = d.text();
  return c;
}

// The ignored list must be empty as well: a key that our reader skips would mean the writer put
// out something the reader does not know. A refusal by our reader does not end the check, so the
// toml++ result is still reported.
void expect_reads_as(const std::filesystem::path& config_toml, const Config& want) {
  const std::string text = qm::testing::read_file(config_toml);
  auto ours = parse_config(text);
  if (!ours) {
    ADD_FAILURE() << "our reader refuses the written file:\n" << ours.error().text() << text;
  } else {
    EXPECT_EQ(ours->config, want) << "our reader, file:\n" << text;
    EXPECT_TRUE(ours->ignored.empty()) << text;
  }
  EXPECT_EQ(oracle_config(text), want) << "toml++, file:\n" << text;
}

}  // namespace quillmar::app::testing

namespace quillmar {
// GoogleTest finds PrintTo through the namespace of the argument's type, so it has to sit here and
// not in the testing namespace above. Failed comparisons then show records as config text, or the
// serializer's error in angle brackets.
void PrintTo(const Config& config, std::ostream* out) {
  auto text = app::serialize_agent_config(config);
  *out << "\n" << (text ? *text : "<" + text.error().message() + ">");
}
}  // namespace quillmar
