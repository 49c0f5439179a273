// The command dispatcher: the IpcHandler behind both transports of the
// shell. It matches a call's name against the command catalogue, reads the
// call's arguments once into the command's parameter record (declared order,
// first fault wins), and runs the command's handler on the event-loop thread
// (synchronous commands) or as a task of its own (asynchronous commands),
// answering each call exactly once.
//
// Handlers are registered by name into a CommandHandlers table before the
// dispatcher is built, so each feature adds its own without touching this
// module.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error.hpp"
#include "app/ipc/arguments.hpp"
#include "app/ipc/catalogue.hpp"
#include "app/shell/ipc.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace quillmar::app::ipc {

using Json = nlohmann::ordered_json;

// One call whose arguments decoded into its command's parameter record.
// Borrowed by the handler for the duration of its call; copy what must
// outlive it.
class CommandCall {
 public:
  CommandCall(const CommandSpec& spec, std::any params, shell::IpcArgs args, std::stop_token stop)
      : spec_(&spec), params_(std::move(params)), args_(std::move(args)), stop_(std::move(stop)) {}

  const CommandSpec& spec() const noexcept { return *spec_; }
  // The record the arguments were read into: the type the catalogue gives
  // the command (a bound handler's own parameter type).
  template <class P>
  const P& params() const {
    return std::any_cast<const P&>(params_);
  }
  // The record itself, moved out: for a handler that hands its values on
  // (a prompt's text and images) rather than copying them. Once only.
  template <class P>
  P take_params() const {
    return std::move(std::any_cast<P&>(params_));
  }
  // The arguments as they came, for handlers that look at the call as a
  // whole (tests, tracing); commands read params().
  const shell::IpcArgs& args() const noexcept { return args_; }
  // Requested when the application shuts down (asynchronous commands only).
  std::stop_token stop() const noexcept { return stop_; }

 private:
  const CommandSpec* spec_;
  mutable std::any params_;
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
  // A result already written as JSON text (see shell::IpcReply).
  bool resolve_json_text(std::string json) const {
    return reply_.resolve_json_text(std::move(json));
  }
  bool fail(AppError error) const;
  // An encoded result, or the encoder's message when encoding failed.
  bool resolve_encoded(qm::Result<Json, std::string> encoded) const;

  bool answered() const noexcept { return reply_.answered(); }
  const shell::IpcReply& ipc() const noexcept { return reply_; }

 private:
  shell::IpcReply reply_;
};

// A command's body. Runs on the event-loop thread for synchronous
// commands, on a task's own thread for asynchronous ones; it
// answers through `reply`, at once or later from any thread (dropping every
// copy unanswered rejects the call as forgotten). It must not throw: a
// handler that does anyway is answered with the exception's text as a
// plain string.
using CommandHandler = std::function<void(const CommandCall& call, CommandReply reply)>;

// A result a command wrote as JSON text itself (a long listing, a file's
// preview in base64), sent as it is; T is what the text holds, checked
// against the catalogue like any other result.
template <class T>
struct Encoded {
  std::string json;
};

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

  // Binds command `name` to a typed body, `AppResult<R>(const P&)` or
  // `AppResult<R>(const P&, std::stop_token)` (the token is stop()), or the
  // same taking P by value, which moves the record out of the call; a body
  // that cannot fail may return R itself, and R may be void. P must be the
  // record the catalogue reads the command's arguments into, and R must fit
  // the command's declared result; a mismatch fails here, at start, as does
  // what add() refuses. The body's value is encoded once, by the payload
  // encoders, and its error sent as the tagged error object.
  template <class F>
  qm::Result<void, std::string> bind(std::string_view name, F body);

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
  // True when `command` names a catalogue command: the call is then
  // answered, now or later by its task. False for any other name: the reply
  // is left untouched for the caller to reject.
  bool dispatch_command(std::string_view command, shell::IpcArgs args, shell::IpcReply reply);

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

// The place of the call now running on this thread among every call
// dispatched in this process, 1 for the first: calls that reach the
// dispatcher in one order keep it here, however their tasks are scheduled.
// 0 outside a call. What a command needs to honour a request that names
// calls made before it (a stop for a prompt whose task has not run yet).
std::uint64_t current_call_order() noexcept;

// ---- bind -------------------------------------------------------------------

namespace detail {

template <class F>
struct BodyTraits : BodyTraits<decltype(&F::operator())> {};

// How the body takes its record: by const reference, or as its own value
// (Params keeps which).
template <class C, class R, class P>
struct BodyTraits<R (C::*)(P) const> {
  using Params = P;
  using Return = R;
  static constexpr bool kTakesStop = false;
};
template <class C, class R, class P>
struct BodyTraits<R (C::*)(P, std::stop_token) const> {
  using Params = P;
  using Return = R;
  static constexpr bool kTakesStop = true;
};

template <class R>
struct Outcome {
  using Value = R;
  static constexpr bool kCanFail = false;
};
template <class T>
struct Outcome<AppResult<T>> {
  using Value = T;
  static constexpr bool kCanFail = true;
};

template <class T>
struct IsEncoded : std::false_type {};
template <class T>
struct IsEncoded<Encoded<T>> : std::true_type {
  using Value = T;
};

template <class T>
bool result_fits(const TypeSpec& type) noexcept {
  if constexpr (std::is_void_v<T>) {
    return type.kind == ValueKind::Unit;
  } else if constexpr (IsEncoded<T>::value) {
    return result_fits<typename IsEncoded<T>::Value>(type);
  } else {
    return ArgType<T>::fits(type);
  }
}

template <class T>
bool answer_value(const CommandReply& reply, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return reply.resolve(Json(value));
  } else if constexpr (IsEncoded<V>::value) {
    return reply.resolve_json_text(std::move(value.json));
  } else {
    // Found by argument-dependent lookup, so the payload encoders declared
    // after this header are seen too.
    using dto::encode;
    return reply.resolve(encode(value));
  }
}

// The checks bind() makes before registering: the name, the parameter
// record and the result against the catalogue.
qm::Result<void, std::string> check_binding(std::string_view name, const std::type_info& params,
                                            bool result_fits);

}  // namespace detail

template <class F>
qm::Result<void, std::string> CommandHandlers::bind(std::string_view name, F body) {
  using Traits = detail::BodyTraits<F>;
  using P = std::remove_cvref_t<typename Traits::Params>;
  using Result = detail::Outcome<typename Traits::Return>;
  using R = typename Result::Value;
  auto index = find_command(name);
  const bool fits = index && detail::result_fits<R>(command_catalogue()[*index].result);
  if (auto checked = detail::check_binding(name, typeid(P), fits); !checked) return checked;
  return add(name, [body = std::move(body)](const CommandCall& call, CommandReply reply) {
    auto run = [&] {
      // A body taking its record by value gets it moved out of the call.
      if constexpr (std::is_reference_v<typename Traits::Params>) {
        if constexpr (Traits::kTakesStop) {
          return body(call.params<P>(), call.stop());
        } else {
          return body(call.params<P>());
        }
      } else if constexpr (Traits::kTakesStop) {
        return body(call.take_params<P>(), call.stop());
      } else {
        return body(call.take_params<P>());
      }
    };
    if constexpr (std::is_void_v<R> && !Result::kCanFail) {
      run();
      reply.resolve(Json(nullptr));
    } else if constexpr (!Result::kCanFail) {
      detail::answer_value(reply, run());
    } else {
      auto result = run();
      if (!result) {
        reply.fail(std::move(result).error());
      } else if constexpr (std::is_void_v<R>) {
        reply.resolve(Json(nullptr));
      } else {
        detail::answer_value(reply, std::move(result).value());
      }
    }
  });
}

}  // namespace quillmar::app::ipc
