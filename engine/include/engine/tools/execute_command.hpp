// The `execute_command` tool: one command line through /bin/sh -c, in the
// session's directory, with no input, a time limit and capped output.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "engine/error.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

struct CommandLimits {
  // Counted from the moment the child has started.
  std::chrono::seconds time_limit{120};
  // Bytes kept per stream (standard output, standard error).
  std::size_t output_cap = 65536;
};

// The stateless tool: not read-only, shell, kind execute; registered only
// when the configuration allows the shell. `execute` blocks until the
// command ends, the time limit passes or the turn is cancelled; the child
// runs in a session of its own, and on time-out or cancellation its whole
// process group is killed and reaped.
std::shared_ptr<const Tool> make_execute_command_tool();

// The tool's body with the given limits (the tool uses the defaults).
EngineResult<std::string> run_shell_command(std::string_view arguments, const ToolContext& ctx,
                                            const CommandLimits& limits = {});

}  // namespace quillmar
