// The chat and agent commands through the real dispatcher: a real app.db,
// agent "p1" (active) whose one provider is a loopback mock, its embedded
// connection started on demand, events read from a real hub, and usage
// analytics sent to a loopback capture service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../gunzip.hpp"
#include "../ipc/dispatch_support.hpp"
#include "app/agents/agent_start.hpp"
#include "app/analytics.hpp"
#include "app/app_db.hpp"
#include "app/commands/chat.hpp"
#include "app/event_hub.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state.hpp"
#include "support/concurrency.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::commands::testing {

namespace fs = std::filesystem;
using ipc::Json;
using ipc::testing::Answer;

// Every event the hub emitted since the log was made, in order.
class EventLog {
 public:
  explicit EventLog(shell::EventHub& hub) : sub_(hub.subscribe([] {})) {}
  std::vector<shell::Event> all() {
    std::lock_guard lk(mu_);
    for (auto& e : sub_->take().events) all_.push_back(std::move(e));
    return all_;
  }
  std::vector<shell::Event> named(std::string_view name) {
    std::vector<shell::Event> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(std::move(e));
    return out;
  }
  // The names of the events starting with `prefix`, in order.
  std::vector<std::string> names(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (e.name.starts_with(prefix)) out.push_back(e.name);
    return out;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<shell::EventSubscription> sub_;
  std::vector<shell::Event> all_;
};

class ChatCommands : public ::testing::Test {
 protected:
  ChatCommands() {
    capture_.set("/batch/", qm::testing::MockResponse::json(200, R"({"status":"Ok"})"));
    auto conn = open_app_db(dir_.path());
    if (!conn) throw std::runtime_error("open_app_db: " + conn.error().message);
    auto db = std::make_shared<AppDb>(std::move(conn).value());
    AnalyticsSettings settings;
    settings.api_key = "phc_test_key";
    settings.host = capture_.url();
    settings.flush_interval = std::chrono::hours(1);  // sent whole at shutdown
    settings.stop_limit = std::chrono::milliseconds(10'000);
    auto analytics = init_analytics(*db, settings);
    if (!analytics) throw std::runtime_error("init_analytics: " + analytics.error().message());
    analytics.value()->set_enabled(true);
    state_ = std::make_shared<AppState>(dir_.path(), db, nullptr, analytics.value(),
                                        std::vector<std::shared_ptr<ProfileRuntime>>{},
                                        std::nullopt, std::nullopt);
    add_agent("p1");
    EXPECT_TRUE(state_->set_active_profile_id("p1"));
    starter_->events = hub_;
    starter_->err = &log_;
    state_->set_connection_starter(starter_);

    chat_ = std::make_shared<ChatContext>();
    chat_->state = state_;
    chat_->events = hub_;
    chat_->background = background_;
    // As the application wires them: a turn's written start is the taken
    // prompt's.
    starter_->turn_start_written = [taken = chat_->taken](std::string_view session_id) {
      taken->written(session_id);
    };
    ipc::CommandHandlers handlers;
    EXPECT_TRUE(add_chat_handlers(handlers, chat_).has_value());
    dispatcher_.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
    commands_ = noting_taken_prompts(
        std::shared_ptr<shell::IpcHandler>(std::shared_ptr<void>(), &*dispatcher_), chat_->taken);
  }

  ~ChatCommands() override {
    EXPECT_TRUE(within(std::chrono::seconds(30),
                       [&](std::stop_token stop) { return dispatcher_->wait_tasks(stop); }));
    dispatcher_.reset();
    state_->analytics()->shutdown();
  }

  // Runs a wait that takes a stop token, stopping it after `limit`.
  static bool within(std::chrono::seconds limit, const std::function<bool(std::stop_token)>& wait) {
    std::stop_source source;
    auto done = std::async(std::launch::async, [&] { return wait(source.get_token()); });
    if (done.wait_for(limit) != std::future_status::ready) source.request_stop();
    return done.get();
  }

  // An agent with a config.toml whose one provider "mock" is the loopback
  // server, offering models "m" and "m2".
  std::shared_ptr<ProfileRuntime> add_agent(const std::string& id) {
    auto runtime = new_profile_runtime(dir_.path(), id, nullptr, false);
    fs::create_directories(runtime->dir / "workspace");
    write_config(*runtime, "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" +
                               provider_.url() +
                               "\"\ndefault_model = \"m\"\nmodels = [\"m\", \"m2\"]\n");
    EXPECT_TRUE(state_->insert_profile(runtime));
    return runtime;
  }

  static void write_config(const ProfileRuntime& profile, const std::string& text) {
    std::ofstream out(profile.dir / "config.toml", std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Starts a call and returns at once; answer(n) waits for the n-th answer
  // (0-based, in the order the calls were made).
  std::size_t invoke(const std::string& command, const std::string& args) {
    std::size_t index = 0;
    {
      std::lock_guard lock(calls_mu_);
      index = calls_.size();
      calls_.push_back(command);
    }
    commands_->invoke(command, shell::IpcArgs::parse(args).value(),
                      answers_.reply(std::to_string(index)));
    return index;
  }
  Answer answer(std::size_t index) {
    for (std::size_t n = 1; n <= 200; ++n) {
      for (const auto& a : answers_.all())
        if (a.command == std::to_string(index)) return a;
      answers_.wait_for(answers_.all().size() + 1);
    }
    ADD_FAILURE() << "no answer to call " << index;
    return Answer{};
  }
  Answer call(const std::string& command, const std::string& args) {
    return answer(invoke(command, args));
  }
  // Whether the call's answer has come, without waiting for it.
  bool answered(std::size_t index) {
    const auto all = answers_.all();
    return std::any_of(all.begin(), all.end(),
                       [&](const Answer& a) { return a.command == std::to_string(index); });
  }

  // A successful answer's JSON value.
  Json ok(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? Json::parse(a.json) : Json();
  }

  // The usage events the capture service received, flushed by shutting
  // the client down once the report tasks have ended.
  std::vector<Json> sent_events(std::string_view name) {
    EXPECT_TRUE(background_->wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}));
    state_->analytics()->shutdown();
    std::vector<Json> out;
    for (const auto& request : capture_.requests()) {
      auto body = Json::parse(gunzip(request.body));
      for (auto& event : body.at("batch"))
        if (event.at("event") == name) out.push_back(event.at("properties"));
    }
    return out;
  }

  // Every prompt taken from now on is held from its taking until the
  // restart is asked for (as the tests of the program's restart hold it),
  // and the model never answers until the end of the test.
  void hold_prompts_before_a_silent_model() {
    chat_->taken->hold_until_restart();
    provider_.push("/chat/completions",
                   qm::testing::MockResponse::event_stream({}, std::chrono::milliseconds(0),
                                                           qm::testing::MockResponse::End::kHold));
  }

  // One provider reply streamed as chat-completion chunks.
  void push_reply(const std::vector<Json>& chunks) {
    std::vector<std::string> events;
    for (const auto& c : chunks) events.push_back(qm::testing::sse_data(c.dump()));
    events.push_back(qm::testing::sse_data("[DONE]"));
    provider_.push("/chat/completions", qm::testing::MockResponse::event_stream(events));
  }
  static Json text_delta(const std::string& text, std::optional<std::string> finish = {}) {
    return Json{{"choices",
                 {{{"index", 0},
                   {"delta", {{"content", text}}},
                   {"finish_reason", finish ? Json(*finish) : Json(nullptr)}}}}};
  }

  // A new session on "local:p1" (started if needed); its id.
  std::string new_session() {
    Json created = ok(call("create_session", R"({"skills":[],"connectionId":"local:p1"})"));
    return created.value("id", "");
  }

  qm::testing::TempDir dir_{"qm-chat-commands"};
  qm::testing::MockHttpServer provider_;
  qm::testing::MockHttpServer capture_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ChatContext> chat_;
  std::shared_ptr<shell::EventHub> hub_ = std::make_shared<shell::EventHub>();
  EventLog events_{*hub_};
  std::ostringstream log_;
  std::shared_ptr<ConnectionStarter> starter_ = std::make_shared<ConnectionStarter>();
  std::shared_ptr<qm::TaskGroup> background_ = std::make_shared<qm::TaskGroup>();
  ipc::testing::Answers answers_;
  std::mutex calls_mu_;
  std::vector<std::string> calls_;
  std::optional<ipc::Dispatcher> dispatcher_;
  // The dispatcher as the application reaches it.
  std::shared_ptr<shell::IpcHandler> commands_;
};

}  // namespace quillmar::app::commands::testing
