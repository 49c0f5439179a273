// The command surface between the front end and the application, as every
// transport of the shell (the web view's IPC scheme, the loopback HTTP
// server) hands it on: a command name, its JSON arguments, and one reply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace quillmar::app::shell {

using Json = nlohmann::ordered_json;

// A command's arguments as the front end sent them: the JSON text and its
// strict parse, so that decoders report faults with line and column.
// Immutable; copies share one parse and may be used from any thread.
class IpcArgs {
 public:
  // Parses `text` with the strict reader. Empty text stands for `{}`, the
  // arguments of a command that takes none.
  static qm::Result<IpcArgs, qm::json::Error> parse(std::string text);

  qm::json::Value value() const noexcept;
  std::string_view text() const noexcept;

 private:
  struct Data;
  explicit IpcArgs(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// How an invocation ended, as a transport delivers it: `ok` for a result,
// otherwise a rejection; `json` is the value as JSON text.
struct IpcAnswer {
  bool ok = false;
  std::string json;
};

// The one answer of one invocation. Copies share the invocation: the first
// resolve() or reject() of any copy is delivered, later ones are ignored
// (they return false). When the last copy goes away unanswered, the call is
// rejected with the JSON string "command handler for `NAME` ended without
// answering", so the front end never waits for an answer that was forgotten.
// Thread-safe; never blocks: the transport's sink only queues the answer.
class IpcReply {
 public:
  // What a transport does with the answer. Called exactly once, on the
  // thread that answers (or drops the last copy); it must not block.
  using Sink = std::function<void(IpcAnswer)>;

  IpcReply(std::string command, Sink sink);

  // The command's result: a record, a list, a string, null for a command
  // with nothing to return. Invalid UTF-8 in strings is replaced.
  bool resolve(const Json& result) const;
  // The same with the result already written as JSON text, for a large
  // result written by a faster writer than the document's (qm::json::Writer).
  // `json` must be one well-formed JSON value in valid UTF-8.
  bool resolve_json_text(std::string json) const;
  // A rejection: the tagged error object of an application error, or a
  // plain JSON string for failures before a command body runs.
  bool reject(const Json& error) const;
  // An answer another reply was given, passed on as it was written (for a
  // handler that wraps another and watches its answers go by).
  bool pass_on(IpcAnswer answer) const;
  bool answered() const noexcept;
  const std::string& command() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The rejection for a name that is no command: "Command NAME not found".
Json command_not_found(std::string_view command);

// Implemented by the command dispatcher; shared by the transports.
//
// Threads: invoke() is called on the transport's own thread (the GTK main
// loop, the loopback server's I/O thread), one call at a time per
// transport, but a dispatcher serving several transports must expect calls
// from each. It should return promptly: short local work may be answered
// inline, anything that waits on agents, the network or other threads is
// handed to a task that answers later through `reply`, from any thread.
// Ownership: the arguments and the reply are the handler's to keep.
// Errors: every failure is a rejection through `reply`, an unknown command
// included (command_not_found); invoke() itself neither fails nor throws.
// Cancellation: none; a transport that goes away drops the answer.
class IpcHandler {
 public:
  virtual ~IpcHandler() = default;
  virtual void invoke(std::string command, IpcArgs args, IpcReply reply) = 0;
};

}  // namespace quillmar::app::shell
