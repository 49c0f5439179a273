// The one FIFO onto the GLib main loop of the process (the GTK loop with a
// window, a plain GLib loop without one). Command answers and events for the
// front end, and every command call itself, travel through it, so that what
// was posted first runs first, whichever thread posted it.
#pragma once

#include <functional>
#include <memory>

namespace quillmar::app::shell {

// Threads: post() and close() may be called from any thread and never
// block on the main loop; the tasks run on the thread that iterates the
// default GLib main context, one at a time, in posting order.
// Ownership: the queue is shared (std::shared_ptr) by whoever posts; a task
// owns what it captures and is destroyed on the main loop after it ran, or
// by close() when it never will.
// Cancellation: close() drops every task not yet run and every later post.
class UiQueue {
 public:
  using Task = std::function<void()>;

  // Attaches to the default main context; tasks run once a loop iterates it.
  static std::shared_ptr<UiQueue> create();

  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Queues `task`; false when the queue is closed (the task is dropped).
  bool post(Task task);
  // Idempotent.
  void close();

 private:
  struct Impl;
  explicit UiQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmar::app::shell
