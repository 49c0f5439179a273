#include "app/event_hub.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "support/concurrency.hpp"
#include "support/json_writer.hpp"

namespace quillmar::app::shell {

struct EventSubscription::Impl {
  std::function<void()> wake;                    // fixed at creation
  std::optional<std::size_t> max_backlog_bytes;  // fixed at creation
  // Held while a wake-up runs and when the listener cancels, so that once
  // cancel() (or the destructor) returns no wake-up is running or will run:
  // the callback may then capture what the listener owns. Recursive, so a
  // callback that cancels its own subscription does not deadlock.
  std::recursive_mutex wake_mu;
  bool wake_enabled = true;  // guarded by wake_mu
  qm::Mutex mu;
  std::deque<SharedEvent> queue QM_GUARDED_BY(mu);
  std::size_t bytes QM_GUARDED_BY(mu) = 0;
  std::size_t largest QM_GUARDED_BY(mu) = 0;  // the largest event queued
  State state QM_GUARDED_BY(mu) = State::kOpen;

  // Whether one more event of `n` bytes would overflow a bound. Each bound
  // leaves room for one event of any size beyond it: a single large event
  // (a tool call with a whole file in it) is what a listener that keeps up
  // must still get; only a queue that keeps growing behind it is a stalled
  // listener.
  bool overflows(const EventHubOptions& opt, std::size_t n) const QM_REQUIRES(mu) {
    if (queue.size() + 1 > opt.max_queued_events) return true;
    if (!queue.empty() && bytes + n > opt.max_queued_bytes) return true;
    return max_backlog_bytes && bytes + n > *max_backlog_bytes + std::max(n, largest);
  }

  void push(SharedEvent event) QM_REQUIRES(mu) {
    const std::size_t n = event.name.size() + event.data->size();
    queue.push_back(std::move(event));
    bytes += n;
    largest = std::max(largest, n);
  }

  void discard() QM_REQUIRES(mu) {
    queue.clear();
    bytes = 0;
    largest = 0;
  }

  void notify() {
    std::lock_guard lk(wake_mu);
    if (wake_enabled) wake();
  }
};

struct EventHub::Impl {
  EventHubOptions options;
  qm::Mutex mu;
  std::uint64_t last_seq QM_GUARDED_BY(mu) = 0;
  bool closed QM_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<EventSubscription::Impl>> subs QM_GUARDED_BY(mu);
};

EventSubscription::~EventSubscription() {
  cancel();
}

EventSubscription::SharedBatch EventSubscription::take_shared() {
  SharedBatch batch;
  qm::MutexLock lk(impl_->mu);
  batch.events.assign(std::make_move_iterator(impl_->queue.begin()),
                      std::make_move_iterator(impl_->queue.end()));
  impl_->queue.clear();
  impl_->bytes = 0;
  impl_->largest = 0;
  batch.state = impl_->state;
  return batch;
}

EventSubscription::Batch EventSubscription::take() {
  SharedBatch shared = take_shared();
  Batch batch;
  batch.state = shared.state;
  batch.events.reserve(shared.events.size());
  for (auto& e : shared.events) batch.events.push_back(Event{e.seq, std::move(e.name), *e.data});
  return batch;
}

EventSubscription::State EventSubscription::state() const {
  qm::MutexLock lk(impl_->mu);
  return impl_->state;
}

std::size_t EventSubscription::queued_bytes() const {
  qm::MutexLock lk(impl_->mu);
  return impl_->bytes;
}

// The subscription does not know its hub; cancelling marks it, and the hub
// forgets marked subscriptions on its next emit.
void EventSubscription::cancel() {
  {
    qm::MutexLock lk(impl_->mu);
    if (impl_->state == State::kOpen) impl_->state = State::kCancelled;
    impl_->discard();
  }
  // Waits for a wake-up that an emitter started before the cancel.
  std::lock_guard lk(impl_->wake_mu);
  impl_->wake_enabled = false;
}

EventHub::EventHub(EventHubOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
}

EventHub::~EventHub() {
  close();
}

void EventHub::emit(std::string name, const nlohmann::ordered_json& payload) {
  if (name.find_first_of("\r\n") != std::string::npos) return;
  emit_text(std::move(name), std::make_shared<const std::string>(qm::json::dump(payload)));
}

void EventHub::emit_text(std::string name, std::shared_ptr<const std::string> data) {
  if (name.find_first_of("\r\n") != std::string::npos) return;
  const auto& opt = impl_->options;
  std::vector<std::shared_ptr<EventSubscription::Impl>> to_wake;
  {
    qm::MutexLock lk(impl_->mu);
    if (impl_->closed) return;
    const std::uint64_t seq = ++impl_->last_seq;
    std::erase_if(impl_->subs, [&](const std::shared_ptr<EventSubscription::Impl>& s) {
      qm::MutexLock slk(s->mu);
      if (s->state != EventSubscription::State::kOpen) return true;
      if (s->overflows(opt, name.size() + data->size())) {
        s->state = EventSubscription::State::kDropped;
        s->discard();
        to_wake.push_back(s);
        return true;
      }
      if (s->queue.empty()) to_wake.push_back(s);
      s->push(SharedEvent{seq, name, data});
      return false;
    });
  }
  // No lock is held while wake-ups run: a listener may take() inside one.
  for (const auto& s : to_wake) s->notify();
}

std::unique_ptr<EventSubscription> EventHub::subscribe(std::function<void()> wake,
                                                       SubscribeOptions options) {
  auto sub = std::make_shared<EventSubscription::Impl>();
  sub->wake = std::move(wake);
  sub->max_backlog_bytes = options.max_backlog_bytes;
  // Decided here, not by reading the state back afterwards: once the
  // subscription is in the hub, an emit or close may change its state.
  bool cancelled = false;
  {
    qm::MutexLock lk(impl_->mu);
    if (impl_->closed) {
      cancelled = true;
    } else {
      impl_->subs.push_back(sub);
    }
  }
  if (cancelled) {
    {
      qm::MutexLock lk(sub->mu);
      sub->state = EventSubscription::State::kCancelled;
    }
    sub->notify();
  }
  return std::unique_ptr<EventSubscription>(new EventSubscription(std::move(sub)));
}

void EventHub::close() {
  std::vector<std::shared_ptr<EventSubscription::Impl>> subs;
  {
    qm::MutexLock lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    subs.swap(impl_->subs);
  }
  for (const auto& s : subs) {
    qm::MutexLock lk(s->mu);
    if (s->state == EventSubscription::State::kOpen)
      s->state = EventSubscription::State::kCancelled;
    s->discard();
  }
  for (const auto& s : subs) s->notify();
}

}  // namespace quillmar::app::shell
