/*
 * Exercises reexec_self in a real child process, and the handler that make_plugin_host builds
 * against in-process fakes. For the restart, the test binary is spawned with an action;
 * RestartJob::SetUp recognises it, reports, replaces its own image and reports again, and the test
 * compares the two lines. For the host, PluginHostTest::host puts a fake window, desktop, main
 * loop, exit and restart into the dependencies. The tests then send commands through call, compare
 * the JSON answers as exact text, and check what the fakes recorded. Fixture and host share the
 * fakes by pointer, with a mutex around their records.
 */
#include "app/shell/plugin_host.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

using testing::call;
using namespace std::chrono_literals;

// A restart in a child process: the program starts itself again with one
// more argument and, started again, reports its pid and arguments, what it
// was handed and whatever of the old image's it still holds. The old image
// hands on its report pipe, as a served program hands on its listening
// socket, and leaves open, as libraries do, a descriptor that is not
// close-on-exec.
constexpr const char* kHandedVar = "QM_TEST_HANDED_FD";
// The name of the memfd left open across the restart. Linux shows such a descriptor in
// /proc/self/fd as a link to "/memfd:qm-restart-leak-probe (deleted)", so a leaked one can be told
// by its name, whatever its number.
constexpr const char* kLeakProbe = "qm-restart-leak-probe";

// Hooked in as a test environment because its SetUp runs before the first test: the child does its
// work there and leaves by _exit on either path, so it never goes on to run the suite. In an
// ordinary run SetUp returns at once.
class RestartJob : public ::testing::Environment {
  // The names the process is known by, as one word: its name (what ps and
  // pgrep -x show) and its first argument.
  static std::string names(const std::vector<std::string>& argv) {
    // The kernel keeps at most 15 bytes of the name here and ends it with a newline, which getline
    // drops.
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    // The test reads this back with >>, so it must hold no blanks; a comma separates the two parts
    // instead. An empty argv gives an empty argv0 rather than a call of front() on nothing.
    return "comm=" + comm + ",argv0=" + (argv.empty() ? std::string() : argv.front());
  }

 public:
  void SetUp() override {
    // Any other action, or none, means this process is not the restart child and the tests run as
    // usual.
    if (qm::testing::child_action() != "plugin-reexec") return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    // The arguments in cmdline each end in a NUL, so splitting at NUL keeps blanks and empty
    // arguments intact, and the last terminator adds no extra entry.
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    // The marker was appended last by the old image, so finding it at the end tells the second
    // start from the first. Without this check the child would restart itself for ever.
    if (!argv.empty() && argv.back() == "--qm-restarted") {
      std::string held;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error_code overload returns an empty path for a descriptor that has gone by the time
        // it is read, and an empty path does not match the probe's name.
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A search rather than a comparison, since the link has text before and after the name.
        if (target.find(kLeakProbe) != std::string::npos) held += " " + target;
      }
      // The field order is what the test parses: word, pid, argument count, names, handed. The
      // held list comes last so that a line ending in " held:" means nothing leaked.
      qm::testing::child_report("after " + std::to_string(::getpid()) + " " +
                                std::to_string(argv.size()) + " " + names(argv) +
                                " handed=" + qm::testing::child_env(kHandedVar) + " held:" + held);
      ::_exit(0);
    }
    // Sent before the marker is added, so the count is that of the original arguments: with 1
    // here, the restarted image reports 2.
    qm::testing::child_report("before " + std::to_string(::getpid()) + " " +
                              std::to_string(argv.size()) + " " + names(argv));
    argv.push_back("--qm-restarted");
    // Not close-on-exec, like the files a library opens without the flag.
    if (::memfd_create(kLeakProbe, 0) < 0) qm::testing::child_report("error memfd_create");
    // Close-on-exec, as every descriptor of ours is: the restart lifts it.
    (void)::fcntl(qm::testing::kChildReportFd, F_SETFD, FD_CLOEXEC);
    // On success the process image is replaced and this call does not return, so an AppError in
    // hand already means the restart failed.
    const AppError error =
        reexec_self(argv, {HandedOnDescriptor{qm::testing::kChildReportFd, kHandedVar}});
    // This arrives as the second line, where the test expects one starting with "after"; the
    // mismatch prints the message.
    qm::testing::child_report("error " + error.message());
    ::_exit(2);
  }
};
// Registered during static initialisation, so that it is in place before the tests are run.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kRestartJob =
    ::testing::AddGlobalTestEnvironment(new RestartJob);

// The parent's side of the restart: one child, two report lines, one from each image.
TEST(ReexecSelf, StartsTheSameProgramAgainWithTheHandedOnDescriptorAndNoOther) {
  auto child =
      qm::testing::ChildProcess::spawn_self({{qm::testing::kChildActionVar, "plugin-reexec"}});
  // Each start of this test binary loads the whole toolkit; under the
  // sanitizers on a busy machine that alone can take many seconds.
  const auto before = child.read_line(60s);
  const auto after = child.read_line(60s);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value()) << *before;
  // Replacing the image keeps the pid, so one number must match both reports. A program that
  // spawned a successor instead would show a different pid in the second.
  const std::string pid = std::to_string(child.pid());
  std::istringstream b(*before);
  std::istringstream a(*after);
  std::string b_word, b_pid, b_names, a_word, a_pid, a_names, handed;
  std::size_t b_args = 0, a_args = 0;
  b >> b_word >> b_pid >> b_args >> b_names;
  // Extraction stops after the handed field; the held list is checked on the whole line below.
  a >> a_word >> a_pid >> a_args >> a_names >> handed;
  EXPECT_EQ(b_word, "before");
  EXPECT_EQ(a_word, "after") << *after;
  // The same process, running the program afresh with one more argument.
  EXPECT_EQ(b_pid, pid);
  EXPECT_EQ(a_pid, pid);
  EXPECT_EQ(a_args, b_args + 1);
  // Known by the same name as before, not by that of /proc/self/exe.
  const std::string program =
      std::filesystem::read_symlink("/proc/self/exe").filename().string().substr(0, 15);
  // Cut to 15 characters because the kernel cuts the name too: a binary called plugin_host_tests
  // would be known as plugin_host_tes. The substr up to the comma leaves just the comm part of the
  // names.
  EXPECT_EQ(b_names.substr(0, b_names.find(',')), "comm=" + program);
  // Compares the whole word, so the first argument must have survived the restart as well as the
  // process name.
  EXPECT_EQ(a_names, b_names);
  // It reports through the descriptor handed on, which the variable names;
  // the one left open without close-on-exec did not come along.
  EXPECT_EQ(handed, "handed=" + std::to_string(qm::testing::kChildReportFd));
  // Any leaked probe would add its link after the colon, so this ending stands for an empty list.
  EXPECT_TRUE(after->ends_with(" held:")) << *after;
  // Status 0 comes from the restarted image; the old one exits with 2 when the restart fails.
  EXPECT_EQ(child.wait(10s), 0);
}

// Records the calls that reach the window; queries answer fixed values.
class FakeWindow final : public WindowControl {
 public:
  // The four actions go through record, which decides their result; the queries below leave no
  // trace, so calls() lists actions alone.
  bool unminimize() override { return record("unminimize"); }
  bool show() override { return record("show"); }
  bool set_focus() override { return record("set_focus"); }
  bool toggle_maximize() override { return record("toggle_maximize"); }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  bool is_maximized() const override { return true; }
  bool is_focused() const override { return true; }
  std::string title() const override { return "Quillmar Studio"; }
  // With the scale factor of 1.5, the size of 1200 by 800 is what makes inner_size answer 1800 by
  // 1200 in physical pixels. A factor of 1 would not show whether the host scales at all.
  int inner_width() const override { return 1200; }
  int inner_height() const override { return 800; }
  double scale_factor() const override { return 1.5; }

  // Returns a copy made under the lock, so the caller can compare it while the window is still in
  // use.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Makes each action report failure, though the call is still recorded. It is not guarded by the
  // mutex, so set it before the host gets its first call.
  bool gone = false;

 private:
  bool record(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
    return !gone;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Dialogs and notifications as a desktop would answer them, recorded.
class FakeDesktop final : public DesktopServices {
 public:
  // Answers before returning, with a JSON null in place of a chosen path, as if the user had
  // picked nothing. Since done has already run, a test needs no waiting.
  bool show_file_dialog(FileDialogRequest request,
                        std::function<void(nlohmann::ordered_json)> done) override {
    record("file:" + request.title);
    done(nullptr);
    return true;
  }
  // Records title and message together, which lets a test see the title the host filled in, and
  // answers as if the user had agreed.
  bool show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) override {
    record("message:" + request.title + ":" + request.message);
    done(true);
    return true;
  }
  // The first callback is left unnamed and is not called; the second is told at once that showing
  // succeeded.
  void show_notification(NotificationRequest request, std::function<void()>,
                         std::function<void(AppResult<void>)> done) override {
    record("notification:" + request.title);
    done({});
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    shown_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<std::string> shown_;
};

// What the host's callbacks leave behind. They hold it by shared pointer, so it stays valid for as
// long as the host keeps them, and mu must be held around the other members.
struct Recorded {
  std::mutex mu;
  std::vector<int> exits;
  int restarts = 0;
  int posted = 0;
};

// GoogleTest builds a new fixture for each test, so the counts and records start empty every time.
class PluginHostTest : public ::testing::Test {
 protected:
  // Without a window, both window and desktop stay null in the dependencies, which is how the host
  // learns that there is no display. The other dependencies are the same either way.
  std::shared_ptr<IpcHandler> host(bool with_window = true) {
    PluginHostDeps deps;
    if (with_window) {
      deps.window = window_;
      deps.desktop = desktop_;
    }
    // The test's "main thread" runs each task at once, counting them, so a
    // window call made off the main loop shows up as a missing post.
    deps.run_on_main = [r = recorded_](std::function<void()> task) {
      {
        // The lock ends before the task runs. Exit and restart arrive as tasks that take the same
        // mutex, so holding it across task() would deadlock.
        std::lock_guard lock(r->mu);
        ++r->posted;
      }
      task();
    };
    // Records the code instead of ending the process, which would take the test run down with it.
    deps.exit = [r = recorded_](int code) {
      std::lock_guard lock(r->mu);
      r->exits.push_back(code);
    };
    deps.restart = [r = recorded_] {
      std::lock_guard lock(r->mu);
      ++r->restarts;
    };
    deps.events = std::make_shared<EventHub>();
    deps.updater.endpoint.clear();
    return make_plugin_host(std::move(deps));
  }

  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

// The rejection is itself a JSON value, so dump() adds the quotes and escapes: plugin:fs|read_file
// gives "plugin:fs|read_file not allowed by the capability table", quotes included.
std::string refused(std::string_view command) {
  return Json(std::string(command) + " not allowed by the capability table").dump();
}
// The answer to a command that the table allows but the host does not implement, kept distinct
// from a refusal by its wording.
std::string unsupported(std::string_view command) {
  return Json(std::string(command) + " is not supported").dump();
}

// Covers the ways a command can end: served, allowed but unsupported, refused by the table, not a
// plugin command, or served with bad arguments.
TEST_F(PluginHostTest, EveryCallIsCheckedAgainstTheCapabilityTable) {
  struct Case {
    std::string command;
    std::string args;
    bool ok;
    std::string json;  // the result, or the rejection
  };
  // The order matters for the window actions, since the recorded calls are compared in sequence.
  // The path cases pin edge rules: an absolute part discards what precedes it, so a joined with
  // /etc is /etc; dirname ignores a trailing slash, so /a/b/ gives /a; extname takes the last
  // suffix, so b.tar.gz gives gz. Names must match exactly: WINDOW in capitals or an extra |x is
  // refused.
  const std::vector<Case> cases = {
      // Served.
      {"plugin:app|version", "{}", true, R"("0.8.0")"},
      {"plugin:app|name", "{}", true, R"("Quillmar Studio")"},
      {"plugin:app|identifier", "{}", true, R"("io.quillmar.studio")"},
      {"plugin:window|show", R"({"label":"main"})", true, "null"},
      {"plugin:window|unminimize", R"({"label":"main"})", true, "null"},
      {"plugin:window|set_focus", "{}", true, "null"},
      {"plugin:window|internal_toggle_maximize", R"({"label":"main"})", true, "null"},
      {"plugin:window|is_maximized", R"({"label":"main"})", true, "true"},
      {"plugin:window|is_minimized", R"({"label":"main"})", true, "false"},
      {"plugin:window|title", R"({"label":"main"})", true, R"("Quillmar Studio")"},
      {"plugin:window|scale_factor", R"({"label":"main"})", true, "1.5"},
      {"plugin:window|inner_size", R"({"label":"main"})", true, R"({"width":1800,"height":1200})"},
      {"plugin:window|is_resizable", R"({"label":"main"})", true, "true"},
      {"plugin:window|is_always_on_top", R"({"label":"main"})", true, "false"},
      {"plugin:window|get_all_windows", "{}", true, R"(["main"])"},
      {"plugin:notification|is_permission_granted", "{}", true, "true"},
      {"plugin:notification|request_permission", "{}", true, R"("granted")"},
      {"plugin:path|join", R"({"paths":["/a","b","c.txt"]})", true, R"("/a/b/c.txt")"},
      {"plugin:path|join", R"({"paths":["a","/etc"]})", true, R"("/etc")"},
      {"plugin:path|normalize", R"({"path":"/a/./b/../c/"})", true, R"("/a/c")"},
      {"plugin:path|dirname", R"({"path":"/a/b/"})", true, R"("/a")"},
      {"plugin:path|basename", R"({"path":"/a/b.txt","ext":".txt"})", true, R"("b")"},
      {"plugin:path|extname", R"({"path":"/a/b.tar.gz"})", true, R"("gz")"},
      {"plugin:path|is_absolute", R"({"path":"a/b"})", true, "false"},
      {"plugin:process|exit", R"({"code":3})", true, "null"},
      {"plugin:process|restart", "{}", true, "null"},
      {"plugin:updater|check", "{}", true, "null"},  // no endpoint: no update
      // Allowed, but nothing the front end needs.
      {"plugin:app|tauri_version", "{}", false, unsupported("plugin:app|tauri_version")},
      {"plugin:app|bundle_type", "{}", false, unsupported("plugin:app|bundle_type")},
      {"plugin:event|listen", "{}", false, unsupported("plugin:event|listen")},
      {"plugin:window|theme", "{}", false, unsupported("plugin:window|theme")},
      {"plugin:window|current_monitor", "{}", false, unsupported("plugin:window|current_monitor")},
      {"plugin:webview|internal_toggle_devtools", "{}", false,
       unsupported("plugin:webview|internal_toggle_devtools")},
      {"plugin:path|resolve_directory", R"({"directory":1})", false,
       unsupported("plugin:path|resolve_directory")},
      {"plugin:image|new", "{}", false, unsupported("plugin:image|new")},
      {"plugin:menu|new", "{}", false, unsupported("plugin:menu|new")},
      {"plugin:tray|new", "{}", false, unsupported("plugin:tray|new")},
      {"plugin:notification|batch", "{}", false, unsupported("plugin:notification|batch")},
      {"plugin:notification|list_channels", "{}", false,
       unsupported("plugin:notification|list_channels")},
      // Outside the table.
      {"plugin:window|minimize", R"({"label":"main"})", false, refused("plugin:window|minimize")},
      {"plugin:window|hide", R"({"label":"main"})", false, refused("plugin:window|hide")},
      {"plugin:window|close", "{}", false, refused("plugin:window|close")},
      {"plugin:window|set_title", R"({"value":"x"})", false, refused("plugin:window|set_title")},
      {"plugin:window|create", "{}", false, refused("plugin:window|create")},
      {"plugin:opener|open_path", R"({"path":"/etc/passwd"})", false,
       refused("plugin:opener|open_path")},
      {"plugin:dialog|ask", "{}", false, refused("plugin:dialog|ask")},
      {"plugin:shell|execute", "{}", false, refused("plugin:shell|execute")},
      {"plugin:fs|read_file", "{}", false, refused("plugin:fs|read_file")},
      {"plugin:window", "{}", false, refused("plugin:window")},
      {"plugin:|show", "{}", false, refused("plugin:|show")},
      {"plugin:window|show|x", "{}", false, refused("plugin:window|show|x")},
      {"plugin:WINDOW|show", "{}", false, refused("plugin:WINDOW|show")},
      // Not a plugin command at all.
      {"list_agents", "{}", false, R"("Command list_agents not found")"},
      // Bad arguments of served commands.
      {"plugin:window|show", R"({"label":"other"})", false,
       R"("there is no window labelled \"other\"")"},
      {"plugin:path|join", R"({"paths":"a"})", false,
       R"("invalid args `paths` for command `plugin:path|join`: expected a list of strings")"},
      {"plugin:path|extname", R"({"path":"/a/b"})", false, R"("'/a/b' has no extension")"},
      {"plugin:process|exit", R"({"code":"x"})", false,
       R"("invalid args `code` for command `plugin:process|exit`: expected an i32")"},
      {"plugin:updater|install", R"({"rid":7})", false, R"("no update with resource id 7")"},
  };
  // One host serves all the cases, so the totals checked after the loop add up over the whole
  // table.
  auto plugins = host();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const IpcAnswer answer = call(*plugins, c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    // An exact text comparison, so the order of object keys counts too: width comes before height.
    EXPECT_EQ(answer.json, c.json);
  }
  // Only the served actions reached the window, each through the main loop.
  EXPECT_EQ(window_->calls(),
            (std::vector<std::string>{"show", "unminimize", "set_focus", "toggle_maximize"}));
  // Held to the end of the test. A command that posts to the main loop must not be sent below this
  // line, as its callback would wait for this mutex.
  std::lock_guard lock(recorded_->mu);
  // A single 3 also shows that the later exit with the code "x" was rejected before it reached the
  // callback.
  EXPECT_EQ(recorded_->exits, std::vector<int>{3});
  EXPECT_EQ(recorded_->restarts, 1);
  // 4 actions, 5 window queries, exit and restart.
  EXPECT_EQ(recorded_->posted, 11);
}

// The message is sent without a title and is shown under the application's name, while the dialog
// and the notification take theirs from options. The null from open is the fake's answer for
// nothing picked.
TEST_F(PluginHostTest, DialogsAndNotificationsReachTheDesktop) {
  auto plugins = host();
  EXPECT_EQ(call(*plugins, "plugin:dialog|message", R"({"message":"hello"})").json, "true");
  EXPECT_EQ(call(*plugins, "plugin:dialog|open", R"({"options":{"title":"Pick"}})").json, "null");
  EXPECT_EQ(call(*plugins, "plugin:notification|notify", R"({"options":{"title":"Done"}})").json,
            "null");
  EXPECT_EQ(desktop_->shown(), (std::vector<std::string>{"message:Quillmar Studio:hello",
                                                         "file:Pick", "notification:Done"}));
}

TEST_F(PluginHostTest, WithoutADisplayWindowsDialogsAndNotificationsAnswerAnError) {
  auto plugins = host(/*with_window=*/false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plugin:window|show", R"("there is no window without a display")"},
      {"plugin:window|is_visible", R"("there is no window without a display")"},
      {"plugin:dialog|open", R"("dialogs need a display")"},
      {"plugin:dialog|save", R"("dialogs need a display")"},
      {"plugin:dialog|message", R"("dialogs need a display")"},
      {"plugin:notification|notify", R"("notifications need a display")"},
      {"plugin:notification|show", R"("notifications need a display")"},
  };
  for (const auto& [command, rejection] : cases) {
    SCOPED_TRACE(command);
    // One set of arguments serves every command, with the message and title that dialogs and
    // notifications take, so the missing display is what each answer reports.
    const IpcAnswer answer = call(*plugins, command, R"({"message":"hello","title":"t"})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, rejection);
  }
  // The page is told up front that nothing will be shown.
  EXPECT_EQ(call(*plugins, "plugin:notification|is_permission_granted").json, "false");
  EXPECT_EQ(call(*plugins, "plugin:notification|request_permission").json, R"("denied")");
  EXPECT_TRUE(desktop_->shown().empty());
  // The refusal still comes first.
  EXPECT_EQ(call(*plugins, "plugin:window|hide").json, refused("plugin:window|hide"));
}

TEST_F(PluginHostTest, AWindowThatIsGoneAnswersAnError) {
  window_->gone = true;
  auto plugins = host();
  // No label is sent; the error names main, the window a call without a label is meant for. The
  // fake's false result is what becomes this rejection.
  const IpcAnswer answer = call(*plugins, "plugin:window|show");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("the window \"main\" is gone")");
}

// A link passes two checks in turn, the table's scope and then the opener's own list of schemes.
// The tel link passes the first and fails the second, hence its different message.
TEST_F(PluginHostTest, OpenUrlKeepsToItsScopeAndReachesXdgOpen) {
  // Declared before the host, so it is in place for the first call and is destroyed after the
  // test's hold on the host is released.
  testing::RecordingXdgOpen xdg_open;
  auto plugins = host();
  struct Case {
    std::string url;
    bool ok;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", true, "null"},
      {"http://example.com/", true, "null"},
      {"mailto:someone@example.com", true, "null"},
      {"file:///etc/passwd", false,
       R"("plugin:opener|open_url not allowed by the capability table for 'file:///etc/passwd'")"},
      {"javascript:alert(1)", false,
       R"("plugin:opener|open_url not allowed by the capability table for 'javascript:alert(1)'")"},
      {"/etc/passwd", false,
       R"("plugin:opener|open_url not allowed by the capability table for '/etc/passwd'")"},
      // Within the table's scope, but the opener only opens http, https and
      // mailto.
      {"tel:+123", false,
       R"("refusing to open 'tel:+123': only http, https and mailto links are opened")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const IpcAnswer answer = call(*plugins, "plugin:opener|open_url", Json{{"url", c.url}}.dump());
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.json);
  }
  // Seven links were sent and three runs are expected, each with the link as its single argument:
  // a refused link must not start the program.
  EXPECT_EQ(
      xdg_open.runs(),
      (std::vector<std::vector<std::string>>{
          {"https://example.com/a?b=c"}, {"http://example.com/"}, {"mailto:someone@example.com"}}));
}

TEST_F(PluginHostTest, RevealItemInDirOpensTheParentFolder) {
  testing::RecordingXdgOpen xdg_open;
  qm::testing::TempDir dir("qm-reveal");
  std::filesystem::create_directory(dir / "sub");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before it is revealed.
  std::ofstream(dir / "sub" / "file.txt") << "x";
  auto plugins = host();
  const std::string file = (dir / "sub" / "file.txt").string();
  EXPECT_TRUE(call(*plugins, "plugin:opener|reveal_item_in_dir", Json{{"path", file}}.dump()).ok);
  // The trailing slash must not count as a path component: revealing sub/ opens the folder that
  // contains sub, not sub itself. This call also covers the paths argument, where the one above
  // uses path.
  EXPECT_TRUE(call(*plugins, "plugin:opener|reveal_item_in_dir",
                   Json{{"paths", {(dir / "sub").string() + "/"}}}.dump())
                  .ok);
  const IpcAnswer missing = call(*plugins, "plugin:opener|reveal_item_in_dir",
                                 Json{{"path", (dir / "nope").string()}}.dump());
  EXPECT_FALSE(missing.ok);
  // Built through Json so that the path is escaped just as the host's answer would be.
  EXPECT_EQ(missing.json, Json("'" + (dir / "nope").string() + "' does not exist").dump());
  // Here the test checks that a relative path is rejected, not how the message is worded.
  const IpcAnswer relative =
      call(*plugins, "plugin:opener|reveal_item_in_dir", R"({"path":"sub/file.txt"})");
  EXPECT_FALSE(relative.ok);
  // Two runs for four calls: the missing and the relative path opened nothing. The file led to
  // sub, and sub with its slash led to the temporary directory.
  EXPECT_EQ(xdg_open.runs(), (std::vector<std::vector<std::string>>{{(dir / "sub").string()},
                                                                    {dir.path().string()}}));
}

}  // namespace
}  // namespace quillmar::app::shell
