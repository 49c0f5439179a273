#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mcp/client.hpp"

namespace quillmar {
namespace {

std::string times(char c, std::size_t n) {
  return std::string(n, c);
}

TEST(McpToolName, FollowsTheNamingRule) {
  struct Case {
    std::string server, tool, expected;
  };
  const Case cases[] = {
      {"github", "create_issue", "github__create_issue"},
      {"my-server", "get.weather", "my_server__get_weather"},
      {"weather", "forecast/daily", "weather__forecast_daily"},
      {"7zip", "list", "_7zip__list"},
      {"\xC3\x9Cn\xC3\xAF"
       "code",
       "tool", "_n_code__tool"},
      {"abc", "", "abc__"},
      // Exactly 64 bytes: kept whole.
      {times('a', 30), times('b', 32), times('a', 30) + "__" + times('b', 32)},
      // 65 bytes: 55 of them, "_" and the hash of the raw names.
      {times('a', 30), times('b', 33), times('a', 30) + "__" + times('b', 23) + "_33037589"},
      // The leading "_" counts towards the 64.
      {times('9', 40), times('t', 22), "_" + times('9', 40) + "__" + times('t', 12) + "_611ebe4b"},
      {"analytics-warehouse-production", "run_saved_query_with_parameters_and_export",
       "analytics_warehouse_production__run_saved_query_with_pa_98163a90"},
      // One character of three bytes becomes one "_".
      {"s",
       "a\xE2\x82\xAC"
       "b",
       "s__a_b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_tool_name(c.server, c.tool), c.expected) << c.server << " / " << c.tool;
  }
}

TEST(McpToolName, NamesThatSanitiseAlikeCollideOnlyWhenShort) {
  EXPECT_EQ(mcp_tool_name("my-srv", "t"), mcp_tool_name("my.srv", "t"));
  // Long enough to be hashed: the hash is over the raw names.
  const std::string tool = times('x', 60);
  auto a = mcp_tool_name("my-srv", tool);
  auto b = mcp_tool_name("my.srv", tool);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.substr(0, 55), b.substr(0, 55));
  EXPECT_NE(a, b);
}

// The names of `tools` as mcp_tool_names gives them, by server and tool.
std::map<std::pair<std::string, std::string>, std::string> names_by_tool(
    const std::vector<McpToolKey>& tools, const std::set<std::string, std::less<>>& reserved = {}) {
  const auto names = mcp_tool_names(tools, reserved);
  EXPECT_EQ(names.size(), tools.size());
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (std::size_t i = 0; i < tools.size() && i < names.size(); ++i) {
    out[{std::string(tools[i].server), std::string(tools[i].tool)}] = names[i];
  }
  return out;
}

// Tools whose names come out alike once made safe each get one of their
// own: the literal one keeps it, the others are told apart by a hash of
// their raw names, whatever order they are listed in.
TEST(McpToolNames, ToolsNamedAlikeEachGetANameOfTheirOwn) {
  const std::string long_tool = times('z', 70);
  const std::vector<McpToolKey> tools = {
      {"s", "fs.read"}, {"s", "fs_read"}, {"s", "my tool"}, {"s", "my-tool"},      {"s", "my_tool"},
      {"s", "ünï"},     {"s", "Ünï"},     {"s", "搜索"},    {"s", "翻译"},         {"s", ""},
      {"s", "echo"},    {"x", "_y"},      {"x_", "y"},      {"s", "unnamed_tool"}, {"s", long_tool},
  };
  const auto named = names_by_tool(tools);
  std::set<std::string> seen;
  for (const auto& [tool, name] : named) {
    SCOPED_TRACE(tool.first + " / " + tool.second);
    EXPECT_TRUE(std::regex_match(name, std::regex("^[A-Za-z_][A-Za-z0-9_]{0,63}$"))) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  EXPECT_EQ(seen.size(), tools.size());
  // Unchanged where nothing else is named alike, and for the literal one.
  for (const auto& [server, tool] : std::vector<std::pair<std::string, std::string>>{
           {"s", "fs_read"}, {"s", "my_tool"}, {"s", ""}, {"s", "echo"}, {"s", "unnamed_tool"}}) {
    EXPECT_EQ(named.at({server, tool}), mcp_tool_name(server, tool)) << tool;
  }
  EXPECT_EQ(named.at({"s", long_tool}).size(), 64u);
  // The others: what they share, "_" and eight hex digits.
  for (const auto& [server, tool] :
       std::vector<std::pair<std::string, std::string>>{{"s", "fs.read"},
                                                        {"s", "my tool"},
                                                        {"s", "ünï"},
                                                        {"s", "搜索"},
                                                        {"x", "_y"},
                                                        {"x_", "y"}}) {
    EXPECT_TRUE(std::regex_match(named.at({server, tool}),
                                 std::regex("^" + mcp_tool_name(server, tool) + "_[0-9a-f]{8}$")))
        << named.at({server, tool});
  }

  // Listed the other way round, or again at the next start: the same names.
  std::vector<McpToolKey> reversed(tools.rbegin(), tools.rend());
  EXPECT_EQ(names_by_tool(reversed), named);
  EXPECT_EQ(names_by_tool(tools), named);
}

// A name made apart never takes a name another tool has literally, nor one
// of the agent's other tools.
TEST(McpToolNames, NamesMadeApartStayClearOfLiteralAndReservedNames) {
  const std::vector<McpToolKey> pair = {{"s", "my tool"}, {"s", "my-tool"}};
  const auto first = mcp_tool_names(pair);
  ASSERT_EQ(first.size(), 2u);
  // A third tool named literally as the first came out.
  const std::string literal = first[0].substr(3);  // without "s__"
  const std::vector<McpToolKey> three = {{"s", "my tool"}, {"s", "my-tool"}, {"s", literal}};
  const auto names = mcp_tool_names(three);
  EXPECT_EQ(names[2], first[0]) << "the literal name is the tool's own";
  EXPECT_NE(names[0], first[0]);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);

  // A name the agent's other tools hold is not given to a server's tool.
  const std::set<std::string, std::less<>> reserved = {"s__echo", first[1]};
  const std::vector<McpToolKey> tools = {{"s", "echo"}, {"s", "my tool"}, {"s", "my-tool"}};
  const auto clear = mcp_tool_names(tools, reserved);
  std::set<std::string> seen = {reserved.begin(), reserved.end()};
  for (const auto& name : clear) EXPECT_TRUE(seen.insert(name).second) << name;
}

TEST(RedactUrlPassword, HidesOnlyThePassword) {
  struct Case {
    std::string url, expected;
  };
  const Case cases[] = {
      {"https://user:secret@example.com/mcp", "https://user:***@example.com/mcp"},
      {"http://user:p%40ss@host:8080/a?b=c@d", "http://user:***@host:8080/a?b=c@d"},
      {"https://user@example.com/mcp", "https://user@example.com/mcp"},
      {"https://example.com/a:b@c", "https://example.com/a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_password(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace quillmar
