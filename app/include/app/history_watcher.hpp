// Watches an agent's `history` directory and tells the front end, through
// "sessions:changed", that its conversations changed on disk: other
// processes (a command-line client on the same agent, a second engine) write
// there too, and the application's own writes are reported the same way.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/error.hpp"
#include "support/concurrency.hpp"

namespace quillmar::app {

namespace shell {
class EventHub;
}

inline constexpr std::string_view kSessionsChangedEvent = "sessions:changed";
// A burst of writes (one message appended in pieces, a lease taken and
// released) becomes one event once the directory has been still this long.
inline constexpr std::chrono::milliseconds kHistoryQuietPeriod{400};

// {"profileId": profile_id}
nlohmann::ordered_json sessions_changed_payload(std::string_view profile_id);

struct HistoryWatcherOptions {
  std::chrono::milliseconds quiet_period = kHistoryQuietPeriod;
};

// One agent's watch on `<profile_dir>/history`, not recursive: entries
// directly in the directory count, the contents of its subdirectories do not.
// Creating, writing, deleting, renaming or changing the attributes of an
// entry is a change; opening, reading and closing are not. After a change the
// watcher waits until a whole quiet period passes without another one (each
// change starts the wait over), then emits "sessions:changed" once.
//
// Threads: the watcher owns one thread, which reads the watch and emits; it
// never calls back into the owner. Emitting goes through EventHub::emit,
// which never blocks on a listener.
// Lifetime: dropping the watcher stops its thread and waits for it, which is
// prompt (the thread only ever waits on the watch and a wake-up); a quiet
// period still pending is abandoned without an event. Dropping it on its own
// thread is not possible (the thread never holds the watcher).
// Errors: read errors of the watch and queue overflows are not reported; an
// overflow counts as a change, since it means changes were lost.
class HistoryWatcher {
 public:
  // Creates `<profile_dir>/history` with any missing parents and starts
  // watching it. Fails with the I/O error of the directory (as
  // io_error_to_app_error) or with Other holding the watch failure's text.
  // Blocks only on that file-system work.
  static AppResult<std::unique_ptr<HistoryWatcher>> start(std::string profile_id,
                                                          const std::filesystem::path& profile_dir,
                                                          std::shared_ptr<shell::EventHub> hub,
                                                          HistoryWatcherOptions options = {});

  ~HistoryWatcher();
  HistoryWatcher(const HistoryWatcher&) = delete;
  HistoryWatcher& operator=(const HistoryWatcher&) = delete;

  const std::string& profile_id() const noexcept { return profile_id_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  HistoryWatcher(std::string profile_id, std::filesystem::path directory)
      : profile_id_(std::move(profile_id)), directory_(std::move(directory)) {}

  std::string profile_id_;
  std::filesystem::path directory_;
  std::jthread thread_;
};

// The one watcher an agent may have, shared by all of its connections.
struct HistoryWatcherSlot {
  qm::PoisonableMutex mu;
  std::unique_ptr<HistoryWatcher> watcher QM_GUARDED_BY(mu);
};

// Starts the agent's watcher unless the slot holds one already; the slot's
// lock is held throughout, so two connections starting at once make one
// watcher between them. A poisoned slot is left alone. A failure is written
// to `err` as one line, "history watcher unavailable for profile '<id>': " and
// the error's message, and leaves the slot empty so that the next connection
// start tries again; it never reaches the caller, whose connection goes on.
// Blocks on the slot's lock and the file-system work of start().
void ensure_history_watcher(HistoryWatcherSlot& slot, std::string_view profile_id,
                            const std::filesystem::path& profile_dir,
                            const std::shared_ptr<shell::EventHub>& hub, std::ostream& err,
                            HistoryWatcherOptions options = {});

}  // namespace quillmar::app
