/*
 * Checks the two forms in which an EngineError leaves the engine: the text from display() and the
 * JSON-RPC error from engine_error_to_acp. Tables pair each constructed error with its expected
 * result, so a new kind is covered by adding a row. HTTP errors have tests of their own because
 * their body is sent either as parsed JSON or as plain text, depending on its content and nesting
 * depth.
 */
#include "engine/error.hpp"

#include <gtest/gtest.h>

#include "engine/acp/protocol.hpp"
#include "testing/deep_json.hpp"

namespace quillmar {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError error;
    const char* text;
  };
  // A fixed prefix goes before the detail for many kinds, but not_found and other show their text
  // bare, and the session and conversation errors build a sentence from their parts. The IO row
  // takes its wording from the standard library's message for the error code, so it depends on the
  // platform.
  const Case cases[] = {
      {EngineError::api("boom"), "API error: boom"},
      {EngineError::http(503, "busy"), "HTTP 503: busy"},
      {EngineError::context_window_exceeded("too long"), "Context window exceeded: too long"},
      {EngineError::incomplete_response("cut"), "Incomplete response: cut"},
      {EngineError::tool_execution("x"), "Tool execution error: x"},
      {EngineError::parse("x"), "Parse error: x"},
      {EngineError::invalid_argument("x"), "Invalid argument: x"},
      {EngineError::config("x"), "Config error: x"},
      {EngineError::not_found("Skill 'a' not found"), "Skill 'a' not found"},
      {EngineError::session_locked("s1", 4242, "host-1"),
       "session s1 is active in another process (pid 4242 on host-1)"},
      {EngineError::session_busy("s1"),
       "a prompt is already in flight for session s1; retry once it completes"},
      {EngineError::conversation_modified("c1"),
       "conversation c1 was modified by another process since it was loaded"},
      {EngineError::database("x"), "Database error: x"},
      {EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory"},
      {EngineError::json("x"), "JSON error: x"},
      {EngineError::request("x"), "Request error: x"},
      {EngineError::toml("x"), "TOML parse error: x"},
      {EngineError::task_join("x"), "Task join error: x"},
      {EngineError::other("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(EngineError, MapsToJsonRpcErrors) {
  struct Case {
    EngineError error;
    std::int32_t code;
    const char* message;
    ordered_json data;
  };
  // The message is normally the generic one for the code, with the detail in data: a plain string
  // equal to the display text, or an object with a "kind" that a client can test. The
  // session_locked row differs, since its message is itself a full sentence for the user. The
  // request_unreachable row carries the address as a separate member.
  const Case cases[] = {
      {EngineError::config("bad"), -32602, "Invalid params", "Config error: bad"},
      {EngineError::invalid_argument("bad"), -32602, "Invalid params", "Invalid argument: bad"},
      {EngineError::not_found("gone"), -32002, "Resource not found", "gone"},
      {EngineError::context_window_exceeded("x"), -32603, "Internal error",
       "Context window exceeded: x"},
      {EngineError::request("x"), -32603, "Internal error", "Request error: x"},
      {EngineError::request_unreachable("connection failed: refused", "127.0.0.1:9"), -32603,
       "Internal error",
       ordered_json::parse(
           R"({"kind":"request_error","text":"connection failed: refused","address":"127.0.0.1:9"})")},
      {EngineError::other("x"), -32603, "Internal error", "x"},
      {EngineError::session_busy("s1"), -32603, "Internal error",
       ordered_json::parse(R"({"kind":"session_busy","session_id":"s1"})")},
      {EngineError::session_locked("s1", 4242, "host-1"), -32603,
       "Busy — this session is mid-turn in another process (pid 4242 on host-1). Try again "
       "once it finishes.",
       ordered_json::parse(
           R"({"kind":"session_locked","session_id":"s1","pid":4242,"host":"host-1"})")},
  };
  for (const auto& c : cases) {
    const JsonRpcError e = engine_error_to_acp(c.error);
    EXPECT_EQ(e.code, c.code) << c.error.display();
    EXPECT_EQ(e.message, c.message);
    // Stops the test here if data is absent, because the next check dereferences the optional.
    ASSERT_TRUE(e.data.has_value());
    // dump() compares member order too.
    EXPECT_EQ(e.data->dump(), c.data.dump());
  }
}

TEST(EngineError, HttpDataCarriesParsedBodyAndWholeSeconds) {
  const std::string body = R"({"error":{"message":"slow down"}})";
  // The delay is cut to whole seconds, not rounded up: 2500ms gives retry_after_secs 2. The body
  // is valid JSON, so it is nested as an object instead of an escaped string.
  JsonRpcError e = engine_error_to_acp(EngineError::http(429, body, 2500ms));
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(
      e.data->dump(),
      R"({"kind":"http_error","status":429,"retry_after_secs":2,"body":{"error":{"message":"slow down"}}})");
  // The display text repeats the body as received and leaves the retry delay out.
  EXPECT_EQ(EngineError::http(429, body, 2500ms).display(), "HTTP 429: " + body);

  // Without a delay the member is still present, as null. An empty body is not a JSON value, so it
  // stays an empty string.
  e = engine_error_to_acp(EngineError::http(502, ""));
  EXPECT_EQ(e.data->dump(),
            R"({"kind":"http_error","status":502,"retry_after_secs":null,"body":""})");
  // Text that does not parse is passed on unchanged.
  e = engine_error_to_acp(EngineError::http(502, "<html>bad gateway</html>"));
  EXPECT_EQ((*e.data)["body"], "<html>bad gateway</html>");
  e = engine_error_to_acp(EngineError::http(500, "  [1, 2]\n"));
  // The missing blank and newline show that the body was parsed; kept as text, it would dump as a
  // quoted string.
  EXPECT_EQ((*e.data)["body"].dump(), "[1,2]");
}

// A body nested deeper than a client reads inside the error message goes as
// text, however deep: parsing and writing it must not exhaust the stack.
TEST(EngineError, HttpBodyNestedTooDeepIsSentAsText) {
  using qm::testing::nested_arrays;
  using qm::testing::nested_objects;
  // 125 levels is the deepest body still embedded as JSON, the same limit that the session helper
  // tests pin for parse_json_text.
  for (const std::string& body : {nested_arrays(125), nested_objects(125)}) {
    auto e = engine_error_to_acp(EngineError::http(500, body));
    // True for an array or an object, false for the string that a body sent as text would be.
    EXPECT_TRUE((*e.data)["body"].is_structured());
  }
  for (const std::string& body :
       {nested_arrays(126), nested_objects(126), nested_arrays(200'000), nested_objects(200'000)}) {
    auto e = engine_error_to_acp(EngineError::http(500, body));
    // Here ordered_json(body) is one JSON string holding the whole text, so equality proves that
    // nothing was parsed or cut off. EXPECT_TRUE with the size keeps a failure from printing the
    // huge bodies.
    EXPECT_TRUE((*e.data)["body"] == ordered_json(body)) << body.size() << " bytes";
  }
}

TEST(EngineError, InternalErrorBuilder) {
  const JsonRpcError e = acp_internal_error("client went away");
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments. The caller's text goes into data as a JSON string, while the message stays generic.
  EXPECT_EQ(e, (JsonRpcError{-32603, "Internal error", ordered_json("client went away")}));
}

}  // namespace
}  // namespace quillmar
