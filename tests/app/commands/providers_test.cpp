/*
 * Saves, lists and deletes providers through JSON calls, then reads the real files back: the
 * shared providers.toml and the config.toml of each agent, which holds a copy of the providers. A
 * change has to reach all of these files or none, so the refusal tests take a snapshot with
 * files() before the call and compare it afterwards. The snapshot must come after the setup saves,
 * since those rewrite the same files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/profile/config_file.hpp"
#include "settings_fixture.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

class ProviderCommands : public testing::SettingsCommands {
 protected:
  fs::path providers_toml() const { return data_dir() / "providers.toml"; }

  // A complete input that passes every check, with the given keys laid over it. {"effort": "high"}
  // replaces the default effort, while {"apiKey": "sk-1"} adds a key the base doesn't have. A case
  // therefore spells out only what it is about.
  static Json input(Json changes = Json::object()) {
    Json in{{"apiBase", "https://api.example"}, {"defaultModel", "m1"},
            {"models", {"m1", "m2"}},           {"clearApiKey", false},
            {"replayThinking", false},          {"effort", "default"}};
    for (auto& [key, value] : changes.items()) in[key] = value;
    return in;
  }

  Answer save(const std::string& name, Json changes = Json::object()) {
    return call("save_provider", Json{{"name", name}, {"input", input(std::move(changes))}}.dump());
  }

  // Reads the file anew on each call, so it shows what was saved and not what a command answered.
  // The contains check comes first because operator[] would quietly make an empty entry for a
  // missing name.
  ProviderConfig stored(const std::string& name) {
    auto providers = load_providers(providers_toml());
    EXPECT_TRUE(providers.has_value());
    EXPECT_TRUE(providers.value().contains(name)) << name;
    return providers.value()[name];
  }
};

TEST_F(ProviderCommands, SavedProvidersAreListedAndCopiedIntoEveryAgent) {
  add_agent("a1");
  add_agent("a2", false);
  EXPECT_EQ(call("list_providers", "").json, "[]");
  EXPECT_TRUE(fs::exists(providers_toml()));  // the seed stays

  // The blanks around the name are trimmed; everything below finds the provider as "deepseek".
  ASSERT_TRUE(save("  deepseek \t", {{"apiKey", "sk-1"}, {"timeoutSecs", 30}}).ok);
  // 4294967295 is the largest 32-bit unsigned value and must survive the round trip. The blank
  // envVar is listed as null.
  ASSERT_TRUE(save("Anthropic", {{"maxTokens", 4294967295u},
                                 {"replayThinking", true},
                                 {"effort", "high"},
                                 {"envVar", "  "}})
                  .ok);
  // "Anthropic" comes first although it was saved second, because capitals sort before small
  // letters. The key itself isn't in the answer, only whether there is one.
  EXPECT_EQ(call("list_providers", "").json,
            R"([{"name":"Anthropic","kind":"openai_compatible","apiBase":"https://api.example",)"
            R"("defaultModel":"m1","models":["m1","m2"],"envVar":null,"hasApiKey":false,)"
            R"("timeoutSecs":null,"maxTokens":4294967295,"contextWindow":null,)"
            R"("replayThinking":true,"effort":"high"},)"
            R"({"name":"deepseek","kind":"openai_compatible","apiBase":"https://api.example",)"
            R"("defaultModel":"m1","models":["m1","m2"],"envVar":null,"hasApiKey":true,)"
            R"("timeoutSecs":30,"maxTokens":null,"contextWindow":null,)"
            R"("replayThinking":false,"effort":"default"}])");
  // No kind was sent and none is stored; openai_compatible in the listing is filled in when the
  // providers are read out.
  EXPECT_EQ(stored("deepseek").kind, std::nullopt);
  // a2 isn't the active agent, yet it gets both providers and the key as well.
  for (const char* agent : {"a1", "a2"}) {
    auto config = load_profile_config(agent_dir(agent));
    ASSERT_TRUE(config.has_value()) << agent;
    EXPECT_EQ(config.value().providers.size(), 2u) << agent;
    EXPECT_EQ(config.value().providers["deepseek"].api_key, "sk-1") << agent;
  }

  // Saving again: no new event; an empty key keeps the stored one, a
  // cleared key wins over a new one, null numbers drop the stored ones.
  ASSERT_TRUE(save("deepseek", {{"apiKey", ""}, {"kind", "openai"}}).ok);
  EXPECT_EQ(stored("deepseek").api_key, "sk-1");
  EXPECT_EQ(stored("deepseek").timeout_secs, std::nullopt);
  EXPECT_EQ(stored("deepseek").kind, ProviderKind::OpenAi);
  ASSERT_TRUE(save("deepseek", {{"apiKey", "sk-2"}, {"clearApiKey", true}}).ok);
  EXPECT_EQ(stored("deepseek").api_key, std::nullopt);
  EXPECT_EQ(stored("deepseek").kind, ProviderKind::OpenAi);  // kept when none is sent
  ASSERT_TRUE(save("Anthropic", {{"replayThinking", false}}).ok);
  // False is stored by leaving the setting out, not as an explicit value.
  EXPECT_EQ(stored("Anthropic").replay_thinking, std::nullopt);

  std::vector<std::string> added;
  for (const Json& event : sent_events()) {
    ASSERT_EQ(event.at("event"), "provider_added");
    added.push_back(event.at("properties").at("provider"));
  }
  // One event for each new name and none for the repeated saves. "Anthropic" is reported as
  // "custom": the known provider is spelled "anthropic", and the capital makes it a different
  // name.
  EXPECT_EQ(added, (std::vector<std::string>{"deepseek", "custom"}));
}

// Each case changes one thing in an otherwise valid input, so the expected error can only come
// from that change.
TEST_F(ProviderCommands, RefusedInputChangesNothing) {
  add_agent("a1");
  ASSERT_TRUE(save("kept", {{"apiKey", "sk-kept"}}).ok);
  const std::string kBadName =
      error_json("invalid", "Provider name must be letters, digits, hyphens and underscores only");
  const auto before = files();
  struct Case {
    std::string name;
    Json changes;
    std::string error;  // the whole answer; empty: the framework's argument error
  };
  // Enum values are matched with their exact case, so "Medium" and "OpenAI" fail while the
  // arguments are parsed. 4294967296 is one more than a 32-bit unsigned number can hold. The
  // length given with "x\0" keeps the NUL in the name, which would otherwise be a valid "x". The
  // last name uses only permitted letters, but its 5,000,000 bytes push the file past the
  // 4,194,304 byte limit.
  const Case cases[] = {
      {" \t", {}, error_json("invalid", "Provider name must not be empty")},
      {"p", {{"apiBase", "  "}}, error_json("invalid", "API base URL must not be empty")},
      {"p", {{"defaultModel", ""}}, error_json("invalid", "Default model must not be empty")},
      {"p", {{"effort", "Medium"}}, ""},
      {"p", {{"kind", "OpenAI"}}, ""},
      {"p", {{"maxTokens", 4294967296u}}, ""},
      {"p", {{"timeoutSecs", -1}}, ""},
      // Names: a plain word, as MCP server names.
      {std::string("x\0", 2), {}, kBadName},
      {"..", {}, kBadName},
      {"/etc/passwd", {}, kBadName},
      {"two words", {}, kBadName},
      {"caf\u00e9", {}, kBadName},
      // What the engine would refuse to start an agent with, in its words.
      {"p",
       {{"apiBase", "ftp://files.example"}},
       error_json("invalid",
                  "Provider 'p' api_base 'ftp://files.example' must start with http:// or "
                  "https://")},
      {"p",
       {{"apiBase", "HTTPS://api.example"}},
       error_json("invalid",
                  "Provider 'p' api_base 'HTTPS://api.example' must start with http:// or "
                  "https://")},
      {"p",
       {{"apiBase", "http://api.example"}, {"apiKey", "sk-1"}},
       error_json("invalid",
                  "Provider 'p' api_base 'http://api.example' uses http:// but has an API key "
                  "configured; credentials must not be sent over an unencrypted connection. Use "
                  "https:// or drop the API key for keyless local endpoints")},
      {"kept",
       {{"apiBase", "http://api.example"}},  // the stored key goes with it
       error_json("invalid",
                  "Provider 'kept' api_base 'http://api.example' uses http:// but has an API "
                  "key configured; credentials must not be sent over an unencrypted connection. "
                  "Use https:// or drop the API key for keyless local endpoints")},
      {"p",
       {{"contextWindow", 0}},
       error_json("invalid", "Provider 'p' context_window must be greater than 0")},
      {"p",
       {{"defaultModel", "m3"}},
       error_json("invalid", "Provider 'p' default_model 'm3' is not listed in models: [m1, m2]")},
      // A name that fits the rule, but a file no reader would take.
      {std::string(5'000'000, 'n'),
       {},
       error_json("invalid",
                  "providers.toml would be 5000898 bytes, more than the 4194304 bytes (4 MiB) "
                  "that a settings file may hold; nothing was saved")},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters of the name are shown, or the five-million-letter one would
    // flood the output.
    SCOPED_TRACE(c.changes.dump() + " " + Json(c.name.substr(0, 20)).dump());
    Answer refused = save(c.name, c.changes);
    EXPECT_FALSE(refused.ok);
    if (c.error.empty()) {
      // Only the start is compared, as the rest of the text depends on which argument failed to
      // parse.
      EXPECT_THAT(refused.json, ::testing::StartsWith(R"("invalid args `input` for command)"));
    } else {
      EXPECT_EQ(refused.json, c.error);
    }
    // Checked after every case, so a partial write is pinned on the input that caused it.
    EXPECT_EQ(files(), before);
  }
}

TEST_F(ProviderCommands, TheDefaultProviderOfAnAgentIsNotDeleted) {
  // The order matters: the refusal below names the agents as they were added, B before A.
  for (const char* agent : {"B", "A", "C", "Broken"}) add_agent(agent);
  ASSERT_TRUE(save("shared").ok);
  ASSERT_TRUE(save("spare").ok);
  for (const char* agent : {"B", "A"}) {
    put(agent_dir(agent) / "config.toml", "default_provider = \"shared\"\n");
  }
  // This file doesn't parse, so no default can be read from it. The refusal still comes, for B and
  // A, and leaves Broken out.
  put(agent_dir("Broken") / "config.toml", "default_provider = [\n");
  auto before = files();
  EXPECT_EQ(call("delete_provider", R"({"name": "shared"})").json,
            error_json("invalid",
                       "Cannot remove the default provider of B, A \u2014 pick another default "
                       "there first"));
  EXPECT_EQ(files(), before);

  // The copy into every agent cannot update a broken file: mend it first.
  put(agent_dir("Broken") / "config.toml", "default_provider = \"spare\"\n");
  EXPECT_EQ(call("delete_provider", R"({"name": "spare"})").json,
            error_json("invalid",
                       "Cannot remove the default provider of Broken \u2014 pick "
                       "another default there first"));
  // With its default moved to "shared", no agent depends on "spare" any more and the deletion can
  // go through.
  put(agent_dir("Broken") / "config.toml", "default_provider = \"shared\"\n");
  Answer spare = call("delete_provider", R"({"name": "spare"})");
  ASSERT_TRUE(spare.ok) << spare.json;
  auto providers = load_providers(providers_toml()).value();
  EXPECT_FALSE(providers.contains("spare"));
  EXPECT_TRUE(providers.contains("shared"));
  // C never had a default of its own; the deletion reaches its copy all the same.
  EXPECT_FALSE(load_profile_config(agent_dir("C")).value().providers.contains("spare"));
  // A name in no file still rewrites the files, and is no error.
  ASSERT_TRUE(call("delete_provider", R"({"name": "nowhere"})").ok);
}

TEST_F(ProviderCommands, AKeylessLocalServerAndAHandMadeNameCanBeSaved) {
  add_agent("a1");
  ASSERT_TRUE(save("ollama", {{"apiBase", "http://localhost:11434/v1"}}).ok);
  // A name written by hand that the form would not make stays editable.
  put(providers_toml(),
      "[providers.\"my.server\"]\napi_base = \"https://a\"\n"
      "default_model = \"m1\"\nmodels = []\n");
  // The dot breaks the rule for new names, but the name is already in the file, so the save counts
  // as an edit.
  Answer edited = save("my.server", {{"effort", "high"}});
  ASSERT_TRUE(edited.ok) << edited.json;
  EXPECT_EQ(stored("my.server").effort, Effort::High);
}

// One agent whose config.toml cannot take the change: providers.toml and
// every other agent keep their files, and the answer names that agent.
TEST_F(ProviderCommands, AChangeIsMadeEverywhereOrNowhere) {
  // The agent that will fail sits between two good ones, so the test covers agents on both sides
  // of it.
  for (const char* agent : {"a1", "a2", "a3"}) add_agent(agent);
  ASSERT_TRUE(save("spare").ok);
  put(agent_dir("a2") / "config.toml", "default_provider = [\n");
  const auto before = files();
  // The parser's message is passed on whole. Column 20 is the opening bracket: 16 characters of
  // key, 3 for the spaces and equals sign, then the bracket.
  const std::string broken =
      "couldn't update the config.toml of agent 'a2': config.toml doesn't parse: TOML parse "
      "error at line 1, column 20\n"
      "  |\n"
      "1 | default_provider = [\n"
      "  |                    ^\n"
      "unterminated array\n";
  // Saving and deleting meet the same broken file and give the same answer. The new name is valid,
  // so nothing else could refuse it.
  EXPECT_EQ(save("new").json, error_json("other", broken));
  EXPECT_EQ(call("delete_provider", R"({"name": "spare"})").json, error_json("other", broken));
  EXPECT_EQ(files(), before);
  // The refused save must not announce a provider that was never stored.
  EXPECT_EQ(sent_events().size(), 1u);  // "spare" only
}

TEST_F(ProviderCommands, AWriteThatFailsIsUndoneInTheFilesAlreadyWritten) {
  for (const char* agent : {"a1", "a2", "a3"}) add_agent(agent);
  ASSERT_TRUE(save("spare").ok);
  const auto before = files();
  const fs::path full = agent_dir("a2");
  // Matches on the folder, so any file written inside a2's directory fails, whatever its name. It
  // is installed after "spare" is saved, since that save has to succeed.
  disk_.fail_writes_to([full](const fs::path& path) { return path.parent_path() == full; });
  EXPECT_EQ(save("new").json,
            error_json("other",
                       "couldn't update the config.toml of agent 'a2': No space left on device "
                       "(no file was changed)"));
  EXPECT_EQ(call("delete_provider", R"({"name": "spare"})").json,
            error_json("other",
                       "couldn't update the config.toml of agent 'a2': No space left on device "
                       "(no file was changed)"));
  // Contents are compared over all files, so a file written before the failure must be back to its
  // old text.
  EXPECT_EQ(files(), before);
}

TEST_F(ProviderCommands, TheKnownProvidersAreTheEightCards) {
  const Json known = Json::parse(call("list_known_providers", "").json);
  ASSERT_EQ(known.size(), 8u);
  EXPECT_EQ(known.front().at("name"), "anthropic");
  EXPECT_EQ(known.front().at("effort"), "medium");
  EXPECT_EQ(known.back().at("name"), "ollama");
  for (std::size_t i = 0; i < known.size(); ++i) {
    // Only the last entry, ollama at index 7, has no environment variable for a key.
    EXPECT_EQ(known[i].at("envVar").is_null(), i == 7) << i;
    // The first entry is skipped because its effort is "medium", as checked above.
    if (i > 0) {
      EXPECT_EQ(known[i].at("effort"), "default") << i;
    }
  }
}

}  // namespace
}  // namespace quillmar::app::commands
