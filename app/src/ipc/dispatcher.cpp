/*
 * Routes a named front-end command to its handler and carries the answer back through the reply. A
 * name becomes a catalogue index once, and that index addresses both the catalogue entry and the
 * slot in the handler table. The dispatcher numbers the call, then passes the index, arguments and
 * reply to the shared core, in a spawned task for async commands or through the loop callback for
 * the rest. The core decodes the arguments before it looks for a handler, so bad arguments are
 * reported even when none is registered.
 */
#include "app/ipc/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/ipc/error_value.hpp"
#include "support/concurrency.hpp"
#include "support/json_decode.hpp"

namespace quillmar::app::ipc {

namespace detail {

std::string arg_fault(const CommandSpec& spec, std::string_view key, std::string_view fault) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, spec.name, fault);
}

// Scans the members in order and stops at the first repeat. For {"a":1,"b":2,"a":3} and key "a" it
// yields the value 1 and the key of the third member as the duplicate. A root that is not an
// object gives the same empty result as an absent key.
ArgLookup lookup_arg(qm::json::Value root, std::string_view key) {
  ArgLookup found;
  if (!root.is_object()) return found;
  for (const auto& member : root.members()) {
    if (member.name() != key) continue;
    if (found.value) {
      found.duplicate_key = member.key;
      break;
    }
    found.value = member.value;
  }
  return found;
}

// Compares the parameter type a handler body takes with the one in the catalogue. A command
// without a parameter record fails with the same message as one with a different record.
qm::Result<void, std::string> check_binding(std::string_view name, const std::type_info& params,
                                            bool result_fits) {
  auto index = find_command(name);
  if (!index) return qm::Unexpected{fmt::format("no command `{}` in the catalogue", name)};
  const CommandSpec& spec = command_catalogue()[*index];
  if (spec.params == nullptr || spec.params->type() != params) {
    return qm::Unexpected{
        fmt::format("command `{}` is bound to a body taking another parameter record", name)};
  }
  if (!result_fits) {
    return qm::Unexpected{
        fmt::format("command `{}` is bound to a body returning another result type", name)};
  }
  return {};
}

}  // namespace detail

// ---- CommandReply ------------------------------------------------------------

bool CommandReply::fail(AppError error) const {
  return reply_.reject(app_error_to_ipc(std::move(error)));
}

// A value that could not be encoded rejects with a bare string, whereas fail() rejects with an
// object holding kind and message.
bool CommandReply::resolve_encoded(qm::Result<Json, std::string> encoded) const {
  if (!encoded) return reply_.reject(Json(std::move(encoded).error()));
  return reply_.resolve(encoded.value());
}

// ---- CommandHandlers ---------------------------------------------------------

CommandHandlers::CommandHandlers() : by_index_(command_catalogue().size()) {}

qm::Result<void, std::string> CommandHandlers::add(std::string_view name, CommandHandler handler) {
  auto index = find_command(name);
  if (!index) return qm::Unexpected{fmt::format("no command `{}` in the catalogue", name)};
  // A taken slot is refused and keeps its first handler; replace() is the way to overwrite one.
  if (by_index_[*index])
    return qm::Unexpected{fmt::format("command `{}` already has a handler", name)};
  by_index_[*index] = std::move(handler);
  return {};
}

// Needs no earlier handler, so it fills an empty slot as readily as a used one.
qm::Result<void, std::string> CommandHandlers::replace(std::string_view name,
                                                       CommandHandler handler) {
  auto index = find_command(name);
  if (!index) return qm::Unexpected{fmt::format("no command `{}` in the catalogue", name)};
  by_index_[*index] = std::move(handler);
  return {};
}

// The pointer leads into the table itself, so it holds only while the table is neither changed nor
// destroyed.
const CommandHandler* CommandHandlers::find(std::size_t index) const noexcept {
  if (index >= by_index_.size() || !by_index_[index]) return nullptr;
  return &by_index_[index];
}

std::vector<std::string_view> CommandHandlers::missing() const {
  std::vector<std::string_view> names;
  auto catalogue = command_catalogue();
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    if (!by_index_[i]) names.push_back(catalogue[i].name);
  }
  return names;
}

// ---- Dispatcher --------------------------------------------------------------

namespace {

// Shared by every dispatcher in the process. Calls are numbered from 1, which leaves 0 to mean
// that no call is running. Relaxed ordering is enough because no other data is published through
// the counter.
std::atomic<std::uint64_t> g_calls_dispatched{0};
thread_local std::uint64_t t_current_call = 0;

// The order of the call being run on this thread, for its duration.
class CallOrderScope {
 public:
  // Saving the outer number lets runs nest on one thread: if call 5 runs call 6 inline, the number
  // goes back to 5 when 6 ends.
  explicit CallOrderScope(std::uint64_t order) : outer_(std::exchange(t_current_call, order)) {}
  ~CallOrderScope() { t_current_call = outer_; }
  CallOrderScope(const CallOrderScope&) = delete;
  CallOrderScope& operator=(const CallOrderScope&) = delete;

 private:
  std::uint64_t outer_;
};

}  // namespace

// Work that a handler moves to another thread does not see its number there, since the value is
// per thread.
std::uint64_t current_call_order() noexcept {
  return t_current_call;
}

struct Dispatcher::Core {
  CommandHandlers handlers;

  // Reads the arguments into the command's record and runs the handler;
  // the call's one answer comes from here or from the handler.
  void run(std::size_t index, std::uint64_t order, shell::IpcArgs args, shell::IpcReply reply,
           std::stop_token stop) const {
    CallOrderScope scope(order);
    const CommandSpec& spec = command_catalogue()[index];
    auto params = spec.params->decode(spec, args.value());
    if (!params) {
      reply.reject(Json(std::move(params).error()));
      return;
    }
    const CommandHandler* handler = handlers.find(index);
    if (!handler) {
      reply.reject(Json(fmt::format("no handler is registered for command `{}`", spec.name)));
      return;
    }
    // Decoding has to come before this, as it reads the arguments that are moved here. The call
    // lives in this frame, so a handler that answers later must copy what it needs from it. The
    // reply is copied below, not moved, so the catch blocks can still reject.
    CommandCall call(spec, std::move(params).value(), std::move(args), std::move(stop));
    try {
      (*handler)(call, CommandReply(reply));
    } catch (const std::exception& e) {
      // A library encoder that threw (the only way a handler can); the
      // front end gets the text, as for a value that could not be encoded.
      reply.reject(Json(std::string(e.what())));
    } catch (...) {
      reply.reject(Json(fmt::format("command handler for `{}` failed", spec.name)));
    }
  }
};

struct Dispatcher::Tasks {
  qm::TaskGroup group;
};

Dispatcher::Dispatcher(CommandHandlers handlers, RunOnLoop run_on_loop)
    : core_(std::make_shared<const Core>(Core{std::move(handlers)})),
      run_on_loop_(std::move(run_on_loop)),
      tasks_(std::make_unique<Tasks>()) {}

// Defined here because destroying the task holder needs its complete type.
Dispatcher::~Dispatcher() = default;

void Dispatcher::invoke(std::string command, shell::IpcArgs args, shell::IpcReply reply) {
  if (!dispatch_command(command, std::move(args), reply))
    reply.reject(shell::command_not_found(command));
}

// False means only that the name is unknown, and the reply is then unused. True means the call was
// handed on; later failures arrive through the reply.
bool Dispatcher::dispatch_command(std::string_view command, shell::IpcArgs args,
                                  shell::IpcReply reply) {
  auto index = find_command(command);
  if (!index) return false;
  const CommandSpec& spec = command_catalogue()[*index];
  // Taken here, on the caller's thread, before any task can be scheduled.
  const std::uint64_t order = g_calls_dispatched.fetch_add(1, std::memory_order_relaxed) + 1;
  if (spec.kind == CommandKind::Async) {
    // The task owns everything it touches: the handler table through the
    // shared core, the arguments and the reply by value.
    tasks_->group.spawn([core = core_, i = *index, order, args = std::move(args),
                         reply = std::move(reply)](std::stop_token stop) mutable {
      core->run(i, order, std::move(args), std::move(reply), std::move(stop));
    });
  } else {
    // The empty stop token can never request a stop, so handlers run this way cannot be cancelled
    // through it.
    run_on_loop_([core = core_, i = *index, order, args = std::move(args),
                  reply = std::move(reply)]() mutable {
      core->run(i, order, std::move(args), std::move(reply), {});
    });
  }
  return true;
}

// Covers the async tasks alone; calls handed to the loop are not tracked by the group.
bool Dispatcher::wait_tasks(std::stop_token stop) {
  return tasks_->group.wait(std::move(stop));
}

}  // namespace quillmar::app::ipc
