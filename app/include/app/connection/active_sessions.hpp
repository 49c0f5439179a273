// The open and running sessions of one ACP connection: an open session
// keeps its subscription while no turn runs, a running turn holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/connection/session_router.hpp"
#include "engine/error.hpp"

namespace quillmar::app {

class TurnGuard;

// Thread-safe. The two mutexes are never held together.
class ActiveSessions {
 public:
  // Stores an opened session's subscription, releasing one stored before
  // under the same id.
  void store(SessionSubscription subscription);
  // Takes a session out of the open set (its subscription is released by
  // the caller dropping it).
  std::optional<SessionSubscription> take(const std::string& session_id);
  bool is_open(const std::string& session_id) const;
  bool is_turn_running(const std::string& session_id) const;
  bool any_turn_running() const;
  // A restart: every open session is closed; running turns go on, and their
  // sessions close when they end. Answers the restart's epoch: the turns
  // begun before it are those of earlier epochs.
  std::uint64_t clear();
  // How many restarts there have been.
  std::uint64_t restart_epoch() const { return restart_epoch_.load(std::memory_order_acquire); }
  // The sessions whose turns began before restart `epoch` and still run.
  std::vector<std::string> turns_before(std::uint64_t epoch) const;
  // Waits until none of those turns runs any more; false when `deadline`
  // passed or `stop` fired first.
  bool wait_turns_before(std::uint64_t epoch, std::chrono::steady_clock::time_point deadline,
                         std::stop_token stop) const;

 private:
  friend class TurnGuard;
  friend EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>&,
                                            const std::string&);
  mutable std::mutex idle_mu_;
  std::map<std::string, SessionSubscription, std::less<>> idle_;
  mutable std::mutex running_mu_;
  // Each running turn's session, with the restart epoch its turn began in.
  std::map<std::string, std::uint64_t, std::less<>> running_;
  mutable std::condition_variable_any running_ended_;
  std::atomic<std::uint64_t> restart_epoch_{0};
};

// One running turn. Move-only; releasing it puts the session back among the
// open ones, unless the connection was restarted meanwhile.
class TurnGuard {
 public:
  TurnGuard(TurnGuard&& o) noexcept;
  TurnGuard& operator=(TurnGuard&&) = delete;
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { release(); }

  const std::string& session_id() const noexcept { return session_id_; }
  // The restart epoch the turn began in.
  std::uint64_t epoch() const noexcept { return epoch_; }
  SessionSubscription* subscription() noexcept { return subscription_ ? &*subscription_ : nullptr; }

 private:
  friend EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>&,
                                            const std::string&);
  TurnGuard(std::string id, SessionSubscription sub, std::shared_ptr<ActiveSessions> owner,
            std::uint64_t epoch)
      : session_id_(std::move(id)),
        subscription_(std::move(sub)),
        owner_(std::move(owner)),
        epoch_(epoch) {}
  void release() noexcept;

  std::string session_id_;
  std::optional<SessionSubscription> subscription_;
  std::shared_ptr<ActiveSessions> owner_;
  std::uint64_t epoch_ = 0;
};

// Moves an open session to running; the guard keeps `sessions` alive. Fails
// with "session <id> not active — call activate_session first (or a prompt
// is already running)".
EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>& sessions,
                                   const std::string& session_id);

}  // namespace quillmar::app
