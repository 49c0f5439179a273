/*
 * Keeps a time that moves only through advance(), which wakes the sleepers to check their
 * deadlines. A sleeper lists its deadline while it waits, so a test can wait for it before
 * advancing.
 */
#include "testing/manual_clock.hpp"

namespace qm::testing {

Deadline ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::sleep_until(Deadline deadline, std::stop_token stop) const {
  std::unique_lock lk(mu_);
  auto entry = sleeping_.insert(deadline);
  cv_.notify_all();  // wait_for_sleeper may be looking for this one
  // The result is the condition's value, so a stop before the deadline gives false.
  const bool reached = cv_.wait(lk, stop, [&] { return now_ >= deadline; });
  sleeping_.erase(entry);
  cv_.notify_all();
  return reached;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<Deadline::duration>(by);
  cv_.notify_all();
}

bool ManualClock::wait_for_sleeper(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // A released sleeper may still be listed, so its deadline must lie ahead: at time 10, {5} does
  // not count but {5, 12} does.
  return cv_.wait_for(lk, limit, [&] { return !sleeping_.empty() && *sleeping_.rbegin() > now_; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleeping_.size();
}

}  // namespace qm::testing
