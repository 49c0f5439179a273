/*
 * Polls a condition, sleeping a millisecond between tries, until it holds or the limit passes; it
 * is tried before the clock is read, so it runs at least once.
 */
#include "testing/eventually.hpp"

#include <thread>

namespace qm::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qm::testing
