#include "app/history_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <stop_token>
#include <system_error>
#include <utility>

#include "app/dto/events.hpp"
#include "app/event_hub.hpp"
#include "support/fs.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What counts as a change of the directory's entries. Access events (open,
// read, close) are left out of the watch altogether: they are what every
// reader of the history causes, the front end's own reloads included.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_change(std::uint32_t mask) {
  // Events were lost: something changed, we cannot say what.
  if (mask & IN_Q_OVERFLOW) return true;
  return (mask & kChangeMask) != 0;
}

// Reads every queued event; true when one of them was a change.
bool drain_changes(int inotify_fd) {
  bool changed = false;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN once the queue is empty; any other read error is a watch error,
    // which is not worth more than the events we already have.
    if (n <= 0) return changed;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      changed = changed || is_change(event->mask);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void wake(int event_fd) {
  const std::uint64_t one = 1;
  // A full counter already wakes the thread; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(event_fd, &one, sizeof one);
}

// No quiet period running.
constexpr Clock::time_point kNotDue = Clock::time_point::max();

int poll_timeout_ms(Clock::time_point due) {
  if (due == kNotDue) return -1;
  const auto left = due - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that the quiet period is never cut short.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void watch_loop(std::stop_token stop, qm::UniqueFd inotify_fd, qm::UniqueFd wake_fd,
                std::shared_ptr<shell::EventHub> hub, std::string profile_id,
                std::chrono::milliseconds quiet_period) {
  std::stop_callback on_stop(stop, [fd = wake_fd.get()] { wake(fd); });
  Clock::time_point due = kNotDue;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_timeout_ms(due));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // cannot wait any more; the watch is as good as gone
    }
    if (fds[1].revents != 0) return;  // only a stop request writes there
    if (fds[0].revents & POLLIN) {
      if (drain_changes(inotify_fd.get())) due = Clock::now() + quiet_period;
    } else if (fds[0].revents != 0) {
      return;  // POLLERR/POLLNVAL: the watch descriptor is unusable
    }
    if (due != kNotDue && Clock::now() >= due) {
      due = kNotDue;
      if (!stop.stop_requested()) {
        hub->emit(std::string(kSessionsChangedEvent), sessions_changed_payload(profile_id));
      }
    }
  }
}

}  // namespace

nlohmann::ordered_json sessions_changed_payload(std::string_view profile_id) {
  return dto::encode(dto::SessionsChangedPayload{std::string(profile_id)});
}

AppResult<std::unique_ptr<HistoryWatcher>> HistoryWatcher::start(
    std::string profile_id, const fs::path& profile_dir, std::shared_ptr<shell::EventHub> hub,
    HistoryWatcherOptions options) {
  fs::path directory = profile_dir / "history";
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return qm::Unexpected{io_error_to_app_error(ec)};

  qm::UniqueFd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd) {
    return qm::Unexpected{
        AppError::other(std::error_code(errno, std::system_category()).message())};
  }
  if (::inotify_add_watch(inotify_fd.get(), directory.c_str(), kChangeMask | IN_ONLYDIR) < 0) {
    return qm::Unexpected{
        AppError::other(std::error_code(errno, std::system_category()).message())};
  }
  qm::UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd) {
    return qm::Unexpected{
        AppError::other(std::error_code(errno, std::system_category()).message())};
  }

  std::unique_ptr<HistoryWatcher> watcher(new HistoryWatcher(profile_id, directory));
  watcher->thread_ = std::jthread(watch_loop, std::move(inotify_fd), std::move(wake_fd),
                                  std::move(hub), std::move(profile_id), options.quiet_period);
  return watcher;
}

HistoryWatcher::~HistoryWatcher() {
  // The jthread asks its loop to stop (which wakes it) and joins; the loop
  // takes no lock that an owner could hold, so this cannot hang.
  thread_.request_stop();
}

void ensure_history_watcher(HistoryWatcherSlot& slot, std::string_view profile_id,
                            const fs::path& profile_dir,
                            const std::shared_ptr<shell::EventHub>& hub, std::ostream& err,
                            HistoryWatcherOptions options) {
  qm::PoisonableLock guard(slot.mu);
  if (guard.poisoned() || slot.watcher) return;
  auto started = HistoryWatcher::start(std::string(profile_id), profile_dir, hub, options);
  if (!started.has_value()) {
    err << "history watcher unavailable for profile '" << profile_id
        << "': " << started.error().message() << '\n';
    return;
  }
  slot.watcher = std::move(started.value());
}

}  // namespace quillmar::app
