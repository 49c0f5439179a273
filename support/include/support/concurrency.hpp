// Threads, blocking waits and cancellation: the small set of primitives the
// engine and the application build on instead of an asynchronous runtime.
//
// Every blocking wait here takes a std::stop_token (and, where a time limit
// makes sense, a deadline); a requested stop ends the wait promptly. Nothing in
// this header throws on its own: failures are values.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "support/thread_annotations.hpp"

namespace qm {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// Sleeps until `deadline` or until `stop` is requested. Returns true when the
// full time elapsed, false when the sleep was cut short by a stop request.
bool sleep_until(Deadline deadline, std::stop_token stop);
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop);

// The time that periodic work reads and sleeps on. Code that repeats
// something every so often takes one of these instead of calling the steady
// clock, so that a test can move time by hand (testing/manual_clock.hpp)
// rather than wait. Implementations are thread-safe and shared through
// shared_ptr; they own nothing of their callers.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual Deadline now() const = 0;
  // Blocks until now() has reached `deadline` (true) or `stop` is requested
  // (false, promptly).
  virtual bool sleep_until(Deadline deadline, std::stop_token stop) const = 0;
};
// The steady clock behind the interface; one instance for the process.
std::shared_ptr<const WaitClock> steady_wait_clock();

// Why a receive or wait produced no value.
enum class RecvError {
  kClosed,    // Channel: closed (or every sender gone) and drained.
              // OneShot: the sender was dropped without a value, or the value was taken.
  kStopped,   // the caller's stop token was triggered
  kTimedOut,  // the deadline passed
  kEmpty,     // try_* only: nothing available right now
};
const char* to_string(RecvError e) noexcept;

namespace detail {
class Condition;
}

// ---------------------------------------------------------------------------
// Mutex: std::mutex as a capability clang's lock analysis knows, so members
// can say which mutex guards them (QM_GUARDED_BY) and functions which mutex
// they need (QM_REQUIRES); support/thread_annotations.hpp has the macros.

class QM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QM_ACQUIRE() { mu_.lock(); }
  void unlock() QM_RELEASE() { mu_.unlock(); }
  bool try_lock() QM_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class detail::Condition;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Also a BasicLockable, so a
// std::condition_variable_any can wait on it (the predicate, a separate
// function to the analysis, says QM_REQUIRES(mu) itself); unlock() and lock()
// let a scope drop the mutex around work that must not hold it. Not
// thread-safe itself: one scope, one thread.
class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QM_ACQUIRE(mu) : mu_(&mu) { mu_->lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() QM_RELEASE() {
    if (held_) mu_->unlock();
  }

  void lock() QM_ACQUIRE() {
    mu_->lock();
    held_ = true;
  }
  void unlock() QM_RELEASE() {
    held_ = false;
    mu_->unlock();
  }

 private:
  Mutex* mu_;
  bool held_ = true;
};

// ---------------------------------------------------------------------------
// The wait of a channel or one-shot.

namespace detail {

// std::condition_variable on a Mutex, for the hand-overs between threads
// that streaming pays for each item. std::condition_variable_any would
// notify under a mutex of its own, which the woken thread must take next:
// it wakes, finds that mutex still held by its notifier, sleeps and is
// woken a second time, which doubles the cost of a hand-over. Waits end on
// a stop request through a StopWake.
class Condition {
 public:
  void notify_all() noexcept { cv_.notify_all(); }

  // With `mu` held (it is released while waiting): waits until ready(), a
  // stop request of `stop` or `deadline` (when given). Returns ready(). A
  // stoppable `stop` must have a StopWake on this condition for the wait.
  template <class Ready>
  bool wait(Mutex& mu, const std::stop_token& stop, const Deadline* deadline, Ready ready)
      QM_REQUIRES(mu) QM_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    // Called by the wait with the mutex held, which the analysis cannot see.
    auto done = [&]() QM_NO_THREAD_SAFETY_ANALYSIS { return ready() || stop.stop_requested(); };
    if (deadline) {
      cv_.wait_until(lk, *deadline, done);
    } else {
      cv_.wait(lk, done);
    }
    lk.release();  // the caller's lock holds it still
    return ready();
  }

 private:
  std::condition_variable cv_;
};

// Wakes the waiters of `cv` when `stop` is requested, for its life. Made
// before `mu` is taken and destroyed after it is released: the callback
// takes `mu` (so a waiter between its last check and its sleep cannot miss
// the wake-up), also when it runs at once because the stop came first.
// Registers nothing for a token that cannot be stopped.
class StopWake {
 public:
  StopWake(std::stop_token stop, Mutex& mu, Condition& cv)
      : callback_(std::move(stop), Wake{&mu, &cv}) {}

 private:
  struct Wake {
    Mutex* mu;
    Condition* cv;
    void operator()() const {
      mu->lock();
      mu->unlock();
      cv->notify_all();
    }
  };
  std::stop_callback<Wake> callback_;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Channel: unbounded, multi-producer, single-consumer.

namespace detail {
template <class T>
struct ChannelState {
  Mutex mu;
  Condition cv;
  // A vector rather than a deque: the receiver takes it whole and the two
  // sides' vectors swap back and forth, so once their capacity has grown
  // queueing an item allocates nothing.
  std::vector<T> items QM_GUARDED_BY(mu);
  std::size_t senders QM_GUARDED_BY(mu) = 1;
  std::uint64_t sends QM_GUARDED_BY(mu) = 0;    // send() calls, delivered or not
  std::size_t receiving QM_GUARDED_BY(mu) = 0;  // receivers blocked in a wait (0 or 1)
  // Live WakeHold guards; while there is one, sends do not wake.
  std::size_t wake_holds QM_GUARDED_BY(mu) = 0;
  bool closed QM_GUARDED_BY(mu) = false;
  bool receiver_alive QM_GUARDED_BY(mu) = true;
};
}  // namespace detail

template <class T>
class ChannelReceiver;

// See ChannelSender::hold_wakes. Move-only; used by one thread at a time.
template <class T>
class WakeHold {
 public:
  WakeHold(WakeHold&& o) noexcept : s_(std::move(o.s_)) {}
  WakeHold& operator=(WakeHold&&) = delete;
  ~WakeHold() { wake_if_waiting(true); }

  // Wakes a waiting receiver for what is queued; the hold goes on.
  void flush() const { wake_if_waiting(false); }

 private:
  template <class U>
  friend class ChannelSender;
  explicit WakeHold(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    MutexLock lk(s_->mu);
    ++s_->wake_holds;
  }
  void wake_if_waiting(bool release) const {
    if (!s_) return;
    bool wake = false;
    {
      MutexLock lk(s_->mu);
      if (release) --s_->wake_holds;
      wake = s_->receiving != 0 && !s_->items.empty();
    }
    if (wake) s_->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The sending end. Copyable: each copy counts as one sender, and the channel
// reads as closed to the receiver once every sender is gone and the queue is
// drained. Thread-safe: copies may be used from any number of threads.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;  // a detached sender: every send is ignored
  ChannelSender(const ChannelSender& o) : s_(o.s_) {
    if (s_) {
      MutexLock lk(s_->mu);
      ++s_->senders;
    }
  }
  ChannelSender(ChannelSender&& o) noexcept : s_(std::move(o.s_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Queues `value` without ever blocking. Returns false, dropping the value,
  // when the channel was closed or the receiver is gone; callers that treat
  // lost items as harmless ignore the result.
  bool send(T value) const {
    if (!s_) return false;
    bool wake = false;
    {
      MutexLock lk(s_->mu);
      ++s_->sends;
      if (s_->closed || !s_->receiver_alive) return false;
      s_->items.push_back(std::move(value));
      wake = s_->receiving != 0 && s_->wake_holds == 0;
    }
    // A receiver that is not waiting finds the item when it next looks, so
    // a busy consumer costs the sender no wake-up call per item.
    if (wake) s_->cv.notify_all();
    return true;
  }

  // Queues every item of `batch`, in order, as that many sends would, but
  // under one lock and with at most one wake-up. `batch` is left empty (its
  // storage may be swapped with the queue's, so a producer that reuses it
  // keeps a buffer that has grown). Returns false, dropping the items, when
  // the channel was closed or the receiver is gone. Never blocks.
  bool send_batch(std::vector<T>& batch) const {
    if (!s_) {
      batch.clear();
      return false;
    }
    bool wake = false;
    bool delivered = false;
    {
      MutexLock lk(s_->mu);
      s_->sends += batch.size();
      if (!s_->closed && s_->receiver_alive) {
        delivered = true;
        if (s_->items.empty()) {
          s_->items.swap(batch);
        } else {
          s_->items.insert(s_->items.end(), std::make_move_iterator(batch.begin()),
                           std::make_move_iterator(batch.end()));
        }
        wake = s_->receiving != 0 && s_->wake_holds == 0 && !s_->items.empty();
      }
    }
    // Whatever is left (moved-from items, or the refused batch) is destroyed
    // outside the lock.
    batch.clear();
    if (wake) s_->cv.notify_all();
    return delivered;
  }

  // While the returned guard lives, sends on this channel (through any
  // sender) queue their items without waking a waiting receiver; flush()
  // and the guard's end wake it once for everything queued. For a producer
  // that turns one burst of input into many items: it flushes before it
  // waits for more input, so the receiver is woken once per burst rather
  // than once per item, and nothing queued waits on the producer's input.
  [[nodiscard]] WakeHold<T> hold_wakes() const { return WakeHold<T>(s_); }

  // How many times send() has been called on this channel, through any of
  // its senders, whether or not the item was delivered. Lets a caller tell
  // whether anything was sent between two points in time.
  std::uint64_t send_count() const {
    if (!s_) return 0;
    MutexLock lk(s_->mu);
    return s_->sends;
  }

  // Closes the channel for every sender; queued items stay receivable.
  void close() const {
    if (!s_) return;
    {
      MutexLock lk(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

  // True once sends can no longer be delivered (closed, or receiver dropped).
  bool is_closed() const {
    if (!s_) return true;
    MutexLock lk(s_->mu);
    return s_->closed || !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void release() noexcept {
    if (!s_) return;
    bool last = false;
    {
      MutexLock lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end. Move-only; one consumer. Dropping it makes every later
// send fail (observable through ChannelSender::is_closed) and discards what
// was still queued.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& o) noexcept
      : s_(std::move(o.s_)), taken_(std::move(o.taken_)), next_(std::exchange(o.next_, 0)) {}
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      taken_ = std::move(o.taken_);
      next_ = std::exchange(o.next_, 0);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { release(); }

  // Blocks until an item arrives, the channel is closed and drained
  // (kClosed), or `stop` is requested (kStopped; checked before any item is
  // taken, so a stopped consumer does not keep draining).
  Result<T, RecvError> receive(std::stop_token stop) { return receive_impl(nullptr, stop); }
  // As receive, also ending with kTimedOut at `deadline`.
  Result<T, RecvError> receive_until(Deadline deadline, std::stop_token stop) {
    return receive_impl(&deadline, stop);
  }
  // Never blocks: an item, kClosed, or kEmpty.
  Result<T, RecvError> try_receive() {
    if (!s_) return Unexpected{RecvError::kClosed};
    if (!taken_.empty()) return pop_taken();
    MutexLock lk(s_->mu);
    if (!s_->items.empty()) return take_all_locked();
    return Unexpected{done_locked() ? RecvError::kClosed : RecvError::kEmpty};
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    if (!s_) return;
    MutexLock lk(s_->mu);
    s_->closed = true;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  bool done_locked() const QM_REQUIRES(s_->mu) { return s_->closed || s_->senders == 0; }
  // Takes everything queued in one go and hands out the first item: a busy
  // producer and this consumer then meet on the mutex once per batch, not
  // once per item. The storage of the two queues is swapped back and forth.
  T take_all_locked() QM_REQUIRES(s_->mu) {
    taken_.swap(s_->items);  // taken_ was empty: pop_taken clears it when it runs out
    return pop_taken();
  }
  T pop_taken() {
    T v = std::move(taken_[next_++]);
    if (next_ == taken_.size()) {
      // Only moved-from items remain: cheap to destroy. The storage goes back
      // to the sender at the next take, unless a backlog made it large.
      taken_.clear();
      next_ = 0;
      if (taken_.capacity() > kKeptItems) std::vector<T>().swap(taken_);
    }
    return v;
  }

  Result<T, RecvError> receive_impl(const Deadline* deadline, std::stop_token stop) {
    if (!s_) return Unexpected{RecvError::kClosed};
    if (!taken_.empty()) {
      if (stop.stop_requested()) return Unexpected{RecvError::kStopped};
      return pop_taken();
    }
    detail::StopWake wake(stop, s_->mu, s_->cv);
    MutexLock lk(s_->mu);
    auto ready = [&]() QM_REQUIRES(s_->mu) { return !s_->items.empty() || done_locked(); };
    ++s_->receiving;
    bool ok = s_->cv.wait(s_->mu, stop, deadline, ready);
    --s_->receiving;
    if (stop.stop_requested()) return Unexpected{RecvError::kStopped};
    if (!ok) return Unexpected{RecvError::kTimedOut};
    if (!s_->items.empty()) return take_all_locked();
    return Unexpected{RecvError::kClosed};
  }

  void release() noexcept {
    if (!s_) return;
    std::vector<T> dropped;
    {
      MutexLock lk(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);  // destroyed outside the lock
    }
    taken_.clear();
    next_ = 0;
    s_.reset();
  }

  static constexpr std::size_t kKeptItems = 4096;

  std::shared_ptr<detail::ChannelState<T>> s_;
  // Items already taken off the shared queue, those from next_ on not yet
  // handed out; empty when all are. Only this receiver's thread touches them.
  std::vector<T> taken_;
  std::size_t next_ = 0;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// OneShot: a single value handed from one thread to another.

namespace detail {
template <class T>
struct OneShotState {
  Mutex mu;
  Condition cv;
  std::optional<T> value QM_GUARDED_BY(mu);
  bool sender_done QM_GUARDED_BY(mu) = false;  // a value was sent, or the sender is gone
  bool receiver_alive QM_GUARDED_BY(mu) = true;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

// Move-only. Dropping it without sending tells the receiver (kClosed).
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value and consumes the sender. Returns false, dropping the
  // value, when the receiver is gone or a value was already sent. Never blocks.
  bool send(T value) {
    if (!s_) return false;
    bool delivered = false;
    {
      MutexLock lk(s_->mu);
      if (s_->receiver_alive) {
        s_->value.emplace(std::move(value));
        delivered = true;
      }
      s_->sender_done = true;
    }
    s_->cv.notify_all();
    s_.reset();
    return delivered;
  }

  bool receiver_dropped() const {
    if (!s_) return true;
    MutexLock lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  void release() noexcept {
    if (!s_) return;
    {
      MutexLock lk(s_->mu);
      s_->sender_done = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

// Move-only. The value can be taken once; later waits give kClosed.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Blocks until the value arrives (returned), the sender is dropped without
  // one (kClosed) or `stop` is requested (kStopped).
  Result<T, RecvError> wait(std::stop_token stop) { return wait_impl(nullptr, stop); }
  Result<T, RecvError> wait_until(Deadline deadline, std::stop_token stop) {
    return wait_impl(&deadline, stop);
  }
  // Never blocks: the value, kClosed, or kEmpty while the sender may still send.
  Result<T, RecvError> try_take() {
    if (!s_) return Unexpected{RecvError::kClosed};
    MutexLock lk(s_->mu);
    if (s_->value) return take_locked();
    return Unexpected{s_->sender_done ? RecvError::kClosed : RecvError::kEmpty};
  }
  // True once waiting would not block.
  bool ready() const {
    if (!s_) return true;
    MutexLock lk(s_->mu);
    return s_->sender_done;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  T take_locked() QM_REQUIRES(s_->mu) {
    T v = std::move(*s_->value);
    s_->value.reset();
    return v;
  }

  Result<T, RecvError> wait_impl(const Deadline* deadline, std::stop_token stop) {
    if (!s_) return Unexpected{RecvError::kClosed};
    detail::StopWake wake(stop, s_->mu, s_->cv);
    MutexLock lk(s_->mu);
    auto ready = [&]() QM_REQUIRES(s_->mu) { return s_->sender_done; };
    bool ok = s_->cv.wait(s_->mu, stop, deadline, ready);
    if (s_->value) return take_locked();  // a value that is there is never lost to a stop
    if (stop.stop_requested()) return Unexpected{RecvError::kStopped};
    if (!ok) return Unexpected{RecvError::kTimedOut};
    return Unexpected{RecvError::kClosed};
  }

  void release() noexcept {
    if (!s_) return;
    std::optional<T> dropped;
    {
      MutexLock lk(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->value);
    }
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Tasks: background work with a result handle.

// Why a task produced no result.
struct TaskError {
  enum class Kind {
    kPanicked,   // the task ended by an exception (a bug in the task)
    kCancelled,  // the task was dropped before it ran (its pool went away)
  };
  Kind kind = Kind::kPanicked;
  std::string message;  // the exception's what() for kPanicked

  // "task panicked: <message>" or "task was cancelled".
  std::string display() const;
  friend bool operator==(const TaskError&, const TaskError&) = default;
};

template <class R>
using TaskResult = Result<R, TaskError>;

// The result of one spawned or submitted task. Move-only; dropping it leaves
// the task running (it is detached from its result, not stopped).
template <class R>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(OneShotReceiver<TaskResult<R>> rx) : rx_(std::move(rx)) {}

  // Blocks until the task ended; nullopt when `stop` fired first (the task
  // keeps running and the handle stays usable).
  std::optional<TaskResult<R>> join(std::stop_token stop) { return finish(rx_.wait(stop)); }
  std::optional<TaskResult<R>> join_until(Deadline deadline, std::stop_token stop) {
    return finish(rx_.wait_until(deadline, stop));
  }
  bool finished() const { return rx_.ready(); }

 private:
  std::optional<TaskResult<R>> finish(Result<TaskResult<R>, RecvError> r) {
    if (r.has_value()) return std::move(r).value();
    if (r.error() == RecvError::kClosed)
      return TaskResult<R>(Unexpected{TaskError{TaskError::Kind::kCancelled, {}}});
    return std::nullopt;
  }
  OneShotReceiver<TaskResult<R>> rx_;
};

// What the exception being handled says: its what() for a std::exception,
// "unknown exception" otherwise. Only inside a catch block.
std::string describe_current_exception();

namespace detail {

template <class F>
using TaskReturn = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                               std::invoke_result<F&, std::stop_token>,
                                               std::invoke_result<F&>>::type;

// Runs `f` (with `stop` when it takes a stop token) and turns an escaping
// exception into TaskError::kPanicked.
template <class F>
TaskResult<TaskReturn<F>> run_task(F& f, std::stop_token stop) noexcept {
  using R = TaskReturn<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        f(stop);
      } else {
        f();
      }
      return TaskResult<void>();
    } else if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return TaskResult<R>(f(stop));
    } else {
      return TaskResult<R>(f());
    }
  } catch (...) {
    return Unexpected{TaskError{TaskError::Kind::kPanicked, describe_current_exception()}};
  }
}

// Type-erased, move-only job: copies of the callable are never needed, so the
// callable itself may be move-only.
using Job = std::function<void(std::stop_token)>;

template <class F>
std::pair<Job, JoinHandle<TaskReturn<F>>> package_task(F&& f) {
  using R = TaskReturn<F>;
  using Fn = std::decay_t<F>;
  auto [tx, rx] = make_oneshot<TaskResult<R>>();
  struct Packaged {
    Fn fn;
    OneShotSender<TaskResult<R>> tx;
  };
  auto p = std::make_shared<Packaged>(Packaged{Fn(std::forward<F>(f)), std::move(tx)});
  Job job = [p](std::stop_token stop) {
    auto r = run_task(p->fn, stop);
    p->tx.send(std::move(r));
  };
  return {std::move(job), JoinHandle<R>(std::move(rx))};
}

}  // namespace detail

// A set of threads with one shared stop source. Each task runs on its own
// thread and receives the group's stop token when it takes one; tasks own
// their inputs (capture shared_ptrs, not references to the spawner's stack).
//
// Thread-safe. The destructor requests stop and joins only the threads that
// have already finished; the others are detached and end on their own, so the
// destroyer never waits on a task that might need a lock it holds. Call wait()
// first when the tasks must be finished.
class TaskGroup {
 public:
  TaskGroup();
  // Also stops the group when `parent` is stopped.
  explicit TaskGroup(std::stop_token parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `f` on a new thread. `f` is invocable with a std::stop_token (the
  // group's) or with no argument.
  template <class F>
  JoinHandle<detail::TaskReturn<F>> spawn(F&& f) {
    auto [job, handle] = detail::package_task(std::forward<F>(f));
    spawn_job(std::move(job));
    return std::move(handle);
  }

  // Blocks until every task spawned so far has ended. False when `stop` (or
  // the deadline) came first.
  bool wait(std::stop_token stop);
  bool wait_until(Deadline deadline, std::stop_token stop);

  void request_stop() noexcept;
  std::stop_token stop_token() const noexcept;
  std::size_t active() const;

 private:
  struct State;
  struct Entry;
  void spawn_job(detail::Job job);
  void reap_locked() QM_REQUIRES(threads_mu_);

  std::shared_ptr<State> state_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
  Mutex threads_mu_;
  std::vector<Entry> threads_ QM_GUARDED_BY(threads_mu_);
};

// A fixed set of worker threads for blocking work (file system, database).
// Jobs run in submission order as workers become free.
//
// Thread-safe. The destructor cancels the jobs that have not started (their
// handles report TaskError::kCancelled), requests stop for the running ones,
// joins idle workers and detaches busy ones (see TaskGroup for why).
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `f`, invocable with a std::stop_token (the pool's) or nothing.
  template <class F>
  JoinHandle<detail::TaskReturn<F>> submit(F&& f) {
    auto [job, handle] = detail::package_task(std::forward<F>(f));
    enqueue(std::move(job));
    return std::move(handle);
  }

  std::size_t size() const noexcept { return size_; }
  std::stop_token stop_token() const noexcept;

 private:
  struct State;
  void enqueue(detail::Job job);

  std::size_t size_;
  std::shared_ptr<State> state_;
  std::vector<std::jthread> workers_;
};

// Ends the process with `code` once a program's own ordered shutdown has
// run: stdio is flushed, and under AddressSanitizer the leak check of exit
// still runs, but no static object is destroyed and no atexit handler runs.
// A task that did not stop in time was left on a detached thread (see
// TaskGroup and BlockingPool) and may still use those objects; returning
// from main() would pull them from under it (a crash on the way out, while
// the task's file writes are still atomic either way).
[[noreturn]] void end_process(int code) noexcept;

// ---------------------------------------------------------------------------
// Locks.

// A reader-writer lock that serves waiters in arrival order: a reader that
// arrives while a writer waits queues behind it, so writers are never starved
// and a stream of writers cannot starve readers. Consecutive readers at the
// head of the queue enter together. Not reentrant. Thread-safe.
//
// It is a capability to clang's lock analysis, so members can say
// QM_GUARDED_BY it when they are reached only under FairReadLock and
// FairWriteLock (below), or the bare lock()/lock_shared(). The movable
// guards of read() and write() are not seen by the analysis (it follows a
// hold only within the scope that takes it); data reached through them
// cannot be annotated.
class QM_CAPABILITY("mutex") FairRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept;

   private:
    friend class FairRwLock;
    explicit ReadGuard(FairRwLock* l) : l_(l) {}
    FairRwLock* l_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock() noexcept;

   private:
    friend class FairRwLock;
    explicit WriteGuard(FairRwLock* l) : l_(l) {}
    FairRwLock* l_;
  };

  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  // Block until the lock is granted; nullopt when `stop` fired first (the
  // place in the queue is given up).
  std::optional<ReadGuard> read(std::stop_token stop);
  std::optional<WriteGuard> write(std::stop_token stop);
  // Never block; fail when the lock is taken incompatibly or anyone is queued.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // The bare capability, in the same queue as read() and write(): each
  // blocks until the lock is granted and returns true, or returns false,
  // holding nothing, when `stop` fired first. Hand a hold taken here to a
  // FairReadLock / FairWriteLock with std::adopt_lock for its scope.
  bool lock_shared(std::stop_token stop) QM_TRY_ACQUIRE_SHARED(true) {
    return acquire(false, stop);
  }
  bool lock(std::stop_token stop) QM_TRY_ACQUIRE(true) { return acquire(true, stop); }
  void unlock_shared() QM_RELEASE_SHARED() { release(false); }
  void unlock() QM_RELEASE() { release(true); }

  // How many callers are queued (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool write;
    bool granted = false;
  };
  friend class PoisonableSharedMutex;  // holds the lock without a guard object
  bool acquire(bool write, std::stop_token stop);
  bool try_acquire(bool write);
  void release(bool write) noexcept;
  void grant_locked() QM_REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::size_t readers_ QM_GUARDED_BY(mu_) = 0;
  bool writer_ QM_GUARDED_BY(mu_) = false;
  // Each waiter's `granted` is also read and written under mu_ only.
  std::deque<Waiter*> queue_ QM_GUARDED_BY(mu_);
};

// Shared hold of a FairRwLock for a scope: waits for it without a stop
// token, or adopts a hold the caller took with lock_shared(stop). Not
// movable; one scope, one thread.
class QM_SCOPED_CAPABILITY FairReadLock {
 public:
  explicit FairReadLock(FairRwLock& l) QM_ACQUIRE_SHARED(l) : l_(&l) { (void)l.lock_shared({}); }
  FairReadLock(FairRwLock& l, std::adopt_lock_t) QM_REQUIRES_SHARED(l) : l_(&l) {}
  FairReadLock(const FairReadLock&) = delete;
  FairReadLock& operator=(const FairReadLock&) = delete;
  ~FairReadLock() QM_RELEASE() {
    if (l_) l_->unlock_shared();
  }

 private:
  FairRwLock* l_;
};

// Exclusive hold of a FairRwLock for a scope, as FairReadLock; unlock()
// gives it up before the scope ends.
class QM_SCOPED_CAPABILITY FairWriteLock {
 public:
  explicit FairWriteLock(FairRwLock& l) QM_ACQUIRE(l) : l_(&l) { (void)l.lock({}); }
  FairWriteLock(FairRwLock& l, std::adopt_lock_t) QM_REQUIRES(l) : l_(&l) {}
  FairWriteLock(const FairWriteLock&) = delete;
  FairWriteLock& operator=(const FairWriteLock&) = delete;
  ~FairWriteLock() QM_RELEASE() {
    if (l_) l_->unlock();
  }
  void unlock() QM_RELEASE() {
    if (auto* l = std::exchange(l_, nullptr)) l->unlock();
  }

 private:
  FairRwLock* l_;
};

// A one-permit lock shared by pointer, whose guard keeps a reference to it, so
// the guard may outlive the scope (and the owner) that took it. Used as a turn
// lock: a successful try_lock() means nothing else holds the turn.
// Thread-safe.
class TurnLock : public std::enable_shared_from_this<TurnLock> {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock() noexcept;

   private:
    friend class TurnLock;
    explicit Guard(std::shared_ptr<TurnLock> l) : l_(std::move(l)) {}
    std::shared_ptr<TurnLock> l_;
  };

  static std::shared_ptr<TurnLock> create();

  // Takes the permit without waiting; nullopt when it is held.
  std::optional<Guard> try_lock();
  // Waits for the permit; nullopt when `stop` fired first.
  std::optional<Guard> lock(std::stop_token stop);
  bool is_locked() const;

 private:
  TurnLock() = default;
  void release() noexcept;

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool held_ QM_GUARDED_BY(mu_) = false;
};

// Why a caller refuses or did not get a poisonable lock, for the callers
// that report it as an error.
enum class LockError {
  kPoisoned,  // a previous holder unwound with an exception while holding it
  kStopped,   // the caller's stop token was triggered while waiting
  kBusy,      // held by someone else, for a caller that does not wait
};
// kPoisoned: "poisoned lock: another task failed inside".
const char* to_string(LockError e) noexcept;

// A mutex that remembers when a holder left its critical section by an
// exception, because the data it guards may then be half-updated. It is a
// capability to clang's lock analysis, so members can say QM_GUARDED_BY it:
// take it with a PoisonableLock for a scope, whose poisoned() says whether
// an earlier holder unwound (a caller that cannot be hurt by half-updated
// data just does not ask). The poison stays until clear_poison().
// Thread-safe.
class QM_CAPABILITY("mutex") PoisonableMutex {
 public:
  // A hold that may leave the scope that took it (returned to a caller,
  // kept in an object). The analysis cannot follow it, so data reached
  // through one cannot be annotated; prefer PoisonableLock. Move-only; not
  // thread-safe itself. Destroyed during stack unwinding that began while it
  // held the mutex, it poisons the mutex.
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : m_(std::exchange(o.m_, nullptr)),
          entry_exceptions_(o.entry_exceptions_),
          poisoned_(o.poisoned_) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock() noexcept;
    // Whether the mutex was poisoned when this guard took it.
    bool poisoned() const noexcept { return poisoned_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m)
        : m_(m), entry_exceptions_(std::uncaught_exceptions()), poisoned_(m->is_poisoned()) {}
    PoisonableMutex* m_;
    int entry_exceptions_;
    bool poisoned_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // The bare capability, for PoisonableLock and std::adopt_lock. unlock()
  // never poisons: only the guards know whether their holder is unwinding.
  void lock() QM_ACQUIRE() { (void)acquire({}); }
  bool try_lock() QM_TRY_ACQUIRE(true);
  void unlock() QM_RELEASE() { release(false); }

  // Waits for a movable hold; nullopt when `stop` fired first.
  std::optional<Guard> hold(std::stop_token stop);

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  friend class PoisonableLock;
  bool acquire(std::stop_token stop);
  void release(bool poison) noexcept;

  Mutex mu_;
  std::condition_variable_any cv_;
  bool held_ QM_GUARDED_BY(mu_) = false;
  std::atomic<bool> poisoned_{false};
};

// Holds a PoisonableMutex for its scope; leaving the scope by an exception
// poisons the mutex. Not movable; one scope, one thread.
class QM_SCOPED_CAPABILITY PoisonableLock {
 public:
  explicit PoisonableLock(PoisonableMutex& mu) QM_ACQUIRE(mu)
      : mu_(&mu), entry_exceptions_(std::uncaught_exceptions()) {
    mu.lock();
    poisoned_ = mu.is_poisoned();
  }
  // Takes over a hold the caller already has (from try_lock()).
  PoisonableLock(PoisonableMutex& mu, std::adopt_lock_t) QM_REQUIRES(mu)
      : mu_(&mu), entry_exceptions_(std::uncaught_exceptions()), poisoned_(mu.is_poisoned()) {}
  PoisonableLock(const PoisonableLock&) = delete;
  PoisonableLock& operator=(const PoisonableLock&) = delete;
  ~PoisonableLock() QM_RELEASE() { mu_->release(std::uncaught_exceptions() > entry_exceptions_); }

  // Whether an earlier holder unwound: the guarded data may be half-updated.
  bool poisoned() const noexcept { return poisoned_; }

 private:
  PoisonableMutex* mu_;
  int entry_exceptions_;
  bool poisoned_ = false;
};

// The reader-writer counterpart of PoisonableMutex on top of FairRwLock: a
// writer that unwinds with an exception poisons it (readers cannot leave the
// data inconsistent, so they never do). Hold it with PoisonableReadLock or
// PoisonableWriteLock. Waiting takes no stop token: the holders it is made
// for never wait on other work. Thread-safe.
class QM_CAPABILITY("mutex") PoisonableSharedMutex {
 public:
  PoisonableSharedMutex() = default;
  PoisonableSharedMutex(const PoisonableSharedMutex&) = delete;
  PoisonableSharedMutex& operator=(const PoisonableSharedMutex&) = delete;

  // The bare capability; as with PoisonableMutex, unlock() never poisons.
  void lock() QM_ACQUIRE();
  void unlock() QM_RELEASE();
  void lock_shared() QM_ACQUIRE_SHARED();
  void unlock_shared() QM_RELEASE_SHARED();

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  friend class PoisonableWriteLock;
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

  FairRwLock lock_;
  std::atomic<bool> poisoned_{false};
};

// Shared hold of a PoisonableSharedMutex for a scope; never poisons it.
class QM_SCOPED_CAPABILITY PoisonableReadLock {
 public:
  explicit PoisonableReadLock(PoisonableSharedMutex& mu) QM_ACQUIRE_SHARED(mu) : mu_(&mu) {
    mu.lock_shared();
    poisoned_ = mu.is_poisoned();
  }
  PoisonableReadLock(const PoisonableReadLock&) = delete;
  PoisonableReadLock& operator=(const PoisonableReadLock&) = delete;
  ~PoisonableReadLock() QM_RELEASE() { mu_->unlock_shared(); }

  // Whether a writer unwound before: the guarded data may be half-updated.
  bool poisoned() const noexcept { return poisoned_; }

 private:
  PoisonableSharedMutex* mu_;
  bool poisoned_ = false;
};

// Exclusive hold of a PoisonableSharedMutex for a scope; leaving the scope
// by an exception poisons the mutex.
class QM_SCOPED_CAPABILITY PoisonableWriteLock {
 public:
  explicit PoisonableWriteLock(PoisonableSharedMutex& mu) QM_ACQUIRE(mu)
      : mu_(&mu), entry_exceptions_(std::uncaught_exceptions()) {
    mu.lock();
    poisoned_ = mu.is_poisoned();
  }
  PoisonableWriteLock(const PoisonableWriteLock&) = delete;
  PoisonableWriteLock& operator=(const PoisonableWriteLock&) = delete;
  ~PoisonableWriteLock() QM_RELEASE() {
    if (std::uncaught_exceptions() > entry_exceptions_) mu_->poison();
    mu_->unlock();
  }

  // Whether a writer unwound before: the guarded data may be half-updated.
  bool poisoned() const noexcept { return poisoned_; }

 private:
  PoisonableSharedMutex* mu_;
  int entry_exceptions_;
  bool poisoned_ = false;
};

}  // namespace qm
