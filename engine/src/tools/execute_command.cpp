/*
 * Runs a shell command in a child process and turns its output, failure, cancellation or timeout
 * into a tool result. The tool class only describes the command argument and forwards to
 * run_shell_command, which does the work. Two captures collect stdout and stderr up to a cap while
 * the function waits for both streams and then for the exit status. A wait that does not complete
 * leads to the cancel or timeout path, and both of those kill and reap the child.
 */
#include "engine/tools/execute_command.hpp"

#include <signal.h>

#include <string>

#include "support/json_decode.hpp"
#include "support/subprocess.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

namespace json = qm::json;

constexpr std::size_t kReadChunk = 8192;
constexpr std::chrono::seconds kReapGrace{5};

struct ExecuteCommandArgs {
  std::string command;
};

constexpr std::string_view kExecuteCommandFields[] = {"command"};
constexpr json::RecordSpec kExecuteCommandSpec{"struct ExecuteCommandArgs", kExecuteCommandFields,
                                               1};

json::Decoded<ExecuteCommandArgs> decode_execute_command_args(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kExecuteCommandSpec));
  ExecuteCommandArgs args;
  args.command = TRY(r.required("command", json::decode_string));
  return args;
}

// The cap counts bytes and may cut a multi-byte character in half, so the text is repaired before
// use. The notice is added after the repair and names the cap, not how much the command wrote.
std::string format_command_output(const qm::CappedCapture& stream, std::size_t cap) {
  std::string text = qm::repair_utf8(stream.bytes());
  if (stream.full()) text += "\n[output truncated at " + std::to_string(cap) + " bytes]\n";
  return text;
}

class ExecuteCommandTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    nlohmann::ordered_json command = nlohmann::ordered_json::object();
    command["type"] = "string";
    command["description"] = "The shell command to execute";
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["command"] = std::move(command);
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    parameters["required"] = nlohmann::ordered_json::array({"command"});
    return new_tool_definition(
        "execute_command",
        "Execute a shell command (e.g., ls, pwd, echo). Use this for listing directories and "
        "running system commands. Commands are killed after 120 seconds and output is truncated "
        "at 64 KiB per stream.",
        std::move(parameters));
  }

  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    // The limits argument is left to its default here; other callers can pass their own.
    return run_shell_command(arguments, ctx);
  }

  ToolTraits traits() const override { return {false, true, ToolKind::Execute}; }
};

}  // namespace

std::shared_ptr<const Tool> make_execute_command_tool() {
  return std::make_shared<const ExecuteCommandTool>();
}

EngineResult<std::string> run_shell_command(std::string_view arguments, const ToolContext& ctx,
                                            const CommandLimits& limits) {
  ExecuteCommandArgs args = TRY(parse_tool_args(arguments, decode_execute_command_args));

  qm::SpawnOptions options;
  // The command is one argument to the shell, which does all the parsing, so pipes, quotes and
  // redirections work as typed.
  options.argv = {"/bin/sh", "-c", args.command};
  options.cwd = ctx.cwd;
  // No terminal for the command, as a console program started without a
  // window has none: it cannot prompt on the engine's terminal or be
  // stopped by reading from it.
  options.new_session = true;
  auto spawned = qm::Subprocess::spawn(options);
  if (!spawned) {
    return qm::Unexpected{
        EngineError::tool_execution("Failed to execute command: " + spawned.error().message())};
  }
  qm::Subprocess& child = *spawned;
  // One fixed point in time covers all three waits below. With a limit of 120 seconds, a stdout
  // wait that takes 100 leaves 20 for stderr and the exit status together.
  const qm::Deadline deadline = qm::SteadyClock::now() + limits.time_limit;
  const std::stop_token& cancel = ctx.cancel_token;

  // Output past the cap is read and dropped rather than refused: a closed
  // pipe would kill a verbose command with SIGPIPE halfway through its work.
  // Declared after the child: stopped and joined before the child's handle
  // goes, which kills whatever is left of the group.
  using AtCap = qm::CappedCapture::AtCap;
  // Both captures exist before either is waited for, so a command that writes a lot to stderr is
  // not held up by a full pipe during the wait on stdout.
  qm::CappedCapture out(child.take_stdout(), limits.output_cap, AtCap::kDiscard, kReadChunk);
  qm::CappedCapture err(child.take_stderr(), limits.output_cap, AtCap::kDiscard, kReadChunk);

  if (out.wait(deadline, cancel) && err.wait(deadline, cancel)) {
    auto status = child.wait(deadline, cancel);
    if (status) {
      // On success stderr is dropped; the failure result below carries both streams.
      if (status->success()) return format_command_output(out, limits.output_cap);
      return qm::Unexpected{EngineError::tool_execution(
          "Command failed:\nStdout: " + format_command_output(out, limits.output_cap) +
          "\nStderr: " + format_command_output(err, limits.output_cap))};
    }
    // Only a system error is reported from here. Other kinds of wait error fall through to the
    // cancel and timeout handling.
    if (status.error().kind == qm::WaitError::Kind::kSystem) {
      return qm::Unexpected{EngineError::tool_execution("Failed to wait for command: " +
                                                        status.error().code.message())};
    }
  }

  // Cancellation is tested first, so a command that was cancelled and also ran out of time is
  // reported as cancelled, without its output.
  if (cancel.stop_requested()) {
    child.kill_and_reap(kReapGrace);
    return qm::Unexpected{EngineError::tool_execution("Command cancelled.")};
  }

  // The time limit: what arrived before it is kept, nothing more is waited
  // for.
  child.kill_group(SIGKILL);
  // The captures are stopped after the group is killed and before their bytes are formatted below,
  // so the message is built from buffers that no longer grow.
  out.stop();
  err.stop();
  child.kill_and_reap(kReapGrace);
  return qm::Unexpected{EngineError::tool_execution(
      "Command timed out after " + std::to_string(limits.time_limit.count()) +
      "s and was killed.\nStdout: " + format_command_output(out, limits.output_cap) +
      "\nStderr: " + format_command_output(err, limits.output_cap))};
}

}  // namespace quillmar
