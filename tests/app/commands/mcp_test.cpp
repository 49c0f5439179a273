/*
 * Checks how MCP server entries are saved, renamed, read back and deleted in an agent's
 * configuration. save() sends an entry through the command, and servers() loads the configuration
 * from disk with the application's own reader, so results are not judged by the commands' answers
 * alone. An entry has one of two forms, a command or a URL, and the tests pin down which fields
 * survive in each and which names and values are refused.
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

class McpCommands : public testing::SettingsCommands {
 protected:
  void SetUp() override { add_agent("p1"); }

  // originalName is left out of the request unless given; its presence is what makes a save an
  // edit of an existing entry.
  Answer save(const std::string& name, Json input, std::optional<std::string> original = {}) {
    Json args{{"name", name}, {"input", std::move(input)}};
    if (original) args["originalName"] = *original;
    return call("save_mcp_server", args.dump());
  }

  // Reads the file anew on each call, so a map taken earlier doesn't follow later saves.
  std::map<std::string, McpServerConfig> servers() {
    auto config = load_profile_config(agent_dir("p1"));
    EXPECT_TRUE(config.has_value());
    return config.value().mcp_servers;
  }
};

TEST_F(McpCommands, EntriesKeepOnlyTheFieldsOfTheirForm) {
  // Name, command and env keys are trimmed, but arguments and env values are kept exactly, the
  // empty argument too. The env entry with a blank key is dropped, and headers go because they
  // belong to the URL form. A timeout of 0 is stored as 0, not as unset.
  Answer command = save("  files ", {{"command", " npx "},
                                     {"args", {"-y", "", " srv "}},
                                     {"env", {{" KEY ", " v "}, {"  ", "dropped"}}},
                                     {"headers", {{"X", "y"}}},
                                     {"toolTimeoutSecs", 0}});
  ASSERT_TRUE(command.ok) << command.json;
  // A command of spaces counts as none, which makes this a URL entry: args and env are discarded
  // and the header name is trimmed.
  Answer url = save("web_1", {{"command", "   "},
                              {"url", " http://127.0.0.1:9/mcp "},
                              {"args", {"a"}},
                              {"env", {{"E", "1"}}},
                              {"headers", {{" Authorization ", "Bearer t"}}}});
  ASSERT_TRUE(url.ok) << url.json;

  EXPECT_EQ(call("get_mcp_server", R"({"name": "files"})").json,
            R"({"name":"files","command":"npx","args":["-y",""," srv "],"env":{"KEY":" v "},)"
            R"("url":null,"headers":{},"toolTimeoutSecs":0})");
  EXPECT_EQ(call("get_mcp_server", R"({"profileId": "p1", "name": "web_1"})").json,
            R"({"name":"web_1","command":null,"args":[],"env":{},)"
            R"("url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer t"},)"
            R"("toolTimeoutSecs":null})");
  // Lookups don't trim the name as saving does.
  EXPECT_EQ(call("get_mcp_server", R"({"name": "files "})").json,
            error_json("not_found", "MCP server 'files ' not found"));
}

TEST_F(McpCommands, RenamesReplaceOrRefuseAsTheNamesSay) {
  ASSERT_TRUE(save("a", {{"command", "one"}}).ok);
  ASSERT_TRUE(save("b", {{"command", "two"}}).ok);

  // Renaming a to b would overwrite another entry, so it is refused and both stay.
  EXPECT_EQ(save("b", {{"command", "three"}}, "a").json,
            error_json("invalid", "An MCP server named 'b' already exists"));
  EXPECT_EQ(servers().at("a").command, "one");

  // With the original name equal to the new one, the taken name is no conflict. The old command
  // must not linger beside the URL.
  ASSERT_TRUE(save("b", {{"url", "http://x"}}, "b").ok);  // replaced whole
  EXPECT_EQ(servers().at("b").command, std::nullopt);
  ASSERT_TRUE(save("c", {{"command", "one"}}, "a").ok);  // a renamed to c
  // An original name that no longer exists doesn't stop the save; d is simply added.
  ASSERT_TRUE(save("d", {{"command", "four"}}, "gone").ok);
  auto now = servers();
  EXPECT_FALSE(now.contains("a"));
  EXPECT_TRUE(now.contains("c"));
  EXPECT_TRUE(now.contains("d"));

  ASSERT_TRUE(call("delete_mcp_server", R"({"name": "c"})").ok);
  // Deleting a name that isn't there succeeds.
  ASSERT_TRUE(call("delete_mcp_server", R"({"name": "never"})").ok);
  EXPECT_FALSE(servers().contains("c"));
}

TEST_F(McpCommands, RefusedEntriesChangeNothing) {
  ASSERT_TRUE(save("kept", {{"command", "x"}}).ok);
  const auto before = files();
  const std::string bad_name =
      error_json("invalid", "Name must be letters, digits, hyphens and underscores only");
  const std::string either = error_json("invalid", "Provide either a command or a URL");
  struct Case {
    std::string name;
    Json input;
    std::string error;  // empty: the framework's argument error
  };
  // The name with a NUL needs its explicit length, or the string would end after "a". The timeout
  // 9223372036854775808 is 2^63, one past the limit, and is refused by the command itself; the
  // last three inputs have the wrong type or sign and fail while the arguments are decoded.
  const Case cases[] = {
      {"two words", {{"command", "x"}}, bad_name},
      {"", {{"command", "x"}}, bad_name},
      {"sub/dir", {{"command", "x"}}, bad_name},
      {"..", {{"command", "x"}}, bad_name},
      {"C:x", {{"command", "x"}}, bad_name},
      {std::string("a\0b", 3), {{"command", "x"}}, bad_name},
      {"n", {{"command", "x"}, {"url", "http://y"}}, either},
      {"n", {{"command", " "}}, either},
      {"n",
       {{"command", "x"}, {"toolTimeoutSecs", 9223372036854775808u}},
       error_json("invalid",
                  "`toolTimeoutSecs` = 9223372036854775808 is too large: it may be at most "
                  "9223372036854775807")},
      {"n", {{"command", "x"}, {"env", {{"K", 1}}}}, ""},
      {"n", {{"command", "x"}, {"args", nullptr}}, ""},
      {"n", {{"command", "x"}, {"toolTimeoutSecs", -1}}, ""},
  };
  for (const Case& c : cases) {
    // Dumping the name as JSON keeps the empty name and the NUL visible in a failure message.
    SCOPED_TRACE(Json(c.name).dump() + " " + c.input.dump());
    Answer refused = save(c.name, c.input);
    EXPECT_FALSE(refused.ok);
    if (c.error.empty()) {
      EXPECT_THAT(refused.json, ::testing::StartsWith(R"("invalid args `input` for command)"));
    } else {
      EXPECT_EQ(refused.json, c.error);
    }
    EXPECT_EQ(files(), before);
  }
}

}  // namespace
}  // namespace quillmar::app::commands
