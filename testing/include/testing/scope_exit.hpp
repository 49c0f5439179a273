// Runs a callable when the scope ends, however it ends: a test uses it to
// settle what another thread waits on (answer a request, cancel a turn), so
// that a failed assertion, which returns early, leaves nothing waiting.
#pragma once

#include <utility>

namespace qm::testing {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

template <typename F>
[[nodiscard]] ScopeExit<F> on_scope_exit(F f) {
  return ScopeExit<F>(std::move(f));
}

}  // namespace qm::testing
