#include "app/connection/active_sessions.hpp"

#include <utility>

namespace quillmar::app {

void ActiveSessions::store(SessionSubscription subscription) {
  // The replaced subscription is released outside the lock: its release
  // takes the router's lock, and the two are never held together.
  std::optional<SessionSubscription> replaced;
  {
    std::lock_guard lk(idle_mu_);
    auto it = idle_.find(subscription.session_id());
    if (it != idle_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(subscription);
    } else {
      std::string id = subscription.session_id();
      idle_.emplace(std::move(id), std::move(subscription));
    }
  }
}

std::optional<SessionSubscription> ActiveSessions::take(const std::string& session_id) {
  std::lock_guard lk(idle_mu_);
  auto it = idle_.find(session_id);
  if (it == idle_.end()) return std::nullopt;
  std::optional<SessionSubscription> out(std::move(it->second));
  idle_.erase(it);
  return out;
}

bool ActiveSessions::is_open(const std::string& session_id) const {
  std::lock_guard lk(idle_mu_);
  return idle_.contains(session_id);
}

bool ActiveSessions::is_turn_running(const std::string& session_id) const {
  std::lock_guard lk(running_mu_);
  return running_.contains(session_id);
}

bool ActiveSessions::any_turn_running() const {
  std::lock_guard lk(running_mu_);
  return !running_.empty();
}

std::set<std::string, std::less<>> ActiveSessions::running_sessions() const {
  std::lock_guard lk(running_mu_);
  return running_;
}

EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>& sessions,
                                   const std::string& session_id) {
  std::optional<SessionSubscription> sub = sessions->take(session_id);
  if (!sub) {
    return qm::Unexpected{EngineError::other(
        "session " + session_id +
        " not active \xE2\x80\x94 call activate_session first (or a prompt is already running)")};
  }
  {
    std::lock_guard lk(sessions->running_mu_);
    sessions->running_.insert(session_id);
  }
  return TurnGuard(session_id, std::move(*sub), sessions,
                   sessions->restart_epoch_.load(std::memory_order_acquire));
}

void ActiveSessions::clear() {
  restart_epoch_.fetch_add(1, std::memory_order_acq_rel);
  std::map<std::string, SessionSubscription, std::less<>> closed;
  {
    std::lock_guard lk(idle_mu_);
    closed.swap(idle_);
  }
}

TurnGuard::TurnGuard(TurnGuard&& o) noexcept
    : session_id_(std::move(o.session_id_)),
      subscription_(std::move(o.subscription_)),
      owner_(std::move(o.owner_)),
      epoch_(o.epoch_) {
  o.subscription_.reset();
}

void TurnGuard::release() noexcept {
  if (!owner_) return;
  auto owner = std::move(owner_);
  {
    std::lock_guard lk(owner->running_mu_);
    owner->running_.erase(session_id_);
  }
  std::optional<SessionSubscription> sub = std::move(subscription_);
  subscription_.reset();
  if (sub && owner->restart_epoch_.load(std::memory_order_acquire) == epoch_) {
    owner->store(std::move(*sub));
  }
}

}  // namespace quillmar::app
