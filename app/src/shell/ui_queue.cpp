#include "app/shell/ui_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

#include "support/concurrency.hpp"
#include "support/sanitizer.hpp"

namespace quillmar::app::shell {

struct UiQueue::Impl {
  qm::Mutex mu;
  std::deque<Task> tasks QM_GUARDED_BY(mu);
  bool scheduled QM_GUARDED_BY(mu) = false;  // an idle source is attached and will drain
  bool closed QM_GUARDED_BY(mu) = false;

  // Runs on the main loop: everything queued so far, in order. Tasks posted
  // while these run wait for the next dispatch, so a task that posts more
  // work cannot starve the loop's other sources (input, redraws).
  static gboolean drain(gpointer data) {
    auto* self = static_cast<std::shared_ptr<Impl>*>(data);
    qm::tsan_acquire(self);
    std::deque<Task> batch;
    {
      qm::MutexLock lk((*self)->mu);
      batch.swap((*self)->tasks);
      (*self)->scheduled = false;
    }
    for (auto& task : batch) {
      task();
      task = nullptr;  // what it captured goes now, before the next one runs
    }
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) {
    qm::tsan_acquire(data);
    delete static_cast<std::shared_ptr<Impl>*>(data);
  }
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
    qm::MutexLock lk(impl_->mu);
    if (impl_->closed) return false;
    impl_->tasks.push_back(std::move(task));
    if (!impl_->scheduled) {
      impl_->scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    // g_idle_add is thread-safe and wakes the context; the source keeps the
    // queue's state alive until it has run. GLib's own lock orders this
    // thread before the loop's, out of ThreadSanitizer's sight.
    auto* keep = new std::shared_ptr<Impl>(impl_);
    qm::tsan_release(keep);
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, keep, &Impl::release);
  }
  return true;
}

void UiQueue::close() {
  std::deque<Task> dropped;
  {
    qm::MutexLock lk(impl_->mu);
    impl_->closed = true;
    dropped.swap(impl_->tasks);
  }
}

}  // namespace quillmar::app::shell
