#include "app/shell/app_runner.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/assets.hpp"
#include "app/shell/automation.hpp"
#include "app/shell/data_dir_check.hpp"
#include "app/shell/loopback_server.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/page_drafts.hpp"
#include "app/shell/page_store.hpp"
#include "app/shell/plugin_host.hpp"
#include "app/shell/serve_origin.hpp"
#include "app/shell/single_instance.hpp"
#include "app/version.hpp"
#include "support/fs.hpp"

namespace quillmar::app::shell {

namespace {

// A start that cannot go on says why and ends with status 1: the causes
// (a taken port, a data directory that cannot be made) are the user's to
// mend, and a core dump would tell them nothing more.
void report_failure(std::string_view prefix, std::string_view error) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
}

// Hands every call to the main loop, so that commands from the loopback
// server's I/O thread run on the same thread as the window's would.
class OnMainLoop final : public IpcHandler {
 public:
  OnMainLoop(std::shared_ptr<IpcHandler> inner, std::shared_ptr<UiQueue> ui)
      : inner_(std::move(inner)), ui_(std::move(ui)) {}
  void invoke(std::string command, IpcArgs args, IpcReply reply) override {
    ui_->post([inner = inner_, command = std::move(command), args = std::move(args),
               reply = std::move(reply)]() mutable {
      inner->invoke(std::move(command), std::move(args), std::move(reply));
    });
  }

 private:
  std::shared_ptr<IpcHandler> inner_;
  std::shared_ptr<UiQueue> ui_;
};

// The commands that are not the application's: the automation's first when
// automated, "plugin:" calls, and everything else for the dispatcher. Main
// thread only.
class Router final : public IpcHandler {
 public:
  Router(AppContext& app, bool automation)
      : app_(app), automation_(automation ? std::make_unique<AutomationCommands>(app) : nullptr) {}

  void set_window(MainWindow* window) {
    if (automation_) automation_->set_window(window);
  }

  // Served only: the window keeps the page's values in its own storage.
  void keep_page_values_in(std::filesystem::path file) {
    page_store_ = std::make_unique<PageStore>(std::move(file));
    page_drafts_ = std::make_unique<PageDrafts>();
  }

  void invoke(std::string command, IpcArgs args, IpcReply reply) override {
    if (automation_ && automation_->handle(command, args, reply)) return;
    if (page_store_ && page_store_->handle(command, args, reply)) return;
    if (page_drafts_ && page_drafts_->handle(command, args, reply)) return;
    if (command.starts_with("plugin:")) {
      if (app_.plugins) return app_.plugins->invoke(std::move(command), std::move(args), reply);
      reply.reject(Json(command_not_found(command)));
      return;
    }
    if (app_.commands) return app_.commands->invoke(std::move(command), std::move(args), reply);
    reply.reject(command_not_found(command));
  }

 private:
  AppContext& app_;
  const std::unique_ptr<AutomationCommands> automation_;
  std::unique_ptr<PageStore> page_store_;
  // Served only: the window keeps its drafts in its own storage.
  std::unique_ptr<PageDrafts> page_drafts_;
};

// Where runs before the token was handed on through a pipe kept it for the
// restart. A served start removes it: a token of an earlier run in a file
// is of use to no one.
constexpr std::string_view kFormerServeTokenFile = "serve-token";

// What a served page keeps between starts (see PageStore).
constexpr std::string_view kServedPageFile = "served-page.json";

// Why a launch does not start on a data directory another program holds.
std::string data_dir_in_use_message(const DataDirInUse& taken) {
  const std::string dir = taken.data_dir.string();
  switch (taken.why) {
    case DataDirInUse::Why::kUnreachable:
      break;
    case DataDirInUse::Why::kNoReply:
      return fmt::format(
          "the data folder {} is in use by another Quillmar Studio, which took this launch but "
          "did not answer in time; try again once it has started, or start this one with "
          "another --data-dir",
          dir);
    case DataDirInUse::Why::kEnded:
      return fmt::format(
          "the Quillmar Studio that holds the data folder {} took this launch but ended before "
          "it answered; launch it again once that one has gone",
          dir);
    case DataDirInUse::Why::kOtherUser:
      return fmt::format(
          "the data folder {} names the socket {} of another user ({}) as its running "
          "Quillmar Studio; this launch sent it nothing. Close the program that holds the "
          "folder, or start this one with another --data-dir",
          dir, taken.socket.string(),
          taken.owner == static_cast<uid_t>(-1) ? std::string("unknown")
                                                : fmt::format("uid {}", taken.owner));
  }
  return fmt::format(
      "the data folder {} is in use by another Quillmar Studio, which this launch cannot reach; "
      "close that one first, or start this one with another --data-dir",
      dir);
}

// A program that later launches cannot find still starts: its user loses
// only the hand-over, and is told what a later launch will do instead.
std::string unreachable_warning(const SingleInstanceGuard& guard,
                                const std::filesystem::path& data_dir) {
  if (guard.holds_data_dir()) {
    return fmt::format(
        "a later launch cannot find this Quillmar Studio ({}); it will stop, naming the data "
        "folder {} in use",
        guard.unreachable_reason(), data_dir.string());
  }
  return fmt::format(
      "a later launch cannot find this Quillmar Studio ({}) and may start a second one on the "
      "data folder {}",
      guard.unreachable_reason(), data_dir.string());
}

// The arguments `args` (as parse_run_args() takes them) with the data
// folder `data_dir` (the one checked, absolute) in place of the one they
// name, or added: a relative one, or one the lookup made of a relative
// setting, would name another folder, or none, from a working folder an
// update has since removed.
std::vector<std::string> on_data_dir(std::span<const std::string> args,
                                     const std::filesystem::path& data_dir) {
  std::vector<std::string> out(args.begin(), args.end());
  std::optional<std::size_t> named;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == "--data-dir") named = i + 1;
    if (out[i] == "--data-dir" || out[i] == "--port") ++i;
  }
  if (named) {
    out[*named] = data_dir.string();
  } else {
    out.insert(out.end(), {"--data-dir", data_dir.string()});
  }
  return out;
}

gboolean quit_on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

qm::Result<RunArgs, std::string> parse_run_args(std::span<const std::string> args) {
  RunArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string_view name) -> qm::Result<std::string, std::string> {
      if (i + 1 >= args.size()) return qm::Unexpected{fmt::format("{} needs a value", name)};
      return args[++i];
    };
    if (a == "--serve") {
      out.serve = true;
    } else if (a == "--port") {
      std::string v = TRY(value("--port"));
      unsigned n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc{} || end != v.data() + v.size() || n > 65535)
        return qm::Unexpected{fmt::format("invalid port '{}'", v)};
      out.port = static_cast<std::uint16_t>(n);
    } else if (a == "--data-dir") {
      std::string v = TRY(value("--data-dir"));
      if (v.empty()) return qm::Unexpected{std::string("--data-dir needs a value")};
      out.data_dir = v;
    } else {
      return qm::Unexpected{fmt::format("unknown argument '{}'", a)};
    }
  }
  if (out.port && !out.serve) return qm::Unexpected{std::string("--port needs --serve")};
  return out;
}

qm::Result<std::filesystem::path, std::string> resolve_data_dir(const RunArgs& args,
                                                                const DataDirLookup& lookup) {
  std::filesystem::path dir;
  if (args.data_dir) {
    dir = *args.data_dir;
  } else {
    if (!lookup) return qm::Unexpected{std::string("no data directory given")};
    dir = TRY(lookup());
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return qm::Unexpected{fmt::format("{}: {}", dir.string(), ec.message())};
  return abs.lexically_normal();
}

int run_app(std::span<const std::string> argv, const AppHooks& hooks) {
  take_own_name();
  if (auto notice = take_restart_notice()) report_failure("quillmar-studio: ", *notice);
  // First of all, so that no child of this run sees the variable: the
  // listening socket the program's own restart handed on, which keeps the
  // page's address.
  qm::UniqueFd inherited_listener;
  if (auto taken = take_inherited_listener()) {
    inherited_listener = std::move(taken).value();
  } else {
    report_failure("quillmar-studio: not serving on the socket handed on: ", taken.error());
  }
  // And the token it served with, for the pages open at that address.
  std::optional<std::string> inherited_token;
  if (auto taken = take_inherited_token()) {
    inherited_token = std::move(taken).value();
  } else {
    report_failure("quillmar-studio: not serving with the token handed on: ", taken.error());
  }
  auto parsed = parse_run_args(argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "quillmar-studio: %s\nusage: quillmar-studio [--serve [--port N]] "
                 "[--data-dir DIR]\n",
                 parsed.error().c_str());
    return 2;
  }
  const RunArgs args = *parsed;
  const bool automation = automation_enabled();
  auto data_dir = resolve_data_dir(args, hooks.data_dir);
  if (!data_dir) {
    report_failure("Failed to setup app: ", data_dir.error());
    return 1;
  }

  // Before anything is read from it or written to it. Its lock is made in
  // the folder checked, and the start goes on only when the path still
  // leads there once the lock is held; everything else is opened by its
  // path, which, checked so, names that folder for as long as the program
  // runs: no one else can change a folder or link on the way, nor make
  // anything inside (profiles, app.db, a configuration), so what the
  // program makes there stays its own. A part that can be neither opened
  // nor made ends the start here: nothing after uses a folder this check
  // did not hold.
  auto checked = open_data_dir(*data_dir);
  if (!checked) {
    report_failure("quillmar-studio: ", checked.error());
    return 1;
  }
  const qm::UniqueFd data_dir_fd = std::move(checked).value();

  AppContext app;
  app.data_dir = *data_dir;
  app.events = std::make_shared<EventHub>();
  app.ui = UiQueue::create();

  // A later launch only hands over its arguments and leaves; it touches no
  // data and opens no window. A served program has no window to bring
  // forward: the later launch prints what the running one answers, its
  // address.
  std::unique_ptr<MainWindow> window;
  std::weak_ptr<UiQueue> weak_ui = app.ui;
  SingleInstanceOptions si;
  si.args = std::vector<std::string>(argv.begin(), argv.end());
  si.reply_later = true;
  si.data_dir_fd = data_dir_fd.get();
  auto instance = acquire_single_instance(
      app.data_dir,
      [weak_ui, &app](Activation) {
        if (auto ui = weak_ui.lock()) ui->post([&app] { focus_main_window(app.window); });
      },
      si);
  if (!instance) {
    report_failure("Failed to build app: ", instance.error().message());
    return 1;
  }
  if (auto* other = std::get_if<AnotherInstanceRuns>(&*instance)) {
    if (!other->reply.empty()) {
      std::fwrite(other->reply.data(), 1, other->reply.size(), stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  if (auto* taken = std::get_if<DataDirInUse>(&*instance)) {
    report_failure("quillmar-studio: ", data_dir_in_use_message(*taken));
    return 1;
  }
  // Going on without the lock, or on a folder that is no longer the one
  // checked, would put this run's files where a second start, or another
  // user, also writes.
  if (auto* lost = std::get_if<DataDirNotHeld>(&*instance)) {
    report_failure("quillmar-studio: ", lost->why);
    return 1;
  }
  auto guard = std::get<std::unique_ptr<SingleInstanceGuard>>(std::move(*instance));
  if (!guard->unreachable_reason().empty()) {
    report_failure("quillmar-studio: warning: ", unreachable_warning(*guard, app.data_dir));
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  auto router = std::make_shared<Router>(app, automation);
  std::shared_ptr<const AssetSource> assets = embedded_assets();
  const bool windowed = !args.serve && init_gtk();
  if (windowed) inherited_listener.reset();
  // A windowed program answers later launches with nothing but bringing
  // its window forward; a served one with its address, once it has one.
  if (windowed) guard->set_reply("");

  int exit_code = 0;
  bool failed = false;
  auto fail = [&](std::string_view prefix, std::string_view error) {
    report_failure(prefix, error);
    exit_code = 1;
    failed = true;
  };

  if (windowed) {
    MainWindowOptions options;
    options.automation = automation;
    options.on_closed = [loop] { g_main_loop_quit(loop); };
    if (automation) options.on_answer_delivered = first_answer_probe();
    auto created = MainWindow::create(router, app.events, assets, app.ui, std::move(options));
    if (created) {
      window = std::move(*created);
      app.window = window.get();
      app.desktop = gtk_desktop_services();
      router->set_window(window.get());
    } else {
      fail("Failed to setup app: ", created.error());
    }
  }

  // Taken over before the address is printed: a signal that arrives once
  // a client can know the program must end it in order, not outright.
  std::vector<guint> signal_sources;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    signal_sources.push_back(g_unix_signal_add(sig, quit_on_signal, loop));

  // Before the set-up step, which hands them on to the plugins.
  bool restart = false;
  bool ending = false;
  app.exit = [&, loop](int code) {
    if (std::exchange(ending, true)) return;
    exit_code = code;
    g_main_loop_quit(loop);
  };
  app.restart = [&, loop] {
    if (std::exchange(ending, true)) return;
    restart = true;
    // Said to the pages at once: the restart may wait a while (for prompts
    // taken and not yet stored) before the server stops, and a page hears
    // of it there only as its stream ends. The stream goes on meanwhile.
    app.events->emit(std::string(kRestartingEvent), nullptr);
    g_main_loop_quit(loop);
  };

  // ---- the set-up step: once, on the main thread, before any command ----
  if (!failed && hooks.setup) {
    auto done = hooks.setup(app);
    if (!done) fail("Failed to setup app: ", done.error());
  }

  std::unique_ptr<LoopbackServer> server;
  if (!failed && !windowed) {
    router->keep_page_values_in(app.data_dir / kServedPageFile);
    ::unlink((app.data_dir / kFormerServeTokenFile).c_str());
    const auto handler = std::make_shared<OnMainLoop>(router, app.ui);
    // The application's own restart kept the socket, and with it the origin:
    // the page goes on with the token it holds.
    bool inherited = false;
    if (inherited_listener) {
      LoopbackOptions options;
      options.inherited_fd = inherited_listener.release();
      // Without the token a new one: the page then needs the address
      // printed below.
      options.token = inherited_token.value_or("");
      if (auto adopted = LoopbackServer::start(handler, app.events, assets, options)) {
        server = std::move(adopted).value();
        inherited = true;
      } else {
        report_failure("quillmar-studio: ", adopted.error());
      }
    }
    qm::Result<void, std::string> started;
    if (!inherited) {
      LoopbackOptions options;
      options.port = args.port.value_or(0);
      // A fresh origin, and with it a fresh token (see serve_origin.hpp).
      auto fresh = take_fresh_origin(
          app.data_dir,
          [&](const std::string& address) -> qm::Result<std::uint16_t, std::string> {
            options.address = address;
            server = TRY(LoopbackServer::start(handler, app.events, assets, options));
            return server->port();
          },
          system_random_word,
          [](std::string_view warning) { report_failure("quillmar-studio: ", warning); });
      if (!fresh) started = qm::Unexpected{std::move(fresh).error()};
    }
    if (started) {
      const std::string line = server->url() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      guard->set_reply(line);
    } else {
      fail("Failed to setup app: ", started.error());
    }
  }

  if (!failed) g_main_loop_run(loop);

  // ---- the end of the loop: no more commands, then analytics in order ----
  for (guint id : signal_sources) g_source_remove(id);
  // While the commands under way still run and their pages still hear
  // from them: what the restart must not lose is kept first.
  if (restart && app.before_restart) app.before_restart();
  // A restart keeps the listening socket for the new program, so that the
  // port is never free meanwhile: whoever connects waits in its backlog.
  // The token goes with it: the restart serves exactly the token this run
  // printed, whatever the disk holds.
  qm::UniqueFd handed_on;
  qm::UniqueFd handed_token;
  if (restart && server) {
    if (auto kept = server->duplicate_listener()) {
      handed_on = std::move(kept).value();
      if (auto token = pipe_holding_token(server->token())) {
        handed_token = std::move(token).value();
      } else {
        report_failure("quillmar-studio: the restart serves with a new token: ", token.error());
      }
    } else {
      report_failure("quillmar-studio: the restart binds the port again: ", kept.error());
    }
  }
  if (server) {
    if (restart)
      server->stop_for_restart();
    else
      server->stop();
  }
  router->set_window(nullptr);
  app.window = nullptr;
  app.desktop = nullptr;
  window.reset();
  app.ui->close();
  app.events->close();
  if (app.analytics.stop) app.analytics.stop();
  app.commands.reset();
  app.plugins.reset();
  app.state.reset();
  guard.reset();
  server.reset();
  g_main_loop_unref(loop);
  if (restart) {
    // The instance lock is released above, so the new program is first.
    std::vector<std::string> exec_argv{own_program_name()};
    const auto args_on = on_data_dir(argv, app.data_dir);
    exec_argv.insert(exec_argv.end(), args_on.begin(), args_on.end());
    std::vector<HandedOnDescriptor> handed;
    if (handed_on) handed.push_back({handed_on.get(), kInheritedListenerVar});
    if (handed_token) handed.push_back({handed_token.get(), kInheritedTokenVar});
    AppError not_started = reexec_self(exec_argv, handed);
    // Nothing will serve on it: the port is free again at once.
    handed_on.reset();
    std::fprintf(stderr, "quillmar-studio: %s\n", not_started.message().c_str());
    return 1;
  }
  return exit_code;
}

}  // namespace quillmar::app::shell
