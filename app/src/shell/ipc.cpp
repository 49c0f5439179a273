#include "app/shell/ipc.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "support/json_writer.hpp"

namespace quillmar::app::shell {

struct IpcArgs::Data {
  std::string text;
  std::optional<qm::json::Document> doc;  // reads `text`, which never moves
};

qm::Result<IpcArgs, qm::json::Error> IpcArgs::parse(std::string text) {
  auto data = std::make_shared<Data>();
  data->text = text.empty() ? std::string("{}") : std::move(text);
  auto doc = qm::json::read(data->text);
  if (!doc) return qm::Unexpected{std::move(doc).error()};
  data->doc.emplace(std::move(doc).value());
  return IpcArgs(std::move(data));
}

qm::json::Value IpcArgs::value() const noexcept {
  return data_->doc->root();
}

std::string_view IpcArgs::text() const noexcept {
  return data_->text;
}

namespace {

// Our writer rather than nlohmann's dump: about three times faster on large
// answers (a long conversation), with the same escaping and the same U+FFFD
// for ill-formed UTF-8; only doubles read differently ("1e20", not "1e+20"),
// which every JSON reader takes alike.
std::string to_text(const Json& value) {
  return qm::json::dump(value);
}

}  // namespace

struct IpcReply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  bool deliver(bool ok, const Json& value) {
    if (done.exchange(true)) return false;
    sink(IpcAnswer{ok, to_text(value)});
    return true;
  }
  bool deliver_answer(IpcAnswer answer) {
    if (done.exchange(true)) return false;
    sink(std::move(answer));
    return true;
  }
  ~State() {
    if (!done.load())
      deliver(false,
              Json(fmt::format("command handler for `{}` ended without answering", command)));
  }
};

IpcReply::IpcReply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool IpcReply::resolve(const Json& result) const {
  return state_->deliver(true, result);
}

bool IpcReply::resolve_json_text(std::string json) const {
  return state_->deliver_answer(IpcAnswer{true, std::move(json)});
}

bool IpcReply::pass_on(IpcAnswer answer) const {
  return state_->deliver_answer(std::move(answer));
}

bool IpcReply::reject(const Json& error) const {
  return state_->deliver(false, error);
}

bool IpcReply::answered() const noexcept {
  return state_->done.load();
}

const std::string& IpcReply::command() const noexcept {
  return state_->command;
}

Json command_not_found(std::string_view command) {
  return Json(fmt::format("Command {} not found", command));
}

}  // namespace quillmar::app::shell
