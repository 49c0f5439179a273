#include "app/analytics.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <set>
#include <thread>
#include <utility>

#include "app/profile/config_file.hpp"
#include "app/version.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace quillmar::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kOsName = "Linux";
#if defined(__x86_64__)
constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchName = "aarch64";
#else
constexpr std::string_view kArchName = "unknown";
#endif

// The names of the known-provider catalogue.
constexpr std::array<std::string_view, 8> kReportedProviderNames = {
    "zai", "xai", "kimi", "openai", "gemini", "ollama", "deepseek", "anthropic"};

// A time-ordered UUID: the Unix time in milliseconds in the first 48 bits,
// random bits after it, so the service can order and deduplicate events.
std::string new_uuid_v7() {
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  qm::Uuid uuid = qm::Uuid::new_v4();  // its variant bits are already right
  for (int i = 0; i < 6; ++i) {
    uuid.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  }
  uuid.bytes[6] = static_cast<std::uint8_t>(0x70 | (uuid.bytes[6] & 0x0f));
  return uuid.to_string();
}

bool is_loopback_host(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    return host == "::1";
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost") return true;
  return host.starts_with("127.") && std::all_of(host.begin(), host.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

// The batch endpoint for a host setting. The key travels in every body, so
// it must never go out in clear text to another machine.
qm::Result<std::string, std::string> batch_url_for(std::string_view host) {
  std::string_view base = host;
  if (base.ends_with('/')) base.remove_suffix(1);
  const bool https = base.starts_with("https://");
  const bool http = base.starts_with("http://");
  if (!https && !http) {
    return qm::Unexpected{"analytics host must be an https URL: " + std::string(host)};
  }
  const std::string_view authority = base.substr(https ? 8 : 7);
  if (authority.empty() || authority.find_first_of("/?#@ \t\r\n") != std::string_view::npos) {
    return qm::Unexpected{"analytics host must be a URL without a path: " + std::string(host)};
  }
  if (http && !is_loopback_host(authority)) {
    return qm::Unexpected{"analytics host must be an https URL (plain http only to loopback): " +
                          std::string(host)};
  }
  return std::string(base) + "/batch/";
}

qm::Result<std::string, std::string> gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return qm::Unexpected{std::string("gzip: cannot start the compressor")};
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return qm::Unexpected{std::string("gzip: compression failed")};
  return out;
}

Json event_json(const AnalyticsEvent& event) {
  return Json{{"event", event.event},
              {"distinct_id", event.distinct_id},
              {"uuid", event.uuid},
              {"properties", event.properties}};
}

}  // namespace

// ---- the delivery machinery ----------------------------------------------------

struct Analytics::Client {
  AnalyticsSettings settings;
  std::string batch_url;
  std::shared_ptr<qm::HttpClient> http;

  qm::Mutex mu;
  std::condition_variable_any cv;
  std::deque<AnalyticsEvent> queue QM_GUARDED_BY(mu);
  bool stopping QM_GUARDED_BY(mu) = false;  // no more captures, drain and end
  bool finished QM_GUARDED_BY(mu) = false;  // the delivery thread is done
  // Cuts the request in flight when the stop limit runs out or the client is
  // destroyed.
  std::stop_source cancel;
  qm::Mutex shutdown_mu;  // one shutdown at a time, so the thread is joined once
  std::thread thread;

  static qm::Result<std::unique_ptr<Client>, std::string> create(AnalyticsSettings settings) {
    auto url = batch_url_for(settings.host);
    if (!url) return qm::Unexpected{std::move(url).error()};
    qm::HttpClientOptions options;
    options.connect_timeout = settings.request_timeout;
    options.idle_timeout = settings.request_timeout;
    options.total_timeout = settings.request_timeout;
    options.user_agent = "quillmar-studio/" + std::string(kAppVersion);
    auto http = qm::HttpClient::create(std::move(options));
    if (!http) return qm::Unexpected{http.error().display()};
    auto client = std::make_unique<Client>();
    client->settings = std::move(settings);
    client->batch_url = std::move(url).value();
    client->http = std::move(http).value();
    client->thread = std::thread([c = client.get()] { c->run(); });
    return client;
  }

  ~Client() {
    // Destruction without shutdown() abandons the queue rather than holding
    // the destroyer up for the stop limit.
    {
      qm::MutexLock lock(mu);
      stopping = true;
    }
    cv.notify_all();
    cancel.request_stop();
    qm::MutexLock once(shutdown_mu);
    if (thread.joinable()) thread.join();
  }

  bool enqueue(AnalyticsEvent event) {
    {
      qm::MutexLock lock(mu);
      if (stopping || queue.size() >= settings.max_queue) return false;
      queue.push_back(std::move(event));
    }
    cv.notify_all();
    return true;
  }

  void run() {
    qm::MutexLock lock(mu);
    for (;;) {
      cv.wait(lock, [&]() QM_REQUIRES(mu) { return stopping || !queue.empty(); });
      if (queue.empty()) break;
      if (!stopping && queue.size() < settings.max_batch) {
        // Let a few more events join the batch: one request instead of many.
        cv.wait_for(lock, settings.flush_interval, [&]() QM_REQUIRES(mu) {
          return stopping || queue.size() >= settings.max_batch;
        });
      }
      std::vector<AnalyticsEvent> batch;
      while (!queue.empty() && batch.size() < settings.max_batch) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      lock.unlock();
      // Queued events are best effort: a failed batch is dropped.
      (void)post(batch, cancel.get_token());
      lock.lock();
      if (cancel.stop_requested()) break;
    }
    finished = true;
    cv.notify_all();
  }

  AppResult<void> post(const std::vector<AnalyticsEvent>& events, std::stop_token stop) const {
    Json batch = Json::array();
    for (const auto& event : events) batch.push_back(event_json(event));
    const Json payload{{"api_key", settings.api_key}, {"batch", std::move(batch)}};
    auto body = gzip(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!body) return qm::Unexpected{AppError::other(std::move(body).error())};
    qm::HttpRequest request;
    request.method = "POST";
    request.url = batch_url;
    request.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    request.body = std::move(body).value();
    auto response = http->send(request, stop);
    if (!response) return qm::Unexpected{AppError::other(response.error().display())};
    const auto status = response.value().status();
    // Read to the end so that the connection can be reused.
    auto answer = response.value().read_all(stop);
    if (status < 200 || status >= 300) {
      return qm::Unexpected{
          AppError::other("the analytics service answered HTTP " + std::to_string(status))};
    }
    if (!answer) return qm::Unexpected{AppError::other(answer.error().display())};
    return {};
  }

  void shutdown() {
    qm::MutexLock once(shutdown_mu);
    if (!thread.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + settings.stop_limit;
    {
      qm::MutexLock lock(mu);
      stopping = true;
      cv.notify_all();
      if (!cv.wait_until(lock, deadline, [&]() QM_REQUIRES(mu) { return finished; })) {
        cancel.request_stop();
      }
    }
    thread.join();
  }
};

// ---- events --------------------------------------------------------------------

AnalyticsSettings analytics_settings_from_env(std::ostream& err) {
  AnalyticsSettings settings;
  // Read once at start, before other threads could change the environment.
  if (const char* key = std::getenv(std::string(kAnalyticsKeySetting).c_str())) {
    settings.api_key = key;
  }
  if (const char* host = std::getenv(std::string(kAnalyticsHostSetting).c_str())) {
    settings.host = host;
  }
  // A mistyped setting must not keep the application from starting: usage
  // analytics is then simply not configured, and the user is told why.
  if (!settings.host.empty()) {
    if (auto url = batch_url_for(settings.host); !url) {
      std::string why = std::move(url).error();
      // One line, whatever the setting holds.
      std::replace_if(
          why.begin(), why.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, ' ');
      err << kAnalyticsNotConfiguredMessage << ": " << why << "\n";
      settings.host.clear();
    }
  }
  return settings;
}

AnalyticsEvent build_analytics_event(std::string_view install_id, std::string_view event,
                                     Json properties) {
  if (!properties.is_object()) properties = Json::object();
  Json person = Json::object();
  if (auto it = properties.find("$set"); it != properties.end()) {
    if (it->is_object()) person = std::move(*it);
    properties.erase("$set");
  }
  const std::array<std::pair<const char*, std::string_view>, 3> app_properties = {
      {{"app_version", kAppVersion}, {"$os", kOsName}, {"arch", kArchName}}};
  for (const auto& [key, value] : app_properties) {
    person[key] = value;
    properties[key] = value;
  }
  properties["$set"] = std::move(person);
  return AnalyticsEvent{std::string(event), std::string(install_id), new_uuid_v7(),
                        std::move(properties)};
}

std::string analytics_provider_name(std::string_view provider_name) {
  for (const auto known : kReportedProviderNames) {
    if (provider_name == known) return std::string(known);
  }
  return "custom";
}

// ---- Analytics -----------------------------------------------------------------

Analytics::Analytics(std::unique_ptr<Client> client, std::string install_id, bool enabled)
    : client_(std::move(client)), install_id_(std::move(install_id)), enabled_(enabled) {}

Analytics::~Analytics() = default;

bool Analytics::configured() const noexcept {
  return client_ != nullptr;
}

void Analytics::capture(std::string_view event, Json properties) {
  if (!enabled() || !client_) return;
  (void)client_->enqueue(build_analytics_event(install_id_, event, std::move(properties)));
}

AppResult<void> Analytics::capture_now(std::string_view event, Json properties,
                                       std::stop_token stop) {
  if (!client_) return qm::Unexpected{AppError::other(std::string(kAnalyticsNotConfiguredMessage))};
  return client_->post({build_analytics_event(install_id_, event, std::move(properties))}, stop);
}

void Analytics::shutdown() {
  if (client_) client_->shutdown();
}

void Analytics::add_pending_session_start(std::string session_id, PendingSessionStart start) {
  qm::MutexLock lock(pending_mu_);
  pending_session_starts_.insert_or_assign(std::move(session_id), std::move(start));
}

std::optional<PendingSessionStart> Analytics::take_pending_session_start(
    std::string_view session_id) {
  qm::MutexLock lock(pending_mu_);
  auto it = pending_session_starts_.find(std::string(session_id));
  if (it == pending_session_starts_.end()) return std::nullopt;
  auto start = std::move(it->second);
  pending_session_starts_.erase(it);
  return start;
}

bool Analytics::replace_pending_session_start(std::string_view session_id,
                                              PendingSessionStart start) {
  qm::MutexLock lock(pending_mu_);
  auto it = pending_session_starts_.find(std::string(session_id));
  if (it == pending_session_starts_.end()) return false;
  it->second = std::move(start);
  return true;
}

AppResult<std::shared_ptr<Analytics>> init_analytics(AppDb& db, AnalyticsSettings settings) {
  std::unique_ptr<Analytics::Client> client;
  if (settings.configured()) {
    auto created = Analytics::Client::create(std::move(settings));
    if (!created) return qm::Unexpected{AppError::other(std::move(created).error())};
    client = std::move(created).value();
  }

  // Read, or made and stored, under one hold of the lock, so two starts
  // cannot both create an id.
  std::string install_id =
      TRY(get_or_insert_app_state(db, kAnalyticsInstallIdKey, qm::Uuid::new_v4().to_string()));

  const auto stored = TRY(get_app_state(db, kAnalyticsEnabledKey));
  const bool enabled = !stored || *stored == "1";
  return std::shared_ptr<Analytics>(
      new Analytics(std::move(client), std::move(install_id), enabled));
}

// ---- lifecycle report ----------------------------------------------------------

Json app_opened_properties(const std::vector<std::string>& providers,
                           const std::vector<std::string>& default_providers) {
  return Json{{"providers", providers},
              {"default_providers", default_providers},
              {"$set", Json{{"providers", providers}, {"default_providers", default_providers}}}};
}

AppResult<void> lifecycle_report(const LifecycleReportInputs& inputs, std::stop_token stop) {
  Analytics& analytics = *inputs.analytics;
  if (!analytics.configured() || !analytics.enabled()) return {};

  // The report is best effort up to "app_opened": unreadable files only
  // leave names out.
  ProviderMap providers;
  if (auto loaded = load_providers(inputs.data_dir / "providers.toml")) {
    providers = std::move(loaded).value();
  }
  // std::set<std::string> orders by unsigned bytes, a prefix first.
  std::set<std::string> usable;
  for (const auto& [name, provider] : providers) {
    // A provider without an env_var needs no key (a local model server).
    if (!provider.env_var || provider_has_credentials(provider)) {
      usable.insert(analytics_provider_name(name));
    }
  }
  std::set<std::string> defaults;
  if (inputs.profile_dirs) {
    if (auto dirs = inputs.profile_dirs()) {
      for (const auto& dir : dirs.value()) {
        auto config = load_profile_config(dir);
        if (!config) continue;
        defaults.insert(analytics_provider_name(
            find_provider_config(providers, config.value().default_provider)));
      }
    }
  }
  analytics.capture("app_opened", app_opened_properties({usable.begin(), usable.end()},
                                                        {defaults.begin(), defaults.end()}));

  const auto reported = TRY(get_app_state(*inputs.db, kAnalyticsReportedVersionKey));
  if (!reported) {
    TRY(analytics.capture_now("app_installed", Json::object(), stop));
  } else if (*reported == kAppVersion) {
    return {};
  } else {
    TRY(analytics.capture_now("app_updated", Json{{"previous_version", *reported}}, stop));
  }
  // Stored only after delivery, so a failed report is made again next start.
  TRY(set_app_state(*inputs.db, kAnalyticsReportedVersionKey, kAppVersion));
  return {};
}

void run_lifecycle_report(const LifecycleReportInputs& inputs, std::stop_token stop,
                          std::ostream& err) {
  auto done = lifecycle_report(inputs, stop);
  // Cut short by the program's end (a start that failed after set-up, or a
  // quick exit) is no failure to report: it is made again at the next start.
  if (!done && !stop.stop_requested()) {
    err << "analytics lifecycle report failed: " << done.error().message() << "\n";
  }
}

void spawn_lifecycle_report(qm::TaskGroup& tasks, LifecycleReportInputs inputs) {
  (void)tasks.spawn([inputs = std::move(inputs)](std::stop_token stop) {
    run_lifecycle_report(inputs, stop, std::cerr);
  });
}

}  // namespace quillmar::app
