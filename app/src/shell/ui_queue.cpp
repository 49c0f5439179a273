#include "app/shell/ui_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace quillmar::app::shell {

struct UiQueue::Impl {
  std::mutex mu;
  std::deque<Task> tasks;
  bool scheduled = false;  // an idle source is attached and will drain
  bool closed = false;

  // Runs on the main loop: everything queued so far, in order. Tasks posted
  // while these run wait for the next dispatch, so a task that posts more
  // work cannot starve the loop's other sources (input, redraws).
  static gboolean drain(gpointer data) {
    auto* self = static_cast<std::shared_ptr<Impl>*>(data);
    std::deque<Task> batch;
    {
      std::lock_guard lk((*self)->mu);
      batch.swap((*self)->tasks);
      (*self)->scheduled = false;
    }
    for (auto& task : batch) {
      task();
      task = nullptr;  // what it captured goes now, before the next one runs
    }
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); }
};

std::shared_ptr<UiQueue> UiQueue::create() {
  return std::shared_ptr<UiQueue>(new UiQueue(std::make_shared<Impl>()));
}

UiQueue::~UiQueue() {
  close();
}

bool UiQueue::post(Task task) {
  bool schedule = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return false;
    impl_->tasks.push_back(std::move(task));
    if (!impl_->scheduled) {
      impl_->scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    // g_idle_add is thread-safe and wakes the context; the source keeps the
    // queue's state alive until it has run.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, new std::shared_ptr<Impl>(impl_),
                    &Impl::release);
  }
  return true;
}

void UiQueue::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    dropped.swap(impl_->tasks);
  }
}

}  // namespace quillmar::app::shell
