/*
 * Checks the JSON that app_error_to_ipc builds from an AppError by comparing the dumped text with
 * a literal, character for character. A table runs through the error kinds, the extra fields some
 * of them carry and the extremes of the numeric ones. A separate test passes in text that is not
 * valid UTF-8 and expects output that can still be written.
 */
#include "app/ipc/error_value.hpp"

#include <gtest/gtest.h>

namespace quillmar::app {
namespace {

TEST(AppErrorToIpc, EachVariantAsExactJson) {
  // The expected texts use the raw string delimiter j because one message ends in a parenthesis
  // followed by a quote, which would close a plain raw literal early.
  struct Case {
    AppError error;
    const char* json;
  };
  const Case cases[] = {
      {AppError::starting("the agent is still starting up"),
       R"j({"kind":"starting","message":"the agent is still starting up"})j"},
      {AppError::not_found("agent profile 'p1' not found"),
       R"j({"kind":"not_found","message":"agent profile 'p1' not found"})j"},
      {AppError::invalid("the agent needs a name"),
       R"j({"kind":"invalid","message":"the agent needs a name"})j"},
      {AppError::session_locked("session is mid-turn in another process (pid 4242 on box)", 4242,
                                "box"),
       R"j({"kind":"session_locked","message":"session is mid-turn in another process (pid 4242 on box)","pid":4242,"host":"box"})j"},
      {AppError::http_error("HTTP 429: slow down", 429, std::nullopt, "slow down"),
       R"j({"kind":"http_error","message":"HTTP 429: slow down","status":429,"retryAfterSecs":null,"providerMessage":"slow down"})j"},
      {AppError::http_error("HTTP 429: slow down", 429, 120, "slow down"),
       R"j({"kind":"http_error","message":"HTTP 429: slow down","status":429,"retryAfterSecs":120,"providerMessage":"slow down"})j"},
      // Largest values of each field stay integers.
      {AppError::http_error("m", 65535, 18446744073709551615ULL, "p"),
       R"j({"kind":"http_error","message":"m","status":65535,"retryAfterSecs":18446744073709551615,"providerMessage":"p"})j"},
      {AppError::other("poisoned lock: another task failed inside"),
       R"j({"kind":"other","message":"poisoned lock: another task failed inside"})j"},
      // A raw provider body that is JSON text travels as a string, unchanged.
      {AppError::http_error(R"j(HTTP 500: {"error":{"message":1}})j", 500, std::nullopt,
                            R"j({"error":{"message":1}})j"),
       R"j({"kind":"http_error","message":"HTTP 500: {\"error\":{\"message\":1}}","status":500,"retryAfterSecs":null,"providerMessage":"{\"error\":{\"message\":1}}"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Comparing whole texts also pins the key order, and that an absent retry delay is written as
    // null instead of being left out.
    EXPECT_EQ(app_error_to_ipc(c.error).dump(), c.json);
  }
}

TEST(AppErrorToIpc, InvalidUtf8FromAProviderIsReplacedNotFatal) {
  // 0xC3 announces a two-byte sequence, but 0x28 is an ASCII parenthesis and no continuation byte,
  // so only 0xC3 is replaced.
  const std::string body = "bad \xC3\x28 byte";
  // The broken text goes into both the message and the provider text, so both fields must come out
  // repaired.
  auto value = app_error_to_ipc(AppError::http_error("HTTP 502: " + body, 502, std::nullopt, body));
  // Writing the value out must not throw; each broken byte becomes U+FFFD.
  EXPECT_EQ(value.dump(),
            "{\"kind\":\"http_error\",\"message\":\"HTTP 502: bad \xEF\xBF\xBD( byte\","
            "\"status\":502,\"retryAfterSecs\":null,\"providerMessage\":\"bad \xEF\xBF\xBD( "
            "byte\"}");
}

}  // namespace
}  // namespace quillmar::app
