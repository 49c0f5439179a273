// The routing of an ACP client's `session/update` notifications to the
// session whose turn waits for them: one channel per subscribed session.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/connection/acp_wire.hpp"
#include "support/concurrency.hpp"

namespace quillmar::app {

namespace detail {
// What a session's channel carries: an item of the agent's `session/update`
// for the sink, or the end of the turn whose request `turn` identifies
// (sent when its response was dispatched, so it follows every update that
// preceded the response on the wire).
struct SessionItem {
  std::optional<StreamUpdate> update;
  const void* turn = nullptr;
};
using SessionSender = qm::ChannelSender<SessionItem>;
}  // namespace detail

class SessionSubscription;

// Session id -> the channel of that session's newest subscription. Shared by
// the client's notification handler and every subscription. Thread-safe; the
// mutex is held for one map operation only.
class SessionRouter : public std::enable_shared_from_this<SessionRouter> {
 public:
  // Registers a new channel under `session_id`, replacing an older one (the
  // older subscription then receives nothing more).
  SessionSubscription subscribe(const std::string& session_id);
  // The handler of `session/update`: queues the update on the channel
  // registered under its session id; an update no sink would see, or one
  // for a session without a channel, is dropped. Never waits.
  void forward_session_update(SessionUpdateNotification notification);
  // Whether a channel is registered under the id (tests, diagnostics).
  bool has_entry(const std::string& session_id) const;

 private:
  friend class SessionSubscription;
  // Removes `own` from the session's entry when it is still there, putting
  // `put_back` (when given) in its place.
  void unregister(const std::string& session_id, const detail::SessionSender* own,
                  std::shared_ptr<detail::SessionSender> put_back = nullptr);
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<detail::SessionSender>, std::less<>> entries_;
};

// The receiving end of one opened session. Move-only. Destroying it removes
// its router entry when that entry is still its own, and discards what is
// still queued.
class SessionSubscription {
 public:
  SessionSubscription(SessionSubscription&&) noexcept = default;
  SessionSubscription& operator=(SessionSubscription&& o) noexcept;
  SessionSubscription(const SessionSubscription&) = delete;
  SessionSubscription& operator=(const SessionSubscription&) = delete;
  ~SessionSubscription() { release(); }

  const std::string& session_id() const noexcept { return session_id_; }
  // Blocks until an item is queued; kStopped when `stop` fired.
  qm::Result<detail::SessionItem, qm::RecvError> receive(std::stop_token stop) {
    return rx_.receive(stop);
  }
  qm::Result<detail::SessionItem, qm::RecvError> try_receive() { return rx_.try_receive(); }
  // Queues an item as the router would (the end-of-turn marker).
  void post(detail::SessionItem item) const {
    if (tx_) tx_->send(std::move(item));
  }
  // A sender onto this subscription's channel, for the prompt's request
  // thread; it keeps no router entry alive.
  detail::SessionSender sender() const { return tx_ ? *tx_ : detail::SessionSender(); }
  // Lets go of a subscription whose session was not opened after all (its
  // agent refused to load it): the subscription it replaced at the router
  // gets the session's updates again, so an open session keeps hearing its
  // turns.
  void give_back() noexcept;

 private:
  friend class SessionRouter;
  SessionSubscription(std::string id, std::shared_ptr<SessionRouter> router,
                      qm::ChannelReceiver<detail::SessionItem> rx,
                      std::shared_ptr<detail::SessionSender> tx,
                      std::weak_ptr<detail::SessionSender> replaced)
      : session_id_(std::move(id)),
        router_(std::move(router)),
        rx_(std::move(rx)),
        tx_(std::move(tx)),
        replaced_(std::move(replaced)) {}
  void release(std::shared_ptr<detail::SessionSender> put_back = nullptr) noexcept;

  std::string session_id_;
  std::shared_ptr<SessionRouter> router_;
  qm::ChannelReceiver<detail::SessionItem> rx_;
  std::shared_ptr<detail::SessionSender> tx_;
  // The channel this one took the session's place from, for give_back.
  std::weak_ptr<detail::SessionSender> replaced_;
};

}  // namespace quillmar::app
