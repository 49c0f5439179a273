// A turn whose model reply passes the reply limit, from the prompt to the
// stored conversation, with a real provider client against a loopback server.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/core/conversation_store.hpp"
#include "engine/core/llm/openai.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using qm::testing::sse_data;

// In bytes. The display text checked in the test spells this out as 2 KiB, so a new value here
// needs a new literal there.
constexpr std::size_t kLimit = 2048;

// No tool is offered here, so no question is ever asked.
class AllowAll final : public PermissionHandler {
 public:
  PermissionDecision request(const PermissionRequest&, std::stop_token) const override {
    return PermissionDecision::AllowOnce;
  }
};

// A finished reply of `text` in `pieces` content events.
MockResponse reply(const std::string& text, std::size_t pieces = 1) {
  std::vector<std::string> events;
  events.push_back(sse_data(R"({"choices":[{"delta":{"role":"assistant"}}]})"));
  for (std::size_t i = 0; i < pieces; ++i) {
    // The text goes into the JSON literal unescaped, so callers may pass only characters that need
    // no JSON escape: a quote or a backslash would break the event.
    events.push_back(sse_data(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})"));
  }
  events.push_back(sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"));
  events.push_back(sse_data("[DONE]"));
  return MockResponse::event_stream(std::move(events));
}

std::string text_of(const Message& m) {
  std::string out;
  for (const auto& b : m.content) {
    // Blocks of other kinds add nothing, so a message without text gives an empty string.
    if (const auto* t = std::get_if<TextBlock>(&b)) out += t->text;
  }
  return out;
}

class ReplyLimitTurnTest : public ::testing::Test {
 protected:
  // Puts one session straight into the runtime's map instead of creating it through the runtime,
  // with a provider whose base address is the loopback server and whose reply limit is kLimit.
  ReplyLimitTurnTest() {
    OpenAiSettings settings;
    settings.api_base = server_.url() + "/v1";
    settings.model = "m1";
    settings.max_reply_bytes = kLimit;
    qm::HttpClientOptions options;
    options.connect_timeout = 10s;
    options.idle_timeout = 10s;
    auto provider = std::make_shared<OpenAiCompatibleProvider>(
        settings, qm::HttpClient::create(options).value());
    Config config = qm::testing::test_runtime_config();
    for (auto& [name, entry] : config.providers) entry.api_key.reset();
    runtime_ = qm::testing::make_test_runtime(dir_.path(), provider, nullptr, config);

    SessionState s;
    s.resolved = runtime_->default_resolved;
    s.cwd = runtime_->work_dir;
    s.effective_cwd = runtime_->work_dir;
    s.id = qm::Uuid::new_v4();
    s.last_used = std::chrono::steady_clock::now();
    // Kept as a string before s is moved from. The key below is built from id_ and not from s,
    // since the arguments of one call have no fixed evaluation order.
    id_ = s.id.to_string();
    runtime_->with_sessions(
        [&](SessionMap& sessions) { sessions.insert_or_assign(session_key(id_), std::move(s)); });
  }

  EngineResult<PromptStopReason> prompt(std::string text) {
    return run_prompt_turn(runtime_, id_, {TextBlock{std::move(text)}},
                           std::make_shared<AllowAll>(), local_only_file_system(),
                           [this](ordered_json params) {
                             std::lock_guard lk(mu_);
                             const auto& update = params.at("update");
                             // Other kinds of update pass through uncounted; the sum covers reply
                             // text alone.
                             if (update.value("sessionUpdate", "") == "agent_message_chunk") {
                               streamed_ += update.at("content").value("text", "").size();
                             }
                           });
  }

  // Reads the history from disk, not from the runtime's memory. A failed read is reported here and
  // gives an empty vector, so the size check in the caller stops the test.
  std::vector<Message> stored() {
    auto messages = read_messages(runtime_->files.history_dir, *qm::Uuid::parse(id_));
    EXPECT_TRUE(messages.has_value()) << messages.error().display();
    return messages.value_or(std::vector<Message>{});
  }

  std::size_t streamed() {
    std::lock_guard lk(mu_);
    return streamed_;
  }

  // Members are destroyed in reverse order, so the runtime handle is released before the folder
  // and the server it works with.
  MockHttpServer server_;
  qm::testing::TempDir dir_{"qm-reply-limit"};
  RuntimeHandle runtime_;
  std::string id_;
  std::mutex mu_;
  // Bytes of reply text seen by the callback, guarded by mu_. It is not reset between turns.
  std::size_t streamed_ = 0;
};

// The cut reply fails its turn with the limit named and leaves nothing in
// the history; the turns before it stay readable and the next one works.
TEST_F(ReplyLimitTurnTest, AReplyPastTheLimitFailsItsTurnAndKeepsTheSessionUsable) {
  server_.push(reply("first answer"));
  auto first = prompt("one");
  ASSERT_TRUE(first.has_value()) << first.error().display();

  // 4 * 2048 / 256 is 32 pieces, 8192 bytes of text in all. Each piece alone is far below the
  // limit, so the reply can only pass it as the pieces add up.
  server_.push(reply(std::string(256, 'z'), 4 * kLimit / 256));
  auto cut = prompt("two");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), reply_too_large(kLimit)) << cut.error().display();
  EXPECT_EQ(cut.error().display(), "API error: model reply exceeds the 2 KiB limit");
  // The count runs on from the first turn, whose answer has 12 bytes, so at most 12 + 2048 = 2060
  // bytes may have been streamed by now.
  EXPECT_LE(streamed(), std::string("first answer").size() + kLimit);

  std::vector<Message> after_cut = stored();
  // The prompt of the failed turn stays stored; only its reply is absent.
  ASSERT_EQ(after_cut.size(), 3u);
  EXPECT_EQ(after_cut[0], Message::text(Role::User, "one"));
  EXPECT_EQ(text_of(after_cut[1]), "first answer");
  EXPECT_EQ(after_cut[2], Message::text(Role::User, "two"));

  server_.push(reply("third answer"));
  auto third = prompt("three");
  ASSERT_TRUE(third.has_value()) << third.error().display();
  EXPECT_EQ(*third, PromptStopReason::EndTurn);
  std::vector<Message> after_third = stored();
  // Two user messages now follow each other, "two" without an answer and then "three", and the
  // turn still succeeds.
  ASSERT_EQ(after_third.size(), 5u);
  EXPECT_EQ(after_third[3], Message::text(Role::User, "three"));
  EXPECT_EQ(text_of(after_third[4]), "third answer");
  // One request for each prompt: the cut reply did not make the engine ask again.
  EXPECT_EQ(server_.request_count(), 3u);
}

}  // namespace
}  // namespace quillmar
