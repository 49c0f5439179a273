// What an automated run adds to the shell, for the browser and desktop tests
// alone: the "test:" commands, the file-picker answers queued in place of a
// user, and the probe that says when the window answered its first command.
// None of it exists in a run without kAutomationSetting.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_runner.hpp"
#include "app/shell/ipc.hpp"
#include "support/result.hpp"

namespace quillmar::app::shell {

class MainWindow;

// The environment switch for tests: lets WebKitWebDriver drive the window
// and adds the "test:" commands (echo, emit, window state, hide, capture,
// exit, queue_dialog_answers). Never set in normal use.
inline constexpr std::string_view kAutomationSetting = "QUILLMAR_STUDIO_AUTOMATION";

// Whether this process runs automated (kAutomationSetting is "1").
bool automation_enabled();

// With kAutomationSetting, "1" holds every prompt the program takes until
// its own restart is asked for (commands::PromptsTaken::hold_until_restart),
// so that a test can restart it between a prompt's taking and its storing.
// Read once at the start and removed: the program the restart starts does
// not hold.
inline constexpr std::string_view kHoldPromptsSetting = "QUILLMAR_STUDIO_HOLD_PROMPTS";

// The file-picker answers an automated run queues in place of a user:
// "test:queue_dialog_answers" with {"answers": [PATH or null, ...]} appends
// them, and while any is queued "plugin:dialog|open" answers the next one
// (null: cancelled) without showing a dialog. Not thread-safe; the shell
// uses it on the main thread only.
class DialogAnswerQueue {
 public:
  // Appends the answers of `args`; returns how many are queued now. Refuses
  // (queueing none) anything but an "answers" array of null and non-empty
  // strings without NUL, with a message that says what is wrong.
  qm::Result<std::size_t, std::string> push(const Json& args);
  // The next answer, taken off the queue; nullopt when it is empty.
  std::optional<Json> take();

 private:
  std::deque<Json> answers_;
};

// The commands of an automated run, ahead of every other handler. Main
// thread only; `app` outlives it.
class AutomationCommands {
 public:
  explicit AutomationCommands(AppContext& app) : app_(app) {}

  // The window "test:hide" hides; null once it is gone.
  void set_window(MainWindow* window) { window_ = window; }

  // Answers `command` when it is one of the automation's: every "test:"
  // command (an unknown one with command_not_found), and "plugin:dialog|open"
  // while an answer is queued. False: not one of them, nothing answered.
  bool handle(const std::string& command, const IpcArgs& args, const IpcReply& reply);

 private:
  void test_command(const std::string& command, const IpcArgs& args, const IpcReply& reply);

  AppContext& app_;
  MainWindow* window_ = nullptr;
  DialogAnswerQueue dialog_answers_;
};

// The window's probe of an automated run: prints "quillmar-studio: first
// command answered" on standard output once, when the first answer has
// reached the page, so that a test knows the page is up.
std::function<void()> first_answer_probe();

}  // namespace quillmar::app::shell
