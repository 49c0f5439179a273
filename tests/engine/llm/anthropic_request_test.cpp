#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/llm/anthropic.hpp"
#include "support/json_writer.hpp"

namespace quillmar {
namespace {

using json = nlohmann::ordered_json;

AnthropicProvider provider(Effort effort = Effort::Default, std::uint32_t max_tokens = 16000,
                           std::string api_base = "https://api.example.test/v1") {
  return AnthropicProvider(std::move(api_base), "sk-test", "claude-test", nullptr, max_tokens,
                           effort);
}

std::string body_text(const std::vector<Message>& messages,
                      const std::vector<ToolDefinition>& tools = {},
                      Effort effort = Effort::Default, std::uint32_t max_tokens = 16000) {
  return qm::json::dump(build_anthropic_request(provider(effort, max_tokens), messages, tools));
}

// The `messages` member alone, as written.
std::string messages_text(const std::vector<Message>& messages) {
  return qm::json::dump(build_anthropic_request(provider(), messages, {})["messages"]);
}

Message msg(Role role, std::vector<ContentBlock> blocks) {
  return Message{role, std::move(blocks)};
}
Message text(Role role, std::string t) {
  return Message::text(role, std::move(t));
}
ToolResultBlock result(std::string id, std::string content, bool is_error = false) {
  return ToolResultBlock{std::move(id), "some_tool", std::move(content), is_error};
}

TEST(AnthropicRequest, WholeConversationInWireOrder) {
  const std::vector<Message> messages = {
      text(Role::System, "You are terse."),
      msg(Role::User, {TextBlock{"Look at this"}, ImageBlock{"iVBORw0KGgo=", "image/png"},
                       ToolUseBlock{"toolu_x", "read_file", "{}", std::nullopt},
                       result("toolu_x", "dropped"), ThinkingBlock{"dropped", "sig"}}),
      msg(Role::System, {TextBlock{"Be "}, ImageBlock{"AAAA", "image/png"}, TextBlock{"careful."}}),
      msg(Role::Assistant,
          {ThinkingBlock{"plan", "sig-1"}, ThinkingBlock{"unsigned", std::nullopt},
           ThinkingBlock{"empty sig", ""}, RedactedThinkingBlock{"opaque"}, TextBlock{""},
           TextBlock{"Reading it."},
           ToolUseBlock{"toolu_1", "read_file", R"({"path":"a.txt","n":2})", "tool-sig"},
           ImageBlock{"AAAA", "image/png"}, result("toolu_0", "dropped")}),
      msg(Role::Tool, {result("toolu_1", "contents"), TextBlock{"ignored"}}),
      msg(Role::Tool, {result("toolu_2", "no match", true)}),
      text(Role::User, "thanks"),
      text(Role::System, ""),
  };
  const std::vector<ToolDefinition> tools = {
      {"read_file", "Read a file",
       json::parse(R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",)"
                   R"("properties":{"path":{"type":"string"}},"required":["path"]})")},
      {"list", "", json::parse(R"({"type":"object"})")},
  };

  EXPECT_EQ(
      body_text(messages, tools, Effort::High, 32000),
      R"({"model":"claude-test","max_tokens":32000,"stream":true,)"
      R"("system":"You are terse.\n\nBe careful.",)"
      R"("messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"Look at this"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig-1"},)"
      R"({"type":"thinking","thinking":"empty sig","signature":""},)"
      R"({"type":"redacted_thinking","data":"opaque"},)"
      R"({"type":"text","text":"Reading it."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt","n":2}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"contents"},)"
      R"({"type":"tool_result","tool_use_id":"toolu_2","content":"no match","is_error":true}]},)"
      R"({"role":"user","content":[{"type":"text","text":"thanks"}]}],)"
      R"("tools":[{"name":"read_file","description":"Read a file","input_schema":)"
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",)"
      R"("properties":{"path":{"type":"string"}},"required":["path"]}},)"
      R"({"name":"list","description":"","input_schema":{"type":"object"}}],)"
      R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"}})");
}

TEST(AnthropicRequest, SystemText) {
  EXPECT_EQ(
      body_text({text(Role::System, "S")}),
      R"({"model":"claude-test","max_tokens":16000,"stream":true,"system":"S","messages":[]})");
  EXPECT_EQ(body_text({}),
            R"({"model":"claude-test","max_tokens":16000,"stream":true,"messages":[]})");
  // Empty system texts add nothing, not even a separator.
  EXPECT_EQ(
      body_text({text(Role::System, ""), text(Role::System, "A"),
                 msg(Role::System, {TextBlock{""}, TextBlock{""}}),
                 msg(Role::System, {RedactedThinkingBlock{"x"}}), text(Role::System, "B")}),
      R"({"model":"claude-test","max_tokens":16000,"stream":true,"system":"A\n\nB","messages":[]})");
}

TEST(AnthropicRequest, MessageShapes) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string expected;
  };
  const std::string empty_user = R"({"role":"user","content":[{"type":"text","text":""}]})";
  const Case cases[] = {
      {"user with only a tool use gets one empty text",
       {msg(Role::User, {ToolUseBlock{"t", "n", "{}", std::nullopt}})},
       "[" + empty_user + "]"},
      {"user empty text is kept", {text(Role::User, "")}, "[" + empty_user + "]"},
      {"user messages are never merged",
       {text(Role::User, "a"), text(Role::User, "b")},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"b"}]}])"},
      {"assistant with only an empty text is left out",
       {text(Role::User, "hi"), text(Role::Assistant, "")},
       R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
      {"assistant with only unsigned thinking is left out",
       {text(Role::User, "hi"), msg(Role::Assistant, {ThinkingBlock{"hmm", std::nullopt}})},
       R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
      {"tool results join the user message before them",
       {text(Role::User, "q"), msg(Role::Tool, {result("r1", "one")})},
       R"([{"role":"user","content":[{"type":"text","text":"q"},)"
       R"({"type":"tool_result","tool_use_id":"r1","content":"one"}]}])"},
      {"consecutive tool messages share one user message",
       {text(Role::Assistant, "x"), msg(Role::Tool, {result("r1", "1")}),
        msg(Role::Tool, {result("r2", "2", true)}), msg(Role::Tool, {result("r3", "3")})},
       R"([{"role":"assistant","content":[{"type":"text","text":"x"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"r1","content":"1"},)"
       R"({"type":"tool_result","tool_use_id":"r2","content":"2","is_error":true},)"
       R"({"type":"tool_result","tool_use_id":"r3","content":"3"}]}])"},
      {"tool message without results adds nothing",
       {text(Role::Assistant, "x"), msg(Role::Tool, {TextBlock{"t"}})},
       R"([{"role":"assistant","content":[{"type":"text","text":"x"}]}])"},
      {"tool results first start a user message",
       {msg(Role::Tool, {result("r1", "1")})},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"r1","content":"1"}]}])"},
      {"a left-out assistant message does not split tool results from the user",
       {text(Role::User, "q"), text(Role::Assistant, ""), msg(Role::Tool, {result("r1", "1")})},
       R"([{"role":"user","content":[{"type":"text","text":"q"},)"
       R"({"type":"tool_result","tool_use_id":"r1","content":"1"}]}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages_text(c.messages), c.expected) << c.name;
  }
}

TEST(AnthropicRequest, ToolUseInputFromArguments) {
  struct Case {
    std::string arguments;
    std::string input;
  };
  const Case cases[] = {
      {"", "{}"},
      {"[1,2]", "{}"},
      {"not json", "{}"},
      {R"("text")", "{}"},
      {"null", "{}"},
      {"42", "{}"},
      {R"({"n":1})", R"({"n":1})"},
      {R"( {"b":1, "a":{"z":[true,null]}} )", R"({"b":1,"a":{"z":[true,null]}})"},
  };
  for (const auto& c : cases) {
    const auto body = build_anthropic_request(
        provider(), std::vector{msg(Role::Assistant, {ToolUseBlock{"t", "n", c.arguments, {}}})},
        {});
    EXPECT_EQ(qm::json::dump(body["messages"][0]["content"][0]["input"]), c.input)
        << "arguments: " << c.arguments;
  }
}

TEST(AnthropicRequest, EffortAddsThinkingAndOutputConfigLast) {
  const std::vector<ToolDefinition> tools = {{"t", "d", json::object()}};
  const std::string head =
      R"({"model":"claude-test","max_tokens":4096,"stream":true,"messages":[],)"
      R"("tools":[{"name":"t","description":"d","input_schema":{}}])";
  EXPECT_EQ(body_text({}, tools, Effort::Default, 4096), head + "}");
  for (auto [effort, name] : {std::pair{Effort::Low, "low"}, std::pair{Effort::Medium, "medium"},
                              std::pair{Effort::High, "high"}}) {
    EXPECT_EQ(body_text({}, tools, effort, 4096),
              head + R"(,"thinking":{"type":"adaptive","display":"summarized"},)" +
                  R"("output_config":{"effort":")" + name + R"("}})");
  }
}

TEST(AnthropicRequest, UrlAndHeaders) {
  for (const char* base : {"https://api.example.test/v1", "https://api.example.test/v1/",
                           "https://api.example.test/v1///"}) {
    EXPECT_EQ(provider(Effort::Default, 1, base).messages_url(),
              "https://api.example.test/v1/messages")
        << base;
  }
  const qm::HttpHeaders expected = {{"x-api-key", "sk-test"}, {"anthropic-version", "2023-06-01"}};
  EXPECT_EQ(provider().request_headers(), expected);
}

}  // namespace
}  // namespace quillmar
