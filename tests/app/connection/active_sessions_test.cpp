// The openings of a connection's sessions: each session's wait on its agent
// holds up that session alone.
#include "app/connection/active_sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;

TEST(ActiveSessionsTest, AnOpeningHoldsUpOnlyItsOwnSession) {
  ActiveSessions sessions;
  std::optional<OpeningHold> held(sessions.hold_opening("slow-chat"));

  // Every other session opens while it is held, however its id hashes.
  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      const auto opening = sessions.hold_opening("chat-" + std::to_string(i));
    }
  });
  const bool others_went_on = others.wait_for(60s) == std::future_status::ready;

  // The same session's next opening waits for the one held.
  std::atomic<bool> second_in = false;
  auto second = std::async(std::launch::async, [&] {
    const auto opening = sessions.hold_opening("slow-chat");
    second_in = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_in.load());
  held.reset();
  // Bounded, and the held opening let go first, so that a failure ends
  // rather than leaving a thread waiting.
  EXPECT_TRUE(others_went_on);
  ASSERT_EQ(others.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(second_in.load());

  // Each lock goes with its last holder: the session can be held again.
  const auto again = sessions.hold_opening("slow-chat");
}

}  // namespace
}  // namespace quillmar::app
