// The dialog plugin on a real GTK display (Xvfb): the test plays the user,
// finding the dialog among the toplevel windows and answering it.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/plugin_host.hpp"
#include "support/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the program's window with fixed answers: each action reports success, and the
// state reads as visible, focused and neither minimized nor maximized. The title is empty and the
// inner size is 0 by 0, so a test that depends on either needs another double.
class NullWindow final : public WindowControl {
 public:
  bool unminimize() override { return true; }
  bool show() override { return true; }
  bool set_focus() override { return true; }
  bool toggle_maximize() override { return true; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  bool is_maximized() const override { return false; }
  bool is_focused() const override { return true; }
  std::string title() const override { return ""; }
  int inner_width() const override { return 0; }
  int inner_height() const override { return 0; }
  double scale_factor() const override { return 1; }
};

// The first visible toplevel window for which `match` holds.
GtkWindow* find_window(const std::function<bool(GtkWindow*)>& match) {
  // GTK hands over the list but not the windows in it, so only the list nodes are freed below. The
  // returned pointer holds no reference and is good only until the window is destroyed, which is
  // why callers use it at once.
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) {
    auto* window = static_cast<GtkWindow*>(it->data);
    // Visibility is tested first, so a hidden toplevel never reaches the match function and cannot
    // be mistaken for the dialog the user would see.
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && match(window)) found = window;
  }
  g_list_free(windows);
  return found;
}

class DialogTest : public ::testing::Test {
 protected:
  // One X server for the suite. GTK cannot let go of its display, so the
  // server is started with -terminate: it ends when this process, its only
  // client, does.
  static void SetUpTestSuite() {
    // Leaving here keeps gtk_ready_ false, and SetUp then skips each test instead of failing it.
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    for (int attempt = 0; attempt < 20 && !gtk_ready_; ++attempt) {
      // Starting from the process id gives test processes that run side by side different numbers.
      // With pid 1234 the first attempt is 400 + 1234 % 500 = 634 and the second 400 + 1271 % 500
      // = 671. Results stay within 400 to 899, and the 20 attempts never repeat a number.
      const int display = 400 + static_cast<int>((::getpid() + attempt * 37) % 500);
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(display);
      // Either the lock file or the socket marks the number as taken; passing over it still uses
      // up one of the 20 attempts.
      if (fs::exists("/tmp/.X" + std::to_string(display) + "-lock") || fs::exists(socket)) continue;
      qm::SpawnOptions options;
      options.argv = {"Xvfb",       ":" + std::to_string(display),
                      "-nolisten",  "tcp",
                      "-terminate", "-screen",
                      "0",          "1024x768x24"};
      // Nothing here would read the server's output, and a pipe that fills up unread blocks its
      // writer.
      options.pipe_stdout = false;
      options.pipe_stderr = false;
      auto server = qm::Subprocess::spawn(options);
      if (!server.has_value()) return;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // The socket's appearance is the sign that the server can be reached. The wait polls every
      // 20 ms for at most 10 s and stops early when the server has already ended.
      while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
        if (auto ended = server.value().try_wait(); ended.has_value() && ended.value()) break;
        std::this_thread::sleep_for(20ms);
      }
      if (!fs::exists(socket)) continue;  // lost a race for the number: the handle kills it
      ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::setenv("GTK_USE_PORTAL", "0", 1);
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      // GTK reads DISPLAY when it opens the display, so the variables have to be set before this
      // call. gtk_init_check returns FALSE where gtk_init would end the process, which lets the
      // loop go on to another number.
      gtk_ready_ = gtk_init_check(nullptr, nullptr);
      if (gtk_ready_) {
        // Held through a pointer that is never deleted: the local handle's end would otherwise
        // kill the server while GTK is still connected to it.
        xvfb_ = new qm::Subprocess(std::move(server.value()));  // lives as long as the process
      }
    }
  }

  void SetUp() override {
    if (!gtk_ready_ || xvfb_ == nullptr) GTEST_SKIP() << "no X server for GTK";
    PluginHostDeps deps;
    deps.window = std::make_shared<NullWindow>();
    // Runs the task inline, so it has finished when the call that handed it over returns; this
    // hook queues nothing for the main loop.
    deps.run_on_main = [](std::function<void()> task) { task(); };  // the test is the main thread
    host_ = make_plugin_host(std::move(deps));
  }

  // Invokes `command`, then runs the main loop: `answer` plays the user once
  // the dialog it looks for shows (it returns false while it sees none),
  // until the command has answered. At most 20 s.
  std::optional<IpcAnswer> invoke_and_answer(const std::string& command, const std::string& args,
                                             const std::function<bool()>& answer) {
    // The reply captures this local by reference, and the loop below spins until it is filled.
    std::optional<IpcAnswer> result;
    auto parsed = IpcArgs::parse(args);
    EXPECT_TRUE(parsed.has_value());
    host_->invoke(command, parsed.value(),
                  IpcReply(command, [&result](IpcAnswer a) { result = std::move(a); }));
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      // Handles all pending events without blocking. A blocking iteration could sleep past the
      // deadline when no dialog ever shows.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      // Once the answer was given the search stops, so a dialog that is still closing does not get
      // a second response.
      if (!answered) answered = answer();
      std::this_thread::sleep_for(5ms);
    }
    // An EXPECT, because ASSERT can only be used in a function that returns void; the callers
    // assert on the returned optional before they read it.
    EXPECT_TRUE(result.has_value()) << command << " was not answered in time";
    return result;
  }

  static inline bool gtk_ready_ = false;
  static inline qm::Subprocess* xvfb_ = nullptr;
  std::shared_ptr<IpcHandler> host_;
};

TEST_F(DialogTest, AMessageBoxAnswersWhetherItsButtonWasPressed) {
  // GTK_RESPONSE_DELETE_EVENT is what GTK reports when the window is closed without a button, so
  // it must answer false and not an error.
  for (const auto& [response, expected] :
       {std::pair{GTK_RESPONSE_OK, "true"}, std::pair{GTK_RESPONSE_DELETE_EVENT, "false"}}) {
    std::string shown_text;
    std::string shown_title;
    auto answer = invoke_and_answer(
        "plugin:dialog|message",
        R"({"message":"Saved.","title":"Export","kind":"warning","okButtonLabel":"Got it"})",
        [&, response = response] {
          GtkWindow* box = find_window([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
          if (box == nullptr) return false;
          gchar* text = nullptr;
          // g_object_get returns a copy of the string that has to be freed, while
          // gtk_window_get_title returns one that the window keeps.
          g_object_get(box, "text", &text, nullptr);
          shown_text = text != nullptr ? text : "";
          g_free(text);
          shown_title = gtk_window_get_title(box) != nullptr ? gtk_window_get_title(box) : "";
          // Responding comes last because its handler may destroy the box; the text and title are
          // copied out before it.
          gtk_dialog_response(GTK_DIALOG(box), response);
          return true;
        });
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, expected);
    EXPECT_EQ(shown_text, "Saved.");
    EXPECT_EQ(shown_title, "Export");
  }
}

TEST_F(DialogTest, ASaveDialogAnswersThePathOrNull) {
  qm::testing::TempDir dir("qm-dialog");
  const std::string wanted = (dir / "report.md").string();
  // The list of filters holds a single object, hence the count of 1 expected below.
  const std::string args = Json{{"options",
                                 {{"title", "Export chat"},
                                  {"defaultPath", wanted},
                                  {"filters", {{{"name", "Markdown"}, {"extensions", {"md"}}}}}}}}
                               .dump();
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    std::string title;
    int filters = 0;
    auto answer = invoke_and_answer("plugin:dialog|save", args, [&] {
      GtkWindow* chooser = find_window([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER(w); });
      if (chooser == nullptr) return false;
      title = gtk_window_get_title(chooser) != nullptr ? gtk_window_get_title(chooser) : "";
      // The caller frees the list only; the filters in it belong to the chooser.
      GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
      filters = static_cast<int>(g_slist_length(list));
      g_slist_free(list);
      // Nothing is typed or selected first, so an accepted dialog must answer the path it was
      // opened with, even though no such file exists.
      gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      return true;
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->json;
    // The answer is JSON text, so the path is compared in its quoted and escaped form. Cancelling
    // is a successful answer of null.
    EXPECT_EQ(answer->json, accept ? Json(wanted).dump() : "null");
    EXPECT_EQ(title, "Export chat");
    EXPECT_EQ(filters, 1);
  }
}

TEST_F(DialogTest, ACancelledOpenDialogAnswersNull) {
  auto answer = invoke_and_answer(
      "plugin:dialog|open", R"({"options":{"multiple":true,"directory":true}})", [] {
        GtkWindow* chooser = find_window([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER(w); });
        if (chooser == nullptr) return false;
        // These checks sit inside the callback because the chooser may be gone after the response.
        // They show that "directory" picks the folder action and "multiple" allows several
        // choices.
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return true;
      });
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // Even with "multiple" set, cancelling gives null and not an empty list.
  EXPECT_EQ(answer->json, "null");
}

}  // namespace
}  // namespace quillmar::app::shell
