// Application events on their way to the front end: one FIFO in emit order,
// fanned out to every listening transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmar::app::shell {

// One emitted event; the payload is already JSON text on a single line.
struct Event {
  std::uint64_t seq = 0;  // 1, 2, 3 ... in emit order, across all subscribers
  std::string name;
  std::string data;
};

// The same, as the hub holds it: the payload is one copy shared by every
// listener the event was queued for, so that one large event (a tool call
// with a whole file in it) is held once, however many listeners have yet
// to pass it on.
struct SharedEvent {
  std::uint64_t seq = 0;
  std::string name;
  std::shared_ptr<const std::string> data;  // never null
};

struct EventHubOptions {
  // A subscriber with this many events or bytes of payload not yet taken
  // is dropped: a stalled listener must never hold up the emitters. An
  // event that finds the queue empty is taken whatever its size.
  std::size_t max_queued_events = 65536;
  std::size_t max_queued_bytes = std::size_t{64} << 20;
};

// What one listener asks of the hub on top of the hub's own bounds.
struct SubscribeOptions {
  // When set, the most bytes (names and payloads) that may wait in this
  // listener's queue beyond its largest event; past it the listener is
  // dropped, as by the hub's bounds. Room for one event of any size is
  // left, so that one large event never drops a listener that keeps up.
  // A listener that takes again only once it is done with its last batch
  // (a socket writer) thus holds at most two queues' worth.
  std::optional<std::size_t> max_backlog_bytes;
};

class EventHub;

// One listener's queue. Created by EventHub::subscribe(); the listener owns
// it, and dropping it (or calling cancel()) unsubscribes.
//
// Threads: take() and cancel() may be called from any thread; the wake-up
// callback runs on an emitting thread (or the one closing the hub) and must
// not block or call back into the hub. Once cancel() or the destructor has
// returned, the callback is not running and never runs again, so it may
// capture what the listener owns.
class EventSubscription {
 public:
  enum class State {
    kOpen,
    kDropped,    // fell too far behind; nothing more is delivered
    kCancelled,  // cancelled by the listener, or the hub was closed
  };

  struct Batch {
    std::vector<Event> events;  // in emit order, with no gap before them
    State state = State::kOpen;
  };
  struct SharedBatch {
    std::vector<SharedEvent> events;
    State state = State::kOpen;
  };

  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // Everything queued, oldest first, and the state. Never blocks. Dropping
  // discards the queue: a dropped listener gets no events, only the state.
  Batch take();
  // As take(), each payload left shared with the other listeners rather
  // than copied: for a listener that holds what it took for a while (a
  // socket writer waiting on its client).
  SharedBatch take_shared();
  // The state alone, the queue left as it is. Never blocks.
  State state() const;
  // The names and payloads waiting in the queue, in bytes, as the bounds
  // count them. Never blocks.
  std::size_t queued_bytes() const;
  void cancel();

 private:
  friend class EventHub;
  struct Impl;
  explicit EventSubscription(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Thread-safe: emit() and subscribe() from any thread. emit() never blocks
// on a listener: it takes one short lock, queues, and wakes the listeners.
// Share it with std::shared_ptr between the emitters and the transports.
class EventHub {
 public:
  explicit EventHub(EventHubOptions options = {});
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Queues the event for every current subscriber. Events emitted from one
  // thread keep their order; events of different threads are ordered by
  // when they reach the hub. A name holding a line break, which would break
  // the event-stream framing, is a programming fault: the event is dropped.
  void emit(std::string name, const nlohmann::ordered_json& payload);
  // The same for a payload already written: `data` is one JSON value on a
  // single line, as emit() writes it (never null). For a large payload
  // written before the caller takes a lock that orders its events.
  void emit_text(std::string name, std::shared_ptr<const std::string> data);

  // A new listener, which receives every event emitted after this call.
  // `wake` is called whenever its queue turns non-empty and once when it is
  // dropped or the hub closes.
  std::unique_ptr<EventSubscription> subscribe(std::function<void()> wake,
                                               SubscribeOptions options = {});

  // Cancels every subscription; later emits go nowhere. Idempotent.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmar::app::shell
