/*
 * Runs real shell commands, either directly with chosen limits or through the tool object, and
 * compares the exact text that comes back. The fixture gives each test its own temporary folder as
 * work folder and current folder. Its helpers wrap a command in JSON arguments and turn success or
 * failure into one string, so both are compared alike. The tests of the time limit and of
 * cancellation also start a background process, learn its id from a file and wait until /proc
 * shows that it has ended.
 */
#include "engine/tools/execute_command.hpp"

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone, or a zombie that only a parent other than us could reap.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line looks like "123 (sleep) S 1 ...". The name in parentheses may itself hold spaces or a
  // parenthesis, so the last one is searched for; the state letter stands two characters after it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The id a command wrote into a file, once it is there.
pid_t wait_for_pid_file(const fs::path& file) {
  pid_t pid = 0;
  qm::testing::eventually([&] {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    // The shell creates the file before echo writes to it, so an empty first line means try again.
    if (text.empty()) return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

std::string json_command(const std::string& command) {
  // dump() escapes quotes and backslashes, so a command can be written here as it would be typed
  // in a shell.
  return nlohmann::json{{"command", command}}.dump();
}

class ExecuteCommandTest : public ::testing::Test {
 protected:
  ExecuteCommandTest() {
    ctx.work_dir = dir.path();
    ctx.cwd = dir.path();
    ctx.file_system = local_only_file_system();
  }

  std::string run(const std::string& command, const CommandLimits& limits = {}) {
    return outcome(run_shell_command(json_command(command), ctx, limits));
  }
  static std::string outcome(const EngineResult<std::string>& r) {
    return r ? *r : "error: " + r.error().display();
  }

  qm::testing::TempDir dir;
  ToolContext ctx;
};

TEST_F(ExecuteCommandTest, DefinitionAndTraits) {
  auto tool = make_execute_command_tool();
  ToolDefinition d = tool->definition();
  EXPECT_EQ(d.name, "execute_command");
  EXPECT_EQ(d.description,
            "Execute a shell command (e.g., ls, pwd, echo). Use this for listing directories and "
            "running system commands. Commands are killed after 120 seconds and output is "
            "truncated at 64 KiB per stream.");
  // The keys are compared in this order, which is not alphabetical, so the schema has to keep the
  // order of insertion.
  EXPECT_EQ(
      d.parameters.dump(),
      R"({"type":"object","properties":{"command":{"type":"string","description":"The shell command to execute"}},"required":["command"]})");
  EXPECT_EQ(tool->traits(), (ToolTraits{false, true, ToolKind::Execute}));
}

TEST_F(ExecuteCommandTest, OutputsAndExitCodes) {
  // The limit is 65536 bytes for each stream, and reaching it is enough for the note: exactly
  // 65536 bytes get it, 65535 do not.
  const std::string a64k(65536, 'a');
  const std::string note = "\n[output truncated at 65536 bytes]\n";
  // In the printf case, \377 is not valid UTF-8 and \342\202 is a three-byte character cut short;
  // each becomes one U+FFFD. The expected text is split in two because a "b" right after \xBD
  // would be read as part of the hex escape.
  const struct {
    std::string command;
    std::string expected;
  } cases[] = {
      {"echo hello", "hello\n"},
      // Standard error is dropped on success.
      {"echo oops >&2", ""},
      {"exit 1", "error: Tool execution error: Command failed:\nStdout: \nStderr: "},
      {"echo out; echo err >&2; exit 2",
       "error: Tool execution error: Command failed:\nStdout: out\n\nStderr: err\n"},
      {"kill -KILL $$", "error: Tool execution error: Command failed:\nStdout: \nStderr: "},
      // No input: a reader meets the end at once.
      {"cat; read line; echo \"done:$line\"", "done:\n"},
      {"printf 'a\\377b\\342\\202'",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"head -c 70000 /dev/zero | tr '\\000' a", a64k + note},
      {"head -c 65536 /dev/zero | tr '\\000' a", a64k + note},
      {"head -c 65535 /dev/zero | tr '\\000' a", std::string(65535, 'a')},
      {"head -c 70000 /dev/zero | tr '\\000' a >&2; exit 3",
       "error: Tool execution error: Command failed:\nStdout: \nStderr: " + a64k + note},
      {"pwd -P", fs::canonical(dir.path()).string() + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command), c.expected) << c.command;
}

TEST_F(ExecuteCommandTest, ArgumentsAndStartFailures) {
  auto tool = make_execute_command_tool();
  EXPECT_EQ(outcome(tool->execute(R"({"command":"echo hi","extra":true})", ctx)), "hi\n");
  // The columns count characters of the JSON text from 1: "{}" ends at column 2, and in
  // {"command":5} the 5 stands at column 12.
  EXPECT_EQ(outcome(tool->execute("{}", ctx)),
            "error: Parse error: failed to parse arguments: missing field `command` at line 1 "
            "column 2");
  EXPECT_EQ(outcome(tool->execute(R"({"command":5})", ctx)),
            "error: Parse error: failed to parse arguments: invalid type: integer `5`, expected a "
            "string at line 1 column 12");

  // This folder is never created, so the arguments parse but the command cannot start.
  ctx.cwd = dir / "deleted";
  EXPECT_EQ(outcome(tool->execute(R"({"command":"echo hi"})", ctx)),
            "error: Tool execution error: Failed to execute command: No such file or directory");
}

TEST_F(ExecuteCommandTest, TimeLimitKillsTheGroupAndKeepsEarlierOutput) {
  CommandLimits limits;
  limits.time_limit = 2s;
  // The final wait keeps the shell alive until the limit. What both streams had received by then
  // is part of the error.
  EXPECT_EQ(run("sleep 300 & echo $! > bg.pid; echo started; echo warn >&2; wait", limits),
            "error: Tool execution error: Command timed out after 2s and was killed.\n"
            "Stdout: started\n\nStderr: warn\n");
  pid_t background = wait_for_pid_file(dir / "bg.pid");
  ASSERT_GT(background, 0);
  // Left alone, the sleep would run for 300 seconds, so its early end shows that the kill reached
  // the whole group and not just the shell.
  EXPECT_TRUE(qm::testing::eventually([&] { return process_ended(background); }));
}

TEST_F(ExecuteCommandTest, CancellationKillsTheGroup) {
  std::stop_source stop;
  ctx.cancel_token = stop.get_token();
  // On a thread of its own, because run() returns only when the command has ended.
  auto pending =
      std::async(std::launch::async, [&] { return run("sleep 300 & echo $! > bg.pid; wait"); });
  // The id in the file proves that the command is running, so the stop request meets a live
  // process and not one still to be started.
  pid_t background = wait_for_pid_file(dir / "bg.pid");
  ASSERT_GT(background, 0);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // Unlike the time limit, cancellation reports no output.
  EXPECT_EQ(pending.get(), "error: Tool execution error: Command cancelled.");
  EXPECT_TRUE(qm::testing::eventually([&] { return process_ended(background); }));
}

}  // namespace
}  // namespace quillmar
