/*
 * Shows desktop notifications through libnotify from one dedicated thread running a GLib main
 * loop. A request is posted to that thread as a task, which starts libnotify if needed, shows the
 * notification and reports the outcome through done. Later clicks and closings are dispatched by
 * the same loop, so both callbacks run on the notifier thread and not on the caller's.
 */
#include "notifier.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <thread>
#include <utility>

namespace quillmar::app::shell {
namespace {

using Task = std::function<void()>;

// The thread that owns libnotify. Created once and never destroyed: its
// main context must outlive every notification that might still be clicked.
class NotifierThread {
 public:
  static NotifierThread& instance() {
    static NotifierThread* const thread = new NotifierThread();
    return *thread;
  }

  // The task is moved to the heap and deleted by the destroy callback once it has run. Tasks
  // posted before the loop is running wait in the context.
  void post(Task task) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  }

 private:
  NotifierThread() : context_(g_main_context_new()) {
    std::thread([context = context_] {
      // GDBus delivers signals to the thread-default context of the subscribing thread. Without
      // this push, clicks and closings would go to the global context, which this loop does not
      // run.
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  GMainContext* context_;
};

// Owned by the notification's action, which frees it through the callback given with it.
struct ClickTarget {
  std::function<void()> on_click;
};

void on_action(NotifyNotification*, char*, gpointer data) {
  const auto* target = static_cast<ClickTarget*>(data);
  if (target->on_click) target->on_click();
}

// Calls done exactly once on each path.
void show_on_notifier_thread(const NotificationRequest& request, std::function<void()> on_click,
                             const std::function<void(AppResult<void>)>& done) {
  if (!notify_is_initted() && !notify_init(request.app_name.c_str())) {
    done(qm::Unexpected{
        AppError::other("could not show the notification: libnotify did not start")});
    return;
  }
  NotifyNotification* n = notify_notification_new(
      request.title.c_str(), request.body.empty() ? nullptr : request.body.c_str(),
      request.icon.empty() ? nullptr : request.icon.c_str());
  // "default" is the action a notification server invokes for a click on
  // the notification itself.
  notify_notification_add_action(n, "default", "Open", on_action,
                                 new ClickTarget{std::move(on_click)},
                                 [](gpointer data) { delete static_cast<ClickTarget*>(data); });
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    // No "closed" handler is connected yet, so the reference must be dropped here.
    g_object_unref(n);
    done(qm::Unexpected{AppError::other(fmt::format("could not show the notification: {}", why))});
    return;
  }
  // The notification keeps its click action until the server closes it.
  g_signal_connect(n, "closed",
                   G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }),
                   nullptr);
  // Reports that the notification was shown; a click may come later or not at all.
  done({});
}

}  // namespace

void show_notification(NotificationRequest request, std::function<void()> on_click,
                       std::function<void(AppResult<void>)> done) {
  NotifierThread::instance().post(
      [request = std::move(request), on_click = std::move(on_click), done = std::move(done)] {
        show_on_notifier_thread(request, on_click, done);
      });
}

}  // namespace quillmar::app::shell
