/*
 * Runs jobs on background threads and provides waits that a stop token can cut short. A task group
 * starts one thread per job and counts the running ones; a blocking pool feeds a fixed set of
 * workers from a queue. Both keep their counters and queues in a shared state block that the
 * threads co-own, because the destructors detach threads still inside a job instead of waiting for
 * them. Destroying either one requests a stop, which a running job notices only through the token
 * it was given.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "support/concurrency.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature.
#define QM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ASAN 1
#endif
#endif
#if defined(QM_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace qm {

bool sleep_until(Deadline deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // No one ever notifies cv except the stop callback inside wait_until, so
  // this returns only at the deadline or on stop.
  cv.wait_until(lk, stop, deadline, [] { return false; });
  // False means a stop was requested, even if the deadline passed as well.
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  // A zero or negative duration does not block but still reports a stop.
  if (duration <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  return sleep_until(
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(duration), stop);
}

namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  Deadline now() const override { return SteadyClock::now(); }
  bool sleep_until(Deadline deadline, std::stop_token stop) const override {
    // The qm:: prefix is needed: the member hides the free function of the same name, and an
    // unqualified call would recurse forever.
    return qm::sleep_until(deadline, std::move(stop));
  }
};

}  // namespace

std::shared_ptr<const WaitClock> steady_wait_clock() {
  static const auto clock = std::make_shared<const SteadyWaitClock>();
  return clock;
}

const char* to_string(RecvError e) noexcept {
  switch (e) {
    case RecvError::kClosed:
      return "channel closed";
    case RecvError::kStopped:
      return "wait stopped";
    case RecvError::kTimedOut:
      return "wait timed out";
    case RecvError::kEmpty:
      return "nothing available";
  }
  return "unknown";
}

std::string TaskError::display() const {
  if (kind == Kind::kCancelled) return "task was cancelled";
  return "task panicked: " + message;
}

// Call this only from inside a catch handler: the bare throw ends the process when no exception is
// being handled.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---------------------------------------------------------------------------
// TaskGroup

struct TaskGroup::State {
  Mutex mu;
  std::condition_variable_any cv;
  std::size_t active QM_GUARDED_BY(mu) = 0;
};

struct TaskGroup::Entry {
  std::jthread thread;
  // Set as the thread's last step, so once it is true a join waits only for the thread to exit.
  std::shared_ptr<std::atomic<bool>> done;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::TaskGroup(std::stop_token parent) : TaskGroup() {
  // The callback owns a copy of the stop source, which shares its state with stop_. If parent has
  // already been stopped, the callback runs right here and the group starts out stopped.
  parent_link_.emplace(std::move(parent),
                       std::function<void()>([src = stop_]() mutable { src.request_stop(); }));
}

TaskGroup::~TaskGroup() {
  parent_link_.reset();  // the callback must not outlive the source it touches
  stop_.request_stop();
  MutexLock lk(threads_mu_);
  for (auto& e : threads_) {
    if (e.done->load(std::memory_order_acquire)) {
      e.thread.join();  // already past its task: only the thread's exit remains
    } else {
      // Without the detach, the jthread destructor would join and block until the task ends.
      e.thread.detach();
    }
  }
}

void TaskGroup::spawn_job(detail::Job job) {
  {
    MutexLock lk(state_->mu);
    // Counted before the thread exists; otherwise wait() could see zero while a task is about to
    // start.
    ++state_->active;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t;
  try {
    // Captures state_ by value and never this, since the thread may outlive the group. An
    // exception escaping job would end the process.
    t = std::jthread([state = state_, done, stop = stop_.get_token(), job = std::move(job)] {
      job(stop);
      {
        MutexLock lk(state->mu);
        --state->active;
      }
      state->cv.notify_all();
      done->store(true, std::memory_order_release);
    });
  } catch (...) {
    // No thread: the task never counts as running, or wait() would never
    // return.
    {
      MutexLock lk(state_->mu);
      --state_->active;
    }
    state_->cv.notify_all();
    throw;
  }
  MutexLock lk(threads_mu_);
  // Finished threads are collected on each spawn, so a long-lived group does not pile them up.
  reap_locked();
  threads_.push_back(Entry{std::move(t), std::move(done)});
}

void TaskGroup::reap_locked() {
  std::erase_if(threads_, [](Entry& e) {
    if (!e.done->load(std::memory_order_acquire)) return false;
    e.thread.join();
    return true;
  });
}

bool TaskGroup::wait(std::stop_token stop) {
  MutexLock lk(state_->mu);
  // True once no task is running, false if the stop came first; it does not ask the tasks to stop.
  return state_->cv.wait(lk, stop, [&]() QM_REQUIRES(state_->mu) { return state_->active == 0; });
}

bool TaskGroup::wait_until(Deadline deadline, std::stop_token stop) {
  MutexLock lk(state_->mu);
  return state_->cv.wait_until(lk, stop, deadline,
                               [&]() QM_REQUIRES(state_->mu) { return state_->active == 0; });
}

void TaskGroup::request_stop() noexcept {
  stop_.request_stop();
}
std::stop_token TaskGroup::stop_token() const noexcept {
  return stop_.get_token();
}

std::size_t TaskGroup::active() const {
  MutexLock lk(state_->mu);
  return state_->active;
}

// ---------------------------------------------------------------------------
// BlockingPool

struct BlockingPool::State {
  Mutex mu;
  std::condition_variable_any cv;
  std::deque<detail::Job> queue QM_GUARDED_BY(mu);
  // One flag per worker, telling the destructor whom it can join without waiting on a job.
  std::vector<bool> busy QM_GUARDED_BY(mu);
  std::stop_source stop;
};

BlockingPool::BlockingPool(std::size_t threads)
    : size_(threads == 0 ? 1 : threads), state_(std::make_shared<State>()) {
  {
    MutexLock lk(state_->mu);
    // Sized before any worker starts, because each writes its own slot.
    state_->busy.assign(size_, false);
  }
  workers_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    workers_.emplace_back([state = state_, i] {
      auto stop = state->stop.get_token();
      MutexLock lk(state->mu);
      for (;;) {
        if (!state->cv.wait(lk, stop,
                            [&]() QM_REQUIRES(state->mu) { return !state->queue.empty(); }))
          return;
        detail::Job job = std::move(state->queue.front());
        state->queue.pop_front();
        // Set under the same lock as the pop, so the destructor finds a job either in the queue or
        // marked busy, never in between.
        state->busy[i] = true;
        lk.unlock();
        job(stop);
        job = nullptr;  // release the task's captures before taking the lock
        lk.lock();
        state->busy[i] = false;
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  std::deque<detail::Job> cancelled;
  std::vector<bool> busy;
  {
    MutexLock lk(state_->mu);
    // The queue must be emptied along with the stop: a stopped wait still returns true while jobs
    // are queued, and a worker would go on running them.
    cancelled.swap(state_->queue);
    busy = state_->busy;
    // Requested under the lock: an idle worker can no longer pick a job, so
    // joining it below cannot wait on task code.
    state_->stop.request_stop();
  }
  state_->cv.notify_all();
  cancelled.clear();  // drops the result senders: handles see kCancelled
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (busy[i]) {
      workers_[i].detach();
    } else {
      workers_[i].join();
    }
  }
}

void BlockingPool::enqueue(detail::Job job) {
  {
    MutexLock lk(state_->mu);
    state_->queue.push_back(std::move(job));
  }
  state_->cv.notify_one();
}

std::stop_token BlockingPool::stop_token() const noexcept {
  return state_->stop.get_token();
}

void end_process(int code) noexcept {
  // _Exit skips static destructors and atexit handlers and need not flush streams, so buffered
  // output is written here first.
  std::fflush(nullptr);
#if defined(QM_ASAN)
  // The leak check normally runs at exit, which _Exit bypasses.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace qm
