// Bounded polling for tests that wait on another thread's progress.
#pragma once

#include <chrono>
#include <functional>

namespace qm::testing {

// Polls `condition` every millisecond until it holds (true) or `limit` has
// passed (false). The limit is a safety bound, not a timing assertion: keep it
// generous.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qm::testing
