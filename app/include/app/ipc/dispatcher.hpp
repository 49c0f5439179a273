// The command dispatcher: the IpcHandler behind both transports of the
// shell. It matches a call's name against the command catalogue, checks the
// call's arguments in declared order, and runs the command's handler on the
// event-loop thread (synchronous and in-dispatcher commands) or as a task of
// its own (asynchronous commands), answering each call exactly once.
//
// Handlers are registered by name into a CommandHandlers table before the
// dispatcher is built, so each feature adds its own without touching this
// module.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error.hpp"
#include "app/ipc/catalogue.hpp"
#include "app/shell/ipc.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace quillmar::app::ipc {

using Json = nlohmann::ordered_json;

// The first argument fault of a call in the order the command declares its
// arguments, as the text the call is rejected with: "invalid args `KEY` for
// command `NAME`: " and the fault ("missing required key KEY", the strict
// reader's "invalid type: ...", a payload decoder's message, "duplicate
// field `KEY`"). `args` is the call's JSON value; nullopt stands for a raw
// byte body, which no command takes. A root that is not an object holds no
// keys. nullopt when every argument fits. Pure; thread-safe.
std::optional<std::string> check_command_args(const CommandSpec& spec,
                                              std::optional<qm::json::Value> args);

// One call whose arguments fit its command's catalogue entry. Handlers read
// the arguments through it without re-checking their types: a required text
// is a string, an optional one a string or none, and so on. Borrowed by the
// handler for the duration of its call; copy what must outlive it.
class CommandCall {
 public:
  CommandCall(const CommandSpec& spec, shell::IpcArgs args, std::stop_token stop)
      : spec_(&spec), args_(std::move(args)), stop_(std::move(stop)) {}

  const CommandSpec& spec() const noexcept { return *spec_; }
  const shell::IpcArgs& args() const noexcept { return args_; }
  // Requested when the application shuts down (asynchronous commands only).
  std::stop_token stop() const noexcept { return stop_; }

  // The argument under `key`; nullopt when absent or null.
  std::optional<qm::json::Value> arg(std::string_view key) const;
  // A required text or flag argument.
  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  // An optional text argument.
  std::optional<std::string> optional_text(std::string_view key) const;

 private:
  const CommandSpec* spec_;
  shell::IpcArgs args_;
  std::stop_token stop_;
};

// How a handler answers its call: a value, an application error (sent as its
// tagged error object), or an encoder's failure (sent as a plain string).
// Copies share the call's one answer (see shell::IpcReply); thread-safe.
class CommandReply {
 public:
  explicit CommandReply(shell::IpcReply reply) : reply_(std::move(reply)) {}

  bool resolve(const Json& value) const { return reply_.resolve(value); }
  bool fail(AppError error) const;
  // An encoded result, or the encoder's message when encoding failed.
  bool resolve_encoded(qm::Result<Json, std::string> encoded) const;
  // null on success.
  bool finish(AppResult<void> result) const;
  // The value through `encode` (returning Json) on success.
  template <class T, class Encode>
  bool finish(AppResult<T> result, Encode&& encode) const {
    if (!result) return fail(std::move(result).error());
    return resolve(std::forward<Encode>(encode)(result.value()));
  }

  bool answered() const noexcept { return reply_.answered(); }
  const shell::IpcReply& ipc() const noexcept { return reply_; }

 private:
  shell::IpcReply reply_;
};

// A command's body. Runs on the event-loop thread for synchronous and
// in-dispatcher commands, on a task's own thread for asynchronous ones; it
// answers through `reply`, at once or later from any thread (dropping every
// copy unanswered rejects the call as forgotten). It must not throw: a
// handler that does anyway is answered with the exception's text as a
// plain string.
using CommandHandler = std::function<void(const CommandCall& call, CommandReply reply)>;

// The handler of each catalogue command. Filled once at start, before the
// dispatcher is built; not thread-safe while being filled.
class CommandHandlers {
 public:
  CommandHandlers();

  // Registers the handler of command `name`. Fails with a message naming the
  // command for a name outside the catalogue and for a second registration.
  qm::Result<void, std::string> add(std::string_view name, CommandHandler handler);
  // Registers or replaces (for tests and later features overriding a
  // placeholder); fails only for a name outside the catalogue.
  qm::Result<void, std::string> replace(std::string_view name, CommandHandler handler);

  const CommandHandler* find(std::size_t index) const noexcept;
  // Catalogue commands without a handler, in catalogue order.
  std::vector<std::string_view> missing() const;

 private:
  std::vector<CommandHandler> by_index_;  // catalogue position -> handler
};

// Hands a job to the event-loop thread, to run there after what is already
// queued. Must not block and must not run the job on the caller's stack
// unless the caller is the loop thread itself (the shell's main loop poster,
// or an inline runner in tests and benchmarks). Called from any thread.
using RunOnLoop = std::function<void(std::function<void()>)>;

// Threads: invoke() may be called from any thread, by several transports at
// once; it never waits: synchronous handlers are posted to the loop, and
// asynchronous ones started on a thread of their own. The dispatcher keeps
// no per-call state and takes no lock on the calling path.
// Ownership: it owns its handler table (shared with the tasks it started, so
// a task may outlive the dispatcher) and its task group.
// Errors: every failure is the call's one rejection (see IpcHandler).
// Cancellation: destroying the dispatcher requests stop of the running
// tasks and detaches them; they still answer their calls.
class Dispatcher final : public shell::IpcHandler {
 public:
  Dispatcher(CommandHandlers handlers, RunOnLoop run_on_loop);
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // dispatch_command, and "Command NAME not found" for an unknown name.
  void invoke(std::string command, shell::IpcArgs args, shell::IpcReply reply) override;
  // A call whose body was raw bytes rather than JSON: as invoke(), except
  // that a command's first argument fails with "... but the IPC call used a
  // bytes payload" (a command without arguments runs).
  void invoke_bytes(std::string command, shell::IpcReply reply);

  // True when `command` names a catalogue command: the call is then
  // answered, now or later by its task. False for any other name: the reply
  // is left untouched for the caller to reject. `args` nullopt is a raw body.
  bool dispatch_command(std::string_view command, std::optional<shell::IpcArgs> args,
                        shell::IpcReply reply);

  // Waits until every task started so far has ended (tests, shutdown). False
  // when `stop` came first.
  bool wait_tasks(std::stop_token stop);

  struct Core;  // internal

 private:
  std::shared_ptr<const Core> core_;
  RunOnLoop run_on_loop_;
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace quillmar::app::ipc
