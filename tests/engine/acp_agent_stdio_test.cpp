// The stdio agent executable (tests/acp_agent) as its users start it: with
// arguments, over its pipes, ended by closing its input.
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto kLimit = std::chrono::seconds(20);

struct Agent {
  qm::Subprocess child;
  qm::UniqueFd in, out, err;
};

Agent start_agent(std::vector<std::string> args) {
  qm::SpawnOptions options;
  options.argv = {QM_ACP_AGENT_PATH};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stdin = true;
  auto spawned = qm::Subprocess::spawn(options);
  if (!spawned) {
    ADD_FAILURE() << "cannot start the agent: " << spawned.error().message();
    std::abort();
  }
  Agent agent{std::move(*spawned), {}, {}, {}};
  agent.in = agent.child.take_stdin();
  agent.out = agent.child.take_stdout();
  agent.err = agent.child.take_stderr();
  return agent;
}

// Reads `fd` until `done` says the text read so far is enough, end of file
// or the limit.
template <class Done>
std::string read_until(int fd, Done done) {
  std::string text;
  const auto deadline = Clock::now() + kLimit;
  while (!done(text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string read_all(int fd) {
  return read_until(fd, [](const std::string&) { return false; });
}

std::optional<int> exit_code(Agent& agent) {
  auto status = agent.child.wait(Clock::now() + kLimit);
  if (!status || status->signal != 0) return std::nullopt;
  return status->code;
}

TEST(AcpAgentStdioTest, RefusesBadArgumentsAndReportsBuildFailures) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--config"}, {"--work-dir", "/tmp"}, {"--config", "x", "--verbose"}}) {
    auto agent = start_agent(args);
    EXPECT_THAT(read_all(agent.err.get()), HasSubstr("usage: qm_acp_agent --config"));
    EXPECT_EQ(exit_code(agent), 2);
  }

  qm::testing::TempDir dir;
  auto agent = start_agent({"--config", (dir / "missing.toml").string()});
  EXPECT_EQ(read_all(agent.err.get()), "qm_acp_agent: Config error: Config file not found at " +
                                           (dir / "missing.toml").string() + ".\n");
  EXPECT_EQ(exit_code(agent), 1);
}

TEST(AcpAgentStdioTest, ServesOneClientUntilEndOfInput) {
  qm::testing::TempDir dir;
  fs::create_directories(dir / "work");
  std::ofstream(dir / "config.toml") << "default_provider = \"local\"\n"
                                        "[providers.local]\n"
                                        "api_base = \"http://127.0.0.1:9/v1\"\n"
                                        "default_model = \"m\"\n"
                                        "models = [\"m\"]\n";
  auto agent = start_agent(
      {"--config", (dir / "config.toml").string(), "--work-dir", (dir / "work").string()});

  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
      "\n";
  ASSERT_TRUE(qm::write_all(agent.in.get(), init));
  const auto out =
      read_until(agent.out.get(), [](const std::string& t) { return t.find('\n') != t.npos; });
  ASSERT_NE(out.find('\n'), std::string::npos) << out;
  auto answer = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << out;
  EXPECT_EQ(answer["id"], 1);
  ASSERT_TRUE(answer.contains("result")) << out;
  EXPECT_EQ(answer["result"]["_meta"]["work_dir"], fs::canonical(dir / "work").string());

  agent.in.reset();
  EXPECT_EQ(read_all(agent.out.get()), "");
  EXPECT_EQ(exit_code(agent), 0);
  // The history directory lies beside the configuration file.
  EXPECT_TRUE(fs::is_directory(dir / "history"));
}

}  // namespace
}  // namespace quillmar
