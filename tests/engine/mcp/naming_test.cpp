#include <string>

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
