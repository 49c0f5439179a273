/*
 * Checks how RetryProvider and is_retryable treat failed requests, with no network and no real
 * waiting. Each test scripts a list of attempts, sends a request through the wrapper, and looks at
 * the result, the number of calls that reached the inner provider and the pauses asked for. The
 * wrapper sleeps through an injected function, whose return value says whether to go on. Replies
 * scripted as "never" are traps: they succeed, so an attempt too many turns the expected error
 * into a success.
 */
#include "engine/core/llm/retry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/llm/http.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// One scripted attempt: the increments it sends, then its result.
struct Attempt {
  // Sent by stream() alone; complete() ignores them.
  std::vector<std::string> chunks;
  // Takes a reply() for success or a qm::Unexpected around an error for failure.
  EngineResult<LlmResponse> result;
};

LlmResponse reply(std::string text) {
  LlmResponse r;
  r.message.content = {TextBlock{std::move(text)}};
  r.stop_reason = StopReason::end_turn();
  return r;
}

EngineError http(std::uint16_t status, std::optional<std::chrono::nanoseconds> retry_after = {}) {
  return EngineError::http(status, "{\"error\":\"x\"}", retry_after);
}

// The provider interface is const, so playing the script changes mutable members, which the mutex
// guards.
class ScriptedProvider : public LlmProvider {
 public:
  explicit ScriptedProvider(std::vector<Attempt> script) : script_(script.begin(), script.end()) {}

  EngineResult<LlmResponse> complete(std::span<const Message>, std::span<const ToolDefinition>,
                                     std::stop_token) const override {
    return next().result;
  }
  EngineResult<LlmResponse> stream(std::span<const Message>, std::span<const ToolDefinition>,
                                   ChunkSender chunks, std::stop_token) const override {
    Attempt a = next();
    // The attempt was taken out under the lock, but the chunks go out after its release. Nothing
    // here depends on a chunk being received, so the script plays to its end even when the
    // receiver is gone.
    for (auto& c : a.chunks) chunks.send(StreamChunk::text_chunk(c));
    return a.result;
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  Attempt next() const {
    std::lock_guard lk(mu_);
    // Counted before the script is looked at, so a call past its end still shows up in calls().
    ++calls_;
    // Popping an empty deque would be undefined behaviour, so a surplus call gets an error
    // instead.
    if (script_.empty()) return {{}, qm::Unexpected{EngineError::other("script exhausted")}};
    Attempt a = std::move(script_.front());
    script_.pop_front();
    return a;
  }
  mutable std::mutex mu_;
  mutable std::deque<Attempt> script_;
  mutable int calls_ = 0;
};

struct Fixture {
  // The sleep function captures `this`, so a Fixture must stay where it was built: a copy or a
  // move would leave the wrapper recording into the old object.
  explicit Fixture(std::vector<Attempt> script)
      : inner(std::make_shared<ScriptedProvider>(std::move(script))),
        retry(inner, [this](std::chrono::nanoseconds d, std::stop_token) {
          sleeps.push_back(d);
          // True means the pause ran its full length, so the wrapper goes on to the next attempt.
          return true;
        }) {}

  EngineResult<LlmResponse> complete() { return retry.complete(messages, {}, never.get_token()); }
  // The chunks are read on the same thread once the call has returned, so the channel has to hold
  // all of them until then.
  EngineResult<LlmResponse> stream(std::vector<std::string>& received) {
    auto [tx, rx] = make_chunk_channel();
    auto r = retry.stream(messages, {}, std::move(tx), never.get_token());
    while (auto c = rx.try_receive()) received.push_back(c->text);
    return r;
  }

  // Must stay declared before `retry`: members are initialised in declaration order, and the
  // wrapper is built from this pointer.
  std::shared_ptr<ScriptedProvider> inner;
  std::vector<std::chrono::nanoseconds> sleeps;
  RetryProvider retry;
  std::vector<Message> messages = {Message::text(Role::User, "hi")};
  std::stop_source never;
};

// The codes next to retryable ones (501, 505, 528) show that single statuses are listed, not a
// range. The Retry-After limit is inclusive: 10 s passes, while 10.001 s makes the same 429 final.
TEST(IsRetryable, ByKindStatusAndRetryAfter) {
  struct Case {
    const char* what;
    EngineError error;
    bool retryable;
  };
  const Case cases[] = {
      {"429", http(429), true},
      {"500", http(500), true},
      {"502", http(502), true},
      {"503", http(503), true},
      {"504", http(504), true},
      {"529", http(529), true},
      {"501", http(501), false},
      {"505", http(505), false},
      {"528", http(528), false},
      {"400", http(400), false},
      {"401", http(401), false},
      {"403", http(403), false},
      {"404", http(404), false},
      {"408", http(408), false},
      {"Retry-After 9.999 s", http(429, 9999ms), true},
      {"Retry-After 10 s", http(429, 10s), true},
      {"Retry-After 10.001 s", http(429, 10001ms), false},
      {"Retry-After 30 s", http(503, 30s), false},
      {"incomplete", EngineError::incomplete_response("stream ended"), true},
      {"refused", request_error({qm::HttpErrorKind::kConnect, "refused"}), true},
      {"connect time-out", request_error({qm::HttpErrorKind::kConnectTimeout, "t"}), true},
      {"read time-out", request_error({qm::HttpErrorKind::kIdleTimeout, "t"}), true},
      {"invalid URL", request_error({qm::HttpErrorKind::kInvalidRequest, "url"}), false},
      {"cancelled", request_error({qm::HttpErrorKind::kCancelled, ""}), false},
      {"TLS", request_error({qm::HttpErrorKind::kTls, "cert"}), false},
      {"context", EngineError::context_window_exceeded("too long"), false},
      {"api", EngineError::api("overloaded"), false},
      {"parse", EngineError::parse("x"), false},
      {"json", EngineError::json("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable(c.error), c.retryable) << c.what;
}

TEST(RetryProvider, GivesUpAfterFourAttemptsWithDoublingPauses) {
  Fixture f({{{}, qm::Unexpected{http(503)}},
             {{}, qm::Unexpected{http(503)}},
             {{}, qm::Unexpected{http(503)}},
             {{}, qm::Unexpected{EngineError::http(503, "last", std::nullopt)}}});
  auto r = f.complete();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is(EngineErrorKind::Http));
  // The three earlier 503s carry another body, so this tells the fourth error from the ones before
  // it.
  EXPECT_EQ(r.error().http_info()->body, "last") << "the last error, unchanged";
  EXPECT_EQ(f.inner->calls(), 4);
  // Four attempts have three gaps between them; no pause follows the last failure.
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
}

TEST(RetryProvider, RetryAfterSetsThePauseOrEndsTheRequest) {
  {
    // Without the header the first pause would be 1 s, so 10 s shows that the header's value
    // replaces it.
    Fixture f({{{}, qm::Unexpected{http(429, 10s)}}, {{}, reply("ok")}});
    EXPECT_TRUE(f.complete().has_value());
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{10s}));
  }
  {
    Fixture f({{{}, qm::Unexpected{http(429, 2500ms)}}, {{}, reply("ok")}});
    EXPECT_TRUE(f.complete().has_value());
    EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{2500ms}));
  }
  // A wait above the limit is not shortened to 10 s: the error comes back at once, with its
  // retry_after kept for the caller to read.
  for (auto ra : {11s, 30s}) {
    Fixture f({{{}, qm::Unexpected{http(429, ra)}}, {{}, reply("never")}});
    auto r = f.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().http_info()->retry_after, std::chrono::nanoseconds(ra));
    EXPECT_EQ(f.inner->calls(), 1);
    EXPECT_TRUE(f.sleeps.empty());
  }
}

TEST(RetryProvider, FinalErrorsAreReturnedAfterOneAttempt) {
  for (std::uint16_t status : {501, 400, 401, 403, 404, 408}) {
    Fixture f({{{}, qm::Unexpected{http(status)}}, {{}, reply("never")}});
    EXPECT_FALSE(f.complete().has_value());
    EXPECT_EQ(f.inner->calls(), 1) << status;
  }
  Fixture f({{{}, qm::Unexpected{request_error({qm::HttpErrorKind::kInvalidRequest, "url"})}},
             {{}, reply("never")}});
  EXPECT_FALSE(f.complete().has_value());
  EXPECT_EQ(f.inner->calls(), 1);
}

TEST(RetryProvider, TransientFailuresThenSuccess) {
  // Three different kinds of failure share one count, so the pauses still double from 1 s to 4 s.
  Fixture f({{{}, qm::Unexpected{EngineError::incomplete_response("cut")}},
             {{}, qm::Unexpected{request_error({qm::HttpErrorKind::kConnect, "refused"})}},
             {{}, qm::Unexpected{request_error({qm::HttpErrorKind::kIdleTimeout, "idle"})}},
             {{}, reply("finally")}});
  auto r = f.complete();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, reply("finally"));
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
}

// Chunks already sent cannot be taken back, so a second attempt would repeat the text from its
// start. An incomplete response is otherwise retryable; in the second case the delivered "par" and
// "tial" alone rule it out.
TEST(RetryProvider, StreamRetriesOnlyAttemptsThatDeliveredNothing) {
  {
    Fixture f({{{}, qm::Unexpected{http(503)}}, {{"Hel", "lo"}, reply("Hello")}});
    std::vector<std::string> got;
    auto r = f.stream(got);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(got, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(f.sleeps.size(), 1u);
  }
  {
    Fixture f({{{"par", "tial"}, qm::Unexpected{EngineError::incomplete_response("cut")}},
               {{"again"}, reply("never")}});
    std::vector<std::string> got;
    auto r = f.stream(got);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(EngineErrorKind::IncompleteResponse));
    EXPECT_EQ(got, (std::vector<std::string>{"par", "tial"})) << "partial output stays";
    EXPECT_EQ(f.inner->calls(), 1);
  }
}

TEST(RetryProvider, StreamWithDroppedReceiverIsNotRetriedAfterOutput) {
  Fixture f({{{"lost"}, qm::Unexpected{http(503)}}, {{}, reply("never")}});
  // Fixture::stream would keep the receiver alive, so the channel is made here and the receiver
  // destroyed before the request starts. The single call then shows that sending a chunk is enough
  // to bar a retry, even if nobody receives it.
  auto [tx, rx] = make_chunk_channel();
  { auto dropped = std::move(rx); }
  auto r = f.retry.stream(f.messages, {}, std::move(tx), f.never.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_info()->status, 503);
  EXPECT_EQ(f.inner->calls(), 1);
}

TEST(RetryProvider, StopDuringThePauseReturnsTheLastError) {
  auto inner = std::make_shared<ScriptedProvider>(
      std::vector<Attempt>{{{}, qm::Unexpected{http(503)}}, {{}, reply("never")}});
  std::stop_source stop;
  bool got_callers_token = false;
  // Stands in for a turn cancelled while the wrapper sleeps: the sleep
  // receives the caller's token and reports that it was cut short.
  RetryProvider retry(inner, [&](std::chrono::nanoseconds, std::stop_token token) {
    // Stop tokens compare equal when they share one stop state, so this holds only for a token of
    // the caller's own source.
    got_callers_token = token == stop.get_token();
    stop.request_stop();
    return false;
  });
  std::vector<Message> messages = {Message::text(Role::User, "hi")};
  auto r = retry.complete(messages, {}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_info()->status, 503);
  EXPECT_EQ(inner->calls(), 1);
  EXPECT_TRUE(got_callers_token);

  // An already stopped request is not retried at all.
  auto again = std::make_shared<ScriptedProvider>(
      std::vector<Attempt>{{{}, qm::Unexpected{http(503)}}, {{}, reply("never")}});
  RetryProvider stopped(again, [](std::chrono::nanoseconds, std::stop_token) {
    // ADD_FAILURE records the failure without returning, which a lambda that must return a bool
    // needs.
    ADD_FAILURE() << "slept after stop";
    return true;
  });
  // The sleep above has already stopped this source, and a stop cannot be undone. The first
  // attempt is still made; the stop only rules out the pause and the retry after it.
  EXPECT_FALSE(stopped.complete(messages, {}, stop.get_token()).has_value());
  EXPECT_EQ(again->calls(), 1);
}

}  // namespace
}  // namespace quillmar
