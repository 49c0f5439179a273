/*
 * Keeps the subscriptions of idle sessions and the ids of those with a turn running. begin_turn
 * moves a subscription out of the idle map into a TurnGuard, whose release hands it back through
 * store_back. clear empties the idle map and raises the epoch, so a guard from an earlier epoch
 * has its subscription dropped instead of stored. Idle, running and opening state have a mutex
 * each, and no method here holds two of those together.
 */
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
      // The key is copied out first, so that it does not depend on a subscription being moved
      // from.
      std::string id = subscription.session_id();
      idle_.emplace(std::move(id), std::move(subscription));
    }
  }
}

OpeningHold ActiveSessions::hold_opening(std::string_view session_id) {
  Openings::iterator entry;
  {
    std::lock_guard lk(openings_mu_);
    entry = openings_.find(session_id);
    if (entry == openings_.end())
      entry = openings_.emplace(std::string(session_id), std::make_unique<Opening>()).first;
    // Counted before waiting for the entry's mutex, which is locked outside openings_mu_ so that a
    // wait for one session does not block the opening of others.
    ++entry->second->users;
  }
  // The entry stays while this hold counts among its users; the map's
  // iterators outlive insertions and other erasures.
  entry->second->mu.lock();
  return OpeningHold(this, entry);
}

OpeningHold::~OpeningHold() {
  if (owner_ == nullptr) return;
  // Unlocked before the count drops, since the erase destroys the mutex. With one holder and one
  // waiter the count is 2: the first release leaves 1 and the entry stays, the second reaches 0
  // and erases it.
  entry_->second->mu.unlock();
  std::lock_guard lk(owner_->openings_mu_);
  if (--entry_->second->users == 0) owner_->openings_.erase(entry_);
}

// Finding and erasing under one lock gives a stored subscription to a single caller, which keeps
// two turns from starting on it.
std::optional<SessionSubscription> ActiveSessions::take(const std::string& session_id) {
  std::lock_guard lk(idle_mu_);
  auto it = idle_.find(session_id);
  if (it == idle_.end()) return std::nullopt;
  std::optional<SessionSubscription> out(std::move(it->second));
  idle_.erase(it);
  return out;
}

// Open means idle here: a session whose subscription a turn has taken is not found, so callers ask
// is_turn_running as well.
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

// Between the take and the insert the session is neither open nor running;
// EmbeddedConnection::prompt therefore calls this under hold_opening, and under the link's read
// lock, which keeps a restart's clear() from changing the epoch midway.
EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>& sessions,
                                   const std::string& session_id) {
  std::optional<SessionSubscription> sub = sessions->take(session_id);
  if (!sub) {
    // Said as the chat's user sees it.
    if (sessions->is_turn_running(session_id)) {
      return qm::Unexpected{EngineError::other(
          "this chat is still answering your last message; wait for it to finish, or stop it, "
          "before you send another")};
    }
    return qm::Unexpected{EngineError::other(
        "this chat is no longer open on its agent; open it again to send your message")};
  }
  {
    std::lock_guard lk(sessions->running_mu_);
    sessions->running_.insert(session_id);
  }
  return TurnGuard(session_id, std::move(*sub), sessions,
                   sessions->restart_epoch_.load(std::memory_order_acquire));
}

void ActiveSessions::clear() {
  std::map<std::string, SessionSubscription, std::less<>> closed;
  {
    // Under the lock that a turn's end stores its session back under, so
    // that the session of a turn of the old engine is never stored after.
    std::lock_guard lk(idle_mu_);
    restart_epoch_.fetch_add(1, std::memory_order_acq_rel);
    // Swapped out so that the subscriptions are released after the lock; the running set is left
    // for each turn's own end to clear.
    closed.swap(idle_);
  }
}

void ActiveSessions::store_back(SessionSubscription subscription, std::uint64_t epoch) {
  std::optional<SessionSubscription> dropped;
  {
    std::lock_guard lk(idle_mu_);
    // A turn begun at epoch 3 that ends after a clear() has made it 4 lands here, and its
    // subscription is released once the lock is gone.
    if (restart_epoch_.load(std::memory_order_acquire) != epoch) {
      dropped.emplace(std::move(subscription));
    } else if (auto it = idle_.find(subscription.session_id()); it != idle_.end()) {
      dropped.emplace(std::move(it->second));
      it->second = std::move(subscription);
    } else {
      std::string id = subscription.session_id();
      idle_.emplace(std::move(id), std::move(subscription));
    }
  }
}

TurnGuard::TurnGuard(TurnGuard&& o) noexcept
    : session_id_(std::move(o.session_id_)),
      subscription_(std::move(o.subscription_)),
      owner_(std::move(o.owner_)),
      epoch_(o.epoch_) {
  // A moved-from optional still holds a value, so it is emptied by hand.
  o.subscription_.reset();
}

void TurnGuard::release() noexcept {
  if (!owner_) return;
  // Emptying owner_ makes a second release do nothing, while the local pointer keeps the sessions
  // alive until the subscription is handed back.
  auto owner = std::move(owner_);
  {
    std::lock_guard lk(owner->running_mu_);
    owner->running_.erase(session_id_);
  }
  std::optional<SessionSubscription> sub = std::move(subscription_);
  subscription_.reset();
  if (sub) owner->store_back(std::move(*sub), epoch_);
}

}  // namespace quillmar::app
