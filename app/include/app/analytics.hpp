// Usage analytics: named usage events sent, under the installation's
// anonymous id, to a product-analytics capture service, and the lifecycle
// report made once at every start.
//
// Nothing is built in: the service's project key and host come from the
// settings QUILLMAR_STUDIO_ANALYTICS_KEY and QUILLMAR_STUDIO_ANALYTICS_HOST.
// Without both the client is inert: capture drops every event, capture_now
// fails with "usage analytics is not configured" and the lifecycle report
// does nothing. The host must be https (peer verification is always on);
// plain http is accepted only for a loopback host.
//
// Wire form: POST <host>/batch/ with a gzip-compressed JSON body
// {"api_key": ..., "batch": [{"event", "distinct_id", "uuid", "properties"}]}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app_db.hpp"
#include "app/error.hpp"
#include "support/concurrency.hpp"

namespace quillmar::app {

// The names of the two settings, read from the environment.
inline constexpr std::string_view kAnalyticsKeySetting = "QUILLMAR_STUDIO_ANALYTICS_KEY";
inline constexpr std::string_view kAnalyticsHostSetting = "QUILLMAR_STUDIO_ANALYTICS_HOST";
inline constexpr std::string_view kAnalyticsNotConfiguredMessage =
    "usage analytics is not configured";

// `app_state` keys.
inline constexpr std::string_view kAnalyticsInstallIdKey = "analytics.install_id";
inline constexpr std::string_view kAnalyticsEnabledKey = "analytics.enabled";
inline constexpr std::string_view kAnalyticsReportedVersionKey = "analytics.reported_version";

struct AnalyticsSettings {
  // The service's project key; empty: analytics is inert.
  std::string api_key;
  // The service's base URL without a path ("https://host[:port]"); empty:
  // analytics is inert.
  std::string host;
  // For every HTTP request: connecting, waiting and reading together.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // The longest the stop spends delivering what is still queued.
  std::chrono::milliseconds stop_limit{3000};
  // How long a queued event may wait for others to share its batch.
  std::chrono::milliseconds flush_interval{std::chrono::seconds(2)};
  std::size_t max_batch = 100;
  // Events captured while this many wait are dropped.
  std::size_t max_queue = 10000;

  bool configured() const noexcept { return !api_key.empty() && !host.empty(); }
};

// The settings named above from the process environment, every other field
// at its default. Unset and empty variables give empty fields. A host that
// init_analytics would refuse is dropped (analytics is then not configured)
// with one line on `err`: "usage analytics is not configured: " and why.
AnalyticsSettings analytics_settings_from_env(std::ostream& err);

// One usage event as it is sent.
struct AnalyticsEvent {
  std::string event;
  std::string distinct_id;
  std::string uuid;  // version 7, lowercase, 36 characters
  nlohmann::ordered_json properties;
};

// The event for `properties` (anything but an object counts as an empty
// object): the caller's entries plus `app_version`, `$os` and `arch`, which
// replace the caller's own, and `$set` (the caller's `$set` when it is an
// object, else an empty one) with those three added. Takes a new version-7
// UUID from the system clock.
AnalyticsEvent build_analytics_event(std::string_view install_id, std::string_view event,
                                     nlohmann::ordered_json properties);

// How usage events name a provider: one of the known provider names, exactly
// as written, stands for itself; every other name is "custom".
std::string analytics_provider_name(std::string_view provider_name);

// What create_session leaves for the first prompt's "session_started".
struct PendingSessionStart {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  friend bool operator==(const PendingSessionStart&, const PendingSessionStart&) = default;
};

// The one usage-analytics client of the process, shared through
// std::shared_ptr by the application state and the tasks that report.
//
// Threading: every member may be called from any thread at once. A
// configured client owns one delivery thread, from init_analytics until
// shutdown (or destruction), which sends queued events in batches.
//
// Blocking: capture, enabled, set_enabled and the pending-session map never
// wait on the network or the disk. capture_now blocks for one request (at
// most the request time-out, or until `stop`); shutdown blocks for at most
// the stop limit plus the moment it takes to cancel a request.
//
// Errors: only capture_now fails, with AppError Other carrying the reason
// (the HTTP failure, or the service's status). Delivery failures of queued
// events are dropped: the caller never learns of them.
class Analytics {
 public:
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  const std::string& install_id() const noexcept { return install_id_; }
  bool configured() const noexcept;

  // The live switch; a change applies to events captured afterwards.
  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) noexcept { enabled_.store(on, std::memory_order_relaxed); }

  // Queues the event and returns at once. Dropped when the switch is off,
  // when unconfigured, after shutdown began, or when the queue is full.
  void capture(std::string_view event, nlohmann::ordered_json properties);

  // Sends the event at once as a batch of one, whatever the switch says, and
  // waits for the service's answer. Fails with kAnalyticsNotConfiguredMessage
  // when unconfigured, with the request's failure, or when the service
  // answers other than 2xx. `stop` cancels the request.
  AppResult<void> capture_now(std::string_view event, nlohmann::ordered_json properties,
                              std::stop_token stop = {});

  // Stops the delivery thread after it has sent what is queued, spending at
  // most the stop limit on that; a request still running then is cancelled.
  // Later captures are dropped. Idempotent; never fails.
  void shutdown();

  void add_pending_session_start(std::string session_id, PendingSessionStart start);
  // Removes and answers the entry, or nullopt when there is none.
  std::optional<PendingSessionStart> take_pending_session_start(std::string_view session_id);
  // Replaces the entry only while there is one (the session has had no
  // prompt yet); true when it did.
  bool replace_pending_session_start(std::string_view session_id, PendingSessionStart start);

  struct Client;  // the delivery machinery, internal

 private:
  friend AppResult<std::shared_ptr<Analytics>> init_analytics(AppDb& db,
                                                              AnalyticsSettings settings);
  Analytics(std::unique_ptr<Client> client, std::string install_id, bool enabled);

  const std::unique_ptr<Client> client_;  // null when unconfigured
  const std::string install_id_;
  std::atomic<bool> enabled_;
  qm::Mutex pending_mu_;
  std::unordered_map<std::string, PendingSessionStart> pending_session_starts_
      QM_GUARDED_BY(pending_mu_);
};

// Builds the client (starting its delivery thread when configured), then,
// under one hold of the database lock, reads "analytics.install_id" and
// creates it when missing; then reads the switch "analytics.enabled"
// (missing or exactly "1": on). Errors: Other naming the fault for a host
// that is not an https URL (or http to loopback) without a path; the
// database's errors as app_db gives them. Blocks on the database.
AppResult<std::shared_ptr<Analytics>> init_analytics(AppDb& db, AnalyticsSettings settings);

// ---- lifecycle report ---------------------------------------------------------

// What the report needs of the application state.
struct LifecycleReportInputs {
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<AppDb> db;
  // Where "providers.toml" lives (the application data directory).
  std::filesystem::path data_dir;
  // The directories of the agents, in the application state's order; a
  // failure (a poisoned lock) leaves them out.
  std::function<AppResult<std::vector<std::filesystem::path>>()> profile_dirs;
};

// The "app_opened" properties: the analytics names of the usable providers
// of `providers` and of the agents' default providers, each list ascending
// without duplicates, and `$set` holding both.
nlohmann::ordered_json app_opened_properties(const std::vector<std::string>& providers,
                                             const std::vector<std::string>& default_providers);

// Reports, when the switch is on: "app_opened" through capture, then
// "app_installed" (nothing reported before) or "app_updated" (another
// version reported before) through capture_now, then stores kAppVersion
// under "analytics.reported_version". Does nothing when unconfigured or off.
// Blocks on files, the database and the one capture_now.
AppResult<void> lifecycle_report(const LifecycleReportInputs& inputs, std::stop_token stop = {});

// lifecycle_report, with a failure written to `err` as "analytics lifecycle
// report failed: " and the message.
void run_lifecycle_report(const LifecycleReportInputs& inputs, std::stop_token stop,
                          std::ostream& err);

// Starts run_lifecycle_report (writing to standard error) as a task of
// `tasks` and returns at once; the group's stop cancels its one request.
void spawn_lifecycle_report(qm::TaskGroup& tasks, LifecycleReportInputs inputs);

}  // namespace quillmar::app
