// The MCP client against real servers: server-everything over stdio, the
// SDK's streamable-HTTP server over http and https, and SDK servers that
// misbehave.
#include "engine/mcp/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/tool_handler.hpp"
#include "mcp_peers.hpp"
#include "testing/eventually.hpp"
#include "testing/manual_clock.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace mcp_test;
using Tools = std::vector<std::shared_ptr<const Tool>>;

constexpr std::chrono::seconds kStart{30};

const McpToolHandler& handler(const Tools& tools, const std::string& exposed) {
  for (const auto& t : tools) {
    const auto& h = dynamic_cast<const McpToolHandler&>(*t);
    if (h.exposed_name() == exposed) return h;
  }
  ADD_FAILURE() << "no tool " << exposed;
  std::abort();
}

EngineResult<std::string> call(const Tools& tools, const std::string& exposed,
                               std::string_view arguments) {
  return handler(tools, exposed).execute(arguments, ToolContext{});
}

// A process that still runs (a zombie has ended: only its parent's reaping
// is left).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0700);
}

// --- Configuration errors: refused before anything starts ---------------------

TEST(McpConnect, RefusesBadEntriesBeforeStartingAnything) {
  struct Case {
    McpServerConfig config;
    std::string display;
  };
  auto https = [](std::unordered_map<std::string, std::string> headers) {
    McpServerConfig c;
    c.url = "https://127.0.0.1:1/mcp";
    c.headers = std::move(headers);
    return c;
  };
  auto plain = [](std::string url) {
    McpServerConfig c;
    c.url = std::move(url);
    c.headers = {{"Authorization", "Bearer secret"}};
    return c;
  };
  const std::string unencrypted =
      "' uses http:// but has headers configured; credentials must not be sent over an "
      "unencrypted connection. Use https:// or drop the headers for keyless local servers";
  McpServerConfig plain_and_invalid = plain("http://127.0.0.1:1/mcp");
  plain_and_invalid.headers = {{"bad name", "x\ny"}};
  const Case cases[] = {
      {McpServerConfig{},
       "Config error: MCP server 's' must have either 'command' (stdio) or 'url' (HTTP)"},
      {plain("http://127.0.0.1:1/mcp"),
       "Config error: MCP server 's' url 'http://127.0.0.1:1/mcp" + unencrypted},
      // The scheme is compared without regard to case.
      {plain("HTTP://127.0.0.1:1/mcp"),
       "Config error: MCP server 's' url 'HTTP://127.0.0.1:1/mcp" + unencrypted},
      // A password in the quoted URL is not repeated.
      {plain("Http://me:hunter2@127.0.0.1:1/mcp"),
       "Config error: MCP server 's' url 'Http://me:***@127.0.0.1:1/mcp" + unencrypted},
      {plain_and_invalid, "Config error: MCP server 's' url 'http://127.0.0.1:1/mcp" + unencrypted},
      {https({{"", "v"}}),
       "Config error: MCP server 's' has an invalid header name '': invalid HTTP header name"},
      {https({{"X Key", "v"}}),
       "Config error: MCP server 's' has an invalid header name 'X Key': invalid HTTP header name"},
      {https({{"X:Key", "v"}}),
       "Config error: MCP server 's' has an invalid header name 'X:Key': invalid HTTP header name"},
      {https({{"X-Key", "a\r\nb"}}),
       "Config error: MCP server 's' has an invalid value for header 'X-Key': failed to parse "
       "header value"},
      {https({{"X-Key", std::string("a\0b", 3)}}),
       "Config error: MCP server 's' has an invalid value for header 'X-Key': failed to parse "
       "header value"},
  };
  for (const auto& c : cases) {
    auto session = connect_mcp_server("s", c.config, {}, {});
    ASSERT_FALSE(session.has_value()) << c.display;
    EXPECT_EQ(session.error().display(), c.display);
  }
}

TEST(McpConnect, ReportsChildrenThatCannotStartOrAnswer) {
  struct Case {
    std::string command;
    std::string display;
  };
  const Case cases[] = {
      {"", "MCP spawn 's' failed: No such file or directory"},
      {"/nonexistent/mcp-server", "MCP spawn 's' failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    McpServerConfig config;
    config.command = c.command;
    auto session = connect_mcp_server("s", config, {}, {});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), EngineErrorKind::Other);
    EXPECT_EQ(session.error().display(), c.display);
  }
  // Starts, writes to its standard error, exits without answering.
  McpServerConfig quits;
  quits.command = "/bin/sh";
  quits.args = {"-c", "echo noise >&2; exit 3"};
  auto session = connect_mcp_server("s", quits, {}, {});
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().display(), StartsWith("MCP stdio connect to 's' failed: "));
  EXPECT_THAT(session.error().display(), ::testing::Not(HasSubstr("noise")));
}

TEST(McpStart, RefusesAZeroToolTimeoutBeforeConnecting) {
  McpServerConfig config;  // no transport either: the timeout is checked first
  config.tool_timeout_secs = 0;
  auto started = start_mcp_server("s", config, kStart);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(),
            "Config error: MCP server 's' has tool_timeout_secs = 0; it must be at least 1");
}

// --- server-everything over stdio ---------------------------------------------------

TEST(McpEverything, ListsItsToolsAndRendersTheirResults) {
  QM_REQUIRE_MCP_PEERS();
  auto tools = start_mcp_server("everything", everything_config(), kStart);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  std::set<std::string> names;
  for (const auto& t : *tools) {
    auto d = t->definition();
    names.insert(d.name);
    EXPECT_TRUE(d.parameters.is_object()) << d.name;
    EXPECT_EQ(t->traits(), other_tool_traits());
  }
  EXPECT_EQ(
      names,
      (std::set<std::string>{
          "everything__echo", "everything__get_annotated_message", "everything__get_env",
          "everything__get_resource_links", "everything__get_resource_reference",
          "everything__get_structured_content", "everything__get_sum", "everything__get_tiny_image",
          "everything__gzip_file_as_resource", "everything__toggle_simulated_logging",
          "everything__toggle_subscriber_updates", "everything__trigger_long_running_operation",
          "everything__simulate_research_query"}));
  EXPECT_EQ(handler(*tools, "everything__get_tiny_image").tool_name(), "get-tiny-image");

  EXPECT_EQ(call(*tools, "everything__echo", R"({"message":"hello"})").value(), "Echo: hello");
  EXPECT_EQ(call(*tools, "everything__get_sum", R"({"a":2,"b":3})").value(),
            "The sum of 2 and 3 is 5.");

  auto image = call(*tools, "everything__get_tiny_image", "").value();
  EXPECT_THAT(image, HasSubstr("\n[image: image/png]\n"));

  auto links = call(*tools, "everything__get_resource_links", R"({"count":2})").value();
  EXPECT_THAT(links, HasSubstr("[resource: demo://resource/dynamic/blob/1]"));
  EXPECT_THAT(links, HasSubstr("[resource: demo://resource/dynamic/text/2]"));

  auto text_ref = call(*tools, "everything__get_resource_reference",
                       R"({"resourceType":"Text","resourceId":2})")
                      .value();
  EXPECT_THAT(text_ref, HasSubstr("Resource 2"));
  auto blob_ref = call(*tools, "everything__get_resource_reference",
                       R"({"resourceType":"Blob","resourceId":1})")
                      .value();
  EXPECT_THAT(blob_ref, HasSubstr("\n[blob: demo://resource/dynamic/blob/1 (text/plain)]\n"));

  // A server-side error comes back as the tool's failure.
  auto bad = call(*tools, "everything__get_resource_reference",
                  R"({"resourceType":"Nope","resourceId":1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), EngineErrorKind::ToolExecution);
  EXPECT_THAT(bad.error().text(), HasSubstr("Invalid arguments for tool get-resource-reference"));

  // Bad arguments never reach the server.
  auto not_object = call(*tools, "everything__echo", "[1]");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().kind(), EngineErrorKind::Json);
}

TEST(McpEverything, EnvReplacesInheritedVariablesAndKeepsTheRest) {
  QM_REQUIRE_MCP_PEERS();
  ::setenv("QM_MCP_KEPT", "inherited-kept", 1);
  ::setenv("QM_MCP_REPLACED", "inherited", 1);
  auto config = everything_config();
  config.env = {{"QM_MCP_REPLACED", "configured"}};
  auto tools = start_mcp_server("everything", config, kStart);
  ::unsetenv("QM_MCP_KEPT");
  ::unsetenv("QM_MCP_REPLACED");
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  auto env = nlohmann::json::parse(call(*tools, "everything__get_env", "{}").value());
  EXPECT_EQ(env["QM_MCP_KEPT"], "inherited-kept");
  EXPECT_EQ(env["QM_MCP_REPLACED"], "configured");
}

TEST(McpEverything, ACallThatOutlastsTheToolTimeoutFailsAndTheSessionGoesOn) {
  QM_REQUIRE_MCP_PEERS();
  auto config = everything_config();
  config.tool_timeout_secs = 1;
  auto tools = start_mcp_server("everything", config, kStart);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  auto slow =
      call(*tools, "everything__trigger_long_running_operation", R"({"duration":5,"steps":5})");
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().display(),
            "Tool execution error: MCP tool 'trigger-long-running-operation' on 'everything' did "
            "not finish within 1s");
  EXPECT_EQ(call(*tools, "everything__echo", R"({"message":"still here"})").value(),
            "Echo: still here");
}

TEST(McpEverything, AServerKilledBetweenCallsIsReplacedByANewProcess) {
  QM_REQUIRE_MCP_PEERS();
  auto tools = start_mcp_server("everything", everything_config(), kStart);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  const auto& client = *handler(*tools, "everything__echo").client();
  auto first = client.session();
  const pid_t old_pid = *first->child_pid();
  ::kill(old_pid, SIGKILL);
  ASSERT_TRUE(qm::testing::eventually([&] { return !first->is_open(); }));
  first.reset();

  EXPECT_EQ(call(*tools, "everything__echo", R"({"message":"again"})").value(), "Echo: again");
  auto second = client.session();
  ASSERT_TRUE(second->is_open());
  EXPECT_NE(*second->child_pid(), old_pid);
}

TEST(McpEverything, AFailedReconnectionIsRepeatedForThePauseThenTriedAgain) {
  QM_REQUIRE_MCP_PEERS();
  qm::testing::TempDir dir;
  const auto script = dir / "server.sh";
  const std::string body = "exec '" + kNode + "' '" + everything_script().string() + "' stdio\n";
  write_script(script, body);
  McpServerConfig config;
  config.command = script.string();
  auto clock = std::make_shared<qm::testing::ManualClock>();
  McpClientOptions options;
  options.clock = clock;
  auto tools = start_mcp_server("flaky", config, kStart, options);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  const auto& client = *handler(*tools, "flaky__echo").client();

  std::filesystem::remove(script);
  auto session = client.session();
  ::kill(*session->child_pid(), SIGKILL);
  ASSERT_TRUE(qm::testing::eventually([&] { return !session->is_open(); }));
  session.reset();

  const std::string failed =
      "Tool execution error: MCP server 'flaky' closed its connection and reconnecting failed: "
      "MCP spawn 'flaky' failed: No such file or directory";
  auto first = call(*tools, "flaky__echo", R"({"message":"1"})");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().display(), failed);

  // Startable again, but within the pause nothing is tried.
  write_script(script, body);
  clock->advance(std::chrono::seconds(29));
  auto second = call(*tools, "flaky__echo", R"({"message":"2"})");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), failed);

  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(call(*tools, "flaky__echo", R"({"message":"3"})").value(), "Echo: 3");
}

// A reconnection that never completes its handshake: bounded by the
// reconnection limit, or by the call's own limit when that is shorter (and
// then nothing is recorded, so the next call tries again).
TEST(McpEverything, AHangingReconnectionEndsAtTheShorterLimit) {
  QM_REQUIRE_MCP_PEERS();
  qm::testing::TempDir dir;
  const std::string serve = "exec '" + kNode + "' '" + everything_script().string() + "' stdio\n";
  struct Case {
    std::uint64_t tool_timeout_secs;
    std::chrono::seconds reconnect_limit;
    std::string display;
  };
  const Case cases[] = {
      {5, std::chrono::seconds(1),
       "Tool execution error: MCP server 'hang' closed its connection and reconnecting failed: "
       "Tool execution error: did not come back within 1s"},
      {1, std::chrono::seconds(30),
       "Tool execution error: MCP tool 'echo' on 'hang' did not finish within 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const auto script = dir / "server.sh";
    write_script(script, serve);
    McpServerConfig config;
    config.command = script.string();
    config.tool_timeout_secs = c.tool_timeout_secs;
    McpClientOptions options;
    options.reconnect_limit = c.reconnect_limit;
    auto tools = start_mcp_server("hang", config, kStart, options);
    ASSERT_TRUE(tools.has_value()) << tools.error().display();
    const auto& client = *handler(*tools, "hang__echo").client();

    write_script(script, "exec sleep 300\n");  // starts, never answers
    auto session = client.session();
    ::kill(*session->child_pid(), SIGKILL);
    ASSERT_TRUE(qm::testing::eventually([&] { return !session->is_open(); }));
    session.reset();

    auto hung = call(*tools, "hang__echo", R"({"message":"1"})");
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().display(), c.display);

    // Whatever was recorded answers the next call at once: the reconnection
    // failure after the reconnection limit; nothing after the call's own
    // limit, so the next call tries (and hangs) again.
    auto next = call(*tools, "hang__echo", R"({"message":"2"})");
    ASSERT_FALSE(next.has_value()) << *next;
    EXPECT_EQ(next.error().display(), c.display);
  }
}

TEST(McpEverything, NoProcessOfTheServersGroupOutlivesItsTools) {
  QM_REQUIRE_MCP_PEERS();
  qm::testing::TempDir dir;
  const auto script = dir / "server.sh";
  const auto pid_file = dir / "grandchild.pid";
  // A shell that leaves a grandchild behind and becomes the server, as npx
  // does.
  write_script(script, "sleep 300 &\necho $! > '" + pid_file.string() + "'\nexec '" + kNode +
                           "' '" + everything_script().string() + "' stdio\n");
  McpServerConfig config;
  config.command = script.string();
  auto tools = start_mcp_server("tree", config, kStart);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  const pid_t server = *handler(*tools, "tree__echo").client()->session()->child_pid();
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(running(grandchild));

  tools->clear();
  EXPECT_TRUE(qm::testing::eventually([&] { return !running(server) && !running(grandchild); }));
}

// --- Servers that end on their own -------------------------------------------------

// The server's process is reaped as soon as it ends, not at the next call,
// and its client says how it ended.
TEST(McpExit, AServerThatEndsIsReapedAtOnceAndReadsStopped) {
  struct Case {
    std::string after;
    std::string stopped;
  };
  const Case cases[] = {
      {"exit 3", "MCP server 'quits' stopped: its process exited with code 3"},
      {"kill -KILL $$", "MCP server 'quits' stopped: its process was killed by signal 9"},
  };
  for (const auto& c : cases) {
    qm::testing::TempDir dir("qm-mcp-exit");
    const auto pid_file = dir / "pid";
    write_script(dir / "server.sh",
                 "echo $$ > '" + pid_file.string() + "'\n" + sh_mcp_server(c.after));
    McpServerConfig config;
    config.command = (dir / "server.sh").string();
    auto tools = start_mcp_server("quits", config, kStart);
    ASSERT_TRUE(tools.has_value()) << tools.error().display();
    const auto& client = *handler(*tools, "quits__echo").client();
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(qm::testing::eventually([&] {
      auto stopped = client.stopped();
      return stopped && stopped->find("its process") != std::string::npos;
    })) << c.after
        << ": " << client.stopped().value_or("running");
    EXPECT_EQ(client.stopped(), c.stopped);
    // Nothing is left for a later call to reap.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << c.after;
    EXPECT_EQ(errno, ECHILD) << c.after;
  }
}

// A server that prints a banner and never speaks the protocol: the start
// still waits its whole limit, then quotes the banner (cut short, control
// characters escaped).
TEST(McpStart, AServerThatPrintsSomethingElseIsQuotedWhenItDoesNotStart) {
  qm::testing::TempDir dir("qm-mcp-banner");
  const auto asked = dir / "asked";
  // The ping comes after the banner, so once our answer to it (or to the
  // banner) has been read, the banner has been seen. Then the server stays,
  // its output open, reading whatever comes.
  write_script(dir / "server.sh",
               "printf 'Welcome to \\033[1mBanner\\033[0m %s\\n' \"$(printf '%0150d' 0)\"\n"
               "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}'\n"
               "read -r line\n"
               "read -r line\n"
               ": > '" +
                   asked.string() +
                   "'\n"
                   "while read -r line; do :; done\n");
  McpServerConfig config;
  config.command = (dir / "server.sh").string();
  auto clock = std::make_shared<qm::testing::ManualClock>();
  McpClientOptions options;
  options.clock = clock;
  auto started = std::async(std::launch::async, [&] {
    return start_mcp_server("banner", config, std::chrono::seconds(60), options);
  });
  ASSERT_TRUE(qm::testing::eventually([&] { return std::filesystem::exists(asked); },
                                      std::chrono::seconds(60)));
  ASSERT_TRUE(clock->wait_for_sleeper());
  clock->advance(std::chrono::seconds(60));
  ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  const std::string excerpt =
      "Welcome to \\x1B[1mBanner\\x1B[0m " + std::string(120 - 26, '0') + "\u2026";
  EXPECT_EQ(result.error().display(),
            "MCP server 'banner' did not start within 60s; instead of a protocol message it "
            "printed: \"" +
                excerpt + "\"");
}

// A server that ends during its start says how it ended, beside what it
// printed.
TEST(McpStart, AServerThatEndsDuringItsStartSaysHowWithWhatItPrinted) {
  struct Case {
    std::string script;
    std::string ending;  // what follows the transport's words for the end
  };
  const std::string start =
      "MCP stdio connect to 'gone' failed: response to `initialize` never received: ";
  std::vector<Case> cases = {
      {"echo 'no API key set'\nexit 3",
       "; its process exited with code 3; instead of a protocol message it printed: \"no API key "
       "set\""},
      // A last line without its line feed is a line all the same.
      {"printf 'usage: server PORT'\nexit 2",
       "; its process exited with code 2; instead of a protocol message it printed: \"usage: "
       "server PORT\""},
      {"kill -KILL $$", "; its process was killed by signal 9"},
  };
  // A server that closes its input first makes the request's write fail,
  // which ends the reading too, often before its words were read; they are
  // quoted all the same. Repeated, since whether the write or the read comes
  // first is up to the scheduler.
  for (int i = 0; i < 40; ++i) {
    cases.push_back({"exec 0<&-\nprintf 'usage: server PORT'\nexit 2",
                     "; its process exited with code 2; instead of a protocol message it printed: "
                     "\"usage: server PORT\""});
  }
  // Which end notices first is up to the scheduler: the reader's end of
  // input, or the request's reply channel closing with the connection.
  // A server that closes its input and then ends can be seen to do the
  // first before the second.
  const std::string ends[] = {"the peer closed the connection", "the connection was closed",
                              "the peer closed its input"};
  for (const auto& c : cases) {
    qm::testing::TempDir dir("qm-mcp-gone");
    write_script(dir / "server.sh", c.script + "\n");
    McpServerConfig config;
    config.command = (dir / "server.sh").string();
    auto started = start_mcp_server("gone", config, kStart);
    ASSERT_FALSE(started.has_value()) << c.script;
    const std::string display = started.error().display();
    // A server that ends before the request is written makes the write fail
    // instead, on a busy machine.
    const std::string unsent =
        "MCP stdio connect to 'gone' failed: failed to send outgoing request `initialize`: ";
    EXPECT_TRUE(display == start + ends[0] + c.ending || display == start + ends[1] + c.ending ||
                display == start + ends[2] + c.ending || display == unsent + ends[0] + c.ending ||
                display == unsent + ends[1] + c.ending || display == unsent + ends[2] + c.ending)
        << c.script << ": " << display;
  }
}

// A server that reads the first request, closes its input and lives on can
// never hear the rest of its start: the start ends once that is seen (and
// the server has had its few seconds to end), not at the end of its limit,
// and says why.
TEST(McpStart, AServerThatClosesItsInputAndLivesOnEndsItsStartSayingSo) {
  qm::testing::TempDir dir("qm-mcp-deaf");
  const auto pid_file = dir / "pid";
  write_script(dir / "server.sh", "echo $$ > '" + pid_file.string() +
                                      "'\n"
                                      "read -r line\n"
                                      "exec 0<&-\n"
                                      "exec sleep 300\n");
  McpServerConfig config;
  config.command = (dir / "server.sh").string();
  auto started = start_mcp_server("deaf", config, kStart);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(),
            "MCP stdio connect to 'deaf' failed: response to `initialize` never received: the "
            "peer closed its input");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(qm::testing::eventually([&] { return !running(pid); })) << "the server lives on";
}

// A server that answers `initialize` and then stops reading can hear
// nothing more of its start. Whether the notification that follows the
// answer, the request for its tools or the wait for their answer meets
// that first is up to the scheduler; each says why the start ended. Starts
// run side by side, so that the ways are met.
TEST(McpStart, AServerThatStopsReadingOnceItAnsweredSaysSoWhereverItsStartEnds) {
  qm::testing::TempDir dir("qm-mcp-answered");
  write_script(dir / "server.sh",
               R"SH(read -r line
id=$(printf '%s\n' "$line" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p')
exec 0<&-
printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"sh","version":"1"}}}\n' "$id"
exec sleep 300
)SH");
  McpServerConfig config;
  config.command = (dir / "server.sh").string();
  constexpr int kStarts = 12;
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [&config] {
      auto started = start_mcp_server("deaf", config, kStart);
      return started ? std::string("started") : started.error().display();
    }));
  }
  const std::string reason = "the peer closed its input";
  for (auto& start : starts) {
    ASSERT_EQ(start.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const std::string display = start.get();
    EXPECT_TRUE(display.starts_with("MCP stdio connect to 'deaf' failed: ") ||
                display.starts_with("MCP list_tools failed for 'deaf': "))
        << display;
    EXPECT_TRUE(display.ends_with(": " + reason)) << display;
  }
}

// A server that prints a prompt (no line feed) and waits: the start runs
// into its limit and quotes the prompt, although no line ever came.
TEST(McpStart, AnUnendedLineIsQuotedWhenTheStartRunsOut) {
  qm::testing::TempDir dir("qm-mcp-prompt");
  const auto asked = dir / "asked";
  const auto pid_file = dir / "pid";
  write_script(dir / "server.sh", "echo $$ > '" + pid_file.string() +
                                      "'\n"
                                      "printf 'Password: '\n"
                                      "read -r line\n"
                                      ": > '" +
                                      asked.string() +
                                      "'\n"
                                      "while read -r line; do :; done\n");
  McpServerConfig config;
  config.command = (dir / "server.sh").string();
  auto clock = std::make_shared<qm::testing::ManualClock>();
  McpClientOptions options;
  options.clock = clock;
  auto started = std::async(std::launch::async, [&] {
    return start_mcp_server("prompt", config, std::chrono::seconds(60), options);
  });
  ASSERT_TRUE(qm::testing::eventually([&] { return std::filesystem::exists(asked); },
                                      std::chrono::seconds(60)));
  // The prompt was written before our request was read; once the pipe is
  // empty, the client has read it too.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  qm::UniqueFd out(::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(out) << std::strerror(errno);
  ASSERT_TRUE(qm::testing::eventually([&] {
    int pending = -1;
    return ::ioctl(out.get(), FIONREAD, &pending) == 0 && pending == 0;
  }));
  ASSERT_TRUE(clock->wait_for_sleeper());
  clock->advance(std::chrono::seconds(60));
  ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "MCP server 'prompt' did not start within 60s; instead of a protocol message it "
            "printed: \"Password: \" (and no line end)");
}

TEST(McpStart, AServerThatSpeaksTheProtocolIsNotQuoted) {
  // A server that exits once it is asked for its tools: the failure says
  // nothing of stray output, since there was none.
  qm::testing::TempDir dir("qm-mcp-quiet");
  write_script(dir / "server.sh",
               R"SH(id_of() { printf '%s\n' "$1" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p'; }
read -r line
printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"sh","version":"1"}}}\n' "$(id_of "$line")"
read -r line
exit 0
)SH");
  McpServerConfig config;
  config.command = (dir / "server.sh").string();
  auto started = start_mcp_server("quiet", config, kStart);
  ASSERT_FALSE(started.has_value());
  // How it ended is said as for a start that ended earlier. Which end
  // notices first is up to the scheduler: the reader's end of input, or the
  // request's write failing once the server is gone, or an earlier write's.
  const std::string display = started.error().display();
  const std::string said = "MCP list_tools failed for 'quiet': ";
  const std::string unanswered = "response to `tools/list` never received: the ";
  const std::string unsent = "failed to send outgoing request `tools/list`: the ";
  const std::string ending = "; its process exited with code 0";
  bool as_said = false;
  for (const std::string& how : {unanswered, unsent}) {
    for (const char* end :
         {"peer closed the connection", "connection was closed", "peer closed its input"}) {
      as_said = as_said || display == said + how + end + ending;
    }
  }
  EXPECT_TRUE(as_said) << display;
}

// --- Misbehaving servers ------------------------------------------------------------

TEST(McpMisbehaving, AListThatNeverEndsRunsIntoTheStartLimit) {
  QM_REQUIRE_MCP_PEERS();
  for (const char* mode : {"endless-cursor", "silent-list"}) {
    auto started = start_mcp_server("bad", misbehaving_config(mode), std::chrono::seconds(2));
    ASSERT_FALSE(started.has_value()) << mode;
    EXPECT_EQ(started.error().display(), "MCP server 'bad' did not start within 2s") << mode;
  }
}

TEST(McpMisbehaving, AServerThatExitsAfterACallIsStartedAgainForTheNext) {
  QM_REQUIRE_MCP_PEERS();
  auto tools = start_mcp_server("once", misbehaving_config("exit-after-call"), kStart);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  EXPECT_EQ(call(*tools, "once__echo", R"({"message":"1"})").value(), "Echo: 1");
  auto session = handler(*tools, "once__echo").client()->session();
  ASSERT_TRUE(qm::testing::eventually([&] { return !session->is_open(); }));
  EXPECT_EQ(call(*tools, "once__echo", R"({"message":"2"})").value(), "Echo: 2");
}

TEST(McpMisbehaving, ALineThatIsNotJsonLeavesTheSessionUsable) {
  QM_REQUIRE_MCP_PEERS();
  auto tools = start_mcp_server("noisy", misbehaving_config("garbage-line"), kStart);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  auto session = handler(*tools, "noisy__echo").client()->session();
  EXPECT_EQ(call(*tools, "noisy__echo", R"({"message":"1"})").value(), "Echo: 1");
  EXPECT_EQ(call(*tools, "noisy__echo", R"({"message":"2"})").value(), "Echo: 2");
  EXPECT_EQ(handler(*tools, "noisy__echo").client()->session(), session);
}

// --- Streamable HTTP --------------------------------------------------------------------

class McpHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new qm::testing::TempDir("qm-mcp-tls");
    const auto cert = (*certs_ / "cert.pem").string();
    const auto key = (*certs_ / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    cert_ok_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    QM_REQUIRE_MCP_PEERS();
    if (!cert_ok_) GTEST_SKIP() << "openssl could not make a certificate";
  }
  static std::string cert() { return (*certs_ / "cert.pem").string(); }
  static std::string key() { return (*certs_ / "key.pem").string(); }

  static inline qm::testing::TempDir* certs_ = nullptr;
  static inline bool cert_ok_ = false;
};

TEST_F(McpHttp, SendsHeadersAndSessionAndReconnectsAnExpiredSession) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "JSON replies" : "event-stream replies");
    std::vector<std::string> flags = {"--cert", cert(), "--key", key()};
    if (json) flags.push_back("--json");
    HttpFixture server(flags);
    ASSERT_GT(server.port(), 0);
    McpServerConfig config;
    config.url = server.url("https");
    config.headers = {{"Authorization", "Bearer t0ken"},
                      {"X-Trace", "caf\xC3\xA9"},
                      {"x-empty", ""},
                      {"X-Dup", "one"},
                      {"x-DUP", "two"}};
    McpClientOptions options;
    options.ca_file = cert();
    auto tools = start_mcp_server("remote", config, kStart, options);
    ASSERT_TRUE(tools.has_value()) << tools.error().display();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ(call(*tools, "remote__echo", R"({"message":"hi"})").value(), "Echo: hi");

    auto requests = server.requests("https", cert());
    ASSERT_GE(requests.size(), 4u);  // initialize, initialized, tools/list, tools/call
    std::string session_id;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& h = requests[i]["headers"];
      EXPECT_EQ(requests[i]["method"], "POST");
      EXPECT_EQ(h["authorization"], "Bearer t0ken");
      // Node reads header bytes as Latin-1: the two bytes of the accented
      // letter arrive unchanged.
      EXPECT_EQ(h["x-trace"], "caf\u00C3\u00A9");
      EXPECT_EQ(h["x-empty"], "");
      // Names that differ only in case are one header with one of the values.
      EXPECT_THAT(h["x-dup"].get<std::string>(), ::testing::AnyOf("one", "two"));
      EXPECT_EQ(h["accept"], "application/json, text/event-stream");
      if (i == 0) {
        EXPECT_FALSE(h.contains("mcp-session-id"));
        EXPECT_FALSE(h.contains("mcp-protocol-version"));
        continue;
      }
      ASSERT_TRUE(h.contains("mcp-session-id"));
      if (session_id.empty()) session_id = h["mcp-session-id"];
      EXPECT_EQ(h["mcp-session-id"], session_id);
      EXPECT_EQ(h["mcp-protocol-version"], "2025-11-25");
    }

    // The server forgets the session: the call that meets the 404 fails, the
    // next one connects afresh.
    server.expire("https", cert());
    auto lost = call(*tools, "remote__echo", R"({"message":"lost"})");
    ASSERT_FALSE(lost.has_value());
    EXPECT_THAT(lost.error().text(), StartsWith("MCP tool 'echo' on 'remote' failed: "));
    EXPECT_EQ(call(*tools, "remote__echo", R"({"message":"back"})").value(), "Echo: back");
  }
}

TEST_F(McpHttp, VerifiesTheServersCertificate) {
  HttpFixture server({"--cert", cert(), "--key", key(), "--json"});
  McpServerConfig config;
  config.url = server.url("https");
  auto session = connect_mcp_server("remote", config, {}, {});
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().display(),
              StartsWith("MCP HTTP connect to 'remote' failed: TLS error"));
}

// A server reached over https cannot send the messages, or anything that
// goes with them, on in the clear.
TEST_F(McpHttp, ARedirectFromHttpsToHttpIsRefused) {
  HttpFixture server({"--cert", cert(), "--key", key(), "--json"});
  qm::testing::MockHttpServer plain;  // answers 404, should anything reach it
  McpServerConfig config;
  config.url =
      "https://127.0.0.1:" + std::to_string(server.port()) + "/redirect?to=" + plain.url() + "/mcp";
  config.headers = {{"Authorization", "Bearer t0ken"}};
  McpClientOptions options;
  options.ca_file = cert();
  auto session = connect_mcp_server("remote", config, options, {});
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().display(),
              HasSubstr("refused a redirect from https to http ('" + plain.url() + "/mcp')"));
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(McpHttp, PlainHttpWorksWithoutHeadersAndIsRefusedWithThem) {
  HttpFixture server({"--json"});
  McpServerConfig config;
  config.url = server.url();
  config.command = "/nonexistent/never-started";  // a url wins
  auto tools = start_mcp_server("local", config, kStart);
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  EXPECT_EQ(call(*tools, "local__echo", R"({"message":"plain"})").value(), "Echo: plain");
  tools->clear();

  HttpFixture fresh({"--json"});
  for (const std::string scheme : {"http", "HTTP"}) {
    McpServerConfig with_headers;
    with_headers.url = scheme + fresh.url().substr(4);
    with_headers.headers = {{"Authorization", "Bearer t0ken"}};
    auto refused = start_mcp_server("local", with_headers, kStart);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().display(), HasSubstr("uses http:// but has headers configured"));
  }
  EXPECT_EQ(fresh.requests().size(), 0u);
}

TEST(McpHttpErrors, AnUnreachableEndpointFailsTheHandshakeWithoutItsPassword) {
  McpServerConfig config;
  config.url = "https://me:hunter2@127.0.0.1:1/mcp";
  auto session = connect_mcp_server("gone", config, {}, {});
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().display(), StartsWith("MCP HTTP connect to 'gone' failed: "));
  EXPECT_THAT(session.error().display(), ::testing::Not(HasSubstr("hunter2")));

  config.url = "not a url";
  session = connect_mcp_server("gone", config, {}, {});
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().display(), StartsWith("MCP HTTP connect to 'gone' failed: "));
}

}  // namespace
}  // namespace quillmar
