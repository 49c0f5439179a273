// The open and running sessions of one ACP connection: an open session
// keeps its subscription while no turn runs, a running turn holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/connection/session_router.hpp"
#include "engine/error.hpp"

namespace quillmar::app {

class TurnGuard;
class OpeningHold;

// Thread-safe. The open and running sets' mutexes are never held together;
// an opening's lock (hold_opening) may be held while either is taken.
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
  // The sessions whose turns run now.
  std::set<std::string, std::less<>> running_sessions() const;
  // A restart: every open session is closed; running turns go on, and their
  // sessions close when they end.
  void clear();
  // A turn's end: its session is open again, unless a restart came since
  // the turn began in `epoch` (the subscription is then released).
  void store_back(SessionSubscription subscription, std::uint64_t epoch);
  // How many restarts there have been.
  std::uint64_t restart_epoch() const { return restart_epoch_.load(std::memory_order_acquire); }
  // Held while a session is opened on its agent, and while a turn takes
  // it: an opening gives the session a new channel at the router, so a
  // turn that took the old one meanwhile would hear nothing more of its
  // own reply, and two openings that crossed could leave the open session
  // without one. Each session has its own: an opening that waits on its
  // agent holds up only that session's openings and turns. Blocks while
  // another holds the session's; taken after the connection's own link
  // lock where both are.
  [[nodiscard]] OpeningHold hold_opening(std::string_view session_id);

 private:
  friend class TurnGuard;
  friend class OpeningHold;
  // The lock of one session's openings, kept while anyone holds or waits
  // for it.
  struct Opening {
    std::mutex mu;
    std::size_t users = 0;  // guarded by openings_mu_
  };
  using Openings = std::map<std::string, std::unique_ptr<Opening>, std::less<>>;
  friend EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>&,
                                            const std::string&);
  mutable std::mutex idle_mu_;
  std::map<std::string, SessionSubscription, std::less<>> idle_;
  mutable std::mutex running_mu_;
  std::set<std::string, std::less<>> running_;
  std::atomic<std::uint64_t> restart_epoch_{0};
  // Never held while an opening's own lock is waited for.
  std::mutex openings_mu_;
  Openings openings_;
};

// One hold of a session's opening lock (ActiveSessions::hold_opening),
// released when it goes; it must not outlive the ActiveSessions that gave
// it. Move-only.
class OpeningHold {
 public:
  OpeningHold(OpeningHold&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), entry_(std::move(o.entry_)) {}
  OpeningHold& operator=(OpeningHold&&) = delete;
  OpeningHold(const OpeningHold&) = delete;
  OpeningHold& operator=(const OpeningHold&) = delete;
  ~OpeningHold();

 private:
  friend class ActiveSessions;
  OpeningHold(ActiveSessions* owner, ActiveSessions::Openings::iterator entry)
      : owner_(owner), entry_(entry) {}
  ActiveSessions* owner_;
  ActiveSessions::Openings::iterator entry_;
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
// (Other, in its user's words) while a turn runs in the session, and when
// the session is not open.
EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>& sessions,
                                   const std::string& session_id);

}  // namespace quillmar::app
