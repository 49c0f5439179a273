// The settings commands through the real dispatcher, on a real data
// directory and app.db, with usage analytics sent to a loopback capture
// service and the connection restarts recorded by a stand-in hook.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "../gunzip.hpp"
#include "../ipc/dispatch_support.hpp"
#include "app/commands/settings.hpp"
#include "app/setup.hpp"
#include "support/concurrency.hpp"
#include "testing/deep_tree.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::commands::testing {

namespace fs = std::filesystem;
using ipc::Json;
using ipc::testing::Answer;

// The error object a command answers with.
inline std::string error_json(std::string_view kind, const std::string& message) {
  Json error = Json::object();
  error["kind"] = kind;
  error["message"] = message;
  return error.dump();
}

// The system's file calls, until a test picks files whose writes fail: then
// a write to such a file puts half of its bytes down and fails with ENOSPC,
// as on a full disk. Files are picked by the path they were opened by (for
// a durable write, the temporary file beside the target).
class FullDiskFiles final : public qm::FileOpsWrapper {
 public:
  FullDiskFiles() : qm::FileOpsWrapper(qm::system_file_ops()) {}

  void fail_writes_to(std::function<bool(const fs::path&)> which) {
    std::lock_guard lock(mu_);
    which_ = std::move(which);
  }

  qm::FsResult<qm::UniqueFd> open(const fs::path& path, int flags, unsigned mode) override {
    auto fd = qm::FileOpsWrapper::open(path, flags, mode);
    std::lock_guard lock(mu_);
    if (fd) opened_[fd->get()] = path;
    return fd;
  }

  qm::FsResult<void> write(int fd, std::string_view bytes) override {
    bool fail = false;
    {
      std::lock_guard lock(mu_);
      fail = which_ && opened_.contains(fd) && which_(opened_[fd]);
    }
    if (!fail) return qm::FileOpsWrapper::write(fd, bytes);
    (void)qm::FileOpsWrapper::write(fd, bytes.substr(0, bytes.size() / 2));
    return qm::Unexpected{std::make_error_code(std::errc::no_space_on_device)};
  }

 private:
  std::mutex mu_;
  std::function<bool(const fs::path&)> which_;
  std::map<int, fs::path> opened_;
};

class SettingsCommands : public ::testing::Test {
 protected:
  // `analytics_configured` false: no key or host, so the client is inert.
  // `shared_memory`: the memory shared by all agents (null: it failed to open).
  // `data_dir_length`: the data folder's path has that many characters (0:
  // the temporary folder itself).
  explicit SettingsCommands(bool analytics_configured = true,
                            std::shared_ptr<MemoryService> shared_memory = nullptr,
                            std::size_t data_dir_length = 0)
      : data_dir_(data_dir_length == 0 ? dir_.path() : long_folder(dir_.path(), data_dir_length)) {
    auto conn = open_app_db(data_dir());
    if (!conn) throw std::runtime_error("open_app_db: " + conn.error().message);
    auto db = std::make_shared<AppDb>(std::move(conn).value());
    server_.set("/batch/", qm::testing::MockResponse::json(200, R"({"status":"Ok"})"));
    AnalyticsSettings settings;
    if (analytics_configured) {
      settings.api_key = "phc_test_key";
      settings.host = server_.url();
    }
    settings.flush_interval = std::chrono::hours(1);  // sent whole at shutdown
    settings.stop_limit = std::chrono::milliseconds(10'000);
    auto analytics = init_analytics(*db, settings);
    if (!analytics) throw std::runtime_error("init_analytics: " + analytics.error().message());
    state_ = std::make_shared<AppState>(data_dir(), db, std::move(shared_memory), analytics.value(),
                                        std::vector<std::shared_ptr<ProfileRuntime>>{},
                                        std::nullopt, std::nullopt);

    auto ctx = std::make_shared<SettingsContext>();
    ctx->state = state_;
    ctx->restart_profile_connections = [this](const ProfileRuntime& profile) -> AppResult<void> {
      std::lock_guard lock(mu_);
      restarted_.push_back(profile.id);
      if (restart_failure_) return qm::Unexpected{*restart_failure_};
      if (on_restart_) return on_restart_(profile);
      return {};
    };
    ctx->start_profile_agent = [this](const std::shared_ptr<ProfileRuntime>& profile) {
      std::lock_guard lock(mu_);
      started_.push_back(profile->id);
    };
    ctx->file_ops = &disk_;
    ctx->tasks = &tasks_;
    ctx->remove_set_aside = [this](int dir_fd, const char* name, std::stop_token stop) {
      SetAsideRemover remove;
      {
        std::lock_guard lock(mu_);
        remove = remove_set_aside_;
      }
      return remove ? remove(dir_fd, name, stop) : qm::remove_tree_at(dir_fd, name, stop);
    };
    ipc::CommandHandlers handlers;
    EXPECT_TRUE(add_settings_handlers(handlers, ctx).has_value());
    dispatcher_.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
  }

  ~SettingsCommands() override {
    dispatcher_.reset();
    tasks_.request_stop();
    EXPECT_TRUE(tasks_.wait_until(qm::SteadyClock::now() + std::chrono::seconds(60), {}));
    state_->analytics()->shutdown();
  }

  const fs::path& data_dir() const { return data_dir_; }
  fs::path agent_dir(const std::string& id) const { return data_dir() / "profiles" / id; }

  // A set-up agent (config.toml from the seed, its app.db row), made active
  // when `active`.
  std::shared_ptr<ProfileRuntime> add_agent(const std::string& id, bool active = true) {
    auto runtime = new_profile_runtime(data_dir(), id, nullptr, false);
    auto made = ensure_profile_files(*runtime);
    EXPECT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(insert_profile_row(state_->app_db(), id, "general", ProfileSettings{id, "", "", ""})
                    .has_value());
    EXPECT_TRUE(state_->insert_profile(runtime).has_value());
    if (active) {
      EXPECT_TRUE(state_->set_active_profile_id(id).has_value());
    }
    return runtime;
  }

  // Writes a file, creating its directory.
  static void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    qm::testing::write_file(path, text);
  }

  Answer call(const std::string& command, const std::string& args) {
    const std::size_t before = answers_.all().size();
    dispatcher_->invoke(command, shell::IpcArgs::parse(args).value(), answers_.reply(command));
    EXPECT_TRUE(answers_.wait_for(before + 1)) << command;
    auto all = answers_.all();
    return all.size() > before ? all[before] : Answer{};
  }

  // What the sqlite3 command sees in app.db.
  std::string sql(const std::string& statement) {
    const fs::path out = dir_.path().parent_path() / (dir_.path().filename().string() + ".out");
    const std::string command = "sqlite3 -batch '" + (data_dir() / "app.db").string() + "' \"" +
                                statement + "\" > '" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << statement;
    std::string text = qm::testing::read_file(out);
    fs::remove(out);
    return text;
  }

  // The events the capture service received, flushed by shutting down.
  std::vector<Json> sent_events() {
    state_->analytics()->shutdown();
    std::vector<Json> out;
    for (const auto& request : server_.requests()) {
      auto body = Json::parse(gunzip(request.body));
      for (auto& event : body.at("batch")) {
        // The batch's key, kept with each of its events for the checks.
        event["batch_api_key"] = body.at("api_key");
        out.push_back(event);
      }
    }
    return out;
  }

  std::vector<std::string> restarted() {
    std::lock_guard lock(mu_);
    return restarted_;
  }

  // Every regular file under the data directory with its bytes, app.db and
  // its journal files left out (they change on every read).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name.rfind("app.db", 0) == 0) continue;
      out[fs::relative(entry.path(), data_dir()).string()] = qm::testing::read_file(entry.path());
    }
    return out;
  }

  // A folder of `length` characters below `base`, made.
  static fs::path long_folder(const fs::path& base, std::size_t length) {
    fs::path folder = qm::testing::path_of_length(base, length);
    fs::create_directories(folder);
    return folder;
  }

  qm::testing::TempDir dir_;
  const fs::path data_dir_;
  // Every settings file the commands write goes through it.
  FullDiskFiles disk_;
  qm::testing::MockHttpServer server_;
  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::vector<std::string> restarted_;
  std::vector<std::string> started_;  // guarded by mu_
  std::optional<AppError> restart_failure_;
  // Runs inside the restart hook (under mu_) when set: a test's real restart.
  std::function<AppResult<void>(const ProfileRuntime&)> on_restart_;
  // The background tasks of the commands (a deleted agent's folder is
  // removed on one), and how that removal goes when a test holds it
  // (guarded by mu_; empty: as the program removes).
  qm::TaskGroup tasks_;
  SetAsideRemover remove_set_aside_;
  ipc::testing::Answers answers_;
  std::optional<ipc::Dispatcher> dispatcher_;
};

}  // namespace quillmar::app::commands::testing
