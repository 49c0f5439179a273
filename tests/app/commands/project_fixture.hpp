// The project and project-files commands through the real dispatcher, on a
// real data directory and app.db, with the start of a project's connection
// played by a stand-in that registers a scripted connection.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../fake_connection.hpp"
#include "app/commands/projects.hpp"
#include "settings_fixture.hpp"

namespace quillmar::app::commands::testing {

class ProjectCommands : public SettingsCommands {
 protected:
  ProjectCommands() {
    auto ctx = std::make_shared<ProjectsContext>();
    ctx->state = state_;
    ctx->home_dir = [this]() -> std::optional<fs::path> {
      std::lock_guard lock(mu_);
      return home_;
    };
    ctx->ensure_project_connection = [this](const std::shared_ptr<ProfileRuntime>& profile,
                                            const ProjectRow& project,
                                            std::stop_token) -> AppResult<std::string> {
      {
        std::lock_guard lock(mu_);
        started_.push_back(profile->id + " " + project.path);
      }
      struct stat info {};
      if (::stat(project.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return qm::Unexpected{AppError::not_found("project folder is missing")};
      const std::string id = project_connection_id(project);
      if (!find_connection(state_->connections(), id))
        register_connection(state_->connections(),
                            fakes::FakeConnection::make(id, ConnectionClock::now()));
      return id;
    };
    ipc::CommandHandlers handlers;
    EXPECT_TRUE(add_project_handlers(handlers, ctx).has_value());
    EXPECT_TRUE(add_artifact_handlers(handlers, ctx).has_value());
    dispatcher_.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
  }

  // A folder outside the data directory, made when missing; canonical.
  fs::path folder(const std::string& name) {
    fs::create_directories(work_.path() / name);
    return fs::canonical(work_.path() / name);
  }

  // add_project's answer as JSON; fails the test when it is an error.
  Json add(const std::string& profile, const fs::path& path, const std::string& name = "") {
    Json args = {{"profileId", profile}, {"path", path.string()}};
    if (!name.empty()) args["name"] = name;
    Answer answer = call("add_project", args.dump());
    EXPECT_TRUE(answer.ok) << answer.json;
    return Json::parse(answer.json);
  }

  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  qm::testing::TempDir work_;
  std::optional<fs::path> home_;      // guarded by mu_
  std::vector<std::string> started_;  // guarded by mu_
};

}  // namespace quillmar::app::commands::testing
