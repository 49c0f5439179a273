/*
 * Checks the JSON form of a lease record in both directions: the exact text that encode_lease_info
 * writes, and what parse_lease_info accepts or refuses. The tests share one fixed record from
 * sample(), changed where a case needs other values. Written text is compared byte for byte, so
 * member order and indentation count as part of the format. Reading is looser: several spellings
 * must give the same record, and a refusal must come back as a Json error with a telling message.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/lease.hpp"

namespace quillmar {
namespace {

using ::testing::HasSubstr;

// The start lies 10000 seconds, or 2:46:40, before the acquisition, hence 19:26:40 against
// 22:13:20. Only the start has nanoseconds, so one time is written with .123 and the other without
// a fraction. The start ticks and boot id stay unset, and their members are then not written at
// all.
LeaseInfo sample() {
  return {4242, "host-1", {1700000000, 0}, {1699990000, 123'000'000}};
}

TEST(LeaseJson, WritesTheIndentedRecord) {
  EXPECT_EQ(encode_lease_info(sample()), R"({
  "pid": 4242,
  "hostname": "host-1",
  "acquired_at": "2023-11-14T22:13:20Z",
  "process_start": "2023-11-14T19:26:40.123Z"
})");
  LeaseInfo odd = sample();
  // The largest pid that fits; 4294967296, one more, is refused further down.
  odd.pid = UINT32_MAX;
  odd.hostname = "a \"quoted\"\\ host\n";
  auto back = parse_lease_info(encode_lease_info(odd));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, odd);
}

// The holder's start ticks and boot id follow the members every reader
// knows, so readers that skip what they do not know read the rest as before.
TEST(LeaseJson, WritesTheHoldersStartTicksAndBootLast) {
  LeaseInfo marked = sample();
  // The largest 64-bit value must come back digit for digit, which a reader going through a double
  // would not manage.
  marked.process_start_ticks = 18446744073709551615ULL;
  marked.boot_id = "2f7a1c9e-4b3d-4e8a-9c1e-0d5b6a7f8e90";
  const std::string text = encode_lease_info(marked);
  EXPECT_EQ(text, R"({
  "pid": 4242,
  "hostname": "host-1",
  "acquired_at": "2023-11-14T22:13:20Z",
  "process_start": "2023-11-14T19:26:40.123Z",
  "process_start_ticks": 18446744073709551615,
  "boot_id": "2f7a1c9e-4b3d-4e8a-9c1e-0d5b6a7f8e90"
})");
  EXPECT_EQ(parse_lease_info(text).value(), marked);
  // Read without them, the record is the one written before they were.
  EXPECT_EQ(parse_lease_info(encode_lease_info(sample())).value(), sample());
}

TEST(LeaseJson, ReadsTheToleratedForms) {
  // In the second text 21:26:40.123+02:00 is 19:26:40.123Z, and an unknown member may even appear
  // twice. The array gives the members by position and may stop after the fourth, as the last two
  // are optional; null also leaves those unset.
  const std::string cases[] = {
      R"({"pid":4242,"hostname":"host-1","acquired_at":"2023-11-14T22:13:20Z","process_start":"2023-11-14T19:26:40.123Z"})",
      R"({"process_start":"2023-11-14T21:26:40.123+02:00","extra":{"a":[1]},"hostname":"host-1","acquired_at":"2023-11-14 22:13:20Z","pid":4242,"extra":1})",
      R"([4242,"host-1","2023-11-14T22:13:20Z","2023-11-14T19:26:40.123Z"])",
      "\n  " + encode_lease_info(sample()) + "\n\n",
      R"({"pid":4242,"hostname":"host-1","acquired_at":"2023-11-14T22:13:20Z","process_start":"2023-11-14T19:26:40.123Z","process_start_ticks":null,"boot_id":null})",
  };
  for (const auto& text : cases) {
    auto info = parse_lease_info(text);
    ASSERT_TRUE(info.has_value()) << text << "\n" << info.error().display();
    EXPECT_EQ(*info, sample()) << text;
  }
}

TEST(LeaseJson, RefusesAnythingElse) {
  const std::string acquired = R"("acquired_at":"2023-11-14T22:13:20Z")";
  const std::string started = R"("process_start":"2023-11-14T19:26:40Z")";
  // Adds two valid times, so that only the members passed in can cause the refusal.
  auto lease = [&](std::string pid_and_host) {
    return "{" + pid_and_host + "," + acquired + "," + started + "}";
  };
  struct Case {
    std::string text;
    // Needs to be only a part of the displayed message.
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {R"({"pid":4242,"hostn)", "EOF while parsing a string"},
      {"not json", "expected ident"},
      {R"({"pid":4242,"hostname":"h",)" + acquired + "}", "missing field `process_start`"},
      {lease(R"("hostname":"h")"), "missing field `pid`"},
      {lease(R"("pid":-1,"hostname":"h")"), "invalid value: integer `-1`, expected u32"},
      {lease(R"("pid":4294967296,"hostname":"h")"),
       "invalid value: integer `4294967296`, expected u32"},
      {lease(R"("pid":"42","hostname":"h")"), "invalid type: string \"42\", expected u32"},
      {lease(R"("pid":1,"pid":1,"hostname":"h")"), "duplicate field `pid`"},
      {lease(R"("pid":1,"hostname":null)"), "invalid type: null, expected a string"},
      {R"({"pid":1,"hostname":"h","acquired_at":"soon",)" + started + "}", "JSON error: "},
      {lease(R"("pid":1,"hostname":"h")") + " {}", "trailing characters"},
      {R"([4242,"host-1","2023-11-14T22:13:20Z"])",
       "invalid length 3, expected struct LeaseInfo with 6 elements"},
      {"[]", "invalid length 0, expected struct LeaseInfo with 6 elements"},
      {lease(R"("pid":1,"hostname":"h","process_start_ticks":-5)"),
       "invalid value: integer `-5`, expected u64"},
      {lease(R"("pid":1,"hostname":"h","process_start_ticks":"12")"),
       "invalid type: string \"12\", expected u64"},
      {lease(R"("pid":1,"hostname":"h","boot_id":7)"),
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto info = parse_lease_info(c.text);
    // Stops here if the text was accepted, since the lines below read the error.
    ASSERT_FALSE(info.has_value()) << c.text;
    EXPECT_TRUE(info.error().is(EngineErrorKind::Json));
    EXPECT_THAT(info.error().display(), HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace quillmar
