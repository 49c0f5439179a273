/*
 * Exercises the usage analytics client end to end: pure helpers are checked by table, and the
 * client runs against a loopback HTTP server and an application database in a temporary directory.
 * Events go in through capture, capture_now or the lifecycle report; the tests then gunzip the
 * recorded request bodies and compare the JSON, or read the stored state back. Queued events reach
 * the server only when a batch fills or the client stops, so tests that use capture must wait for
 * the request or call shutdown before they look. Some tests change environment variables, which
 * the whole process shares, and unset them again afterwards.
 */
#include "app/analytics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/profile/config_file.hpp"
#include "app/version.hpp"
#include "gunzip.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// The third group must start with 4, the version digit, and the fourth with 8, 9, a or b, the
// variant bits. Used with regex_match, so the whole string has to fit, and uppercase hex is
// refused.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Differs from the pattern above only in the version digit 7, which marks a UUID that begins with
// a millisecond timestamp.
const std::regex kUuidV7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The properties every event carries besides the caller's.
Json app_properties() {
  // Literals rather than values taken from the build, so a version bump has to change 0.8.0 here
  // and in the lifecycle tests. The comparisons hold only where the client reports Linux and
  // x86_64.
  return Json{{"app_version", "0.8.0"}, {"$os", "Linux"}, {"arch", "x86_64"}};
}

// Reads the 48-bit timestamp at the front of a version 7 UUID: eight hex digits, then four more
// after the dash at index 8. For 01900000-0001-7... it parses 019000000001 as base 16. A string
// shorter than nine characters makes substr throw, so the caller should have a well-formed UUID.
std::uint64_t uuid_v7_millis(const std::string& uuid) {
  return std::stoull(uuid.substr(0, 8) + uuid.substr(9, 4), nullptr, 16);
}

// Uses the wall clock, not the steady clock, because the result is compared with the Unix time
// inside a UUID. The cast truncates to whole milliseconds.
std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// ---- pure functions -------------------------------------------------------------

TEST(AnalyticsProviderName, KnownNamesStandForThemselvesEverythingElseIsCustom) {
  // The match is exact: a capital letter, a leading space or an added suffix turns a known name
  // into "custom", and so does the empty string. A name the user made up therefore never appears
  // in the result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zai", "zai"},           {"xai", "xai"},
      {"kimi", "kimi"},         {"openai", "openai"},
      {"gemini", "gemini"},     {"ollama", "ollama"},
      {"deepseek", "deepseek"}, {"anthropic", "anthropic"},
      {"OpenAI", "custom"},     {"openai2", "custom"},
      {" openai", "custom"},    {"my-openai", "custom"},
      {"", "custom"},           {"openrouter", "custom"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(analytics_provider_name(name), want) << "name: '" << name << "'";
  }
}

TEST(BuildAnalyticsEvent, AddsTheApplicationPropertiesAtTopLevelAndInSet) {
  Json with_set = app_properties();
  with_set["plan"] = "pro";
  // Each case pairs the caller's properties with the full expected result. Input that is not an
  // object, such as null or an array, contributes nothing and leaves only the application
  // properties.
  const struct {
    const char* name;
    Json given;
    Json want;
  } cases[] = {
      {"null", nullptr,
       [] {
         Json j = app_properties();
         j["$set"] = app_properties();
         return j;
       }()},
      {"array", Json::array({1, 2}),
       [] {
         Json j = app_properties();
         j["$set"] = app_properties();
         return j;
       }()},
      {"caller's app_version replaced",
       Json{{"app_version", "9.9.9"}, {"$set", {{"app_version", "9.9.9"}}}},
       [] {
         // The application's value wins in both places, so the 9.9.9 given at top level and inside
         // $set is gone.
         Json j = app_properties();
         j["$set"] = app_properties();
         return j;
       }()},
      {"caller's $set object kept", Json{{"step", "a"}, {"$set", {{"plan", "pro"}}}},
       [&] {
         // The caller's keys are kept and the application's are merged over them. The same merge
         // happens inside $set, so plan stays beside app_version there but does not move to the
         // top level.
         Json j{{"step", "a"}};
         j.update(app_properties());
         Json set{{"plan", "pro"}};
         set.update(app_properties());
         j["$set"] = set;
         return j;
       }()},
      {"$set not an object replaced", Json{{"n", 1}, {"$set", "text"}},
       [] {
         // The text under $set cannot be merged into, so it is discarded and a fresh object takes
         // its place, while the sibling n survives.
         Json j{{"n", 1}};
         j.update(app_properties());
         j["$set"] = app_properties();
         return j;
       }()},
  };
  for (const auto& c : cases) {
    // The two clock readings bracket the call, so the time in the UUID must lie between them. Both
    // bounds are inclusive because all three values can fall in the same millisecond.
    const auto before = now_millis();
    const auto event = build_analytics_event("install-1", "project_added", c.given);
    const auto after = now_millis();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event.event, "project_added");
    EXPECT_EQ(event.distinct_id, "install-1");
    // Key order carries no meaning on the wire: compare as unordered.
    EXPECT_EQ(nlohmann::json(event.properties), nlohmann::json(c.want));
    EXPECT_TRUE(std::regex_match(event.uuid, kUuidV7)) << event.uuid;
    EXPECT_GE(uuid_v7_millis(event.uuid), before);
    EXPECT_LE(uuid_v7_millis(event.uuid), after);
  }
}

// Both calls get identical arguments, so a difference between the UUIDs cannot come from the
// input.
TEST(BuildAnalyticsEvent, EveryEventGetsItsOwnUuid) {
  const auto a = build_analytics_event("i", "e", Json::object());
  const auto b = build_analytics_event("i", "e", Json::object());
  EXPECT_NE(a.uuid, b.uuid);
}

// ---- the client against a loopback capture service ----------------------------

// One request to the capture service, decoded.
struct Batch {
  // Sent once per request, beside the event list, not inside each event.
  std::string api_key;
  std::vector<Json> events;
};

// GoogleTest builds a new fixture object for each test, so each starts with an empty directory, a
// new database and a server without recorded requests. Stored keys and request counts therefore
// don't carry over between tests, only between the steps of one test.
class AnalyticsTest : public ::testing::Test {
 protected:
  AnalyticsTest() {
    auto conn = open_app_db(dir_.path());
    // Set-up failures throw because the ASSERT macros return from the function and cannot be used
    // in a constructor; GoogleTest reports the exception as a failure of the test.
    if (!conn) throw std::runtime_error("open_app_db: " + conn.error().message);
    db_ = std::make_shared<AppDb>(std::move(conn).value());
    // The default answer is success. Tests that need a refusal or a hanging reply replace it by
    // setting the same path again.
    server_.set("/batch/", MockResponse::json(200, R"({"status":"Ok"})"));
  }

  using MockResponse = qm::testing::MockResponse;

  // Configured for the mock service; nothing is sent before `max_batch`
  // events wait or the client stops, so tests see whole batches.
  AnalyticsSettings settings() const {
    AnalyticsSettings s;
    s.api_key = "phc_test_key";
    s.host = server_.url();
    // Kept well above stop_limit so that a test can tell which of the two limits ended a wait.
    s.request_timeout = milliseconds(60'000);
    s.stop_limit = milliseconds(10'000);
    // Long enough that the timer plays no part in a test, leaving a full batch or a stop as the
    // trigger for sending.
    s.flush_interval = std::chrono::hours(1);
    s.max_batch = 100;
    return s;
  }

  // Throws instead of asserting, since a fatal assertion cannot leave a function that returns a
  // value. Tests that expect set-up to be refused call init_analytics directly.
  std::shared_ptr<Analytics> init(const AnalyticsSettings& s) {
    auto analytics = init_analytics(*db_, s);
    if (!analytics) throw std::runtime_error("init_analytics: " + analytics.error().message());
    return std::move(analytics).value();
  }
  std::shared_ptr<Analytics> init() { return init(settings()); }

  // Decodes the recorded requests in order and checks the method, path and headers of each on the
  // way, so a test that calls it also verifies the transport. The checks are EXPECTs, which may be
  // used in a function with a return value; a missing api_key or batch makes at() throw.
  std::vector<Batch> batches() const {
    std::vector<Batch> out;
    for (const auto& request : server_.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path(), "/batch/");
      EXPECT_EQ(request.header("Content-Encoding"), "gzip");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      const auto body = Json::parse(gunzip(request.body));
      Batch batch{body.at("api_key").get<std::string>(), {}};
      for (const auto& event : body.at("batch")) batch.events.push_back(event);
      out.push_back(std::move(batch));
    }
    return out;
  }

  // Flattens the batches in arrival order, for tests that don't care how events were grouped into
  // requests.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (auto& batch : batches()) {
      for (auto& event : batch.events) out.push_back(event);
    }
    return out;
  }

  static std::vector<std::string> names(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("event").get<std::string>());
    return out;
  }

  // Keeps two outcomes apart: a key that is not stored gives nullopt, while a failed read throws
  // and so cannot pass for a missing key.
  std::optional<std::string> state(std::string_view key) {
    auto value = get_app_state(*db_, key);
    if (!value) throw std::runtime_error(value.error().message());
    return value.value();
  }

  // Declared first and so destroyed last, after the fixture has let go of its database handle and
  // the server is gone.
  qm::testing::TempDir dir_;
  std::shared_ptr<AppDb> db_;
  qm::testing::MockHttpServer server_;
};

TEST_F(AnalyticsTest, FirstStartCreatesTheInstallIdAndLaterStartsReuseIt) {
  const auto first = init();
  EXPECT_TRUE(std::regex_match(first->install_id(), kUuidV4)) << first->install_id();
  // The ID must be in the database as well as in the client, since the second client can learn it
  // only from there.
  EXPECT_EQ(state(kAnalyticsInstallIdKey), first->install_id());
  const auto second = init();
  EXPECT_EQ(second->install_id(), first->install_id());
}

TEST_F(AnalyticsTest, TheStoredSwitchIsOnOnlyWhenMissingOrExactlyOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"1", true}, {"0", false},  {"true", false},
      {"yes", false},       {"", false}, {" 1", false},
  };
  for (const auto& [stored, want] : cases) {
    // Clears what the previous case left, which is also what makes the nullopt case a missing key.
    // On the first pass nothing is stored yet, so deleting an absent key has to succeed too.
    ASSERT_TRUE(delete_app_state(*db_, kAnalyticsEnabledKey).has_value());
    if (stored) {
      ASSERT_TRUE(set_app_state(*db_, kAnalyticsEnabledKey, *stored).has_value());
    }
    // A new client is made for each case so that it picks up the value just stored.
    EXPECT_EQ(init()->enabled(), want) << "stored: " << stored.value_or("(missing)");
  }
}

TEST_F(AnalyticsTest, HostMustBeHttpsOrPlainHttpToLoopbackWithoutAPath) {
  // Plain http is accepted for loopback only, and the whole host counts: 127.0.0.1.evil.example
  // merely begins like a loopback address and is refused, as is [::2] beside [::1]. A lone
  // trailing slash is not a path, but /ingest is. User information and an empty host are refused
  // even with https.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://eu.capture.example", true},
      {"https://eu.capture.example/", true},
      {"https://eu.capture.example:8443", true},
      {"http://127.0.0.1:9", true},
      {"http://localhost:9", true},
      {"http://[::1]:9", true},
      {"http://capture.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://[::2]:9", false},
      {"ftp://capture.example", false},
      {"capture.example", false},
      {"https://capture.example/ingest", false},
      {"https://user@capture.example", false},
      {"https://", false},
  };
  for (const auto& [host, ok] : cases) {
    // The key stays set, so the host alone decides the outcome.
    auto s = settings();
    s.host = host;
    auto analytics = init_analytics(*db_, s);
    EXPECT_EQ(analytics.has_value(), ok) << host;
    if (!analytics) {
      EXPECT_EQ(analytics.error().kind(), AppErrorKind::Other) << host;
    }
  }
}

TEST_F(AnalyticsTest, QueuedEventsGoOutGzippedInOneBatchWithKeyIdAndUuids) {
  auto s = settings();
  // The second capture fills the batch and triggers the send, so this test needs no shutdown.
  s.max_batch = 2;
  const auto analytics = init(s);
  analytics->capture("project_added", Json::object());
  analytics->capture("provider_added", Json{{"provider", "custom"}});
  // Delivery happens apart from the capture calls, so the request has to arrive before the
  // recorded ones are read.
  ASSERT_TRUE(server_.wait_for_requests(1));

  const auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].api_key, "phc_test_key");
  ASSERT_EQ(got[0].events.size(), 2u);
  const auto& first = got[0].events[0];
  const auto& second = got[0].events[1];
  EXPECT_EQ(first.at("event"), "project_added");
  EXPECT_EQ(second.at("event"), "provider_added");
  for (const auto& event : got[0].events) {
    EXPECT_EQ(event.at("distinct_id"), analytics->install_id());
    EXPECT_TRUE(std::regex_match(event.at("uuid").get<std::string>(), kUuidV7)) << event;
    // Events carry no separate timestamp field; the version 7 UUID already holds the creation
    // time.
    EXPECT_FALSE(event.contains("timestamp"));
  }
  EXPECT_NE(first.at("uuid"), second.at("uuid"));
  // The caller's provider appears at top level only, as $set receives just the application
  // properties when the caller gives none.
  Json want = Json{{"provider", "custom"}};
  want.update(app_properties());
  want["$set"] = app_properties();
  EXPECT_EQ(nlohmann::json(second.at("properties")), nlohmann::json(want));
}

// The switch is consulted at capture time. An event captured while it is off is discarded rather
// than held back, so turning it on again does not release it.
TEST_F(AnalyticsTest, CaptureWhileOffIsDroppedEvenAfterSwitchingBackOn) {
  const auto analytics = init();
  analytics->set_enabled(false);
  analytics->capture("settings_opened", Json::object());
  analytics->set_enabled(true);
  analytics->capture("files_opened", Json::object());
  analytics->shutdown();
  EXPECT_THAT(names(events()), ElementsAre("files_opened"));
}

TEST_F(AnalyticsTest, StopDeliversWhatIsQueuedAndLaterCapturesAreDropped) {
  const auto analytics = init();
  for (const char* name : {"project_added", "project_opened", "server_added"}) {
    analytics->capture(name, Json::object());
  }
  EXPECT_EQ(server_.request_count(), 0u);  // the flush interval is an hour
  analytics->shutdown();
  // Arrival order must equal capture order, which is why the matcher is the ordered one.
  EXPECT_THAT(names(events()), ElementsAre("project_added", "project_opened", "server_added"));

  analytics->capture("files_opened", Json::object());
  analytics->shutdown();  // a second stop is harmless
  // Still the one request from the first stop: neither the late capture nor the second shutdown
  // sent anything.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(AnalyticsTest, StopGivesUpOnAHangingServiceAtItsLimit) {
  auto held = MockResponse::json(200, "");
  // The reply begins with a single brace and is then held open, so the client gets an answer that
  // never completes and only a time limit can end its wait.
  held.chunks = {{milliseconds(0), "{"}};
  held.end = MockResponse::End::kHold;
  server_.set("/batch/", held);
  auto s = settings();
  // Long enough for the batch to reach the service on a busy machine, far
  // below the request time-out.
  s.stop_limit = milliseconds(2'000);
  const auto analytics = init(s);
  analytics->capture("project_added", Json::object());

  const auto start = std::chrono::steady_clock::now();
  // Has to return after about the two-second stop limit. The check below allows up to 30 seconds,
  // half the request time-out, which leaves room for a slow machine yet still rules out the
  // 60-second time-out as the cause.
  analytics->shutdown();
  // Far below the request time-out: the stop limit is what ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, s.request_timeout / 2);
  EXPECT_EQ(server_.request_count(), 1u);
  // Lets the held reply go once the measurements are done, so the server does not keep it open
  // into teardown.
  server_.release_held();
}

TEST_F(AnalyticsTest, CaptureNowSendsABatchOfOneWhateverTheSwitchSays) {
  const auto analytics = init();
  analytics->set_enabled(false);
  // Bypasses both the switch and the queue: the result is known on return, so the request can be
  // read without a wait or a shutdown.
  const auto sent = analytics->capture_now(
      "feedback_submitted", Json{{"kind", "bug"}, {"message", "it broke"}, {"email", nullptr}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].events.size(), 1u);
  const auto& event = got[0].events[0];
  EXPECT_EQ(event.at("event"), "feedback_submitted");
  EXPECT_EQ(event.at("properties").at("message"), "it broke");
  // A null property is sent as null, not left out.
  EXPECT_TRUE(event.at("properties").at("email").is_null());
}

TEST_F(AnalyticsTest, CaptureNowReportsAFailingService) {
  // Two kinds of failure are told apart by message: a service that answers with an error status,
  // and one that cannot be reached at all.
  server_.set("/batch/", MockResponse::json(503, R"({"error":"busy"})"));
  const auto refused = init()->capture_now("app_installed", Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::other("the analytics service answered HTTP 503"));

  auto s = settings();
  // Nothing listens on this port, so the connection itself fails and no HTTP status exists to
  // report. The test checks only how the message starts, as the rest may depend on the system.
  s.host = "http://127.0.0.1:" + std::to_string(qm::testing::closed_loopback_port());
  const auto unreachable = init(s)->capture_now("app_installed", Json::object());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind(), AppErrorKind::Other);
  EXPECT_THAT(unreachable.error().message(), ::testing::StartsWith("connection failed"));
}

TEST_F(AnalyticsTest, WithoutKeyOrHostTheClientIsInert) {
  // Either setting missing is enough to leave the client unconfigured; set-up still succeeds in
  // all three cases.
  for (const auto& [key, host] : std::vector<std::pair<std::string, std::string>>{
           {"", server_.url()}, {"phc_test_key", ""}, {"", ""}}) {
    auto s = settings();
    s.api_key = key;
    s.host = host;
    const auto analytics = init(s);
    EXPECT_FALSE(analytics->configured());
    analytics->capture("project_added", Json::object());
    const auto now = analytics->capture_now("feedback_submitted", Json::object());
    ASSERT_FALSE(now.has_value());
    // An immediate capture has a caller waiting for the outcome, so it returns an error, whereas
    // the queued capture above is dropped silently.
    EXPECT_EQ(now.error(), AppError::other("usage analytics is not configured"));
    // Without configuration the report counts as done, not as failed, and does no work.
    const auto report = lifecycle_report({analytics, db_, dir_.path(), {}});
    EXPECT_TRUE(report.has_value());
    analytics->shutdown();
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // No version may be recorded, or a later start with analytics configured would find the current
  // version stored and never report the install.
  EXPECT_EQ(state(kAnalyticsReportedVersionKey), std::nullopt);
  // The providers file is normally created while the report gathers its data, so its absence shows
  // that the report stopped before that step.
  EXPECT_FALSE(fs::exists(dir_ / "providers.toml"));
}

TEST_F(AnalyticsTest, SettingsComeFromTheEnvironmentAndAreEmptyByDefault) {
  std::ostringstream err;
  ::unsetenv(std::string(kAnalyticsKeySetting).c_str());
  ::unsetenv(std::string(kAnalyticsHostSetting).c_str());
  // The variables are removed first because the environment running the tests might define them.
  EXPECT_FALSE(analytics_settings_from_env(err).configured());
  ::setenv(std::string(kAnalyticsKeySetting).c_str(), "phc_env", 1);
  ::setenv(std::string(kAnalyticsHostSetting).c_str(), "https://capture.example", 1);
  const auto s = analytics_settings_from_env(err);
  ::unsetenv(std::string(kAnalyticsKeySetting).c_str());
  ::unsetenv(std::string(kAnalyticsHostSetting).c_str());
  EXPECT_EQ(s.api_key, "phc_env");
  EXPECT_EQ(s.host, "https://capture.example");
  // Neither missing settings nor acceptable ones produce a message; only a host that is present
  // but refused does.
  EXPECT_EQ(err.str(), "");
}

TEST_F(AnalyticsTest, AHostSettingThatWouldBeRefusedLeavesAnalyticsUnconfigured) {
  // A bad host found in the environment is reported on the stream and the settings come back
  // unconfigured, unlike a bad host handed straight to init_analytics, which is an error.
  const struct {
    const char* host;
    const char* line;  // what standard error gets
  } cases[] = {
      {"capture.example",
       "usage analytics is not configured: analytics host must be an https URL: "
       "capture.example\n"},
      {"https://capture.example/ingest",
       "usage analytics is not configured: analytics host must be a URL without a path: "
       "https://capture.example/ingest\n"},
      // Still one line when the setting spans several.
      {"http://capture.example\nsecond",
       "usage analytics is not configured: analytics host must be a URL without a path: "
       "http://capture.example second\n"},
  };
  ::setenv(std::string(kAnalyticsKeySetting).c_str(), "phc_env", 1);
  for (const auto& c : cases) {
    ::setenv(std::string(kAnalyticsHostSetting).c_str(), c.host, 1);
    std::ostringstream err;
    const auto s = analytics_settings_from_env(err);
    EXPECT_FALSE(s.configured()) << c.host;
    // Compared whole, so exactly one line ends up in the stream. In the last case the newline
    // inside the host is written as a space.
    EXPECT_EQ(err.str(), c.line);
    // What set-up then builds: an inert client, not a failure.
    const auto analytics = init_analytics(*db_, s);
    ASSERT_TRUE(analytics.has_value()) << c.host;
    EXPECT_FALSE((*analytics)->configured());
  }
  ::unsetenv(std::string(kAnalyticsKeySetting).c_str());
  ::unsetenv(std::string(kAnalyticsHostSetting).c_str());
}

// Entries are keyed by session: asking for s2 finds nothing and leaves s1 in place. Taking s1
// removes it, so a second take returns nullopt and a start cannot be reported twice.
TEST_F(AnalyticsTest, PendingSessionStartsAreTakenOnce) {
  const auto analytics = init();
  analytics->add_pending_session_start("s1", {"openai", "gpt"});
  EXPECT_EQ(analytics->take_pending_session_start("s2"), std::nullopt);
  EXPECT_EQ(analytics->take_pending_session_start("s1"), (PendingSessionStart{"openai", "gpt"}));
  EXPECT_EQ(analytics->take_pending_session_start("s1"), std::nullopt);
}

// ---- lifecycle report -----------------------------------------------------------

TEST_F(AnalyticsTest, LifecycleReportsInstallOrUpdateByTheStoredVersion) {
  // Stored versions are compared as text for equality, not ordered. The newer 0.9.0 therefore
  // counts as an update just like 0.7.2, and so does 0.8.0 with a trailing space. Nothing stored
  // means an install.
  const struct {
    std::optional<std::string> stored;
    std::vector<std::string> events;
    std::optional<std::string> previous_version;
  } cases[] = {
      {std::nullopt, {"app_opened", "app_installed"}, std::nullopt},
      {"0.8.0", {"app_opened"}, std::nullopt},
      {"0.7.2", {"app_opened", "app_updated"}, "0.7.2"},
      {"0.9.0", {"app_opened", "app_updated"}, "0.9.0"},
      {"0.8.0 ", {"app_opened", "app_updated"}, "0.8.0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    // Each case has its own server, because the fixture's would still hold the requests of earlier
    // cases.
    qm::testing::MockHttpServer server;
    server.set("/batch/", MockResponse::json(200, "{}"));
    // Removes the version recorded by the previous case, which would otherwise make the case
    // without a stored version look like an unchanged one.
    ASSERT_TRUE(delete_app_state(*db_, kAnalyticsReportedVersionKey).has_value());
    if (c.stored) {
      ASSERT_TRUE(set_app_state(*db_, kAnalyticsReportedVersionKey, *c.stored).has_value());
    }
    auto s = settings();
    s.host = server.url();
    const auto analytics = init(s);
    const auto report = lifecycle_report({analytics, db_, dir_.path(), {}});
    ASSERT_TRUE(report.has_value()) << report.error();
    // Flushes what is still queued; reading the requests earlier could miss events.
    analytics->shutdown();

    std::vector<Json> sent;
    for (const auto& request : server.requests()) {
      const auto body = Json::parse(gunzip(request.body));
      for (const auto& event : body.at("batch")) sent.push_back(event);
    }
    // The events may arrive in either order, so only the set of names is compared.
    EXPECT_THAT(names(sent), UnorderedElementsAreArray(c.events))
        << "requests: " << server.request_count();
    for (const auto& event : sent) {
      if (event.at("event") == "app_updated") {
        // Dereferencing is valid here because the cases that expect app_updated are the ones that
        // give a previous version. It is the stored text unchanged, trailing space included.
        EXPECT_EQ(event.at("properties").at("previous_version"), *c.previous_version);
      }
    }
    // More than one event means an install or update was reported, and the running version is then
    // recorded. With app_opened alone the stored value stays as it was, which in that case is
    // already 0.8.0.
    EXPECT_EQ(state(kAnalyticsReportedVersionKey), c.events.size() > 1 ? "0.8.0" : c.stored);
  }
}

// The version stays unrecorded while the switch is off, so the install is still there to be
// reported by a later start with it on.
TEST_F(AnalyticsTest, LifecycleReportWhileOffSendsAndStoresNothing) {
  const auto analytics = init();
  analytics->set_enabled(false);
  ASSERT_TRUE(lifecycle_report({analytics, db_, dir_.path(), {}}).has_value());
  analytics->shutdown();
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(state(kAnalyticsReportedVersionKey), std::nullopt);
}

TEST_F(AnalyticsTest, FailedDeliveryKeepsTheStoredVersionAndWritesTheFailureLine) {
  server_.set("/batch/", MockResponse::json(500, "{}"));
  ASSERT_TRUE(set_app_state(*db_, kAnalyticsReportedVersionKey, "0.7.0").has_value());
  const auto analytics = init();
  std::ostringstream err;
  // Unlike lifecycle_report, which returns its error, this variant writes it to the stream as one
  // line.
  run_lifecycle_report({analytics, db_, dir_.path(), {}}, {}, err);
  EXPECT_EQ(err.str(),
            "analytics lifecycle report failed: the analytics service answered HTTP 500\n");
  // The version moves on only after delivery. Since 0.7.0 is still stored, the next start sees a
  // difference and tries the update report again.
  EXPECT_EQ(state(kAnalyticsReportedVersionKey), "0.7.0");
}

TEST_F(AnalyticsTest, AReportCutShortByTheProgramsEndWritesNoFailureLine) {
  ASSERT_TRUE(set_app_state(*db_, kAnalyticsReportedVersionKey, "0.7.0").has_value());
  const auto analytics = init();
  std::stop_source ending;
  // The stop is requested before the report starts, so the outcome does not depend on timing.
  ending.request_stop();
  std::ostringstream err;
  run_lifecycle_report({analytics, db_, dir_.path(), {}}, ending.get_token(), err);
  // Being stopped is not treated as a failure, so the stream stays empty, but the stored version
  // is kept just as after a failed delivery.
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(state(kAnalyticsReportedVersionKey), "0.7.0");
}

TEST_F(AnalyticsTest, AppOpenedNamesUsableProvidersAndAgentDefaultsOnceEachAscending) {
  ::setenv("QM_ANALYTICS_TEST_SET_KEY", "sk-set", 1);
  ::setenv("QM_ANALYTICS_TEST_BLANK_KEY", "  ", 1);
  ::unsetenv("QM_ANALYTICS_TEST_UNSET_KEY");
  // A provider counts as usable if its variable holds a non-blank key, if it has a non-blank
  // inline key, or if it names no variable at all. Here openai (unset) and gemini (blank in both
  // places) drop out, while my-proxy is saved by its inline key although its variable is unset.
  ProviderMap providers;
  providers["anthropic"].env_var = "QM_ANALYTICS_TEST_SET_KEY";
  providers["ollama"];  // no env_var: a local server needs no key
  providers["openai"].env_var = "QM_ANALYTICS_TEST_UNSET_KEY";
  providers["gemini"].env_var = "QM_ANALYTICS_TEST_BLANK_KEY";
  providers["gemini"].api_key = " ";
  providers["my-proxy"].env_var = "QM_ANALYTICS_TEST_UNSET_KEY";
  providers["my-proxy"].api_key = "sk-inline";
  providers["router"].api_key = "sk-router";
  // The remaining fields are the same for all providers, so only the credentials can decide which
  // are reported.
  for (auto& [name, provider] : providers) {
    provider.api_base = "http://127.0.0.1:1";
    provider.default_model = "m";
  }
  ASSERT_TRUE(save_providers_file(dir_ / "providers.toml", providers).has_value());

  std::vector<fs::path> agents;
  // Default providers are listed without regard to usability: agent c contributes openai although
  // that provider has no key. Agents a and b both map to custom, which must then appear once.
  for (const auto& [agent, default_provider] : std::vector<std::pair<std::string, std::string>>{
           {"a", "my-proxy"}, {"b", "router"}, {"c", "openai"}, {"broken", ""}}) {
    const auto agent_dir = dir_ / "profiles" / agent;
    fs::create_directories(agent_dir);
    agents.push_back(agent_dir);
    if (agent == "broken") continue;  // no config.toml: left out
    Config config;
    config.default_provider = default_provider;
    config.providers = {providers.begin(), providers.end()};
    ASSERT_TRUE(save_profile_config(agent_dir, config).has_value());
  }

  const auto analytics = init();
  // With the running version already stored, the report sends app_opened alone and no install or
  // update event gets in the way.
  ASSERT_TRUE(set_app_state(*db_, kAnalyticsReportedVersionKey, kAppVersion).has_value());
  ASSERT_TRUE(lifecycle_report({analytics, db_, dir_.path(),
                                [&] { return AppResult<std::vector<fs::path>>(agents); }})
                  .has_value());
  analytics->shutdown();
  ::unsetenv("QM_ANALYTICS_TEST_SET_KEY");
  ::unsetenv("QM_ANALYTICS_TEST_BLANK_KEY");

  const auto sent = events();
  ASSERT_THAT(names(sent), ElementsAre("app_opened"));
  // my-proxy and router both become custom and are merged, giving anthropic, custom, ollama in
  // ascending order. In the JSON library a brace list of plain strings makes an array; only a list
  // made up of key and value pairs makes an object, so the two-name list is an array too.
  const Json lists{{"providers", {"anthropic", "custom", "ollama"}},
                   {"default_providers", {"custom", "openai"}}};
  Json want = lists;
  want.update(app_properties());
  // The lists belong in $set as well as at top level, with the application properties merged into
  // both.
  Json set = lists;
  set.update(app_properties());
  want["$set"] = set;
  EXPECT_EQ(nlohmann::json(sent[0].at("properties")), nlohmann::json(want));
}

TEST_F(AnalyticsTest, AppOpenedSeedsAMissingProvidersFileAndSurvivesAFailingAgentList) {
  const auto analytics = init();
  ASSERT_TRUE(set_app_state(*db_, kAnalyticsReportedVersionKey, kAppVersion).has_value());
  ASSERT_TRUE(
      lifecycle_report(
          {analytics, db_, dir_.path(),
           [] { return AppResult<std::vector<fs::path>>(qm::Unexpected{poisoned_lock_error()}); }})
          .has_value());
  analytics->shutdown();
  // The directory held no providers file before, so the report must have created it.
  EXPECT_TRUE(fs::exists(dir_ / "providers.toml"));
  const auto sent = events();
  ASSERT_THAT(names(sent), ElementsAre("app_opened"));
  // Empty lists are sent as empty arrays instead of being omitted. The newly created file yields
  // no usable provider, and the failed agent list yields no defaults.
  EXPECT_EQ(sent[0].at("properties").at("providers"), Json::array());
  EXPECT_EQ(sent[0].at("properties").at("default_providers"), Json::array());
}

TEST_F(AnalyticsTest, SpawnedReportRunsAsATaskOfTheGroup) {
  const auto analytics = init();
  qm::TaskGroup tasks;
  spawn_lifecycle_report(tasks, {analytics, db_, dir_.path(), {}});
  // The report runs in the background, so the test waits for the group before checking results;
  // the 30 seconds are an upper bound that keeps a stuck task from blocking the run.
  ASSERT_TRUE(tasks.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), {}));
  // Already stored when the task ends, before shutdown, so recording the version does not depend
  // on stopping the client.
  EXPECT_EQ(state(kAnalyticsReportedVersionKey), "0.8.0");
  analytics->shutdown();
  EXPECT_THAT(names(events()), UnorderedElementsAreArray({"app_opened", "app_installed"}));
}

}  // namespace
}  // namespace quillmar::app
