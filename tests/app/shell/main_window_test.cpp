// The window's count of its own reloads after the page's web process ended:
// when it loads the page again by itself and when it stops and asks.
#include "app/shell/main_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillmar::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(PageReloads, LoadsThePageAgainUntilItKeepsStoppingWithinTheSpan) {
  static_assert(kMaxPageReloads == 3 && kPageReloadSpan == 60s, "the table below counts on these");
  struct Case {
    std::string name;
    // When the web process ended, from the start, and whether the page was
    // to be loaded again each time.
    std::vector<std::pair<std::chrono::milliseconds, bool>> ends;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"one end", {{0ms, true}}},
      {"four in a row", {{0ms, true}, {1ms, true}, {2ms, true}, {3ms, false}}},
      {"a refusal holds while the three stay within the span",
       {{0ms, true}, {10s, true}, {20s, true}, {30s, false}, {59'999ms, false}}},
      {"the oldest leaves the span: one more",
       {{0ms, true}, {10s, true}, {20s, true}, {60s, true}, {61s, false}, {70s, true}}},
      {"refusals are not counted",
       {{0ms, true}, {1s, true}, {2s, true}, {3s, false}, {4s, false}, {60s, true}, {61s, true},
        {62s, true}, {63s, false}}},
      {"one every twenty-one seconds, for ever",
       {{0s, true}, {21s, true}, {42s, true}, {63s, true}, {84s, true}, {105s, true}, {126s, true}}},
  };
  // clang-format on
  const auto start = std::chrono::steady_clock::time_point{} + 24h;
  for (const Case& c : cases) {
    PageReloads reloads;
    for (const auto& [at, expected] : c.ends) {
      EXPECT_EQ(reloads.allow(start + at), expected)
          << c.name << ", end at " << at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace quillmar::app::shell
