/*
 * Blocks threads until a lock is free, with a stop token able to end the wait early. The
 * reader-writer lock keeps a first-come queue: a release marks waiters at its head as granted, so
 * ownership passes on before they wake. The turn and poisonable locks instead clear a held flag
 * and wake one waiter to claim it. Guards give their lock back once, and the poisonable guard also
 * reports whether an exception is unwinding. Apart from the atomic poison flag, lock state changes
 * under the lock's own mutex, and wake-ups follow after it is dropped.
 */
#include <algorithm>

#include "support/concurrency.hpp"

namespace qm {

// ---------------------------------------------------------------------------
// FairRwLock

FairRwLock::ReadGuard& FairRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    // The lock held so far is given back before the new one is taken over; the source ends up
    // null, so only one guard releases it.
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}

void FairRwLock::ReadGuard::unlock() noexcept {
  // Nulling l_ first makes a second unlock() do nothing.
  if (auto* l = std::exchange(l_, nullptr)) l->release(false);
}

FairRwLock::WriteGuard& FairRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}

void FairRwLock::WriteGuard::unlock() noexcept {
  if (auto* l = std::exchange(l_, nullptr)) l->release(true);
}

std::optional<FairRwLock::ReadGuard> FairRwLock::read(std::stop_token stop) {
  if (!acquire(false, stop)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<FairRwLock::WriteGuard> FairRwLock::write(std::stop_token stop) {
  if (!acquire(true, stop)) return std::nullopt;
  return WriteGuard(this);
}

std::optional<FairRwLock::ReadGuard> FairRwLock::try_read() {
  if (!try_acquire(false)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<FairRwLock::WriteGuard> FairRwLock::try_write() {
  if (!try_acquire(true)) return std::nullopt;
  return WriteGuard(this);
}

std::size_t FairRwLock::waiting() const {
  MutexLock lk(mu_);
  return queue_.size();
}

bool FairRwLock::try_acquire(bool write) {
  MutexLock lk(mu_);
  // A queued waiter holds back newcomers even if the lock could admit them: with one reader active
  // and a writer queued, a new reader is refused, so readers cannot starve the writer.
  if (!queue_.empty() || writer_ || (write && readers_ > 0)) return false;
  if (write) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

bool FairRwLock::acquire(bool write, std::stop_token stop) {
  MutexLock lk(mu_);
  if (queue_.empty() && !writer_ && !(write && readers_ > 0)) {
    if (write) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }
  // self lives on this stack and the queue holds its address, so it must leave the queue before
  // this function returns: grant_locked() pops it on a grant, the erase below removes it on a
  // stop.
  Waiter self{write};
  queue_.push_back(&self);
  cv_.wait(lk, stop, [&]() QM_REQUIRES(mu_) { return self.granted; });
  if (self.granted) return true;  // granted before the stop was seen: keep it
  queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
  // A writer leaving the head of the queue may let the readers behind it in.
  grant_locked();
  lk.unlock();
  cv_.notify_all();
  return false;
}

void FairRwLock::release(bool write) noexcept {
  {
    MutexLock lk(mu_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_locked();
  }
  // Waiters share cv_ but each tests its own granted flag; waking just one could pick the wrong
  // thread and leave the granted one asleep.
  cv_.notify_all();
}

// Hands the lock to waiters at the head of the queue while they fit: one
// writer, or every reader up to the next queued writer.
void FairRwLock::grant_locked() {
  // With read, read, write, read queued and the lock free, the first two are granted, readers_
  // becomes 2 and the writer ends the loop; the last reader stays behind it.
  while (!queue_.empty()) {
    Waiter* w = queue_.front();
    if (w->write) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      w->granted = true;
      queue_.pop_front();
      return;
    }
    if (writer_) return;
    ++readers_;
    w->granted = true;
    queue_.pop_front();
  }
}

// ---------------------------------------------------------------------------
// TurnLock

std::shared_ptr<TurnLock> TurnLock::create() {
  // Guards obtain their reference through shared_from_this(), which requires a shared_ptr to own
  // the lock already.
  return std::shared_ptr<TurnLock>(new TurnLock());
}

TurnLock::Guard& TurnLock::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::move(o.l_);
  }
  return *this;
}

void TurnLock::Guard::unlock() noexcept {
  // The local l keeps the lock alive until release() returns, even if this guard held the last
  // reference.
  if (auto l = std::move(l_)) l->release();
}

std::optional<TurnLock::Guard> TurnLock::try_lock() {
  {
    MutexLock lk(mu_);
    if (held_) return std::nullopt;
    held_ = true;
  }
  return Guard(shared_from_this());
}

std::optional<TurnLock::Guard> TurnLock::lock(std::stop_token stop) {
  {
    MutexLock lk(mu_);
    // The wait returns the predicate's value, so a stop that finds the lock free still takes it;
    // nullopt means stopped while held.
    if (!cv_.wait(lk, stop, [&]() QM_REQUIRES(mu_) { return !held_; })) return std::nullopt;
    held_ = true;
  }
  return Guard(shared_from_this());
}

bool TurnLock::is_locked() const {
  MutexLock lk(mu_);
  return held_;
}

void TurnLock::release() noexcept {
  {
    MutexLock lk(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

// ---------------------------------------------------------------------------
// Poisonable locks

const char* to_string(LockError e) noexcept {
  switch (e) {
    case LockError::kPoisoned:
      return "poisoned lock: another task failed inside";
    case LockError::kStopped:
      return "lock wait stopped";
    case LockError::kBusy:
      return "lock is held";
  }
  return "unknown";
}

PoisonableMutex::Guard& PoisonableMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
    entry_exceptions_ = o.entry_exceptions_;
    poisoned_ = o.poisoned_;
  }
  return *this;
}

void PoisonableMutex::Guard::unlock() noexcept {
  if (auto* m = std::exchange(m_, nullptr)) {
    // With 0 stored at entry, unlocking during unwinding sees 1 > 0 and poisons. A guard that
    // stored 1 because it began inside a cleanup sees 1 > 1 and does not.
    m->release(std::uncaught_exceptions() > entry_exceptions_);
  }
}

bool PoisonableMutex::acquire(std::stop_token stop) {
  MutexLock lk(mu_);
  if (!cv_.wait(lk, stop, [&]() QM_REQUIRES(mu_) { return !held_; })) return false;
  held_ = true;
  return true;
}

void PoisonableMutex::release(bool poison) noexcept {
  // Stored before held_ is cleared, so the next holder already sees the poison.
  if (poison) poisoned_.store(true, std::memory_order_release);
  {
    MutexLock lk(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

bool PoisonableMutex::try_lock() {
  MutexLock lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

std::optional<PoisonableMutex::Guard> PoisonableMutex::hold(std::stop_token stop) {
  if (!acquire(stop)) return std::nullopt;
  return Guard(this);
}

// An empty stop token never asks for a stop, so acquire can only return with the lock held and its
// result can be dropped.
void PoisonableSharedMutex::lock() {
  (void)lock_.acquire(true, {});
}

void PoisonableSharedMutex::unlock() {
  lock_.release(true);
}

void PoisonableSharedMutex::lock_shared() {
  (void)lock_.acquire(false, {});
}

void PoisonableSharedMutex::unlock_shared() {
  lock_.release(false);
}

}  // namespace qm
