/*
 * Routes session updates to whichever subscriber registered last for a session id. Subscribing
 * stores a channel sender in a mutex-guarded map and returns a subscription holding the receiver;
 * releasing that subscription removes the sender or puts the displaced one back.
 */
#include "app/connection/session_router.hpp"

#include <utility>

namespace quillmar::app {

SessionSubscription SessionRouter::subscribe(const std::string& session_id) {
  auto [tx, rx] = qm::make_channel<detail::SessionItem>();
  auto handle = std::make_shared<detail::SessionSender>(std::move(tx));
  std::shared_ptr<detail::SessionSender> replaced;
  {
    std::lock_guard lk(mu_);
    auto& slot = entries_[session_id];
    replaced = std::exchange(slot, handle);
  }
  return SessionSubscription(session_id, shared_from_this(), std::move(rx), std::move(handle),
                             replaced);
}

void SessionRouter::forward_session_update(SessionUpdateNotification notification) {
  // Updates that are null or whose session has no entry are dropped silently.
  if (!notification.update) return;
  std::shared_ptr<detail::SessionSender> tx;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(notification.session_id);
    if (it == entries_.end()) return;
    // Copying the pointer keeps the sender alive for a send outside the lock, even if it is
    // unregistered meanwhile.
    tx = it->second;
  }
  tx->send(detail::SessionItem{std::move(notification.update), nullptr});
}

bool SessionRouter::has_entry(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  return entries_.contains(session_id);
}

void SessionRouter::unregister(const std::string& session_id, const detail::SessionSender* own,
                               std::shared_ptr<detail::SessionSender> put_back) {
  // Declared before the lock so that a last reference is destroyed after the mutex is released.
  std::shared_ptr<detail::SessionSender> removed;
  std::lock_guard lk(mu_);
  auto it = entries_.find(session_id);
  // If A subscribes, then B replaces it, A's later release finds B's sender here and leaves it
  // alone.
  if (it == entries_.end() || it->second.get() != own) return;
  if (put_back) {
    removed = std::exchange(it->second, std::move(put_back));
  } else {
    removed = std::move(it->second);
    entries_.erase(it);
  }
}

void SessionSubscription::give_back() noexcept {
  // If the displaced sender is already gone, lock() yields null and the entry is erased instead.
  release(replaced_.lock());
}

SessionSubscription& SessionSubscription::operator=(SessionSubscription&& o) noexcept {
  if (this != &o) {
    // Must run before session_id_ and tx_ are overwritten, since unregistering needs the old
    // values.
    release();
    session_id_ = std::move(o.session_id_);
    router_ = std::move(o.router_);
    rx_ = std::move(o.rx_);
    tx_ = std::move(o.tx_);
    replaced_ = std::move(o.replaced_);
  }
  return *this;
}

void SessionSubscription::release(std::shared_ptr<detail::SessionSender> put_back) noexcept {
  if (router_ && tx_) router_->unregister(session_id_, tx_.get(), std::move(put_back));
  router_.reset();
  tx_.reset();
  replaced_.reset();
  rx_ = qm::ChannelReceiver<detail::SessionItem>();
}

}  // namespace quillmar::app
