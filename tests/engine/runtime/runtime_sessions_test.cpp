/*
 * Checks how a runtime creates, finds, changes, stores and drops sessions, using a fake provider
 * and a temporary folder. Most checks create a session from optional JSON meta and then compare
 * what the runtime shows of it: the JSON reply, the record in memory and the files in the history
 * folder. The fixture builds a new runtime for each test, while the test of provider choice builds
 * its own because it needs an extra provider in the configuration. Expected names such as "m1",
 * "m2", "o1", "fake" and "other" come from the shared test configuration, so a change there shows
 * up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "engine/core/conversation_store.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "support/uuid.hpp"
#include "testing/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class RuntimeSessionsTest : public ::testing::Test {
 protected:
  RuntimeSessionsTest()
      : provider_(std::make_shared<qm::testing::FakeProvider>()),
        rt_(qm::testing::make_test_runtime(dir_.path(), provider_)) {}

  // Reports a failed creation but does not end the test: ASSERT macros work only in functions that
  // return void. The caller then gets an empty id.
  std::string create(const std::optional<ordered_json>& meta = std::nullopt) {
    auto reply = rt_->create_runtime_session(rt_->work_dir, meta);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().display());
    return reply ? (*reply)["sessionId"].get<std::string>() : std::string();
  }

  // A copy of the stored record's fields that tests look at.
  SessionState record(const std::string& id) {
    // The const reference makes the call go through the const form of with_session, so this helper
    // cannot change the record. The copy does not follow later changes; call it again after each
    // one.
    const RuntimeState& rt = *rt_;
    return rt.with_session(id, [](const SessionState& s) { return s; }).value();
  }

  static std::string current(const ordered_json& reply, std::string_view option) {
    for (const auto& o : reply["configOptions"]) {
      if (o["id"] == option) return o["currentValue"].get<std::string>();
    }
    // A missing option gives a text that no expected value equals, so the comparison fails with a
    // readable message.
    return "<none>";
  }

  // The order matters: rt_ is built from dir_ and provider_, and members are initialized in the
  // order they are declared, whatever the constructor's list says.
  qm::testing::TempDir dir_;
  std::shared_ptr<qm::testing::FakeProvider> provider_;
  std::shared_ptr<RuntimeState> rt_;
};

TEST_F(RuntimeSessionsTest, NewSessionWithoutMetaUsesTheDefaults) {
  auto reply = rt_->create_runtime_session(rt_->work_dir, std::nullopt);
  ASSERT_TRUE(reply.has_value());
  const std::string id = (*reply)["sessionId"];
  auto parsed = qm::Uuid::parse(id);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_string(), id);  // hyphenated lower case
  // In the 8-4-4-4-12 form the first two groups and their hyphens take indexes 0 to 13, so index
  // 14 is the first digit of the third group.
  EXPECT_EQ(id[14], '4');              // version 4

  // An ordered_json keeps the order of insertion, so this fixes the order of the keys in the reply
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, _] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "modes", "configOptions"}));
  EXPECT_EQ((*reply)["modes"]["currentModeId"], "code");
  EXPECT_EQ(current(*reply, "model"), "m1");
  EXPECT_EQ(current(*reply, "effort"), "default");

  SessionState s = record(id);
  EXPECT_EQ(s.id, *parsed);
  // Null means that the session has no provider of its own and runs on the runtime's shared one.
  EXPECT_EQ(s.provider_override, nullptr);
  EXPECT_TRUE(s.skills.empty());
  EXPECT_EQ(s.mode, AgentMode::Code);
  // No value means never chosen, which is not the same as a chosen Effort::Default, although the
  // reply shows "default" here.
  EXPECT_FALSE(s.effort.has_value());
  EXPECT_FALSE(s.cancel_token.stop_requested());
}

// A meta value of the wrong type counts as absent and the session is still created. A value of the
// right type that names something unknown is an error instead, as FailedCreationStoresNothing
// shows.
TEST_F(RuntimeSessionsTest, MetaSkillsAndModelAreReadLeniently) {
  // The case that asks for skill "a" needs this file; a skill without one fails the creation.
  qm::testing::write_file(rt_->files.skills_dir / "a.md", "skill a");
  struct Case {
    const char* meta;
    std::vector<std::string> skills;
    std::string provider;
    std::string model;
    // Whether provider_override is set. It depends on the whole choice and not just on the
    // provider's name: "m2" belongs to "fake" too, yet differs from the default "m1" and so gets
    // its own.
    bool own_provider;
  };
  // One bad entry spoils the whole list: ["a", 2] gives no skills rather than just "a". A meta
  // that is an array and not an object is ignored as a whole.
  const Case cases[] = {
      {R"({"skills": "x"})", {}, "fake", "m1", false},
      {R"({"skills": [1]})", {}, "fake", "m1", false},
      {R"({"skills": ["a", 2]})", {}, "fake", "m1", false},
      {R"({"skills": ["a"]})", {"a"}, "fake", "m1", false},
      {R"({"model": 5})", {}, "fake", "m1", false},
      {R"({"model": "m1"})", {}, "fake", "m1", false},
      {R"({"model": "m2"})", {}, "fake", "m2", true},
      {R"({"model": "o1"})", {}, "other", "o1", true},
      {R"([1, 2])", {}, "fake", "m1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    const std::string id = create(ordered_json::parse(c.meta));
    SessionState s = record(id);
    EXPECT_EQ(s.skills, c.skills);
    EXPECT_EQ(s.resolved.provider_name, c.provider);
    EXPECT_EQ(s.resolved.model, c.model);
    EXPECT_EQ(s.provider_override != nullptr, c.own_provider);
  }
}

// "early" sorts before the default provider "fake" and lists its model
// "m1" too: a bare "m1" runs on the default provider, "provider" in the meta
// picks one, and the reply names the provider the session runs on.
TEST(RuntimeSessionProvider, BareModelPrefersTheDefaultAndMetaProviderQualifiesIt) {
  qm::testing::TempDir dir;
  Config config = qm::testing::test_runtime_config();
  // A copy of the default provider's entry, so the two differ only in the default model and the
  // list of models set below.
  ProviderConfig early = config.providers.at("fake");
  early.default_model = "e1";
  early.models = {"e1", "m1"};
  config.providers.emplace("early", early);
  auto rt = qm::testing::make_test_runtime(
      dir.path(), std::make_shared<qm::testing::FakeProvider>(), nullptr, config);
  struct Case {
    const char* meta;
    std::string provider;  // of the stored session and of the reply
    std::string model;
  };
  // The provider in the meta counts only next to a model: alone it is ignored, and the session
  // stays on "fake" with "m1". A provider of the wrong type is ignored too. "e1" needs no
  // provider, since only "early" lists it.
  const Case cases[] = {
      {R"({})", "fake", "m1"},
      {R"({"model": "m1"})", "fake", "m1"},
      {R"({"model": "e1"})", "early", "e1"},
      {R"({"model": "m1", "provider": "early"})", "early", "m1"},
      {R"({"model": "m1", "provider": "fake"})", "fake", "m1"},
      {R"({"model": "m1", "provider": 5})", "fake", "m1"},
      {R"({"provider": "early"})", "fake", "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    auto reply = rt->create_runtime_session(rt->work_dir, ordered_json::parse(c.meta));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    auto settings = rt->session_settings((*reply)["sessionId"].get<std::string>()).value();
    // Joined into one string so that a mismatch prints provider and model together.
    EXPECT_EQ(settings.provider_name + " " + settings.model, c.provider + " " + c.model);
    // The checks rely on the model option being the first; the assertion on its id stops the test
    // if that order changes.
    const ordered_json& model_option = (*reply)["configOptions"][0];
    ASSERT_EQ(model_option["id"], "model");
    EXPECT_EQ(model_option["currentValue"], c.model);
    EXPECT_EQ(model_option["_meta"], ordered_json({{"provider", c.provider}}));
  }

  // A provider named with a model is binding. "early" does list "e1", but creation fails rather
  // than falling back to it.
  auto refused = rt->create_runtime_session(
      rt->work_dir, ordered_json::parse(R"({"model": "e1", "provider": "fake"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().display(),
      "Config error: Model 'e1' is not allowed for provider 'fake'. Allowed models: [m1, m2]");
}

TEST_F(RuntimeSessionsTest, FailedCreationStoresNothing) {
  struct Case {
    const char* meta;
    EngineErrorKind kind;
    // Only the start of the message, because the first one goes on with a path inside the
    // temporary folder.
    std::string text;
  };
  // Both skill failures have the kind NotFound, though the second is about the form of the name
  // and not about a file that was looked for; the text tells them apart.
  const Case cases[] = {
      {R"({"skills": ["missing"]})", EngineErrorKind::NotFound, "Skill 'missing' not found at "},
      {R"({"skills": ["../x"]})", EngineErrorKind::NotFound, "Invalid skill name '../x'"},
      {R"({"model": ""})", EngineErrorKind::Config, "Model '' not found in any provider."},
      {R"({"model": "nope"})", EngineErrorKind::Config, "Model 'nope' not found in any provider."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    auto reply = rt_->create_runtime_session(rt_->work_dir, ordered_json::parse(c.meta));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), c.kind);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(reply.error().text().rfind(c.text, 0), 0u) << reply.error().text();
  }
  // Checked after all cases, so no failed attempt may have left a record in memory or a file on
  // disk.
  EXPECT_EQ(rt_->session_count(), 0u);
  EXPECT_TRUE(fs::is_empty(rt_->files.history_dir));
}

// A new session is stored at once, without messages, so that another engine
// on the same folder (the next run of the program) can open it; it is no
// chat to list until it has been prompted.
TEST_F(RuntimeSessionsTest, ANewSessionIsStoredForTheNextEngineButNotListed) {
  const std::string id = create(ordered_json::parse(R"({"skills": []})"));
  // Changes the session in this runtime only. The stored file keeps the mode of the creation,
  // which is why the second runtime reports "code" at the end.
  ASSERT_TRUE(rt_->set_mode(id, AgentMode::Architect).has_value());
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(rt_->files.history_dir)) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{id + ".json"});

  // A second runtime on the same folder while the first still exists. It has its own session map,
  // so what it knows of the session comes from the file.
  auto next = qm::testing::make_test_runtime(dir_.path(), provider_);
  EXPECT_TRUE(next->list_conversations(std::nullopt).value().empty());
  // Unlike list_conversations, this reads every stored conversation in the folder, including those
  // without messages.
  auto all = list_conversation_metas(next->files.history_dir).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id.to_string(), id);
  EXPECT_EQ(all[0].cwd, fs::canonical(rt_->work_dir));
  EXPECT_EQ(all[0].title, std::nullopt);

  // Loading passes earlier messages to the callback; a session never prompted has none.
  std::vector<ordered_json> replayed;
  auto loaded = next->load_session(LoadSessionRequest{id, next->work_dir},
                                   [&](ordered_json p) { replayed.push_back(std::move(p)); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(replayed.empty());
  EXPECT_EQ(current(*loaded, "model"), "m1");
  EXPECT_EQ((*loaded)["modes"]["currentModeId"], "code");  // as it was created
}

// The record keeps two folders: cwd is what was asked for, and effective_cwd is the one to work
// in. They differ when the request lies outside the work folder or does not exist, and then the
// second falls back to the work folder.
TEST_F(RuntimeSessionsTest, WorkingDirectoryIsConfinedToTheWorkDir) {
  fs::create_directories(rt_->work_dir / "sub");
  fs::create_directories(dir_ / "outside");
  const fs::path work = fs::canonical(rt_->work_dir);
  struct Case {
    fs::path requested;
    fs::path cwd;
    fs::path effective;
  };
  // The first path is reduced to plain "sub". The missing folder has no canonical form and is kept
  // as it was given. The fallback is work_dir as the runtime holds it, not its canonical form.
  const Case cases[] = {
      {rt_->work_dir / "sub" / ".." / "sub", work / "sub", work / "sub"},
      {dir_ / "outside", fs::canonical(dir_ / "outside"), rt_->work_dir},
      {dir_ / "missing", dir_ / "missing", rt_->work_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto reply = rt_->create_runtime_session(c.requested, std::nullopt);
    ASSERT_TRUE(reply.has_value());
    SessionState s = record((*reply)["sessionId"]);
    EXPECT_EQ(s.cwd, c.cwd);
    EXPECT_EQ(s.effective_cwd, c.effective);
  }
}

TEST_F(RuntimeSessionsTest, EverySpellingOfAnIdFindsTheOneRecord) {
  const std::string id = create();
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Upper case, braces and the urn prefix are all forms of the same id, so a lookup has to go by
  // the parsed value and not by the string.
  for (const std::string& spelling : {id, upper, "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(spelling);
    auto settings = rt_->session_settings(spelling);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->model, "m1");
  }
  ASSERT_TRUE(rt_->set_mode(upper, AgentMode::Architect).has_value());
  // Set through the upper-case form and read through the plain one, which shows that the change
  // reached the one record and made no second.
  EXPECT_EQ(record(id).mode, AgentMode::Architect);
}

TEST_F(RuntimeSessionsTest, UnknownSessionsAreNotFoundExceptForCancel) {
  // A well-formed id that no session has, so the errors come from the lookup and not from parsing.
  const std::string id = "7d5b7c1e-7d46-4c1b-9a55-6f1f3e0f4b11";
  const std::string text = "session not found: " + id;
  EXPECT_EQ(rt_->session_settings(id).error().text(), text);
  EXPECT_EQ(rt_->set_mode(id, AgentMode::Code).error().text(), text);
  EXPECT_EQ(rt_->set_session_effort(id, Effort::High).error().text(), text);
  EXPECT_EQ(rt_->set_session_model(id, rt_->default_resolved).error().text(), text);
  EXPECT_EQ(rt_->session_settings(id).error().kind(), EngineErrorKind::NotFound);
  rt_->cancel(id);  // nothing to cancel, nothing reported
  EXPECT_EQ(rt_->session_count(), 0u);
}

TEST_F(RuntimeSessionsTest, CancelStopsTheCurrentTokenOnly) {
  const std::string id = create();
  // The record is a copy, but its token shares the stop state with the stored one, so the request
  // made through the runtime reaches it.
  std::stop_token token = record(id).cancel_token.get_token();
  rt_->cancel(id);
  EXPECT_TRUE(token.stop_requested());
}

TEST_F(RuntimeSessionsTest, AnExplicitEffortSurvivesAModelSwitch) {
  // Never chosen: the new provider's configured effort applies.
  const std::string plain = create();
  // The configuration gives the model "o1" medium effort, which applies because this session has
  // no choice of its own.
  auto to_other = rt_->set_session_model(plain, resolve_model(rt_->config, "o1").value());
  ASSERT_TRUE(to_other.has_value());
  EXPECT_EQ(to_other->effort, Effort::Medium);
  EXPECT_EQ(rt_->session_settings(plain)->effort, Effort::Medium);
  EXPECT_NE(record(plain).provider_override, nullptr);

  // Chosen (even "default"): kept across the switch.
  for (Effort chosen : {Effort::High, Effort::Default}) {
    const std::string id = create();
    ASSERT_TRUE(rt_->set_session_effort(id, chosen).has_value());
    EXPECT_EQ(record(id).effort, chosen);
    auto switched = rt_->set_session_model(id, resolve_model(rt_->config, "o1").value());
    ASSERT_TRUE(switched.has_value());
    EXPECT_EQ(switched->effort, chosen);
    SessionState s = record(id);
    EXPECT_EQ(s.resolved.provider_name, "other");
    EXPECT_EQ(s.effort, chosen);
  }
}

// A session gets its own provider as soon as its effort or model differs from the defaults, and
// drops it again when the settings match them. Both ways back are tried in turn on one session.
TEST_F(RuntimeSessionsTest, BackOnTheDefaultSettingsTheSessionSharesTheDefaultProvider) {
  const std::string id = create();
  ASSERT_TRUE(rt_->set_session_effort(id, Effort::Low).has_value());
  EXPECT_NE(record(id).provider_override, nullptr);
  ASSERT_TRUE(rt_->set_session_effort(id, Effort::Default).has_value());
  EXPECT_EQ(record(id).provider_override, nullptr);

  ASSERT_TRUE(rt_->set_session_model(id, resolve_model(rt_->config, "m2").value()).has_value());
  EXPECT_NE(record(id).provider_override, nullptr);
  ASSERT_TRUE(rt_->set_session_model(id, resolve_model(rt_->config, "m1").value()).has_value());
  EXPECT_EQ(record(id).provider_override, nullptr);
}

TEST_F(RuntimeSessionsTest, CreationPrunesTheLeastRecentlyUsedIdleSession) {
  const std::string oldest = create();
  // Sessions made in quick succession have almost equal times. Moving this one back an hour makes
  // it clearly the least recently used.
  ASSERT_TRUE(
      rt_->with_session(oldest, [](SessionState& s) { s.last_used -= std::chrono::hours(1); })
          .has_value());
  // Starts at 1 because the oldest session already counts, so the map is exactly full after the
  // loop and nothing has been dropped yet.
  for (std::size_t i = 1; i < kMaxSessions; ++i) create();
  EXPECT_EQ(rt_->session_count(), kMaxSessions);
  // One session too many: the count stays at the maximum because the oldest makes room.
  create();
  EXPECT_EQ(rt_->session_count(), kMaxSessions);
  EXPECT_FALSE(rt_->session_settings(oldest).has_value());
}

}  // namespace
}  // namespace quillmar
