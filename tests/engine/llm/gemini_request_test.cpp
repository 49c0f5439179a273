/*
 * Pins down, byte for byte, the request that GeminiProvider sends: its URL and its JSON body. The
 * small helpers build a provider, messages and tool blocks, and `body` runs them through
 * `build_request` and turns the result into text. Most tests compare that text with a literal, so
 * member order, omitted members and merged messages count as much as the values do. The provider
 * keeps nothing that the tests rely on between calls, so a fresh one is made wherever a request is
 * needed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/llm/gemini.hpp"
#include "support/json_writer.hpp"

namespace quillmar {
namespace {

using Json = nlohmann::ordered_json;

// With the default arguments neither a token limit nor an effort is set, and the body then has no
// "generationConfig" member. Tests pass just the leading arguments they care about, so a new
// parameter belongs at the end.
GeminiProvider provider(std::optional<std::uint32_t> max_tokens = std::nullopt,
                        Effort effort = Effort::Default, std::string base = "https://g.test/v1beta",
                        std::string model = "gemini-2.5-flash") {
  return GeminiProvider(std::move(base), "key", std::move(model), max_tokens, nullptr, effort);
}

// Comparing dumped text rather than parsed values makes the order of members part of the
// expectation. An insertion that moves a member therefore fails a test even though the JSON would
// still be equivalent.
std::string body(const GeminiProvider& p, const std::vector<Message>& messages,
                 const std::vector<ToolDefinition>& tools = {}) {
  return qm::json::dump(p.build_request(messages, tools));
}

Message msg(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content)};
}

// `args` is the raw JSON text of the arguments, not a parsed value, which lets tests hand over
// empty, malformed or non-object text. Without a signature the block counts as unsigned, which
// matters for the placeholder that the provider adds.
ToolUseBlock use(std::string id, std::string name, std::string args,
                 std::optional<std::string> signature = std::nullopt) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(args), std::move(signature)};
}

// `is_error` has no counterpart in the expected bodies: the round trip test sets it for "c1" and
// still gets a plain {"result":"one"}.
ToolResultBlock result(std::string id, std::string name, std::string content,
                       bool is_error = false) {
  return ToolResultBlock{std::move(id), std::move(name), std::move(content), is_error};
}

// The base loses its trailing slashes before "/models/" is added, so "v1beta///" and "v1beta" give
// the same URL. The model is percent-encoded byte by byte except for letters, digits and "-", "_",
// ".", "~". A "%" is encoded too: "%41" becomes "%2541" and is not taken for an existing escape,
// and the two UTF-8 bytes of "ü" become "%C3%BC".
TEST(GeminiRequest, UrlStripsEveryTrailingSlashAndEscapesTheModel) {
  struct Case {
    std::string base;
    std::string model;
    std::string url;
  };
  const Case cases[] = {
      {"https://g.test/v1beta", "gemini-2.5-flash",
       "https://g.test/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"},
      {"https://g.test/v1beta/", "m",
       "https://g.test/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"https://g.test/v1beta///", "m",
       "https://g.test/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"https://g.test", "A-z_0.9~",
       "https://g.test/models/A-z_0.9~:streamGenerateContent?alt=sse"},
      // A model name can come from a client: it must stay one path segment
      // and must not bring a query or fragment of its own.
      {"https://g.test/v1", "../../upload/files",
       "https://g.test/v1/models/..%2F..%2Fupload%2Ffiles:streamGenerateContent?alt=sse"},
      {"https://g.test/v1", "tunedModels/x",
       "https://g.test/v1/models/tunedModels%2Fx:streamGenerateContent?alt=sse"},
      {"https://g.test/v1", "m?key=1#f",
       "https://g.test/v1/models/m%3Fkey%3D1%23f:streamGenerateContent?alt=sse"},
      {"https://g.test/v1", "a b:c%41\\",
       "https://g.test/v1/models/a%20b%3Ac%2541%5C:streamGenerateContent?alt=sse"},
      {"https://g.test/v1", "m\xC3\xBC\r\n",
       "https://g.test/v1/models/m%C3%BC%0D%0A:streamGenerateContent?alt=sse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.model);
    EXPECT_EQ(provider(std::nullopt, Effort::Default, c.base, c.model).url(), c.url);
  }
}

// "generationConfig" appears when at least one of its two members is set, with "maxOutputTokens"
// ahead of "thinkingConfig". A limit of 0 is a set value and is sent, unlike nullopt, and the
// largest 32-bit value must come out unsigned rather than as -1.
TEST(GeminiRequest, GenerationConfigByMaxTokensAndEffort) {
  struct Case {
    std::optional<std::uint32_t> max_tokens;
    Effort effort;
    std::string expected;
  };
  // Left without its closing brace, so that a case can append either "}" alone or a further member
  // followed by the brace.
  const std::string head = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}])";
  const Case cases[] = {
      {std::nullopt, Effort::Default, head + "}"},
      {500, Effort::Default, head + R"(,"generationConfig":{"maxOutputTokens":500}})"},
      {500, Effort::High,
       head +
           R"(,"generationConfig":{"maxOutputTokens":500,"thinkingConfig":{"thinkingLevel":"high"}}})"},
      {std::nullopt, Effort::Low,
       head + R"(,"generationConfig":{"thinkingConfig":{"thinkingLevel":"low"}}})"},
      {std::nullopt, Effort::Medium,
       head + R"(,"generationConfig":{"thinkingConfig":{"thinkingLevel":"medium"}}})"},
      {0, Effort::Default, head + R"(,"generationConfig":{"maxOutputTokens":0}})"},
      {4294967295u, Effort::Default,
       head + R"(,"generationConfig":{"maxOutputTokens":4294967295}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(body(provider(c.max_tokens, c.effort), {Message::text(Role::User, "hi")}),
              c.expected);
  }
}

// System messages leave "contents" and are gathered into one instruction wherever they stand in
// the conversation. Text blocks within a message are joined directly, messages by a blank line:
// "A" and "1" give "A1", then "B" gives "A1\n\nB". The thinking block between them adds nothing.
TEST(GeminiRequest, MembersInWireOrderWithSystemInstructionLast) {
  const std::vector<Message> messages = {
      msg(Role::System, {TextBlock{"A"}, ThinkingBlock{"ignored", std::nullopt}, TextBlock{"1"}}),
      Message::text(Role::User, "hi"),
      msg(Role::System, {TextBlock{""}}),  // adds nothing, not even a separator
      Message::text(Role::System, "B"),
  };
  const std::vector<ToolDefinition> tools = {{"t", "", Json::object(), "function"}};
  EXPECT_EQ(
      body(provider(7, Effort::Low), messages, tools),
      R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
      R"("tools":[{"functionDeclarations":[{"name":"t","description":"","parametersJsonSchema":{}}]}],)"
      R"("generationConfig":{"maxOutputTokens":7,"thinkingConfig":{"thinkingLevel":"low"}},)"
      R"("systemInstruction":{"role":"user","parts":[{"text":"A1\n\nB"}]}})");

  // Only a system message: empty contents, the instruction still sent.
  EXPECT_EQ(body(provider(), {Message::text(Role::System, "S")}),
            R"({"contents":[],"systemInstruction":{"role":"user","parts":[{"text":"S"}]}})");
  // "contents" is present even with no messages, while the other members are left out when they
  // have nothing to hold.
  EXPECT_EQ(body(provider(), {}), R"({"contents":[]})");
  // A system message whose text is empty counts as no instruction, so no empty "systemInstruction"
  // is sent.
  EXPECT_EQ(body(provider(), {msg(Role::System, {TextBlock{""}})}), R"({"contents":[]})");
}

// Removing "$schema" changes the order of the remaining members: the last one moves into the gap
// instead of the others shifting up. From type, $schema, required, properties the result is type,
// properties, required. If "$schema" is itself last, nothing moves.
TEST(GeminiRequest, ToolDeclarationsDropSchemaMemberBySwapRemove) {
  struct Case {
    Json parameters;
    std::string expected;
  };
  // Just the top level is touched, so a nested "$schema" stays. Parameters that are not an object,
  // such as true or null, pass through unchanged.
  const Case cases[] = {
      // The last member takes the place of "$schema".
      {Json::parse(R"({"$schema":"x","type":"object","properties":{"p":{"type":"string"}}})"),
       R"({"properties":{"p":{"type":"string"}},"type":"object"})"},
      {Json::parse(R"({"type":"object","$schema":"x","required":[],"properties":{}})"),
       R"({"type":"object","properties":{},"required":[]})"},
      {Json::parse(R"({"type":"object","properties":{},"$schema":"x"})"),
       R"({"type":"object","properties":{}})"},
      {Json::parse(R"({"z":1,"a":{"$schema":"nested stays"}})"),
       R"({"z":1,"a":{"$schema":"nested stays"}})"},
      {Json::parse(R"({"$schema":"x"})"), "{}"},
      {Json(true), "true"},
      {Json(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::vector<ToolDefinition> tools = {{"t", "d", c.parameters, "function"}};
    EXPECT_EQ(body(provider(), {}, tools),
              R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"t","description":"d",)"
              R"("parametersJsonSchema":)" +
                  c.expected + "}]}]}");
  }

  // Several tools share a single entry of "tools" and are listed inside it in the order given, not
  // one entry per tool.
  const std::vector<ToolDefinition> three = {
      {"read", "Read a file", Json::object(), "function"},
      {"write", "", Json::object(), "function"},
      {"list", "List", Json::object(), "function"},
  };
  const Json request = provider().build_request({}, three);
  // The size checks are assertions because indexing a const JSON array past its end is undefined;
  // a wrong count has to stop the test here.
  ASSERT_EQ(request["tools"].size(), 1u);
  const Json& declarations = request["tools"][0]["functionDeclarations"];
  ASSERT_EQ(declarations.size(), 3u);
  EXPECT_EQ(declarations[0]["name"], "read");
  EXPECT_EQ(declarations[1]["name"], "write");
  EXPECT_EQ(declarations[2]["name"], "list");
}

// A user message always yields an entry with at least one part. The first message keeps its empty
// text, image and "look" in order and loses the thinking block. The other two have nothing usable
// left, so they get a single empty text part rather than an empty "parts" array.
TEST(GeminiRequest, UserMessagesKeepTextAndImagesOnly) {
  const std::vector<Message> messages = {
      msg(Role::User, {TextBlock{""}, ImageBlock{"iVBORw0KGgo=", "image/png"},
                       ThinkingBlock{"x", std::nullopt}, TextBlock{"look"}}),
      msg(Role::User, {result("c1", "t", "r")}),  // no text, no image
      msg(Role::User, {}),
  };
  EXPECT_EQ(body(provider(), messages),
            R"({"contents":[{"role":"user","parts":[{"text":""},)"
            R"({"inlineData":{"mimeType":"image/png","data":"iVBORw0KGgo="}},{"text":"look"}]},)"
            R"({"role":"user","parts":[{"text":""}]},)"
            R"({"role":"user","parts":[{"text":""}]}]})");
}

// Follows a whole conversation to show which messages merge and which vanish. The results for "c1"
// and "c2" arrive in two tool messages but share one user entry. An assistant message with just
// thinking, and a tool message without results, leave no entry, so the result for "c3" still finds
// a user entry before it and joins that.
TEST(GeminiRequest, ToolRoundTripGroupsCallsAndResults) {
  // Unlike in user messages, empty text in an assistant message is dropped. The signature "th-sig"
  // on the thinking block is not carried over to the calls, so "c1" gets the placeholder. The
  // closing user text gets an entry of its own although the entry before it also has the role
  // "user".
  const std::vector<Message> messages = {
      Message::text(Role::User, "go"),
      msg(Role::Assistant, {ThinkingBlock{"hmm", std::string("th-sig")}, TextBlock{""},
                            TextBlock{"Calling."}, use("c1", "read", R"({"path":"a","n":1})"),
                            RedactedThinkingBlock{"r"}, use("c2", "read", "not json")}),
      msg(Role::Tool, {result("c1", "read", "one", true), TextBlock{"ignored"}}),
      msg(Role::Tool, {result("c2", "read", "two \"quoted\"")}),
      msg(Role::Assistant, {ThinkingBlock{"only thinking", std::nullopt}}),
      msg(Role::Tool, {TextBlock{"no result blocks"}}),
      msg(Role::Tool, {result("c3", "x", "joins the user content before it")}),
      msg(Role::Assistant, {use("c4", "y", "[1,2]")}),
      msg(Role::Tool, {result("c4", "y", "")}),
      Message::text(Role::User, "next"),
  };
  EXPECT_EQ(
      body(provider(), messages),
      R"({"contents":[{"role":"user","parts":[{"text":"go"}]},)"
      R"({"role":"model","parts":[{"text":"Calling."},)"
      R"({"functionCall":{"id":"c1","name":"read","args":{"path":"a","n":1}},"thoughtSignature":"skip_thought_signature_validator"},)"
      R"({"functionCall":{"id":"c2","name":"read","args":{}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"c1","name":"read","response":{"result":"one"}}},)"
      R"({"functionResponse":{"id":"c2","name":"read","response":{"result":"two \"quoted\""}}},)"
      R"({"functionResponse":{"id":"c3","name":"x","response":{"result":"joins the user content before it"}}}]},)"
      R"({"role":"model","parts":[{"functionCall":{"id":"c4","name":"y","args":{}},"thoughtSignature":"skip_thought_signature_validator"}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"c4","name":"y","response":{"result":""}}}]},)"
      R"({"role":"user","parts":[{"text":"next"}]}]})");
}

// A tool result is appended to the preceding entry if that is a user entry, even one that came
// from plain user text. With nothing before it, it opens a new entry.
TEST(GeminiRequest, ToolResultsAfterAUserMessageJoinItAndOtherwiseStartOne) {
  EXPECT_EQ(
      body(provider(), {Message::text(Role::User, "u"), msg(Role::Tool, {result("a", "f", "r")})}),
      R"({"contents":[{"role":"user","parts":[{"text":"u"},)"
      R"({"functionResponse":{"id":"a","name":"f","response":{"result":"r"}}}]}]})");
  EXPECT_EQ(body(provider(), {msg(Role::Tool, {result("a", "f", "r")})}),
            R"({"contents":[{"role":"user","parts":[)"
            R"({"functionResponse":{"id":"a","name":"f","response":{"result":"r"}}}]}]})");
}

// The placeholder is decided for the whole assistant message, not call by call. With no signed
// call it goes on the first call alone; with one signed call anywhere, the real signature stays
// where it is and unsigned calls remain without one.
TEST(GeminiRequest, SignaturePlaceholderOnlyWhenNoCallIsSigned) {
  struct Case {
    std::vector<ContentBlock> blocks;
    std::string parts;
  };
  // In the second case "a" comes first but is unsigned, and gets no placeholder because "b" is
  // signed. Deciding this while writing "a", without having looked ahead, would get it wrong.
  const Case cases[] = {
      {{use("a", "f", "{}"), use("b", "g", "{}")},
       R"([{"functionCall":{"id":"a","name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"},)"
       R"({"functionCall":{"id":"b","name":"g","args":{}}}])"},
      {{use("a", "f", "{}"), use("b", "g", "{}", "sig-b")},
       R"([{"functionCall":{"id":"a","name":"f","args":{}}},)"
       R"({"functionCall":{"id":"b","name":"g","args":{}},"thoughtSignature":"sig-b"}])"},
      {{TextBlock{"t"}, use("a", "f", "{}", "sig-a"), use("b", "g", "{}")},
       R"([{"text":"t"},{"functionCall":{"id":"a","name":"f","args":{}},"thoughtSignature":"sig-a"},)"
       R"({"functionCall":{"id":"b","name":"g","args":{}}}])"},
      {{TextBlock{"no calls"}}, R"([{"text":"no calls"}])"},
      {{use("c", "f", "")},
       R"([{"functionCall":{"id":"c","name":"f","args":{}},"thoughtSignature":"skip_thought_signature_validator"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    EXPECT_EQ(body(provider(), {msg(Role::Assistant, c.blocks)}),
              R"({"contents":[{"role":"model","parts":)" + c.parts + "}]}");
  }
}

// Argument text that is empty, malformed or valid JSON of another type is replaced by {}, and the
// call itself is still sent. A real object keeps its member order and nesting: "b" stays ahead of
// "a".
TEST(GeminiRequest, CallArgumentsAreAlwaysAnObject) {
  struct Case {
    std::string arguments;
    std::string args;
  };
  const Case cases[] = {
      {"", "{}"},
      {"[1,2]", "{}"},
      {"\"text\"", "{}"},
      {"null", "{}"},
      {"{\"a\":", "{}"},
      {R"({"b":1,"a":[true,{"y":null,"x":2.5}]})", R"({"b":1,"a":[true,{"y":null,"x":2.5}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::vector<Message> messages = {msg(Role::Assistant, {use("i", "f", c.arguments)})};
    const Json request = provider().build_request(messages, {});
    // Dumps just the arguments, so these cases do not depend on the placeholder signature next to
    // them.
    EXPECT_EQ(qm::json::dump(request["contents"][0]["parts"][0]["functionCall"]["args"]), c.args);
  }
}

}  // namespace
}  // namespace quillmar
