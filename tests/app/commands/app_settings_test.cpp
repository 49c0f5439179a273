/*
 * Exercises the settings commands from outside: a test sends a command name with JSON arguments
 * and compares the JSON text that comes back. What a command stored is then read straight from the
 * app_state table or from the agent's directory, and what it reported is read from the captured
 * analytics events. Steps within a test build on each other, since the rows, the active agent and
 * the analytics switch carry over from one call to the next. Agent-specific commands act on the
 * active agent unless the arguments name one, so which agent is active at each call decides the
 * expected result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

// Built with the fixture's default argument, under which analytics events can be captured;
// UnconfiguredAnalytics below passes false instead.
class AppSettings : public testing::SettingsCommands {};

TEST_F(AppSettings, NotificationSwitchesAreOnUnlessStoredAsOne) {
  EXPECT_EQ(call("get_notification_settings", "").json,
            R"({"turnFinished":true,"approvalNeeded":true})");
  // The text 'true' is deliberately not '1': a stored value other than '1' reads as off, and the
  // default of on applies just while the row is absent.
  sql("INSERT INTO app_state (key, value) VALUES ('notifications.turn_finished', '0'),"
      " ('notifications.approval_needed', 'true')");
  EXPECT_EQ(call("get_notification_settings", "").json,
            R"({"turnFinished":false,"approvalNeeded":false})");
  sql("UPDATE app_state SET value = '1' WHERE key = 'notifications.approval_needed'");
  EXPECT_EQ(call("get_notification_settings", "").json,
            R"({"turnFinished":false,"approvalNeeded":true})");
}

TEST_F(AppSettings, OnboardingIsTheActiveAgentsAndReportsWhetherItIsTheFirst) {
  EXPECT_EQ(call("get_onboarding_state", "").json, R"({"completed":false,"step":null})");
  EXPECT_EQ(call("complete_onboarding", "").json, error_json("not_found", "there's no agent yet"));
  EXPECT_EQ(call("reset_onboarding", "").json, error_json("not_found", "there's no agent yet"));

  add_agent("a1");
  add_agent("a2", false);
  EXPECT_TRUE(call("reset_onboarding", "").ok);  // never started: nothing to undo
  sql("INSERT INTO app_state (key, value) VALUES ('profile.a1.onboarding.step', 'providers')");
  EXPECT_EQ(call("get_onboarding_state", "").json, R"({"completed":false,"step":"providers"})");

  ASSERT_TRUE(call("complete_onboarding", "").ok);
  EXPECT_EQ(call("get_onboarding_state", "").json, R"({"completed":true,"step":null})");
  // The pattern has to match the whole output, so exactly one row may remain: a ten-digit value.
  // The 'providers' step stored above must be gone, or its line would break the match.
  EXPECT_THAT(sql("SELECT value FROM app_state WHERE key LIKE 'profile.a1.onboarding.%'"),
              ::testing::MatchesRegex("[1-9][0-9]{9}\n"));

  ASSERT_TRUE(state_->set_active_profile_id("a2").has_value());
  ASSERT_TRUE(call("complete_onboarding", "").ok);  // a1 is onboarded: not the first
  ASSERT_TRUE(call("reset_onboarding", "").ok);
  // Completing and then resetting leaves no row under a2's prefix, so a2 no longer counts as
  // onboarded when a1 completes again.
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key LIKE 'profile.a2.%'"), "0\n");
  ASSERT_TRUE(state_->set_active_profile_id("a1").has_value());
  ASSERT_TRUE(call("complete_onboarding", "").ok);  // a2 was reset: the first again

  std::vector<bool> first_agent;
  for (const Json& event : sent_events()) {
    ASSERT_EQ(event.at("event"), "onboarding_completed");
    first_agent.push_back(event.at("properties").at("first_agent"));
  }
  // One entry for each successful completion: a1 with nobody onboarded, a2 while a1 is, then a1
  // after a2's reset. The last is true although a1 had already completed, so an agent's own
  // earlier completion does not count against it. The refused call at the top and the resets add
  // no event.
  EXPECT_EQ(first_agent, (std::vector<bool>{true, false, true}));
}

TEST_F(AppSettings, TheSystemPromptFallsBackToTheTemplateWhenItsFileIsMissing) {
  EXPECT_EQ(call("read_system_prompt", "{}").json, error_json("not_found", "there's no agent yet"));
  add_agent("p1");
  const fs::path prompt = agent_dir("p1") / "system.md";
  EXPECT_EQ(call("get_system_prompt_path", R"({"profileId": null})").json,
            Json(prompt.string()).dump());
  fs::remove(prompt);
  EXPECT_EQ(call("read_system_prompt", "{}").json,
            Json("You are Quillmar, a general purpose, multiprovider LLM agent.").dump());

  // The whole directory goes, not just the file, so the first save has to recreate it. The
  // carriage return and trailing spaces in that content must survive both the write and the read,
  // which rules out trimming or newline conversion.
  fs::remove_all(agent_dir("p1"));
  for (const std::string content : {"Be brief.\r\n  ", ""}) {
    ASSERT_TRUE(call("save_system_prompt", Json{{"content", content}}.dump()).ok);
    EXPECT_EQ(qm::testing::read_file(prompt), content);
    EXPECT_EQ(call("read_system_prompt", R"({"profileId": "p1"})").json, Json(content).dump());
  }

  // Neither byte can occur in UTF-8. An unreadable prompt is reported as an error; the template
  // stands in for a missing file, not for a damaged one.
  put(prompt, "\xff\xfe");
  EXPECT_EQ(call("read_system_prompt", "{}").json,
            error_json("other", "stream did not contain valid UTF-8"));
  EXPECT_EQ(call("get_system_prompt_path", R"({"profileId": "zz"})").json,
            error_json("not_found", "agent profile 'zz' not found"));
}

TEST_F(AppSettings, TheAnalyticsSwitchIsStoredThenApplied) {
  EXPECT_EQ(call("get_analytics_enabled", "").json, "true");
  ASSERT_TRUE(call("set_analytics_enabled", R"({"enabled": false})").ok);
  EXPECT_EQ(call("get_analytics_enabled", "").json, "false");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'analytics.enabled'"), "0\n");
  add_agent("a1");
  ASSERT_TRUE(call("complete_onboarding", "").ok);  // captured while off: dropped

  // Switched on again before the events are read, so an event that had merely been held back while
  // off would show up in the final check.
  ASSERT_TRUE(call("set_analytics_enabled", R"({"enabled": true})").ok);
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'analytics.enabled'"), "1\n");
  EXPECT_EQ(call("get_analytics_enabled", "").json, "true");
  EXPECT_THAT(sent_events(), ::testing::IsEmpty());
}

TEST_F(AppSettings, FeedbackIsTrimmedCheckedAndSentAlsoWithAnalyticsOff) {
  ASSERT_TRUE(call("set_analytics_enabled", R"({"enabled": false})").ok);
  // 5000 characters but 10000 bytes, so a limit counted in bytes would refuse it.
  const std::string longest = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "\xc3\xa9";  // two bytes, one character
    return s;
  }();
  struct Case {
    std::string args;
    std::string error;  // empty: sent
  };
  const Case cases[] = {
      {R"({"kind": "bug", "message": "  hello \n", "email": "  me@example.com "})", ""},
      {R"({"kind": "idea", "message": "x", "email": "   "})", ""},
      {Json{{"kind", "other"}, {"message", " " + longest + "\t"}}.dump(), ""},
      {Json{{"kind", "other"}, {"message", longest + "a"}}.dump(),
       error_json("invalid", "Feedback is too long (max 5000 characters).")},
      {R"({"kind": "bug", "message": " \u2003\n"})",
       error_json("invalid", "Feedback message is empty.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Answer answer = call("send_feedback", c.args);
    EXPECT_EQ(answer.ok, c.error.empty()) << answer.json;
    EXPECT_EQ(answer.json, c.error.empty() ? "null" : c.error);
  }
  // Kinds are case-sensitive. Arguments that fail to parse are answered with a plain JSON string,
  // hence the leading quote, unlike the kind and message object of the errors above.
  Answer capital = call("send_feedback", R"({"kind": "Bug", "message": "x"})");
  EXPECT_FALSE(capital.ok);
  EXPECT_THAT(capital.json, ::testing::StartsWith(R"("invalid args `kind` for command)"));

  const std::vector<Json> events = sent_events();
  // Six calls were made and the three accepted ones appear, in call order, even though analytics
  // is off.
  ASSERT_EQ(events.size(), 3u);
  for (const Json& event : events) {
    EXPECT_EQ(event.at("event"), "feedback_submitted");
    EXPECT_EQ(event.at("batch_api_key"), "phc_test_key");
  }
  EXPECT_EQ(events[0].at("properties").at("kind"), "bug");
  EXPECT_EQ(events[0].at("properties").at("message"), "hello");
  EXPECT_EQ(events[0].at("properties").at("email"), "me@example.com");
  // An email that is blank after trimming is sent as null, not as an empty string.
  EXPECT_EQ(events[1].at("properties").at("email"), nullptr);
  EXPECT_EQ(events[2].at("properties").at("message"), longest);
}

class UnconfiguredAnalytics : public testing::SettingsCommands {
 protected:
  UnconfiguredAnalytics() : SettingsCommands(false) {}
};

TEST_F(UnconfiguredAnalytics, FeedbackFailsRatherThanPretendingItWasSent) {
  // Also before the message is looked at: an empty one is how the front end
  // learns whether to offer feedback at all.
  for (const char* args :
       {R"({"kind": "bug", "message": "it broke"})", R"({"kind": "other", "message": ""})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("send_feedback", args).json,
              error_json("other", "Couldn't send feedback: usage analytics is not configured"));
  }
}

TEST_F(AppSettings, SavingNotificationSwitchesWritesBothOrNeither) {
  // The unknown field "extra" is ignored rather than refused.
  Answer saved =
      call("save_notification_settings",
           R"({"settings": {"turnFinished": false, "approvalNeeded": false, "extra": 1}})");
  EXPECT_EQ(saved.json, "null");
  const std::string query =
      "SELECT key, value FROM app_state WHERE key LIKE 'notifications.%' ORDER BY key;";
  EXPECT_EQ(sql(query), "notifications.approval_needed|0\nnotifications.turn_finished|0\n");

  // Arguments that do not fit write nothing.
  Answer bad = call("save_notification_settings", R"({"settings": {"turnFinished": true}})");
  EXPECT_EQ(bad.json, Json("invalid args `settings` for command "
                           "`save_notification_settings`: missing field `approvalNeeded`")
                          .dump());
  EXPECT_EQ(sql(query), "notifications.approval_needed|0\nnotifications.turn_finished|0\n");

  // The second write fails: the first must not stay written.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON app_state "
      "WHEN NEW.key = 'notifications.approval_needed' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Both rows exist since the first save, so this one updates them and sets off the trigger. Had
  // the first write been kept, turn_finished would now read 1.
  Answer failed = call("save_notification_settings",
                       R"({"settings": {"turnFinished": true, "approvalNeeded": true}})");
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.json, ::testing::HasSubstr("refused"));
  EXPECT_EQ(sql(query), "notifications.approval_needed|0\nnotifications.turn_finished|0\n");
}

TEST_F(AppSettings, AnOnboardingStepIsStoredForTheActiveAgentAndReported) {
  // No agent: nothing stored, the event still goes out, first agent.
  EXPECT_EQ(call("set_onboarding_step", R"({"step": "welcome"})").json, "null");
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key LIKE 'profile.%';"), "0\n");

  add_agent("p1");
  add_agent("p2", false);
  // Written directly to the store, so p2 counts as onboarded without an onboarding_completed event
  // joining the ones checked below.
  ASSERT_TRUE(set_app_state(state_->app_db(), "profile.p2.onboarding.completed_at", "1700000000"));
  EXPECT_EQ(call("set_onboarding_step", R"({"step": "agent"})").json, "null");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'profile.p1.onboarding.step';"),
            "agent\n");
  // Only the active agent has completed: still its first.
  ASSERT_TRUE(state_->set_active_profile_id("p2"));
  EXPECT_EQ(call("set_onboarding_step", R"({"step": "provider"})").json, "null");

  std::vector<std::pair<std::string, Json>> got;
  for (const Json& event : sent_events())
    got.emplace_back(event.at("event").get<std::string>(), event.at("properties"));
  ASSERT_EQ(got.size(), 3u);
  // The flag asks whether an agent other than the active one has completed: none exists at
  // "welcome", p2 has at "agent", and at "provider" p2 is itself active while p1 has not
  // completed.
  const std::pair<const char*, bool> want[] = {
      {"welcome", true}, {"agent", false}, {"provider", true}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, "onboarding_step_reached");
    EXPECT_EQ(got[i].second.at("step"), want[i].first) << i;
    EXPECT_EQ(got[i].second.at("first_agent"), want[i].second) << i;
  }
}

TEST_F(AppSettings, AnOpenedViewIsCapturedUnlessAnalyticsIsOff) {
  for (const char* view : {"settings", "agent_settings", "files"}) {
    EXPECT_EQ(call("track_view_opened", std::string(R"({"view": ")") + view + "\"}").json, "null");
  }
  Answer bad = call("track_view_opened", R"({"view": "chat"})");
  EXPECT_THAT(bad.json, ::testing::StartsWith(
                            "\"invalid args `view` for command `track_view_opened`: unknown "
                            "variant `chat`, expected one of `settings`, `agent_settings`, "));
  // Switched off on the analytics object itself, not through the command. The call still answers
  // null, so the front end sees no difference.
  state_->analytics()->set_enabled(false);
  EXPECT_EQ(call("track_view_opened", R"({"view": "files"})").json, "null");

  std::vector<std::string> names;
  for (const Json& event : sent_events()) names.push_back(event.at("event").get<std::string>());
  // Matches order and count exactly, so neither the refused "chat" nor the second "files", opened
  // while analytics was off, may have left an event.
  EXPECT_THAT(names,
              ::testing::ElementsAre("settings_opened", "agent_settings_opened", "files_opened"));
}

}  // namespace
}  // namespace quillmar::app::commands
