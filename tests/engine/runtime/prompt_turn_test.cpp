/*
 * Runs whole prompt turns against a scripted provider and checks what the client is sent, what the
 * model is asked and what is left on disk. Replies are queued on the provider, a session is put
 * into the runtime, and `prompt` runs the turn, on a second thread where the test has to act while
 * it is under way. A turn takes the session's turn lock and a lease file; the tests look for both
 * to be gone afterwards, failed turns included. Tools have to be registered before the first use
 * of the runtime, which is built on demand. The last tests cover how prompt blocks are decoded and
 * converted.
 */
#include "engine/core/runtime/prompt_turn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../agent/test_tools.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/lease.hpp"
#include "engine/tools/registry.hpp"
#include "support/json_reader.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_provider.hpp"
#include "testing/file_faults.hpp"
#include "testing/files.hpp"
#include "testing/manual_clock.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qm::testing::eventually;
using qm::testing::fake_reply;
using qm::testing::FakeProvider;
using qm::testing::tool_use;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Joins the text blocks without a separator and skips blocks of other kinds.
std::string text_of(const Message& m) {
  std::string out;
  for (const auto& b : m.content) {
    if (const auto* t = std::get_if<TextBlock>(&b)) out += t->text;
  }
  return out;
}

ordered_json text_content(std::string text) {
  return ordered_json{{"type", "text"}, {"text", std::move(text)}};
}
// Thinking travels as ordinary text; the kind under `_meta` is all that tells it from the answer.
ordered_json thinking_content(std::string text) {
  return ordered_json{
      {"type", "text"}, {"text", std::move(text)}, {"_meta", {{"kind", "thinking"}}}};
}
// Builds the update without the session id, which is how `updates` hands updates to the tests.
ordered_json chunk(ordered_json content) {
  return ordered_json{{"sessionUpdate", "agent_message_chunk"}, {"content", std::move(content)}};
}

class PromptTurnTest : public ::testing::Test {
 protected:
  // Built on first use, so that a test can register its tools first.
  RuntimeState& rt() {
    // Not synchronised: the first call must come before a second thread is started, and
    // `add_session` sees to that. Once the runtime is built, replies can still be queued on
    // `provider`, but pointing the member at another object would have no effect on it.
    if (!runtime_) {
      runtime_ = qm::testing::make_test_runtime(dir_.path(), provider, registry, config());
    }
    return *runtime_;
  }

  // The shared test configuration without API keys: credentials over plain
  // http:// are refused when the providers are resolved.
  static Config config() {
    Config c = qm::testing::test_runtime_config();
    for (auto& [name, entry] : c.providers) entry.api_key.reset();
    return c;
  }

  // Puts a live record straight into the session map and writes nothing to disk, so the session's
  // first turn starts a new conversation. The settings are the runtime's defaults, and the
  // returned id is the canonical spelling.
  std::string add_session(AgentMode mode = AgentMode::Code, std::vector<std::string> skills = {}) {
    RuntimeState& state = rt();
    SessionState s;
    s.resolved = state.default_resolved;
    s.cwd = state.work_dir;
    s.effective_cwd = state.work_dir;
    s.skills = std::move(skills);
    s.mode = mode;
    s.id = qm::Uuid::new_v4();
    s.last_used = std::chrono::steady_clock::now();
    std::string id = s.id.to_string();
    // The key goes through `session_key`, so that a lookup under another spelling of the id
    // reaches this record.
    state.with_sessions(
        [&](SessionMap& sessions) { sessions.insert_or_assign(session_key(id), std::move(s)); });
    return id;
  }

  // Requires a live session. If there is none, the assertion ends this helper and marks the test
  // failed, while the test itself goes on.
  template <class F>
  void with_session(const std::string& id, F&& f) {
    ASSERT_TRUE(rt().with_session(id, std::forward<F>(f)).has_value());
  }

  // `stop` is the caller's: the end of the connection the turn runs for.
  EngineResult<PromptStopReason> prompt(const std::string& id,
                                        std::vector<ContentBlock> content = {TextBlock{"hello"}},
                                        std::stop_token stop = {}) {
    // Makes sure the runtime exists before `runtime_` is handed over below; a test that adds no
    // session would otherwise pass an empty handle.
    rt();
    return run_prompt_turn(
        runtime_, id, std::move(content), handler, local_only_file_system(),
        [this](ordered_json params) {
          // The turn may run on another thread than the test, which polls `sent` meanwhile.
          std::lock_guard lk(mu_);
          sent_.push_back(std::move(params));
        },
        std::move(stop));
  }

  // Runs a prompt with standard error captured: all of it in `err`, the
  // lines naming the session in `lines`.
  EngineResult<PromptStopReason> prompt_capturing_stderr(const std::string& id, std::string& err,
                                                         std::vector<std::string>& lines) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured for the whole process, output of other threads included. Nothing
    // may return between the two capture calls, so the result is judged after the capture has
    // ended.
    auto result = prompt(id);
    err = ::testing::internal::GetCapturedStderr();
    // Goes by the canonical text of the id whatever spelling was passed in; the id must parse.
    const std::string uuid_text = qm::Uuid::parse(id)->to_string();
    // Splits the text at newlines and also keeps a last line that has none. For "a\nb" the first
    // pass takes "a" and moves to 2; the second finds no newline, takes "b" and stops.
    for (std::size_t start = 0; start < err.size();) {
      auto end = err.find('\n', start);
      std::string line = err.substr(start, end - start);
      if (line.find(uuid_text) != std::string::npos) lines.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return result;
  }

  // The same for a prompt that must end the turn normally.
  void prompt_to_end_turn_capturing_stderr(const std::string& id, std::string& err,
                                           std::vector<std::string>& lines) {
    // A fatal failure leaves this helper only, so callers wrap the call in
    // `ASSERT_NO_FATAL_FAILURE` to stop as well.
    auto result = prompt_capturing_stderr(id, err, lines);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, PromptStopReason::EndTurn);
  }

  // Returns a copy made under the lock, so the caller can walk through it while the turn goes on
  // sending.
  std::vector<ordered_json> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // The updates of the notifications, each checked to name `id`.
  std::vector<ordered_json> updates(const std::string& id) const {
    // `id` has to be spelled as the prompt spelled it, because notifications echo that text. The
    // check covers everything sent so far: a test with several sessions must clear `sent_` before
    // it calls this for a later one.
    std::vector<ordered_json> out;
    for (const auto& params : sent()) {
      EXPECT_EQ(params.size(), 2u);
      EXPECT_EQ(params.value("sessionId", ""), id);
      out.push_back(params.at("update"));
    }
    return out;
  }
  const ordered_json* update_for(const std::vector<ordered_json>& all, std::string_view kind,
                                 std::string_view call_id) const {
    // Returns a pointer into `all`, good for as long as that vector is left alone, or null when
    // nothing matches.
    for (const auto& u : all) {
      // The kind is tested first, so toolCallId is read only from updates of the wanted kind.
      // Message chunks have no such key, and `operator[]` on a const json requires the key to
      // exist.
      if (u["sessionUpdate"] == kind && u["toolCallId"] == call_id) return &u;
    }
    return nullptr;
  }

  qm::Uuid uuid(const std::string& id) const { return qm::Uuid::parse(id).value(); }
  fs::path history() { return rt().files.history_dir; }
  Conversation stored(const std::string& id) {
    // Reads the files afresh on each call, so it shows what a restarted program would find, also
    // in the middle of a turn. A failed load is recorded as a test failure and yields an empty
    // conversation.
    auto c = load_conversation(history(), uuid(id));
    EXPECT_TRUE(c.has_value());
    return c.has_value() ? *c : Conversation{};
  }
  bool lease_exists(const std::string& id) { return fs::exists(lease_path(history(), uuid(id))); }
  bool turn_locked(const std::string& id) {
    // Asks the live record's own lock without taking it, so the check cannot itself make the
    // session busy.
    bool locked = false;
    with_session(id, [&](SessionState& s) { locked = s.turn_lock->is_locked(); });
    return locked;
  }
  std::string system_text(std::size_t request = 0) const {
    auto requests = provider->requests();
    // Gives back an empty string when there was no such request or when it did not begin with a
    // system message.
    if (requests.size() <= request || requests[request].messages.empty()) return {};
    const Message& first = requests[request].messages.front();
    return first.role == Role::System ? text_of(first) : std::string();
  }

  // Declared first and so destroyed last, after the fixture has let go of the runtime that works
  // in it.
  qm::testing::TempDir dir_{"qm-prompt-turn"};
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<const PermissionHandler> handler = std::make_shared<test::RecordingHandler>();
  RuntimeHandle runtime_;
  // Guards `sent_`; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<ordered_json> sent_;
};

TEST_F(PromptTurnTest, TurnStreamsTheReplyAndRecordsTheConversation) {
  const Usage usage{10, 3, 1, 2};
  // The first reply carries usage and the second does not, which the end of the test relies on.
  provider->push_text("Hi there", StopReason::end_turn(), usage);
  provider->push_text("Again");
  const std::string id = add_session();

  auto first = prompt(id, {TextBlock{"hello"}});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, PromptStopReason::EndTurn);
  // One chunk, one notification: the finished reply is not sent a second time.
  EXPECT_EQ(updates(id), std::vector<ordered_json>{chunk(text_content("Hi there"))});

  Conversation c = stored(id);
  // The title is taken from the text of the first prompt.
  EXPECT_EQ(c.meta.title, "hello");
  EXPECT_EQ(c.meta.model, "m1");
  EXPECT_EQ(c.meta.provider, "fake");
  EXPECT_EQ(c.meta.mode, AgentMode::Code);
  EXPECT_EQ(c.meta.cwd, rt().work_dir);
  EXPECT_EQ(c.meta.context_usage, usage);
  EXPECT_THAT(c.messages, ElementsAre(Message::text(Role::User, "hello"),
                                      Message::text(Role::Assistant, "Hi there")));
  // Both holds are released by the time the prompt returns, so another turn could begin at once.
  EXPECT_FALSE(lease_exists(id));
  EXPECT_FALSE(turn_locked(id));
  // Code mode offers the turn's own delegate_task over the registry.
  ASSERT_EQ(provider->request_count(), 1u);
  const auto requests = provider->requests();
  std::vector<std::string> tool_names;
  for (const auto& d : requests[0].tools) tool_names.push_back(d.name);
  EXPECT_THAT(tool_names, ElementsAre("delegate_task"));

  // The next turn continues the stored conversation: the model sees the
  // first exchange, the title stays, and a reply without usage keeps the
  // last known context usage.
  auto second = prompt(id, {TextBlock{"again"}});
  ASSERT_TRUE(second.has_value()) << second.error().display();
  ASSERT_EQ(provider->request_count(), 2u);
  EXPECT_EQ(provider->requests()[1].messages.size(), 4u);  // system + 3
  c = stored(id);
  EXPECT_EQ(c.meta.title, "hello");
  EXPECT_EQ(c.meta.context_usage, usage);
  ASSERT_EQ(c.messages.size(), 4u);
  EXPECT_EQ(c.messages[2], Message::text(Role::User, "again"));
  EXPECT_EQ(c.messages[3], Message::text(Role::Assistant, "Again"));
}

// What an embedding program waits for before it ends with a prompt it took:
// told once the prompt is stored, before the model has been asked, whether
// or not the turn then succeeds.
TEST_F(PromptTurnTest, TheTurnStartIsToldOnceThePromptIsStoredBeforeTheModelIsAsked) {
  // The model fails on purpose: the start has to be told all the same, since it depends on the
  // prompt being stored and not on the outcome.
  provider->push_error(EngineError::other("the provider fell over"));
  const std::string id = add_session();
  struct Told {
    std::string session_id;
    std::size_t requests_before = 0;
    std::vector<Message> stored;
  };
  std::vector<Told> told;
  // Runs inside the turn. It reads the disk and the request count at that very moment; checked
  // after the prompt had returned, neither could show the order of events.
  rt().turn_start_written = [&](std::string_view session_id) {
    auto on_disk = load_conversation(history(), uuid(id));
    told.push_back(Told{std::string(session_id), provider->request_count(),
                        on_disk ? on_disk->messages : std::vector<Message>{}});
  };

  EXPECT_FALSE(prompt(id, {TextBlock{"keep me"}}).has_value());
  // Told once for the turn, and the failure that follows does not tell it again.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].session_id, id);
  EXPECT_EQ(told[0].requests_before, 0u);
  EXPECT_THAT(told[0].stored, ElementsAre(Message::text(Role::User, "keep me")));
}

// What a chat says of a turn after the program is back: only a turn whose
// engine ended under it (its caller's stop: the program stopped, restarted
// or was killed) is left open in the stored metadata; every other end
// closes it, a user's Stop included.
TEST_F(PromptTurnTest, OnlyATurnItsCallerStoppedIsStoredAsNeverEnded) {
  // The ways a turn can end. Two are stops from outside, told apart by where the stop comes from:
  // a user's goes to the session's cancel token, a caller's to the stop token given to `prompt`.
  enum class End { ByItself, Failed, UsersStop, StoppedBeforeItBegan, CallersStop };
  struct Case {
    const char* name;
    End end;
    bool left_open;
  } cases[] = {
      {"ends by itself", End::ByItself, false},
      {"fails", End::Failed, false},
      {"stopped by its user", End::UsersStop, false},
      {"stopped before it began", End::StoppedBeforeItBegan, false},
      {"cut by the end of its caller", End::CallersStop, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_session();
    std::stop_source caller;
    // These two need a turn that is still under way, so their reply is held open until a stop
    // reaches it.
    const bool held = c.end == End::UsersStop || c.end == End::CallersStop;
    if (c.end == End::ByItself) provider->push_text("done");
    if (c.end == End::Failed) provider->push_error(EngineError::other("the provider fell over"));
    if (held) provider->push_hold({StreamChunk::text_chunk("partial")});
    // The token is already stopped when the turn starts. No reply is queued for this case, so the
    // model is not expected to be asked; the prompt is stored all the same, as the last check of
    // the loop shows.
    if (c.end == End::StoppedBeforeItBegan) caller.request_stop();
    // Notifications add up over the cases, so what is awaited is growth, not a fixed number.
    const std::size_t sent_before = sent().size();

    std::optional<EngineResult<PromptStopReason>> result;
    // `result` is written by the thread and read after the join, so it needs no lock.
    std::jthread turn([&] { result = prompt(id, {TextBlock{"ask"}}, caller.get_token()); });
    if (held) {
      ASSERT_TRUE(eventually([&] { return sent().size() > sent_before; }));
      // Under way, it is open on disk.
      EXPECT_TRUE(stored(id).meta.turn_open);
      if (c.end == End::UsersStop)
        with_session(id, [](SessionState& s) { s.cancel_token.request_stop(); });
      else
        caller.request_stop();
    }
    turn.join();
    ASSERT_TRUE(result.has_value());
    const Conversation after = stored(id);
    EXPECT_EQ(after.meta.turn_open, c.left_open);
    // Empty even for the turn left open: where a cut turn stopped is noted by the turn after it,
    // not by the cut one.
    EXPECT_THAT(after.meta.cut_turns, ::testing::IsEmpty());
    EXPECT_EQ(after.messages.front(), Message::text(Role::User, "ask"));
  }
  // No scripted reply is left over, so each case that queued one also used it up.
  EXPECT_EQ(provider->remaining(), 0u);
}

// The next turn keeps where a cut one stopped, however many turns follow,
// and a turn killed before it ended (its metadata never written again) is
// cut as much as one its caller stopped.
TEST_F(PromptTurnTest, ATurnAfterACutOneKeepsWhereTheCutOneStopped) {
  const std::string id = add_session();
  std::stop_source caller;
  // Holds without streaming anything, so the test waits for the request to arrive rather than for
  // a notification.
  provider->push_hold();
  std::optional<EngineResult<PromptStopReason>> cut;
  std::jthread turn([&] { cut = prompt(id, {TextBlock{"cut"}}, caller.get_token()); });
  ASSERT_TRUE(eventually([&] { return provider->request_count() == 1; }));
  caller.request_stop();
  turn.join();

  provider->push_text("answered");
  ASSERT_TRUE(prompt(id, {TextBlock{"again"}}).has_value());
  Conversation c = stored(id);
  EXPECT_FALSE(c.meta.turn_open);
  // The number is how many messages were stored when the turn was cut: just its prompt, so 1. With
  // the new prompt and its answer the conversation now has three.
  EXPECT_THAT(c.meta.cut_turns, ElementsAre(1u));

  // As a kill leaves it: the start written, never the end.
  c.messages.push_back(Message::text(Role::User, "killed"));
  c.meta.turn_open = true;
  // Written through the store, since a real kill cannot be staged within the test. The fourth
  // message is the prompt of a turn that has no end.
  ASSERT_TRUE(save_conversation(history(), c).has_value());
  provider->push_text("answered too");
  ASSERT_TRUE(prompt(id, {TextBlock{"once more"}}).has_value());
  c = stored(id);
  EXPECT_FALSE(c.meta.turn_open);
  // The second cut is at 4, the three earlier messages plus the killed turn's prompt, and the
  // earlier entry is kept. One more prompt and its answer make six messages.
  EXPECT_THAT(c.meta.cut_turns, ElementsAre(1u, 4u));
  EXPECT_EQ(c.messages.size(), 6u);
}

// A turn cut once its model had streamed words is stored as such from its
// first words on (a kill writes nothing later), and the next turn keeps that
// with the cut; a turn cut before any words, or one that ended, is not.
TEST_F(PromptTurnTest, ATurnCutAfterItsModelsFirstWordsIsStoredAsHavingLostItsReply) {
  struct Case {
    const char* name;
    std::vector<StreamChunk> streamed;
    bool users_stop;
    // Whether the stored conversation must say that the model's words were lost.
    bool replied;
  };
  // Thinking counts as words and an empty piece does not. A stop by the user ends the turn
  // properly, so its words are not recorded as a lost reply.
  const Case cases[] = {
      {"cut after words", {StreamChunk::text_chunk("partial")}, false, true},
      {"cut after thinking", {StreamChunk::thinking_chunk("pondering")}, false, true},
      {"cut before any words", {}, false, false},
      {"cut after an empty piece", {StreamChunk::text_chunk("")}, false, false},
      {"stopped by its user after words", {StreamChunk::text_chunk("partial")}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_session();
    std::stop_source caller;
    provider->push_hold(c.streamed);
    const std::size_t asked_before = provider->request_count();
    const std::size_t sent_before = sent().size();
    std::optional<EngineResult<PromptStopReason>> result;
    std::jthread turn([&] { result = prompt(id, {TextBlock{"ask"}}, caller.get_token()); });
    // Waits for the request and not for a notification, because one case streams nothing.
    ASSERT_TRUE(eventually([&] { return provider->request_count() > asked_before; }));
    if (c.replied) {
      // On disk before the turn ends, as a kill would leave it.
      ASSERT_TRUE(eventually([&] { return stored(id).meta.turn_replied; }));
      EXPECT_GT(sent().size(), sent_before);
    }
    if (c.users_stop)
      with_session(id, [](SessionState& s) { s.cancel_token.request_stop(); });
    else
      caller.request_stop();
    turn.join();
    ASSERT_TRUE(result.has_value());
    Conversation after = stored(id);
    // Holds for these five cases since each is stopped in one of two ways: a user's stop closes
    // the turn, the caller's leaves it open.
    EXPECT_EQ(after.meta.turn_open, !c.users_stop);
    EXPECT_EQ(after.meta.turn_replied, c.replied);

    provider->push_text("answered");
    ASSERT_TRUE(prompt(id, {TextBlock{"again"}}).has_value());
    after = stored(id);
    // The mark describes the latest turn; once that one has been answered the mark is gone and
    // just the list of cuts remembers it.
    EXPECT_FALSE(after.meta.turn_replied);
    // Each case uses a new session, so a cut turn leaves one message behind and the position is 1.
    EXPECT_EQ(after.meta.cut_turns,
              c.users_stop ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{1});
    // Holds the same position as `cut_turns`, but just for a cut that lost words: the cuts before
    // any words appear there and not here.
    EXPECT_EQ(after.meta.replied_cuts,
              c.replied ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{});
  }
  EXPECT_EQ(provider->remaining(), 0u);
}

TEST_F(PromptTurnTest, AnySpellingOfTheIdFindsTheSessionAndIsEchoedAsSent) {
  provider->push_text("ok");
  const std::string id = add_session();
  std::string braced = "{" + id + "}";
  // `toupper` changes the letters and leaves braces, hyphens and digits alone.
  std::transform(braced.begin(), braced.end(), braced.begin(), ::toupper);

  auto result = prompt(braced);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(updates(braced), std::vector<ordered_json>{chunk(text_content("ok"))});
  // Read under the canonical id: the odd spelling reached the same files and did not start a
  // second conversation.
  EXPECT_EQ(stored(id).messages.size(), 2u);
}

TEST_F(PromptTurnTest, BadOrUnknownSessionIdsFailBeforeAnythingHappens) {
  // Well formed but belonging to no session, so the lookup has to refuse it and not the parser.
  const std::string unknown = qm::Uuid::new_v4().to_string();
  struct Case {
    std::string id;
    EngineErrorKind kind;
    std::string display;
  } cases[] = {
      {"not-a-uuid", EngineErrorKind::InvalidArgument,
       "Invalid argument: invalid session id format"},
      {unknown, EngineErrorKind::NotFound, "session not found: " + unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = prompt(c.id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.display);
  }
  EXPECT_EQ(provider->request_count(), 0u);
  // Neither metadata nor a lease file was made for an id that was refused.
  EXPECT_TRUE(fs::is_empty(history()));
}

TEST_F(PromptTurnTest, ThinkingAndTextChunksKeepTheirOrder) {
  // The finished reply has two blocks but four pieces are streamed. The client gets the pieces as
  // they came, neither merged into blocks nor sorted by kind.
  provider->push_reply(fake_reply({ThinkingBlock{"ab", std::nullopt}, TextBlock{"cd"}}),
                       {StreamChunk::thinking_chunk("a"), StreamChunk::thinking_chunk("b"),
                        StreamChunk::text_chunk("c"), StreamChunk::text_chunk("d")});
  const std::string id = add_session();
  ASSERT_TRUE(prompt(id).has_value());
  EXPECT_THAT(updates(id), ElementsAre(chunk(thinking_content("a")), chunk(thinking_content("b")),
                                       chunk(text_content("c")), chunk(text_content("d"))));
}

TEST_F(PromptTurnTest, ToolCallsAndResultsAreReportedWithTheirShapes) {
  // Registered before `add_session`, which builds the runtime from this registry.
  register_tool(*registry, test::fake_tool("read_file", test::kReadTraits));
  register_tool(
      *registry,
      test::fake_tool("boom", other_tool_traits(), [](std::string_view, const ToolContext&) {
        // A tool's own error does not end the turn. It becomes a failed result with "Error: " in
        // front, and the model is asked again.
        return EngineResult<std::string>(qm::Unexpected{EngineError::tool_execution("kaboom")});
      }));
  // One call that works, one whose tool fails and one whose input is not JSON. The last is still
  // announced and still gets a result, a failed one.
  provider->push_tool_calls({tool_use("c1", "read_file", R"({"path":"a.txt","n":1})"),
                             tool_use("c2", "boom", "{}"),
                             tool_use("c3", "read_file", "{not json")});
  provider->push_text("done");
  const std::string id = add_session();

  auto result = prompt(id);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto all = updates(id);
  ASSERT_EQ(all.size(), 7u);  // three calls, three results, one text chunk

  // Calls first, in the reply's order; kind "other" and unparsable input
  // are left out.
  EXPECT_EQ(all[0], ordered_json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"c1",
      "title":"read_file","kind":"read","rawInput":{"path":"a.txt","n":1}})"));
  EXPECT_EQ(all[1], ordered_json::parse(
                        R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"boom",
                            "rawInput":{}})"));
  EXPECT_EQ(all[2], ordered_json::parse(
                        R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"read_file",
                            "kind":"read"})"));

  // Results are looked up by call id, so the test does not depend on the order in which the three
  // tools finish.
  const ordered_json* ok = update_for(all, "tool_call_update", "c1");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(*ok, (ordered_json{{"sessionUpdate", "tool_call_update"},
                               {"toolCallId", "c1"},
                               {"status", "completed"},
                               {"rawOutput", R"(read_file ran with {"path":"a.txt","n":1})"}}));
  const ordered_json* failed = update_for(all, "tool_call_update", "c2");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_EQ((*failed)["rawOutput"], "Error: Tool execution error: kaboom");
  const ordered_json* refused = update_for(all, "tool_call_update", "c3");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ((*refused)["status"], "failed");
  EXPECT_EQ(all.back(), chunk(text_content("done")));

  // user, assistant with the calls, three tool results, assistant
  EXPECT_EQ(stored(id).messages.size(), 6u);
}

// A reply with two calls, the first still running when the program is
// killed: the files as they are at that moment are what the next start
// finds. The call that ended must be there with its result, shown completed
// when the chat is loaded, and given to the model as it was; only the call
// that was still running reads as interrupted, to the model and, shown
// failed, to the client.
TEST_F(PromptTurnTest, AnEndedCallKeepsItsResultWhenTheProgramDiesDuringAnotherCall) {
  // Keeps the slow tool running until the test counts it down.
  auto release = std::make_shared<test::Latch>(1);
  register_tool(*registry, test::fake_tool("slow", test::kShellTraits,
                                           [release](std::string_view, const ToolContext& ctx) {
                                             // Also gives up when the turn is cancelled, so a
                                             // stopped turn is not stuck behind this tool.
                                             release->wait(ctx.cancel_token);
                                             return EngineResult<std::string>("slept");
                                           }));
  register_tool(*registry, test::fake_tool("list", test::kReadTraits,
                                           [](std::string_view, const ToolContext&) {
                                             return EngineResult<std::string>("a.txt\nb.txt");
                                           }));
  provider->push_tool_calls({tool_use("c1", "slow", "{}"), tool_use("c2", "list", "{}")});
  provider->push_text("done");
  const std::string id = add_session();

  std::optional<EngineResult<PromptStopReason>> result;
  std::jthread turn([&] { result = prompt(id); });
  // Looks in the message file itself for a tool message whose first block answers c2. A file that
  // cannot be read at this instant counts as not yet.
  const auto c2_stored = [&] {
    auto messages = read_messages(history(), uuid(id));
    if (!messages) return false;
    for (const Message& m : *messages) {
      if (m.role == Role::Tool && !m.content.empty() &&
          std::get<ToolResultBlock>(m.content[0]).tool_call_id == "c2")
        return true;
    }
    return false;
  };
  // Kept in a variable and asserted after the join. A fatal assertion here would leave the test
  // with the slow tool still waiting on the latch, and the thread's destructor would then wait for
  // that turn.
  const bool stored_while_c1_ran = eventually(c2_stored);
  // What a kill leaves: the files as they are now, the lease included.
  qm::testing::TempDir after_kill{"qm-prompt-turn-killed"};
  // A second provider, registry and runtime stand for the restarted program; they share nothing
  // with the first but the copied files.
  auto provider2 = std::make_shared<FakeProvider>();
  auto registry2 = std::make_shared<ToolRegistry>();
  auto rt2 = qm::testing::make_test_runtime(after_kill.path(), provider2, registry2, config());
  // The turn may still be replacing a file as the folder is listed: a
  // temporary that is renamed away before it is copied is one a kill at this
  // moment could equally have left or not.
  for (const auto& entry : fs::directory_iterator(history())) {
    std::error_code ec;
    fs::copy_file(entry.path(), rt2->files.history_dir / entry.path().filename(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      ADD_FAILURE() << entry.path() << ": " << ec.message();
    }
  }
  // The first runtime's turn is now allowed to end. What it writes from here on goes to its own
  // folder and not into the copy.
  release->count_down();
  turn.join();
  ASSERT_TRUE(result && result->has_value());
  ASSERT_TRUE(stored_while_c1_ran) << "the ended call's result was not stored while c1 ran";

  // Loaded again: c2 ended with its result, c1 was cut.
  std::vector<ordered_json> replayed;
  // Loading also makes the session live in the second runtime, which the prompt further down
  // needs.
  auto loaded = rt2->load_session(LoadSessionRequest{id, rt2->work_dir}, [&](ordered_json params) {
    replayed.push_back(std::move(params["update"]));
  });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_NE(update_for(replayed, "tool_call", "c1"), nullptr);
  const ordered_json* c1 = update_for(replayed, "tool_call_update", "c1");
  ASSERT_NE(c1, nullptr) << "the cut call would show as running for good";
  EXPECT_EQ((*c1)["status"], "failed");
  // The text a client sees for the cut call is the one the model gets below, so the two cannot
  // tell different stories.
  EXPECT_EQ((*c1)["rawOutput"], kInterruptedToolCallText);
  const ordered_json* c2 = update_for(replayed, "tool_call_update", "c2");
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ((*c2)["status"], "completed");
  EXPECT_EQ((*c2)["rawOutput"], "a.txt\nb.txt");

  // The next request tells the model what c2 gave, and that c1 was cut.
  provider2->push_text("carry on");
  // No sink is passed, as the notifications of this turn are not looked at. The turn starts
  // although the lease file was copied along with the rest.
  auto next =
      run_prompt_turn(rt2, id, {TextBlock{"go on"}}, handler, local_only_file_system(), nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  const auto requests = provider2->requests();
  ASSERT_EQ(requests.size(), 1u);
  // `emplace` keeps the first result for an id and drops a repeat without a word. The list beside
  // it records each one, so a doubled result would show up there.
  std::map<std::string, ToolResultBlock> given;
  std::vector<std::string> given_order;
  for (const Message& m : requests[0].messages) {
    for (const auto& block : m.content) {
      if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
        given.emplace(r->tool_call_id, *r);
        given_order.push_back(r->tool_call_id);
      }
    }
  }
  ASSERT_EQ(given.size(), 2u);
  EXPECT_THAT(given_order, ElementsAre("c1", "c2")) << "in call order, though c2 alone was stored";
  EXPECT_EQ(given.at("c2"), (ToolResultBlock{"c2", "list", "a.txt\nb.txt", false}));
  EXPECT_EQ(given.at("c1").content, kInterruptedToolCallText);
  EXPECT_TRUE(given.at("c1").is_error);
}

TEST_F(PromptTurnTest, StopReasonFollowsHowTheTurnEnded) {
  struct Case {
    const char* name;
    std::function<void(FakeProvider&)> script;
    // How often the model may be asked within the turn; 10 is more than the one request these
    // cases need.
    std::uint64_t max_iterations;
    PromptStopReason expected;
  } cases[] = {
      {"text", [](FakeProvider& p) { p.push_text("fine"); }, 10, PromptStopReason::EndTurn},
      {"empty reply", [](FakeProvider& p) { p.push_reply(fake_reply({})); }, 10,
       PromptStopReason::EndTurn},
      {"output token limit",
       [](FakeProvider& p) { p.push_text("cut sh", StopReason::max_tokens()); }, 10,
       PromptStopReason::MaxTokens},
      {"refusal", [](FakeProvider& p) { p.push_text("no", StopReason::refusal()); }, 10,
       PromptStopReason::Refusal},
      {"iteration limit",
       [](FakeProvider& p) { p.push_tool_calls({tool_use("c1", "nothing", "{}")}); }, 1,
       PromptStopReason::MaxTurnRequests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*provider);
    const std::string id = add_session();
    // Set on the live record before the prompt, because a turn copies the session's settings when
    // it begins.
    with_session(id, [&](SessionState& s) { s.resolved.max_iterations = c.max_iterations; });
    auto result = prompt(id);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.expected);
  }
  EXPECT_EQ(provider->remaining(), 0u);
}

TEST_F(PromptTurnTest, SecondPromptWhileATurnRunsIsBusyAndCancelEndsTheTurn) {
  provider->push_hold({StreamChunk::text_chunk("partial")});
  provider->push_text("later");
  const std::string id = add_session();

  std::optional<EngineResult<PromptStopReason>> first;
  std::jthread turn([&] { first = prompt(id, {TextBlock{"first"}}); });
  // The first chunk proves that the turn is under way and holds the lock; without the wait the
  // second prompt might win the race.
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));

  // Refused at once instead of waiting for the first. It uses up no reply, so "later" is still
  // there for the third prompt.
  auto second = prompt(id, {TextBlock{"second"}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), EngineErrorKind::SessionBusy);
  EXPECT_EQ(second.error().text(), id);
  EXPECT_TRUE(turn_locked(id));

  // What a cancel request does to the session.
  with_session(id, [](SessionState& s) { s.cancel_token.request_stop(); });
  turn.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << first->error().display();
  // A cancelled turn is not an error: the result holds a value, and that value says it was
  // cancelled.
  EXPECT_EQ(**first, PromptStopReason::Cancelled);
  EXPECT_EQ(updates(id), std::vector<ordered_json>{chunk(text_content("partial"))});
  EXPECT_FALSE(lease_exists(id));

  // The cancelled turn's token stays in the record; the next turn has its own.
  auto third = prompt(id, {TextBlock{"third"}});
  ASSERT_TRUE(third.has_value()) << third.error().display();
  EXPECT_EQ(*third, PromptStopReason::EndTurn);
  // The partial text reached the client but was not stored, so the first prompt stands without an
  // answer. The refused second prompt left no trace.
  EXPECT_THAT(stored(id).messages,
              ElementsAre(Message::text(Role::User, "first"), Message::text(Role::User, "third"),
                          Message::text(Role::Assistant, "later")));
}

// A begun turn holds the session from its start and runs with what the
// session had then; changes made in between wait for the next turn.
TEST_F(PromptTurnTest, BegunTurnHoldsTheSessionAndRunsWithWhatItTook) {
  register_tool(*registry, test::fake_tool("read_file", test::kReadTraits));
  register_tool(*registry, test::fake_tool("write_file", edit_tool_traits()));
  provider->push_text("ok");
  // Starts in Architect, where just the read-only tool is offered, so the tool list will show
  // which mode the turn ran with.
  const std::string id = add_session(AgentMode::Architect);

  // Beginning a turn takes the lock and the session's settings; running it is a separate step, and
  // the test acts between the two.
  auto start = begin_prompt_turn(rt(), id);
  ASSERT_TRUE(start.has_value()) << start.error().display();
  EXPECT_TRUE(turn_locked(id));
  auto second = begin_prompt_turn(rt(), id);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), EngineErrorKind::SessionBusy);

  // Both changes are accepted while the turn holds the session. They go to the record and not into
  // the start that was already taken.
  ASSERT_TRUE(rt().set_mode(id, AgentMode::Code).has_value());
  ASSERT_TRUE(rt().set_session_effort(id, Effort::High).has_value());
  // The start is moved into the run, which takes over the hold on the session and frees it at the
  // end.
  auto result = run_prompt_turn(runtime_, std::move(start).value(), {TextBlock{"hi"}}, handler,
                                local_only_file_system(), nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, PromptStopReason::EndTurn);
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> offered;
  for (const auto& d : requests[0].tools) offered.push_back(d.name);
  // With Code, the mode set in between, `write_file` and the delegate tool would have been offered
  // too.
  EXPECT_THAT(offered, ElementsAre("read_file"));
  EXPECT_EQ(stored(id).meta.mode, AgentMode::Architect);
  EXPECT_EQ(stored(id).meta.effort, std::nullopt);
  EXPECT_FALSE(turn_locked(id));

  // A start dropped without running frees the session.
  ASSERT_TRUE(begin_prompt_turn(rt(), id).has_value());
  EXPECT_FALSE(turn_locked(id));
}

TEST_F(PromptTurnTest, HeldLeaseRefusesTheTurnAndFreesTheTurnLock) {
  // A process id that is certain not to be this one's: 4242, or 4243 if the test itself happens to
  // run as 4242.
  const std::uint32_t other_pid = ::getpid() == 4242 ? 4243 : 4242;
  struct Case {
    const char* name;
    bool in_this_process;  // another turn of this process holds the lease
    EngineErrorKind kind;
  } cases[] = {
      {"another process", false, EngineErrorKind::SessionLocked},
      {"this process", true, EngineErrorKind::SessionBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_session();
    // Keeps the lease of the second case alive during the prompt; in the first case it stays
    // empty, as a bare file stands for the holder.
    std::optional<SessionLease> held;
    if (c.in_this_process) {
      auto lease = acquire_session_lease(history(), uuid(id));
      ASSERT_TRUE(lease.has_value()) << lease.error().display();
      held = std::move(lease).value();
    } else {
      // Written just now and with current times, so the lease does not pass for an abandoned one.
      qm::testing::write_file(
          lease_path(history(), uuid(id)),
          encode_lease_info(
              LeaseInfo{other_pid, "elsewhere", qm::Timestamp::now(), qm::Timestamp::now()}));
    }
    const std::size_t requests_before = provider->request_count();
    auto result = prompt(id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    // The lease is refused after the turn lock has been taken. If the lock were kept, the session
    // would stay busy even once the other holder had gone.
    EXPECT_FALSE(turn_locked(id));
    EXPECT_EQ(provider->request_count(), requests_before);
    // The conversation belongs to the holder, so a refused turn may not write its metadata.
    EXPECT_FALSE(fs::exists(meta_path(history(), uuid(id))));
    // The refused turn leaves the holder's lease alone.
    EXPECT_TRUE(lease_exists(id));

    // Once the holder is gone the session takes turns again.
    if (held) {
      // Done explicitly, since `held` would otherwise keep the lease until the end of the loop
      // body and the next prompt would be refused.
      held->release();
    } else {
      fs::remove(lease_path(history(), uuid(id)));
    }
    provider->push_text("ok");
    auto again = prompt(id);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_FALSE(lease_exists(id));
  }
}

TEST_F(PromptTurnTest, IdentityComesFromTheSystemPromptFileOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;
  } cases[] = {
      {"no file", std::nullopt, std::string(kDefaultIdentity)},
      {"file", "Be brief.\n", "Be brief.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one runtime, so the second also shows that the file is read anew for each
    // turn and not once at the start.
    fs::remove(rt().files.system_prompt_path);
    if (c.file) qm::testing::write_file(rt().files.system_prompt_path, *c.file);
    provider->push_text("ok");
    // The index of the request about to be made; the provider keeps those of earlier cases.
    const std::size_t request = provider->request_count();
    ASSERT_TRUE(prompt(add_session()).has_value());
    const std::string system = system_text(request);
    EXPECT_THAT(system, HasSubstr(c.expected));
    if (c.file) {
      // The file replaces the default identity instead of being added to it.
      EXPECT_THAT(system, ::testing::Not(HasSubstr(std::string(kDefaultIdentity))));
    }
  }
  // Pins the length of the built-in text, so that changing it is a deliberate step.
  EXPECT_EQ(kDefaultIdentity.size(), 58u);
}

TEST_F(PromptTurnTest, UnreadableSystemPromptFailsTheTurnWithIo) {
  // A directory where the file belongs: unreadable whoever runs the test.
  fs::create_directories(rt().files.system_prompt_path);
  const std::string id = add_session();
  auto result = prompt(id);
  ASSERT_FALSE(result.has_value());
  // An unreadable file is an error, unlike a missing one, which gives the default identity: the
  // turn must not run under instructions that nobody chose.
  EXPECT_EQ(result.error().kind(), EngineErrorKind::Io);
  EXPECT_EQ(provider->request_count(), 0u);
  // The failure comes before the model is asked, and the session must be left as free as after a
  // normal turn.
  EXPECT_FALSE(lease_exists(id));
  EXPECT_FALSE(turn_locked(id));
}

TEST_F(PromptTurnTest, DefaultSkillsComeFirstWithoutRepeatsAndMissingOnesAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> expected;
  } cases[] = {
      {"all present", {"a", "b", "c"}, {"a", "b", "c"}},
      {"c missing", {"a", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one runtime, so the skill files of the previous one have to go first.
    for (const auto& entry : fs::directory_iterator(rt().files.skills_dir)) fs::remove(entry);
    for (const auto& name : c.files) {
      qm::testing::write_file(rt().files.skills_dir / (name + ".md"), "skill " + name + " text");
    }
    rt().files.default_skills = {"a", "b"};
    // Repeats the default b on purpose. The defaults a and b come first, then what the session
    // adds, with the second b dropped: a, b, c, ../x.
    const std::string id = add_session(AgentMode::Code, {"b", "c", "../x"});

    provider->push_text("ok");
    const std::size_t request = provider->request_count();
    ASSERT_TRUE(prompt(id).has_value());
    const std::string system = system_text(request);
    std::vector<std::string> seen;
    std::size_t last = 0;
    for (const std::string name : {"a", "b", "c"}) {
      // The heading together with the text that follows it, so a match means the skill was really
      // loaded under its own name. A skill that is not found is left out of `seen`.
      auto at = system.find("### " + name + "\n\nskill " + name + " text");
      if (at == std::string::npos) continue;
      // A second heading of the same name further on would mean that the repeat had not been
      // removed.
      EXPECT_EQ(system.find("### " + name + "\n", at + 1), std::string::npos) << name;
      // Positions may not go down from one name to the next, which checks the order a, b, c within
      // the prompt.
      EXPECT_GE(at, last) << name;
      last = at;
      seen.push_back(name);
    }
    EXPECT_EQ(seen, c.expected);
    // A new conversation records the names asked for, loadable or not.
    EXPECT_THAT(stored(id).meta.skills, ElementsAre("a", "b", "c", "../x"));
  }
}

TEST_F(PromptTurnTest, ArchitectModeOffersOnlyReadOnlyTools) {
  register_tool(*registry, test::fake_tool("read_file", test::kReadTraits));
  register_tool(*registry, test::fake_tool("write_file", edit_tool_traits()));
  // The model asks for a tool it was not offered, which nothing prevents it from doing; the turn
  // has to answer the call without running the tool.
  provider->push_tool_calls({tool_use("w1", "write_file", R"({"path":"x"})")});
  provider->push_text("ok");
  const std::string id = add_session(AgentMode::Architect);

  auto result = prompt(id);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto requests = provider->requests();
  ASSERT_GE(requests.size(), 1u);
  std::vector<std::string> offered;
  for (const auto& d : requests[0].tools) offered.push_back(d.name);
  EXPECT_THAT(offered, ElementsAre("read_file"));

  const auto all = updates(id);
  const ordered_json* call = update_for(all, "tool_call", "w1");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ((*call)["kind"], "edit");  // kinds come from the agent's registry
  const ordered_json* done = update_for(all, "tool_call_update", "w1");
  ASSERT_NE(done, nullptr);
  // The answer to such a call is an ordinary text result that names the tools there are, hence
  // "completed" and not "failed".
  EXPECT_EQ((*done)["status"], "completed");
  EXPECT_EQ((*done)["rawOutput"],
            "Tool 'write_file' is not available to this agent. Available tools: read_file");
  EXPECT_EQ(stored(id).meta.mode, AgentMode::Architect);
}

TEST_F(PromptTurnTest, FailedAppendIsReportedOnceAndTheConversationRewrittenAtTheEnd) {
  // The tool puts a directory where the message file is, so the append of
  // its result fails; the next request puts the file back, so the rewrite at
  // the end can succeed.
  std::string id;
  // Both lambdas take `id` by reference while it is still empty. It is filled in by `add_session`,
  // which has to come after the tool is registered, and the lambdas first run during the turn
  // after that.
  auto jsonl = [&] { return messages_path(history(), uuid(id)); };
  auto aside = [&] { return fs::path(jsonl().string() + ".aside"); };
  register_tool(*registry, test::fake_tool("block", other_tool_traits(),
                                           [&](std::string_view, const ToolContext&) {
                                             fs::rename(jsonl(), aside());
                                             fs::create_directory(jsonl());
                                             return EngineResult<std::string>("blocked");
                                           }));
  provider->push_tool_calls({tool_use("b1", "block", "{}")});
  // Runs when the model is asked the second time, after the result's append has failed and before
  // the turn's last write.
  provider->push([&](const qm::testing::FakeRequest&, const ChunkSender& tx, std::stop_token) {
    fs::remove(jsonl());
    fs::rename(aside(), jsonl());
    tx.send(StreamChunk::text_chunk("after"));
    return EngineResult<LlmResponse>(fake_reply({TextBlock{"after"}}));
  });
  id = add_session();

  std::string err;
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(prompt_to_end_turn_capturing_stderr(id, err, lines));
  // The failed append alone is reported: the reply after it adds no line of its own, and the final
  // rewrite succeeds.
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_THAT(lines[0], HasSubstr("append message"));
  EXPECT_THAT(lines[0], HasSubstr("IO error: "));

  Conversation c = stored(id);
  // The result whose append failed is there too, as the rewrite writes the whole conversation from
  // memory and not just the messages after the failure.
  ASSERT_EQ(c.messages.size(), 4u);  // user, call, result, reply
  EXPECT_EQ(c.messages[2].role, Role::Tool);
  EXPECT_EQ(c.messages[3], Message::text(Role::Assistant, "after"));
  EXPECT_EQ(c.meta.title, "hello");
}

// On a full disk the reply reaches the client but not the history; the
// turn must not answer as if it had succeeded. Whatever the disk took of the
// reply's line is taken back, so the history still loads.
TEST_F(PromptTurnTest, AFullDiskDuringTheReplyFailsTheTurnAndKeepsTheHistoryLoadable) {
  // Room for no bytes at all, and room for 12, which lets the start of the reply's line reach the
  // disk before the write fails.
  for (std::size_t room : {std::size_t{0}, std::size_t{12}}) {
    SCOPED_TRACE(room);
    auto full = std::make_shared<qm::testing::FullDisk>();
    // Swapped in before the turn but not yet full, so the prompt itself can still be stored.
    rt().file_ops = full;
    provider->push([&](const qm::testing::FakeRequest&, const ChunkSender& tx, std::stop_token) {
      full->fill(room);  // the turn's start is on disk; the disk fills now
      tx.send(StreamChunk::text_chunk("lost reply"));
      return EngineResult<LlmResponse>(fake_reply({TextBlock{"lost reply"}}));
    });
    {
      std::lock_guard lk(mu_);
      // `updates` checks each notification against one session id, and those of the previous case
      // name another.
      sent_.clear();
    }
    const std::string id = add_session();

    std::string err;
    std::vector<std::string> lines;
    auto result = prompt_capturing_stderr(id, err, lines);
    EXPECT_GE(full->failed_writes(), 2u);  // the reply's append and the rewrite
    // Puts the normal file operations back; the next case installs a disk of its own.
    rt().file_ops = system_file_ops_handle();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineErrorKind::Io);
    EXPECT_THAT(result.error().display(), HasSubstr("No space left on device"));
    // The client did see the reply, which is why the failed result matters: nothing else tells it
    // that the reply was not kept.
    EXPECT_EQ(updates(id), std::vector<ordered_json>{chunk(text_content("lost reply"))});
    // The reply's append and the rewrite at the end each fail and each report it once.
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_THAT(lines[0], HasSubstr("append message"));
    EXPECT_THAT(lines[1], HasSubstr("rewrite conversation after a failed write"));

    auto loaded = load_conversation(history(), uuid(id));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // In the case with 12 bytes of room a piece of the reply's line was written. It has to be
    // removed again, or the message file would end in a broken line.
    EXPECT_THAT(loaded->messages, ElementsAre(Message::text(Role::User, "hello")));
    EXPECT_EQ(loaded->meta.title, "hello");
    EXPECT_FALSE(lease_exists(id));
    EXPECT_FALSE(turn_locked(id));
  }
}

// A turn of 31 minutes, on a clock moved by hand: each minute ages the lease
// file as a real one would, and the turn's hold must have touched it again
// before another process could judge it abandoned.
TEST_F(PromptTurnTest, ATurnLongerThanTheStaleAgeKeepsItsLease) {
  auto clock = std::make_shared<qm::testing::ManualClock>();
  // Replaced before the turn starts, so that the lease's refresher sleeps on the clock the test
  // moves.
  rt().clock = clock;
  provider->push_hold({StreamChunk::text_chunk("working")});
  const std::string id = add_session();
  const fs::path lock = lease_path(history(), uuid(id));

  std::optional<EngineResult<PromptStopReason>> result;
  std::jthread turn([&] { result = prompt(id); });
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  // Until the refresher is asleep, moving the clock would wake nobody and the first refresh could
  // be missed.
  ASSERT_TRUE(clock->wait_for_sleeper());
  // Each round makes the file one interval older and then lets one interval pass. Without a
  // refresh the age would add up, to 31 intervals at the end; with it the file is back at about
  // now after each round.
  for (int minute = 1; minute <= 31; ++minute) {
    SCOPED_TRACE(minute);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // The first entry is the access time, which is left as it is; the second is the modification
    // time, moved back below.
    timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    times[1].tv_sec -= kLeaseRefreshEvery.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    clock->advance(kLeaseRefreshEvery);
    // The refresher sleeping again means that its refresh for this round is done, so the next
    // `stat` does not race with it.
    ASSERT_TRUE(clock->wait_for_sleeper());
  }
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // Younger than one interval although the last round had aged it by that much: it was touched
  // after that.
  EXPECT_LT(::time(nullptr) - st.st_mtim.tv_sec, kLeaseRefreshEvery.count());
  // The file still names this process, so the lease was kept up and not taken over by someone
  // else.
  EXPECT_EQ(parse_lease_info(qm::testing::read_file(lock)).value().pid,
            static_cast<std::uint32_t>(::getpid()));

  with_session(id, [](SessionState& s) { s.cancel_token.request_stop(); });
  turn.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().display();
  EXPECT_EQ(**result, PromptStopReason::Cancelled);
  EXPECT_FALSE(lease_exists(id));
  EXPECT_EQ(clock->sleepers(), 0u);  // the refresher ended with the turn
}

TEST_F(PromptTurnTest, ProviderErrorFailsTheTurnButKeepsWhatWasWritten) {
  register_tool(*registry, test::fake_tool("read_file", test::kReadTraits));
  // This reply carries usage, yet none may be found in the metadata later, because the turn fails
  // afterwards.
  provider->push_tool_calls({tool_use("c1", "read_file", "{}")}, StopReason::tool_use(),
                            Usage{5, 5, 0, 0});
  provider->push_error(EngineError::api("overloaded"));
  const std::string id = add_session();

  auto result = prompt(id);
  ASSERT_FALSE(result.has_value());
  // The provider's error comes back unchanged, without a wrapper that would hide its kind.
  EXPECT_EQ(result.error(), EngineError::api("overloaded"));

  Conversation c = stored(id);
  // Messages are written as they arise, so what came before the failed second request is kept.
  ASSERT_EQ(c.messages.size(), 3u);  // user, call, result
  EXPECT_EQ(c.messages[0], Message::text(Role::User, "hello"));
  EXPECT_EQ(c.meta.title, "hello");
  EXPECT_EQ(c.meta.model, "m1");
  // A failed loop reports no usage to keep.
  EXPECT_FALSE(c.meta.context_usage.has_value());
  EXPECT_FALSE(lease_exists(id));
  EXPECT_FALSE(turn_locked(id));
}

TEST_F(PromptTurnTest, StoredConversationTakesTheSessionsSettingsAndKeepsItsStoredFields) {
  const std::string id = add_session();
  // Differs from the session in model, provider, directory, effort and mode, so the checks show
  // for each of them which side won.
  ConversationMeta old;
  old.id = uuid(id);
  old.title = "kept title";
  old.model = "o1";
  old.provider = "other";
  old.cwd = fs::path("/somewhere/else");
  old.effort = Effort::High;
  old.mode = AgentMode::Architect;
  old.skills = {"stored"};
  old.context_usage = Usage{1, 1, 0, 0};
  ASSERT_TRUE(save_conversation(history(), Conversation{old,
                                                        {Message::text(Role::User, "before"),
                                                         Message::text(Role::Assistant, "reply")}})
                  .has_value());
  // A skill named only by the stored metadata is not loaded.
  qm::testing::write_file(rt().files.skills_dir / "stored.md", "stored skill text");
  provider->push_text("now");

  ASSERT_TRUE(prompt(id, {TextBlock{"next"}}).has_value());
  Conversation c = stored(id);
  // Model, provider, directory, mode and effort follow the session, since they say what the turn
  // ran with. Title, skills and creation time stay as stored, since they belong to the
  // conversation.
  EXPECT_EQ(c.meta.model, "m1");
  EXPECT_EQ(c.meta.provider, "fake");
  EXPECT_EQ(c.meta.cwd, rt().work_dir);
  EXPECT_EQ(c.meta.mode, AgentMode::Code);
  // The session chose no effort, so none is recorded, whatever was before.
  EXPECT_EQ(c.meta.effort, std::nullopt);
  EXPECT_EQ(c.meta.title, "kept title");
  EXPECT_EQ(c.meta.skills, std::vector<std::string>{"stored"});
  // The reply carried no usage: the stored one stays.
  EXPECT_EQ(c.meta.context_usage, (Usage{1, 1, 0, 0}));
  EXPECT_EQ(c.meta.created_at, old.created_at);
  EXPECT_THAT(
      c.messages,
      ElementsAre(Message::text(Role::User, "before"), Message::text(Role::Assistant, "reply"),
                  Message::text(Role::User, "next"), Message::text(Role::Assistant, "now")));
  // The stored names are kept in the metadata, but the prompt is put together from the defaults
  // and the session's own skills.
  EXPECT_THAT(system_text(), ::testing::Not(HasSubstr("stored skill text")));

  // An effort the session did choose is recorded.
  with_session(id, [](SessionState& s) { s.effort = Effort::Low; });
  provider->push_text("again");
  ASSERT_TRUE(prompt(id, {TextBlock{"more"}}).has_value());
  EXPECT_EQ(stored(id).meta.effort, Effort::Low);
}

TEST_F(PromptTurnTest, PromptContentBecomesTheUserMessage) {
  struct Case {
    const char* name;
    std::vector<ContentBlock> content;
    // Empty when the prompt has no text to take a title from.
    std::optional<std::string> title;
  } cases[] = {
      {"empty prompt", {}, std::nullopt},
      {"text and image", {TextBlock{"see"}, ImageBlock{"aGk=", "image/png"}}, "see"},
      {"image only", {ImageBlock{"aGk=", "image/png"}}, std::nullopt},
      // Megabytes take the paths that move buffers instead of copying them.
      {"large image after text",
       {TextBlock{"what is this?"}, ImageBlock{std::string(3 << 20, 'Q') + "w==", "image/jpeg"}},
       "what is this?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->push_text("ok");
    // The provider keeps the requests of earlier cases, so this case's request is found by its
    // index.
    const std::size_t request = provider->request_count();
    const std::string id = add_session();
    auto result = prompt(id, c.content);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    Conversation stored_conversation = stored(id);
    ASSERT_EQ(stored_conversation.messages.size(), 2u);
    // The blocks are stored unchanged and in order. An empty prompt still makes a user message,
    // one without blocks.
    EXPECT_EQ(stored_conversation.messages[0], (Message{Role::User, c.content}));
    EXPECT_EQ(stored_conversation.meta.title, c.title);
    const auto requests = provider->requests();
    ASSERT_GT(requests.size(), request);
    ASSERT_FALSE(requests[request].messages.empty());
    // The model gets the same blocks as the last message of the request, so nothing was lost by
    // moving the content into the store first.
    EXPECT_EQ(requests[request].messages.back(), (Message{Role::User, c.content}));
  }
}

TEST_F(PromptTurnTest, UnloadableConversationFailsTheTurnAndReleasesEverything) {
  const std::string id = add_session();
  // Metadata that is there but cannot be read is not the same as none: taking it for a new
  // conversation would overwrite it.
  qm::testing::write_file(meta_path(history(), uuid(id)), "not metadata");
  auto result = prompt(id);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineErrorKind::Json) << result.error().display();
  EXPECT_EQ(provider->request_count(), 0u);
  EXPECT_FALSE(lease_exists(id));
  EXPECT_FALSE(turn_locked(id));
  // Nothing was written over the file that could not be read.
  std::string text;
  {
    std::ifstream in(meta_path(history(), uuid(id)));
    // Reads the raw bytes, as the store itself cannot load this file.
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "not metadata");
  // The prompt was not appended either, so the failed turn leaves the folder as it found it.
  EXPECT_FALSE(fs::exists(messages_path(history(), uuid(id))));
}

TEST_F(PromptTurnTest, FailedTurnStartSkipsAppendsAndRewritesAtTheEnd) {
  // Metadata with a working directory that is not UTF-8 cannot be written,
  // so recording the turn's start fails before the user's message is
  // appended. Appending would still work; the turn must not try.
  register_tool(*registry, test::fake_tool("read_file", test::kReadTraits));
  provider->push_tool_calls({tool_use("c1", "read_file", "{}")});
  provider->push_text("done");
  const std::string id = add_session();
  // Just the recorded `cwd` is spoiled. `effective_cwd` still names the work directory, so the
  // turn itself can run.
  with_session(id, [](SessionState& s) { s.cwd = fs::path("/bad-\xff-cwd"); });

  std::string err;
  std::vector<std::string> lines;
  // The turn still ends normally although its metadata could not be written.
  ASSERT_NO_FATAL_FAILURE(prompt_to_end_turn_capturing_stderr(id, err, lines));
  // One line per failure: the start, then the final rewrite (whose metadata
  // cannot be written either); no append was attempted in between.
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_THAT(lines[0], HasSubstr("record turn start"));
  EXPECT_THAT(lines[1], HasSubstr("rewrite conversation after a failed write"));

  // The rewrite put every message of the turn in the message file.
  auto messages = read_messages(history(), uuid(id));
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  ASSERT_EQ(messages->size(), 4u);  // user, call, result, reply
  EXPECT_EQ(messages->front(), Message::text(Role::User, "hello"));
  EXPECT_EQ(messages->back(), Message::text(Role::Assistant, "done"));
  EXPECT_FALSE(lease_exists(id));
}

// --- Prompt conversion ----------------------------------------------------------

EngineResult<std::vector<ContentBlock>> convert_text(std::string_view json) {
  // Takes the text through reading, decoding and converting. Errors of the first two steps are
  // turned into Parse errors, while an error from `convert_prompt` passes through as it is, so a
  // test can tell a malformed block from a refused one.
  auto doc = qm::json::read(json);
  if (!doc) return qm::Unexpected{EngineError::parse(doc.error().to_string())};
  auto blocks = decode_prompt_blocks(doc->root());
  if (!blocks) return qm::Unexpected{EngineError::parse(blocks.error().to_string())};
  return convert_prompt(*blocks);
}

// Members that are accepted but not used, such as annotations, `_meta` or an image's uri, leave no
// trace in the result. A resource link becomes a line of text with its name and uri, and the
// resource itself is not opened.
TEST(PromptConversion, ConvertsAcceptedBlocksInOrder) {
  struct Case {
    const char* json;
    std::vector<ContentBlock> expected;
  } cases[] = {
      {"[]", {}},
      {R"([{"type":"text","text":"look","annotations":null,"_meta":{"x":1}},
           {"type":"image","data":"aGk=","mimeType":"image/png","uri":"file:///i.png"}])",
       {TextBlock{"look"}, ImageBlock{"aGk=", "image/png"}}},
      {R"([{"type":"resource_link","name":"notes.md","uri":"file:///w/notes.md",
            "mimeType":"text/markdown"}])",
       {TextBlock{"[referenced resource: notes.md (file:///w/notes.md)]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto content = convert_text(c.json);
    ASSERT_TRUE(content.has_value()) << content.error().display();
    EXPECT_EQ(*content, c.expected);
  }
}

TEST(PromptConversion, RefusesAudioAndEmbeddedResources) {
  struct Case {
    const char* json;
    // Null where the blocks cannot even be decoded, and a Parse error is expected in place of a
    // refusal.
    const char* display;
  } cases[] = {
      {R"([{"type":"text","text":"hi"},{"type":"audio","data":"AA==","mimeType":"audio/wav"}])",
       "Invalid argument: audio prompt content is not supported"},
      {R"([{"type":"resource","resource":{"uri":"file:///a","text":"x"}},{"type":"audio"}])",
       nullptr},  // a malformed later block fails the whole request first
      {R"([{"type":"resource","resource":{"uri":"file:///a","text":"x"}}])",
       "Invalid argument: embedded resource prompt content is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto content = convert_text(c.json);
    ASSERT_FALSE(content.has_value());
    if (c.display) {
      EXPECT_EQ(content.error().kind(), EngineErrorKind::InvalidArgument);
      EXPECT_EQ(content.error().display(), c.display);
    } else {
      // The resource in front would be refused on its own, but the decoder goes through the whole
      // list before conversion starts, and the audio block without its data fails there.
      EXPECT_EQ(content.error().kind(), EngineErrorKind::Parse);
    }
  }
}

TEST(PromptConversion, MalformedBlocksAreDecodeErrors) {
  struct Case {
    const char* json;
    // A part of the decoder's message is enough, since its full text may say more around it.
    const char* message;
  } cases[] = {
      {R"({"type":"text"})", "invalid type: map, expected a sequence"},
      {R"(["text"])", "expected internally tagged enum ContentBlock"},
      {R"([{"text":"x"}])", "missing field `type`"},
      {R"([{"type":"text","type":"text","text":"x"}])", "duplicate field `type`"},
      {R"([{"type":5}])", "invalid type: integer `5`"},
      {R"([{"type":"video"}])", "unknown variant `video`, expected one of `text`, `image`"},
      {R"([{"type":"text"}])", "missing field `text`"},
      {R"([{"type":"image","data":"aGk="}])", "missing field `mimeType`"},
      {R"([{"type":"image","data":"aGk=","mimeType":5}])",
       "invalid type: integer `5`, expected a string"},
      {R"([{"type":"resource_link","name":"n"}])", "missing field `uri`"},
      {R"([{"type":"resource","resource":"x"}])", "expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = qm::json::read(c.json);
    // The text itself has to be readable JSON, so that the error below comes from the decoder.
    // That includes the block with two `type` keys: the reader accepts it and leaves the repeat
    // for the decoder to refuse.
    ASSERT_TRUE(doc.has_value());
    auto blocks = decode_prompt_blocks(doc->root());
    ASSERT_FALSE(blocks.has_value());
    EXPECT_THAT(blocks.error().to_string(), HasSubstr(c.message));
  }
}

TEST(PromptConversion, BlocksBuiltByHandStillNeedTheirFields) {
  // Skips the decoder, which would have noticed the missing data and mimeType. Conversion has to
  // check for itself, and it reports an invalid argument rather than a parse error.
  auto content = convert_prompt({PromptBlock{"image", ordered_json{{"type", "image"}}}});
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().kind(), EngineErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace quillmar
