/*
 * Runs the commands that read and write an agent's config.toml and checks both the JSON answer and
 * the bytes left on disk. Raw reads and saves move the file's text untouched, the general settings
 * edit single keys inside it, and the structured read turns it into fields. Requests go through
 * call() as JSON text, while put() changes files behind the commands' back. Refusals are checked
 * against a files() snapshot taken just before, so a snapshot has to be renewed after the test
 * itself writes a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

// Starts each test with agent p1, which requests without a profileId resolve to, and with two
// configuration files of known content.
class ConfigCommands : public testing::SettingsCommands {
 protected:
  fs::path config_toml() const { return agent_dir("p1") / "config.toml"; }
  fs::path providers_toml() const { return data_dir() / "providers.toml"; }

  // One agent, a hand-kept config.toml and a providers.toml with two
  // providers.
  void SetUp() override {
    // The agent comes first: adding it seeds its own config.toml, which the put() of kConfig below
    // then replaces.
    add_agent("p1");
    put(providers_toml(),
        "[providers.anthropic]\napi_base = \"https://a\"\ndefault_model = \"m\"\nmodels = []\n\n"
        "[providers.local]\napi_base = \"http://127.0.0.1:1\"\ndefault_model = \"x\"\nmodels = "
        "[]\n");
    put(config_toml(), kConfig);
  }

  // Pastes the settings in as raw text instead of building a Json value, so a number too large for
  // any integer type reaches the command digit for digit.
  static std::string settings_args(const std::string& settings) {
    return R"({"settings": )" + settings + "}";
  }

  // The comments are there to show that an edit keeps them. The provider "own" exists in this file
  // but not in providers.toml, which lets a test tell the two sources apart.
  static constexpr std::string_view kConfig =
      "# Hand-kept settings\n"
      "default_provider = \"anthropic\"  # the usual one\n"
      "max_iterations = 10\n"
      "allow_shell = false\n"
      "\n"
      "[providers.own]\n"
      "api_base = \"https://own\"\n"
      "default_model = \"o\"\n"
      "models = [\"o\"]\n";
};

TEST_F(ConfigCommands, RawTextIsReadAndStoredAsItStands) {
  Answer path = call("get_config_path", "{}");
  EXPECT_EQ(path.json, Json(config_toml().string()).dump());
  EXPECT_EQ(call("read_config", R"({"profileId": "p1"})").json, Json(kConfig).dump());

  // Not TOML at all: stored unchanged, and the structured reads fail after.
  const std::string broken = "default_provider = [\r\nno closing\n";
  // dump() escapes the CR and LF inside the JSON string; the command has to write them back as the
  // same bytes, without normalising line ends.
  Answer saved = call("save_config", Json{{"content", broken}}.dump());
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(qm::testing::read_file(config_toml()), broken);
  EXPECT_EQ(call("read_config", "{}").json, Json(broken).dump());

  // The path is worked out without looking at the file, so it is still answered once the file is
  // gone, while reading fails.
  fs::remove(config_toml());
  EXPECT_EQ(call("get_config_path", "{}").json, path.json);
  EXPECT_EQ(call("read_config", "{}").json, error_json("not_found", "No such file or directory"));

  // The byte 0xff can't occur in UTF-8, so the text can't be carried in a JSON answer and the read
  // reports an error instead of replacing the byte.
  put(config_toml(), "name = \"\xff\"\n");
  EXPECT_EQ(call("read_config", "{}").json,
            error_json("other", "stream did not contain valid UTF-8"));
  EXPECT_EQ(call("read_config", R"({"profileId": "nobody"})").json,
            error_json("not_found", "agent profile 'nobody' not found"));
}

TEST_F(ConfigCommands, GeneralSettingsKeepTheFileAndCleanTheToolNames) {
  // Tool names are trimmed, then blanks and repeats dropped: the five entries come down to
  // read_file and web_fetch. Default skills go through as sent, repeat and empty entry included,
  // and the unknown key is ignored.
  Answer saved = call(
      "save_general_settings",
      settings_args(R"({"defaultProvider": "local", "maxIterations": 0, "allowShell": true,)"
                    R"( "alwaysAllowedTools": [" read_file ", "read_file", "", "  ", "web_fetch"],)"
                    R"( "defaultSkills": ["a", "a", ""], "unknown": 1})"));
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  // Existing keys change in place and keep their trailing comments. The two new lists must land
  // above [providers.own]: in TOML a key written after a table header belongs to that table.
  EXPECT_EQ(qm::testing::read_file(config_toml()),
            "# Hand-kept settings\n"
            "default_provider = \"local\"  # the usual one\n"
            "max_iterations = 0\n"
            "allow_shell = true\n"
            "default_skills = [\n"
            "    \"a\",\n"
            "    \"a\",\n"
            "    \"\",\n"
            "]\n"
            "always_allowed_tools = [\n"
            "    \"read_file\",\n"
            "    \"web_fetch\",\n"
            "]\n"
            "\n"
            "[providers.own]\n"
            "api_base = \"https://own\"\n"
            "default_model = \"o\"\n"
            "models = [\"o\"]\n");
  // Saving general settings restarts no agent.
  EXPECT_THAT(restarted(), ::testing::IsEmpty());
}

// Each refusal answers its exact error and leaves every file as it was.
TEST_F(ConfigCommands, RefusedGeneralSettingsChangeNothing) {
  // The iterations come as text so that the cases can hold values which no C++ integer could
  // carry, or null.
  auto settings = [](std::string provider, std::string iterations) {
    return settings_args(
        R"({"defaultProvider": ")" + provider + R"(", "maxIterations": )" + iterations +
        R"(, "allowShell": false, "alwaysAllowedTools": [], "defaultSkills": []})");
  };
  struct Case {
    std::string name;
    std::string args;
    std::string error;  // the whole answer
  };
  // The limit is 2^63 - 1, because TOML integers are signed 64-bit while the argument is read as
  // an unsigned one.
  const std::string too_large = "is too large: it may be at most 9223372036854775807";
  // Both counts fit an unsigned 64-bit argument, so they get as far as the command's own check.
  // Provider names must match an entry of providers.toml exactly, case included; "own" fails
  // because the agent's private table is not consulted.
  const Case cases[] = {
      {"one past the largest TOML integer", settings("local", "9223372036854775808"),
       error_json("invalid", "`maxIterations` = 9223372036854775808 " + too_large)},
      {"the largest u64", settings("local", "18446744073709551615"),
       error_json("invalid", "`maxIterations` = 18446744073709551615 " + too_large)},
      {"a provider only the agent has", settings("own", "5"),
       error_json("invalid", "'own' is not a configured provider")},
      {"an empty provider", settings("", "5"),
       error_json("invalid", "'' is not a configured provider")},
      {"a provider in another case", settings("Local", "5"),
       error_json("invalid", "'Local' is not a configured provider")},
  };
  const auto before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer refused = call("save_general_settings", c.args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, c.error);
    EXPECT_EQ(files(), before);
  }
  // The framework refuses these before the command runs: a plain text.
  for (const std::string& iterations :
       {std::string("-1"), std::string("null"), std::string("18446744073709551616")}) {
    SCOPED_TRACE(iterations);
    Answer refused = call("save_general_settings", settings("local", iterations));
    EXPECT_FALSE(refused.ok);
    // 18446744073709551616 is 2^64, one more than the argument type holds, so it fails while
    // decoding, as -1 and null do. Only the start of the message is compared.
    EXPECT_THAT(refused.json, ::testing::StartsWith(R"("invalid args `settings` for command)"));
    EXPECT_EQ(files(), before);
  }
  // An oversized count is refused before the missing providers file is seeded.
  fs::remove(providers_toml());
  EXPECT_EQ(call("save_general_settings", settings("local", "9223372036854775808")).json,
            cases[0].error);
  EXPECT_FALSE(fs::exists(providers_toml()));
}

// Order matters here: config.toml has to be read before providers.toml is created, or a failed
// save would leave a new file behind.
TEST_F(ConfigCommands, ABrokenConfigFailsBeforeTheProvidersFileIsSeeded) {
  fs::remove(providers_toml());
  const std::string good_settings =
      settings_args(R"({"defaultProvider": "local", "maxIterations": 3, "allowShell": false,)"
                    R"( "alwaysAllowedTools": [], "defaultSkills": []})");

  // This is well-formed TOML with a string where a number belongs, so a wrong type is reported as
  // a parse failure too.
  put(config_toml(), "max_iterations = \"ten\"\n");
  auto before = files();
  Answer unparsable = call("save_general_settings", good_settings);
  EXPECT_FALSE(unparsable.ok);
  const std::string message = Json::parse(unparsable.json).at("message");
  EXPECT_THAT(message, ::testing::StartsWith("config.toml doesn't parse: "));
  EXPECT_THAT(message, ::testing::HasSubstr("^"));
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(fs::exists(providers_toml()));

  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and can't continue it.
  put(config_toml(), "default_provider = \"\xc3\x28\"\n");
  // The snapshot is taken again because the test has just rewritten config.toml.
  before = files();
  EXPECT_EQ(call("save_general_settings", good_settings).json,
            error_json("other", "stream did not contain valid UTF-8"));
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(fs::exists(providers_toml()));
}

// Doesn't build on ConfigCommands, because its test has to begin with no agent at all.
class StructuredConfig : public testing::SettingsCommands {};

TEST_F(StructuredConfig, IsReadAfreshFromTheFile) {
  EXPECT_EQ(call("read_config_structured", R"({"profileId": null})").json,
            error_json("not_found", "there's no agent yet"));
  add_agent("p1");
  const fs::path config = agent_dir("p1") / "config.toml";
  // Adding the agent seeded a config.toml, so it has to go before the missing-file answer can be
  // seen.
  fs::remove(config);
  Answer missing = call("read_config_structured", "{}");
  EXPECT_THAT(missing.json, ::testing::StartsWith(R"({"kind":"not_found","message":")"));

  // The [memory] table has no place in the answer; it must neither fail the read nor show up.
  put(config,
      "default_provider = \"anthropic\"\nmax_iterations = 7\n"
      "allow_shell = true\nalways_allowed_tools = [\"read_file\"]\n"
      "default_skills = [\"notes\"]\n[memory]\n");
  Answer read = call("read_config_structured", "{}");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(read.json, R"({"defaultProvider":"anthropic","maxIterations":7,"allowShell":true,)"
                       R"("alwaysAllowedTools":["read_file"],"defaultSkills":["notes"]})");

  // Edited by hand: shown at once; keys left out take the reader's defaults.
  put(config, "default_provider = \"openai\"\n");
  EXPECT_EQ(call("read_config_structured", R"({"profileId": "p1"})").json,
            R"({"defaultProvider":"openai","maxIterations":10,"allowShell":false,)"
            R"("alwaysAllowedTools":[],"defaultSkills":[]})");
  EXPECT_EQ(call("read_config_structured", R"({"profileId": "p9"})").json,
            error_json("not_found", "agent profile 'p9' not found"));
  // A value of the wrong type fails the whole read; it is not replaced by that key's default.
  put(config, "default_provider = 5\n");
  EXPECT_THAT(call("read_config_structured", "{}").json,
              ::testing::StartsWith(
                  R"({"kind":"other","message":"config.toml doesn't parse: TOML parse error)"));
}

}  // namespace
}  // namespace quillmar::app::commands
