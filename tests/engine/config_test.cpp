/*
 * Checks how the engine's configuration is read, from TOML text and from disk. The ParseConfig
 * tests pass documents to parse_config, mostly through two helpers: parse_ok gives the parsed
 * record for comparison with one built by hand, and parse_error splits the rendered error into its
 * position and its reason. The LoadConfigTest tests go through load_config and load_agent_config
 * with HOME pointing at a temporary directory, and look at which path is used and how a missing,
 * unreadable or faulty file is reported.
 */
#include "engine/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) an environment variable for one test, restoring it after.
class ScopedEnv {
 public:
  // The old value is copied into old_ because the pointer from getenv may stop being valid once
  // the environment changes. A null value unsets the variable, while "" sets it to an empty text;
  // the two are different states.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Instances that set the same variable have to end in reverse order of creation, as nested
  // scopes do, or the outermost value would not be the one left in place.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Returns a value, so it cannot use the fatal ASSERT macros. On failure it records the error and
// hands back an empty ParsedConfig, and the caller's own checks then run against that.
ParsedConfig parse_ok(std::string_view doc) {
  auto r = parse_config(doc);
  if (!r) {
    ADD_FAILURE() << "parse failed for:\n" << doc << "\n" << r.error().text();
    return {};
  }
  return std::move(r).value();
}

// The rendered error's first line (the position) and last line (the reason).
struct ErrorLines {
  std::string position;
  std::string reason;
};

ErrorLines parse_error(std::string_view doc) {
  auto r = parse_config(doc);
  if (r) return {"<ok>", "<ok>"};
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Toml);
  const std::string& text = r.error().text();
  // Without this step the last line feed would be the one rfind meets, and the reason would come
  // out empty. A text "P\nquote\nR\n" thus gives P and R; one without inner line feeds gives the
  // whole text for both, because npos + 1 wraps to 0.
  std::string body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  return {body.substr(0, body.find('\n')), body.substr(body.rfind('\n') + 1)};
}

ProviderConfig provider(std::string api_base, std::string default_model,
                        std::vector<std::string> models) {
  ProviderConfig p;
  p.api_base = std::move(api_base);
  p.default_model = std::move(default_model);
  p.models = std::move(models);
  return p;
}

template <class Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(ParseConfig, ReadsEveryField) {
  // Covers several spellings: numbers in hexadecimal and with an underscore, one provider as a
  // table and the other inline under a [providers] header that comes after it, and a request
  // header set by a dotted key.
  const ParsedConfig parsed = parse_ok(R"(default_provider = "work"
max_iterations = 0
default_skills = ["review", "tests"]
work_dir = "~/code/../x"
allow_shell = true
always_allowed_tools = ["read_file", "docs__search"]
data_dir = "./data"

[tui]
theme_color = "#ff8800"

[providers.work]
kind = "openai_compatible"
api_base = "http://127.0.0.1:8080/v1"
default_model = "m-large"
models = []
env_var = "WORK_KEY"
api_key = "sk-test"
timeout_secs = 0x78
max_tokens = 4294967295
context_window = 200_000
effort = "high"
replay_thinking = false

[providers]
home = { api_base = "https://h.invalid", default_model = "a", models = ["b", "c"], kind = "gemini" }

[mcp_servers.docs]
command = "docs-server"
args = ["--stdio"]
env = { TOKEN = "t", EMPTY = "" }
url = "http://127.0.0.1:9/mcp"
headers.Authorization = "Bearer x"
tool_timeout_secs = 30

[memory]
embedding_provider = "home"
embedding_model = "embed-1"
db_path = "mem.db"
top_k = 0
)");

  Config want;
  want.default_provider = "work";
  // Zero is kept as written and is not replaced by the default of 10.
  want.max_iterations = 0;
  want.tui.theme_color = "#ff8800";
  ProviderConfig work = provider("http://127.0.0.1:8080/v1", "m-large", {});
  work.kind = ProviderKind::OpenAiCompatible;
  work.env_var = "WORK_KEY";
  work.api_key = "sk-test";
  work.timeout_secs = 120;
  // This is 2^32 - 1, the largest value a u32 field takes; one more is refused in
  // RejectsWithPositionAndReason.
  work.max_tokens = 4294967295u;
  work.context_window = 200000;
  work.effort = Effort::High;
  work.replay_thinking = false;
  want.providers["work"] = work;
  ProviderConfig home = provider("https://h.invalid", "a", {"b", "c"});
  home.kind = ProviderKind::Gemini;
  want.providers["home"] = home;
  McpServerConfig docs;
  docs.command = "docs-server";
  docs.args = {"--stdio"};
  docs.env = {{"TOKEN", "t"}, {"EMPTY", ""}};
  docs.url = "http://127.0.0.1:9/mcp";
  docs.headers = {{"Authorization", "Bearer x"}};
  docs.tool_timeout_secs = 30;
  want.mcp_servers["docs"] = docs;
  want.default_skills = {"review", "tests"};
  want.work_dir = fs::path("~/code/../x");  // kept as written, never expanded
  want.allow_shell = true;
  want.always_allowed_tools = {"read_file", "docs__search"};
  want.memory = MemoryConfig{"home", "embed-1", fs::path("mem.db"), 0};
  want.data_dir = fs::path("./data");

  EXPECT_EQ(parsed.config, want);
  EXPECT_TRUE(parsed.ignored.empty());
}

TEST(ParseConfig, FillsDefaults) {
  const std::string p = "default_provider = \"p\"\n";
  // expect edits a Config that already has default_provider = "p", so each case states only what
  // differs from the defaults, and the comparison still covers the whole record.
  struct Case {
    const char* name;
    std::string doc;
    std::function<void(Config&)> expect;  // changes to Config{default_provider = "p"}
  };
  // An empty [memory] table switches the optional from unset to a record of defaults, whereas
  // empty tui, providers or mcp_servers tables leave the result as if they had not been written.
  const Case cases[] = {
      {"only default_provider", p, [](Config&) {}},
      {"byte-order mark", "\xEF\xBB\xBF" + p, [](Config&) {}},
      {"empty tui table", p + "[tui]\n", [](Config&) {}},
      {"empty memory table is present", p + "[memory]\n",
       [](Config& c) { c.memory = MemoryConfig{}; }},
      {"empty inline memory table is present", p + "memory = {}\n",
       [](Config& c) { c.memory = MemoryConfig{}; }},
      {"empty mcp entry", p + "[mcp_servers.empty]\n",
       [](Config& c) { c.mcp_servers["empty"] = {}; }},
      {"empty providers and mcp_servers tables", p + "providers = {}\n[mcp_servers]\n",
       [](Config&) {}},
      {"provider with only its required keys; default_model outside models",
       p + "[providers.x]\nmodels = []\napi_base = \"b\"\ndefault_model = \"m\"\n",
       [](Config& c) { c.providers["x"] = provider("b", "m", {}); }},
      {"provider by dotted keys",
       p + "providers.x.api_base = \"b\"\nproviders.x.default_model = \"m\"\n"
           "providers.x.models = [\"n\"]\n",
       [](Config& c) { c.providers["x"] = provider("b", "m", {"n"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config want;
    want.default_provider = "p";
    c.expect(want);
    const ParsedConfig got = parse_ok(c.doc);
    EXPECT_EQ(got.config, want);
    EXPECT_TRUE(got.ignored.empty());
    // The defaults that the records do not carry as member initialisers.
    if (!got.config.providers.empty()) {
      EXPECT_EQ(got.config.providers.begin()->second.effort, Effort::Default);
      EXPECT_FALSE(got.config.providers.begin()->second.kind.has_value());
    }
  }
  // The expected records above are built from the same types, so a changed member default would go
  // unnoticed there. These checks give the numbers themselves.
  const Config only = parse_ok(p).config;
  EXPECT_EQ(only.max_iterations, 10u);
  EXPECT_FALSE(only.allow_shell);
  EXPECT_FALSE(only.memory.has_value());
  EXPECT_FALSE(only.tui.theme_color.has_value());
  EXPECT_EQ(parse_ok(p + "[memory]\n").config.memory->top_k, 5u);
}

TEST(ParseConfig, ReadsEveryKindAndEffortName) {
  // Ends inside the [providers.p] table, so a line added to it becomes a key of that provider.
  const std::string base =
      "default_provider = \"p\"\n[providers.p]\napi_base = \"b\"\ndefault_model = \"m\"\n"
      "models = []\n";
  for (ProviderKind k : {ProviderKind::OpenAi, ProviderKind::Anthropic, ProviderKind::Gemini,
                         ProviderKind::OpenAiCompatible}) {
    const std::string name(to_string(k));
    EXPECT_EQ(parse_ok(base + "kind = \"" + name + "\"\n").config.providers["p"].kind, k) << name;
  }
  for (Effort e : {Effort::Default, Effort::Low, Effort::Medium, Effort::High}) {
    const std::string name(to_string(e));
    EXPECT_EQ(parse_ok(base + "effort = \"" + name + "\"\n").config.providers["p"].effort, e)
        << name;
  }
}

TEST(ParseConfig, RejectsWithPositionAndReason) {
  const std::string p = "default_provider = \"p\"\n";
  const std::string prov =
      p + "[providers.x]\napi_base = \"b\"\ndefault_model = \"m\"\nmodels = []\n";
  const std::string kinds = "expected one of `openai`, `anthropic`, `gemini`, `openai_compatible`";
  const std::string efforts = "expected one of `default`, `low`, `medium`, `high`";
  struct Case {
    std::string doc;
    std::string position;  // "line L, column C"
    std::string reason;
  };
  // Columns count from 1: "max_tokens = " is 13 characters, so its value is at column 14. A key
  // missing from a provider is reported at the header of its table, or at the name itself where a
  // dotted key made it, as for x at column 11 of "providers.x.api_base". When several are missing,
  // the first of api_base, default_model and models is named, whatever the order in the document.
  // A date-time in place of a provider fails for want of api_base, not for its type.
  const Case cases[] = {
      // Required keys.
      {"", "line 1, column 1", "missing field `default_provider`"},
      {"max_iterations = 3\n[tui]\n", "line 1, column 1", "missing field `default_provider`"},
      {"\xEF\xBB\xBF# only a comment\n", "line 1, column 1", "missing field `default_provider`"},
      {p + "[providers.x]\ndefault_model = \"m\"\n", "line 2, column 1",
       "missing field `api_base`"},
      {p + "[providers.x]\nmodels = []\napi_base = \"b\"\n", "line 2, column 1",
       "missing field `default_model`"},
      {p + "[providers.x]\ndefault_model = \"m\"\napi_base = \"b\"\n", "line 2, column 1",
       "missing field `models`"},
      {p + "providers.x.api_base = \"b\"\n", "line 2, column 11", "missing field `default_model`"},
      {p + "[providers]\nx = 1979-05-27T07:32:00Z\n", "line 3, column 5",
       "missing field `api_base`"},
      // A fault inside a table is met before the end of the document.
      {"tui = 3\n", "line 1, column 7", "invalid type: integer `3`, expected struct TuiConfig"},
      // Enumerations: exact names only.
      {prov + "kind = \"Anthropic\"\n", "line 6, column 8",
       "unknown variant `Anthropic`, " + kinds},
      {prov + "kind = \"claude\"\n", "line 6, column 8", "unknown variant `claude`, " + kinds},
      {prov + "effort = \"none\"\n", "line 6, column 10", "unknown variant `none`, " + efforts},
      {prov + "effort = \"High\"\n", "line 6, column 10", "unknown variant `High`, " + efforts},
      {prov + "kind = 1\n", "line 6, column 8",
       "invalid type: integer `1`, expected enum ProviderKind"},
      // Numbers: integers only, within the field's width.
      {prov + "max_tokens = 4294967296\n", "line 6, column 14",
       "invalid value: integer `4294967296`, expected u32"},
      {"max_iterations = -1\n", "line 1, column 18", "invalid value: integer `-1`, expected u64"},
      {p + "[memory]\ntop_k = -5\n", "line 3, column 9",
       "invalid value: integer `-5`, expected u64"},
      {prov + "timeout_secs = -1\n", "line 6, column 16",
       "invalid value: integer `-1`, expected u64"},
      {prov + "context_window = -1\n", "line 6, column 18",
       "invalid value: integer `-1`, expected u64"},
      {prov + "max_tokens = -1\n", "line 6, column 14",
       "invalid value: integer `-1`, expected u32"},
      {p + "[mcp_servers.s]\ntool_timeout_secs = -1\n", "line 3, column 21",
       "invalid value: integer `-1`, expected u64"},
      {prov + "timeout_secs = 30.0\n", "line 6, column 16",
       "invalid type: floating point `30.0`, expected u64"},
      {prov + "timeout_secs = 1e3\n", "line 6, column 16",
       "invalid type: floating point `1000.0`, expected u64"},
      {"max_iterations = \"10\"\n", "line 1, column 18",
       "invalid type: string \"10\", expected u64"},
      {"max_iterations = \"a\\\"b\\n\"\n", "line 1, column 18",
       "invalid type: string \"a\\\"b\\n\", expected u64"},
      // Other scalar types.
      {"default_provider = 1\n", "line 1, column 20",
       "invalid type: integer `1`, expected a string"},
      {p + "allow_shell = \"yes\"\n", "line 2, column 15",
       "invalid type: string \"yes\", expected a boolean"},
      {p + "work_dir = 7\n", "line 2, column 12",
       "invalid type: integer `7`, expected path string"},
      {p + "max_iterations = 1979-05-27\n", "line 2, column 18",
       "invalid type: local date `1979-05-27`, expected u64"},
      // Lists and maps of strings.
      {p + "default_skills = \"a\"\n", "line 2, column 18",
       "invalid type: string \"a\", expected a sequence"},
      {p + "[providers.x]\napi_base = \"b\"\ndefault_model = \"m\"\nmodels = [\n  \"a\",\n  "
           "true,\n]\n",
       "line 7, column 3", "invalid type: boolean `true`, expected a string"},
      {p + "[[always_allowed_tools]]\n", "line 2, column 1",
       "invalid type: map, expected a string"},
      {p + "[mcp_servers.s]\nenv = { A = 1 }\n", "line 3, column 13",
       "invalid type: integer `1`, expected a string"},
      {p + "[mcp_servers.s]\nheaders = \"x\"\n", "line 3, column 11",
       "invalid type: string \"x\", expected a map"},
      {p + "[mcp_servers.s.env.NESTED]\n", "line 2, column 1",
       "invalid type: map, expected a string"},
      {p + "[mcp_servers.s]\nenv = 1979-05-27\n", "line 3, column 7",
       "invalid type: local date `1979-05-27`, expected a map"},
      // Tables of the wrong type.
      {p + "tui = \"dark\"\n", "line 2, column 7",
       "invalid type: string \"dark\", expected struct TuiConfig"},
      {p + "[[tui]]\n", "line 2, column 1", "invalid type: sequence, expected struct TuiConfig"},
      {p + "memory = []\n", "line 2, column 10",
       "invalid type: sequence, expected struct MemoryConfig"},
      {p + "[providers]\nx = true\n", "line 3, column 5",
       "invalid type: boolean `true`, expected struct ProviderConfig"},
      {p + "mcp_servers.s = 5\n", "line 2, column 17",
       "invalid type: integer `5`, expected struct McpServerConfig"},
      {p + "providers = \"x\"\n", "line 2, column 13",
       "invalid type: string \"x\", expected a map"},
      {p + "[[mcp_servers]]\n", "line 2, column 1", "invalid type: sequence, expected a map"},
      {p + "providers = 1979-05-27\n", "line 2, column 13",
       "invalid type: local date `1979-05-27`, expected a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const ErrorLines got = parse_error(c.doc);
    EXPECT_EQ(got.position, "TOML parse error at " + c.position);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(ParseConfig, ErrorQuotesOnlyTheFaultyLineWithCarets) {
  // The line before the fault holds an API key. Comparing the whole error text below shows that
  // neighbouring lines are not quoted, so the key does not get into the message.
  const std::string doc =
      "default_provider = \"p\"\n"
      "\n"
      "[providers.openai]\n"
      "api_key = \"sk-secret\"\n"
      "max_tokens = 4294967296\n";
  auto r = parse_config(doc);
  ASSERT_FALSE(r);
  // Thirteen characters come before the value and it has ten digits, hence ten carets from column
  // 14 on.
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 5, column 14\n"
            "  |\n"
            "5 | max_tokens = 4294967296\n"
            "  |              ^^^^^^^^^^\n"
            "invalid value: integer `4294967296`, expected u32\n");
  // display() puts its own prefix in front of the text. rfind with position 0 can only match at
  // the start, so a result of 0 means "begins with".
  EXPECT_EQ(r.error().display().rfind("TOML parse error: TOML parse error at line 5", 0), 0u);

  // A missing key is shown at the header of its table, not at the keys in it.
  auto missing = parse_config(
      "default_provider = \"p\"\n[providers.openai]\napi_key = \"sk-secret\"\n"
      "api_base = \"b\"\nmodels = []\n");
  ASSERT_FALSE(missing);
  // The carets run under the full header, 18 characters. The keys that are present, api_key among
  // them, are not quoted.
  EXPECT_EQ(missing.error().text(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | [providers.openai]\n"
            "  | ^^^^^^^^^^^^^^^^^^\n"
            "missing field `default_model`\n");

  // The byte-order mark is not part of the first line or its columns.
  auto bom = parse_config("\xEF\xBB\xBFmax_iterations = -1\n");
  ASSERT_FALSE(bom);
  // Counted with the three bytes of the mark, the column would be 21, or 19 with the mark as one
  // character.
  EXPECT_EQ(bom.error().text(),
            "TOML parse error at line 1, column 18\n"
            "  |\n"
            "1 | max_iterations = -1\n"
            "  |                  ^^\n"
            "invalid value: integer `-1`, expected u64\n");

  // Syntax errors come from the TOML layer in the same form.
  auto syntax = parse_config("default_provider = \"p\"\nmax_iterations = \n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), EngineErrorKind::Toml);
  // The value is missing after 17 characters, so the fault is at column 18. The rest of the
  // message is left open.
  EXPECT_EQ(syntax.error().text().rfind("TOML parse error at line 2, column 18\n", 0), 0u)
      << syntax.error().text();
}

TEST(ParseConfig, OrdersProvidersAndServersByNameBytes) {
  const ParsedConfig parsed = parse_ok(R"(default_provider = "alpha"
[providers.zeta]
api_base = "z"
default_model = "m"
models = []
[providers.alpha]
api_base = "a"
default_model = "m"
models = []
[providers.Beta]
api_base = "b"
default_model = "m"
models = []

[mcp_servers."é"]
[mcp_servers.a]
[mcp_servers.Z]
[mcp_servers.""]
)");
  EXPECT_EQ(keys_of(parsed.config.providers), (std::vector<std::string>{"Beta", "alpha", "zeta"}));
  EXPECT_EQ(parsed.config.providers.at("zeta").api_base, "z");
  // Names are ordered by their bytes: the empty name comes first, 'Z' (0x5A) sorts before 'a'
  // (0x61), and "é" begins with 0xC3 in UTF-8 and so follows the ASCII names.
  EXPECT_EQ(keys_of(parsed.config.mcp_servers), (std::vector<std::string>{"", "Z", "a", "é"}));
}

TEST(ParseConfig, SkipsUnknownKeysAndListsTheirPathsInOrder) {
  const ParsedConfig parsed = parse_ok(R"(Default_provider = "upper case is another key"
default_provider = "openai"
unknown_top = 1

[tui]
theme = "red"

[providers.openai]
api_base = "b"
default_model = "m"
models = []
apikey = "x"
extra = { nested = 1 }

[mcp_servers.fs]
command = "fs"
env = { ANY_KEY = "v" }
headers = { "X-Unknown" = "h" }
timeout = 5

[memory.sub]
x = 1

[plugins.a]
b = 2

[providers."dotted.name"]
api_base = "b"
default_model = "m"
models = []
x = 1
)");
  // An unknown table is listed once by its own path, as "plugins" and not "plugins.a.b". The two
  // providers appear in document order, not sorted, and before mcp_servers although the second
  // provider's header stands last, because the order follows where the outer table first occurs.
  // Quotes around a key are dropped, which gives "providers.dotted.name.x". Names under env and
  // headers are data and are not listed.
  EXPECT_EQ(parsed.ignored, (std::vector<std::string>{
                                "Default_provider",
                                "unknown_top",
                                "tui.theme",
                                "providers.openai.apikey",
                                "providers.openai.extra",
                                "providers.dotted.name.x",
                                "mcp_servers.fs.timeout",
                                "memory.sub",
                                "plugins",
                            }));
  const Config& c = parsed.config;
  EXPECT_EQ(c.default_provider, "openai");
  EXPECT_EQ(keys_of(c.providers), (std::vector<std::string>{"dotted.name", "openai"}));
  EXPECT_EQ(c.mcp_servers.at("fs").env.at("ANY_KEY"), "v");
  EXPECT_EQ(c.mcp_servers.at("fs").headers.at("X-Unknown"), "h");
  // A table made only by a sub-table's header is still a present table.
  ASSERT_TRUE(c.memory.has_value());
  EXPECT_EQ(c.memory->top_k, 5u);
}

TEST(ParseConfig, DateTimeInPlaceOfARecordTableGivesItsDefaults) {
  const ParsedConfig parsed = parse_ok(R"(default_provider = "p"
tui = 1979-05-27T07:32:00Z
memory = 1979-05-27

[mcp_servers]
clock = 07:32:00
)");
  // The date-time reaches the records as a table with one private key. These records have no
  // required key, so they take their defaults, and the private key turns up among the ignored
  // paths. A provider in the same place fails, as it does have required keys.
  Config want;
  want.default_provider = "p";
  want.memory = MemoryConfig{};
  want.mcp_servers["clock"] = {};
  EXPECT_EQ(parsed.config, want);
  EXPECT_EQ(parsed.ignored, (std::vector<std::string>{
                                "tui.$__toml_private_datetime",
                                "memory.$__toml_private_datetime",
                                "mcp_servers.clock.$__toml_private_datetime",
                            }));
}

// Loading: HOME points into a fresh directory for every test.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Declared before env_, which takes its path: members are built in this order and destroyed in
  // reverse, so HOME has its old value back before the directory object ends.
  qm::testing::TempDir home_{"qm-config-home"};
  ScopedEnv env_{"HOME", home_.path().c_str()};
  std::string home() const { return home_.path().string(); }
};

TEST_F(LoadConfigTest, LocatesTheDefaultFileUnderHome) {
  EXPECT_EQ(config_dir().value(), home_.path() / ".quillmar");
  EXPECT_EQ(config_path().value(), home_.path() / ".quillmar" / "config.toml");
}

TEST_F(LoadConfigTest, HomeFallsBackToThePasswordDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  // A user number without a password entry is possible, for example in a container, and then there
  // is nothing to compare with.
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "no password entry for this user";
  // Unset and empty both count as having no home. The cast gives the list one element type, since
  // a bare nullptr next to "" would not let it be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    // Ends with each pass and puts back the fixture's HOME, which env_ replaces with the original
    // after the test.
    ScopedEnv unset("HOME", value);
    EXPECT_EQ(config_dir().value(), fs::path(pw->pw_dir) / ".quillmar");
  }
}

TEST_F(LoadConfigTest, MissingFileHintsAtInitOnlyForTheDefaultPath) {
  const std::string hint = " Run `quillmar init` to create one.";
  const std::string def = home() + "/.quillmar/config.toml";

  auto r = load_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Config);
  EXPECT_EQ(r.error().text(), "Config file not found at " + def + "." + hint);
  EXPECT_EQ(r.error().display(), "Config error: Config file not found at " + def + "." + hint);

  struct Case {
    std::string path;
    bool hinted;
  };
  // The default path is recognised by its components, so repeated slashes, a trailing slash and
  // "." make no difference. The message still shows the path as the caller wrote it.
  const Case cases[] = {
      {def, true},
      {home() + "//.quillmar///config.toml", true},
      {def + "/", true},
      {home() + "/./.quillmar/./config.toml", true},
      {home() + "/.quillmar/../.quillmar/config.toml", false},  // ".." is not resolved
      {home() + "/.quillmar/other.toml", false},
      {home() + "/agent/config.toml", false},
      {".quillmar/config.toml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = load_agent_config(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), EngineErrorKind::Config);
    EXPECT_EQ(got.error().text(),
              "Config file not found at " + c.path + "." + (c.hinted ? hint : ""));
  }
}

TEST_F(LoadConfigTest, ReadsTheFileAndKeepsOtherFailuresApart) {
  const fs::path file = home_ / ".quillmar" / "config.toml";
  fs::create_directories(file.parent_path());
  // The literal is split after the mark because a hex escape takes in as many hex digits as
  // follow: "\xBF" run together with "default" would swallow the letters d, e, f and a.
  qm::testing::write_file(file,
                          "\xEF\xBB\xBF"
                          "default_provider = \"p\"\nunknown = 1\n");
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->default_provider, "p");
  auto same = load_agent_config(home_ / "." / ".quillmar" / "config.toml");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *loaded);

  // Parse errors pass through unchanged.
  const fs::path bad = home_ / "bad.toml";
  qm::testing::write_file(bad, "max_iterations = -1\n");
  auto parse_failure = load_agent_config(bad);
  ASSERT_FALSE(parse_failure);
  // Errors are compared whole, so the loader may not add the file's path or change the kind.
  EXPECT_EQ(parse_failure.error(), parse_config("max_iterations = -1\n").error());

  // Bytes that are not UTF-8 are an I/O failure, not a parse error.
  const fs::path latin1 = home_ / "latin1.toml";
  // A lone 0xE9 is é in Latin-1; in UTF-8 it opens a sequence of three bytes, and the quote after
  // it cannot continue one.
  qm::testing::write_file(latin1, "default_provider = \"caf\xE9\"\n");
  auto not_utf8 = load_agent_config(latin1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), EngineErrorKind::Io);
  EXPECT_EQ(not_utf8.error().io_code(), qm::FsErrc::invalid_utf8);

  // So is any read failure other than a missing file, even at the default path.
  fs::remove(file);
  // With a directory in the file's place the path exists, so this is a read failure, and neither
  // "not found" nor the hint applies.
  fs::create_directories(file);
  auto dir = load_config();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), EngineErrorKind::Io);
  EXPECT_EQ(dir.error().io_code(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace quillmar
