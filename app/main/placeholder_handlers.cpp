#include "placeholder_handlers.hpp"

#include "app/analytics.hpp"
#include "app/app_db.hpp"
#include "app/version.hpp"

namespace quillmar::app::placeholder {

namespace {

class Commands final : public shell::IpcHandler {
 public:
  void invoke(std::string command, shell::IpcArgs, shell::IpcReply reply) override {
    if (command == "ping") {
      reply.resolve(shell::Json{{"pong", true}, {"version", std::string(kAppVersion)}});
      return;
    }
    reply.reject(shell::command_not_found(command));
  }
};

class Plugins final : public shell::IpcHandler {
 public:
  void invoke(std::string, shell::IpcArgs, shell::IpcReply reply) override {
    reply.reject(shell::Json("plugin commands are not available yet"));
  }
};

struct State {
  std::shared_ptr<AppDb> db;
};

}  // namespace

std::shared_ptr<shell::IpcHandler> make_commands() {
  return std::make_shared<Commands>();
}
std::shared_ptr<shell::IpcHandler> make_plugins() {
  return std::make_shared<Plugins>();
}

qm::Result<void, std::string> setup(shell::AppContext& app) {
  auto conn = open_app_db(app.data_dir);
  if (!conn) return qm::Unexpected{db_error(std::move(conn).error()).message()};
  auto state = std::make_shared<State>();
  state->db = std::make_shared<AppDb>(std::move(conn).value());
  auto analytics = init_analytics(*state->db, analytics_settings_from_env());
  if (!analytics) return qm::Unexpected{analytics.error().message()};
  app.analytics = std::move(analytics).value();
  app.state = std::move(state);
  return {};
}

}  // namespace quillmar::app::placeholder
