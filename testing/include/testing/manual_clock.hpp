// A clock that moves only when the test moves it, for periodic work that
// would otherwise make a test wait minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

#include "support/concurrency.hpp"

namespace qm::testing {

// Thread-safe. Sleepers wake when advance() takes the time to their deadline
// or when their stop is requested.
class ManualClock final : public qm::WaitClock {
 public:
  Deadline now() const override;
  bool sleep_until(Deadline deadline, std::stop_token stop) const override;

  void advance(std::chrono::nanoseconds by);
  // Blocks until some thread sleeps on this clock until a time after now(),
  // that is, a sleeper has done everything that was due and gone back to
  // sleep. False when that does not happen within `limit` of real time.
  bool wait_for_sleeper(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Threads sleeping on this clock now.
  std::size_t sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  // An arbitrary start, far from the epoch so that nothing mistakes it for
  // an unset time.
  Deadline now_ = Deadline{} + std::chrono::hours(24);
  mutable std::multiset<Deadline> sleeping_;
};

}  // namespace qm::testing
