/*
 * Answers the commands an automated test sends to the shell, and stands in for the file-open
 * dialog with answers queued beforehand. DialogAnswerQueue holds those answers:
 * test:queue_dialog_answers appends to it and a later plugin:dialog|open takes from its front, so
 * the queue must be filled before the dialog is asked for. AutomationCommands::handle decides
 * whether a command belongs here and passes the test: ones to test_command, which replies before
 * it returns, except for test:emit, whose reply comes from a thread of its own.
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/shell/automation.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/window_control.hpp"

namespace quillmar::app::shell {

namespace {

// Wall-clock time, so a receiver in another process can compare it with its own epoch clock. It
// may jump when the system clock is set, so the pacing of events relies on steady_clock instead.
double realtime_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool automation_enabled() {
  // Exactly "1" turns it on; unset, empty or "true" leaves it off.
  const char* value = std::getenv(std::string(kAutomationSetting).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

qm::Result<std::size_t, std::string> DialogAnswerQueue::push(const Json& args) {
  const auto it = args.is_object() ? args.find("answers") : args.end();
  if (it == args.end() || !it->is_array()) {
    return qm::Unexpected{std::string("answers must be an array of paths and nulls")};
  }
  // The whole list is checked before anything is stored, so a bad one leaves the queue as it was:
  // ["/a", 5] fails naming answers[1], and "/a" is not kept.
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& answer = (*it)[i];
    if (answer.is_null()) continue;
    if (!answer.is_string() || answer.get_ref<const std::string&>().empty() ||
        answer.get_ref<const std::string&>().find('\0') != std::string::npos) {
      return qm::Unexpected{
          fmt::format("answers[{}] must be a path (a non-empty string without NUL) or null", i)};
    }
  }
  for (const Json& answer : *it) answers_.push_back(answer);
  return answers_.size();
}

// nullopt means nothing is queued, while a JSON null is a queued answer in its own right: the one
// a cancelled file dialog gives.
std::optional<Json> DialogAnswerQueue::take() {
  if (answers_.empty()) return std::nullopt;
  Json next = std::move(answers_.front());
  answers_.pop_front();
  return next;
}

bool AutomationCommands::handle(const std::string& command, const IpcArgs& args,
                                const IpcReply& reply) {
  if (command == "plugin:dialog|open") {
    std::optional<Json> answer = dialog_answers_.take();
    if (!answer) return false;
    reply.resolve(*answer);
    return true;
  }
  if (!command.starts_with("test:")) return false;
  // An unknown test: name still counts as handled, since test_command rejects it.
  test_command(command, args, reply);
  return true;
}

void AutomationCommands::test_command(const std::string& command, const IpcArgs& args,
                                      const IpcReply& reply) {
  Json a = args.value().to_ordered_json();
  if (command == "test:echo") {
    reply.resolve(a);
  } else if (command == "test:emit") {
    // From a thread of its own, as the application's emitters do; the
    // answer follows the last event. With a "payload", every event
    // carries it (an application event as a test needs it); with
    // "payloads", an array, event i carries its element i % size (a
    // stream of differing chunks); without either, each carries its index
    // and the time it was sent.
    const std::int64_t count = a.value("count", std::int64_t{0});
    const double rate = a.value("rate", 0.0);
    std::string name = a.value("name", std::string("test:event"));
    std::optional<Json> payload;
    // A "payload" of null is still sent, as null; only a missing key leaves the optional unset.
    if (auto it = a.find("payload"); it != a.end()) payload = *it;
    Json payloads = Json::array();
    if (auto it = a.find("payloads"); it != a.end() && it->is_array()) payloads = *it;
    // The detached thread may outlive this call, so it captures its own values and never `this`.
    std::thread([events = app_.events, reply, count, rate, name, payload = std::move(payload),
                 payloads = std::move(payloads)] {
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t i = 0; i < count; ++i) {
        if (rate > 0) {
          // Due times count from the start, not from the previous event, so delays don't add up:
          // at rate 50, event 3 is due after 60 ms.
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / rate)));
        }
        if (!payloads.empty()) {
          events->emit(name, payloads[static_cast<std::size_t>(i) % payloads.size()]);
        } else {
          events->emit(name, payload ? *payload : Json{{"i", i}, {"t", realtime_ms()}});
        }
      }
      reply.resolve(count);
    }).detach();
  } else if (command == "test:window") {
    if (app_.window == nullptr) {
      reply.resolve(nullptr);
      return;
    }
    const WindowControl& w = *app_.window;
    reply.resolve(Json{{"visible", w.is_visible()},
                       {"minimized", w.is_minimized()},
                       {"maximized", w.is_maximized()},
                       {"focused", w.is_focused()},
                       {"title", w.title()},
                       {"width", w.inner_width()},
                       {"height", w.inner_height()},
                       {"scaleFactor", w.scale_factor()}});
  } else if (command == "test:hide") {
    reply.resolve(window_ != nullptr && window_->hide());
  } else if (command == "test:capture") {
    // The answer tells whether a capture function is set, not whether the event arrived anywhere.
    if (app_.analytics.capture) app_.analytics.capture(a.value("event", std::string("test")));
    reply.resolve(static_cast<bool>(app_.analytics.capture));
  } else if (command == "test:queue_dialog_answers") {
    auto queued = dialog_answers_.push(a);
    if (queued) {
      reply.resolve(*queued);
    } else {
      reply.reject(queued.error());
    }
  } else if (command == "test:exit") {
    reply.resolve(nullptr);
    // After the answer has gone out through the queue.
    const int code = a.value("code", 0);
    app_.ui->post([exit = app_.exit, code] { exit(code); });
  } else {
    reply.reject(command_not_found(command));
  }
}

// The flag lives inside the closure, so a copy made before the first call would print its own
// line. The flush matters when stdout is a pipe, where the line would otherwise sit in the buffer.
std::function<void()> first_answer_probe() {
  return [first = true]() mutable {
    if (!first) return;
    first = false;
    std::fputs("quillmar-studio: first command answered\n", stdout);
    std::fflush(stdout);
  };
}

}  // namespace quillmar::app::shell
