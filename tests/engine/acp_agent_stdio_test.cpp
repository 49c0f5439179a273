// The stdio agent executable (tools/acp_agent) as its users start it: with
// arguments, over its pipes, ended by closing its input.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"
#include "testing/mock_http_server.hpp"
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

// Writes all of `bytes` to `fd` (made non-blocking) unless the limit passes
// first.
bool write_within_limit(int fd, std::string_view bytes) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + kLimit;
  while (!bytes.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

// An agent over a configuration in `dir` with one provider where nothing
// listens, working in dir/work.
Agent start_configured_agent(const fs::path& dir) {
  fs::create_directories(dir / "work");
  std::ofstream(dir / "config.toml") << "default_provider = \"local\"\n"
                                        "[providers.local]\n"
                                        "api_base = \"http://127.0.0.1:9/v1\"\n"
                                        "default_model = \"m\"\n"
                                        "models = [\"m\"]\n";
  return start_agent(
      {"--config", (dir / "config.toml").string(), "--work-dir", (dir / "work").string()});
}

TEST(AcpAgentStdioTest, ServesOneClientUntilEndOfInput) {
  qm::testing::TempDir dir;
  auto agent = start_configured_agent(dir.path());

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

// Starts `agent_path` on the configuration text (written to config.toml in
// `dir`), sends initialize and returns the answer, or nullopt when the agent
// answered nothing; the agent's input is closed afterwards.
std::optional<nlohmann::json> initialize_with(const fs::path& dir, const std::string& config,
                                              std::string& err, std::optional<int>& code,
                                              const std::string& agent_path = QM_ACP_AGENT_PATH) {
  fs::create_directories(dir / "work");
  std::ofstream(dir / "config.toml") << config;
  qm::SpawnOptions options;
  options.argv = {agent_path, "--config", (dir / "config.toml").string(), "--work-dir",
                  (dir / "work").string()};
  options.pipe_stdin = true;
  auto spawned = qm::Subprocess::spawn(options);
  if (!spawned) {
    ADD_FAILURE() << "cannot start the agent: " << spawned.error().message();
    return std::nullopt;
  }
  Agent agent{std::move(*spawned), {}, {}, {}};
  agent.in = agent.child.take_stdin();
  agent.out = agent.child.take_stdout();
  agent.err = agent.child.take_stderr();
  (void)qm::write_all(
      agent.in.get(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
      "\n");
  const auto out =
      read_until(agent.out.get(), [](const std::string& t) { return t.find('\n') != t.npos; });
  agent.in.reset();
  err = read_all(agent.err.get());
  code = exit_code(agent);
  if (out.find('\n') == std::string::npos) return std::nullopt;
  auto answer = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  return answer;
}

const std::string kLocalProvider =
    "default_provider = \"local\"\n"
    "[providers.local]\n"
    "api_base = \"http://127.0.0.1:9/v1\"\n"
    "default_model = \"m\"\n"
    "models = [\"m\"]\n";

TEST(AcpAgentStdioTest, AMemoryTableBringsTheFourMemoryTools) {
  qm::testing::TempDir dir;
  std::string err;
  std::optional<int> code;
  auto answer = initialize_with(dir.path(),
                                kLocalProvider +
                                    "[memory]\n"
                                    "embedding_provider = \"local\"\n"
                                    "embedding_model = \"embed-small\"\n"
                                    "top_k = 8\n",
                                err, code);
  ASSERT_TRUE(answer) << err;
  std::vector<std::string> names;
  for (const auto& tool : (*answer)["result"]["_meta"]["tools"]) {
    names.push_back(tool["function"]["name"].get<std::string>());
  }
  for (const char* name : {"remember", "search_memory", "edit_memory", "forget"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(code, 0) << err;
  // The store lies beside the configuration, with room for vectors.
  EXPECT_TRUE(fs::exists(dir / "memory.db"));
}

TEST(AcpAgentStdioTest, AnInconsistentMemoryTableStopsTheAgent) {
  struct Case {
    std::string table;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"[memory]\nembedding_model = \"embed\"\n",
            "Config error: [memory] embedding_model is set but embedding_provider is not"},
           {"[providers.anthropic]\napi_base = \"https://127.0.0.1:9\"\ndefault_model = "
            "\"c\"\nmodels = [\"c\"]\n"
            "[memory]\nembedding_provider = \"anthropic\"\nembedding_model = \"e\"\n",
            "Config error: [memory] embedding_provider 'anthropic' is an Anthropic provider, "
            "which has no embeddings API; use an OpenAI-compatible or Gemini provider"},
       }) {
    qm::testing::TempDir dir;
    std::string err;
    std::optional<int> code;
    EXPECT_EQ(initialize_with(dir.path(), kLocalProvider + c.table, err, code), std::nullopt);
    EXPECT_EQ(err, "qm_acp_agent: " + c.message + "\n");
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(fs::exists(dir / "memory.db"));
  }
}

// Without vec0.so beside the executable a store that needs vectors cannot
// open, and says which file is missing; a keyword-only store still opens.
TEST(AcpAgentStdioTest, VectorsNeedTheExtensionBesideTheExecutable) {
  qm::testing::TempDir dir;
  const fs::path lonely = dir / "bin" / "qm_acp_agent";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(QM_ACP_AGENT_PATH, lonely);

  std::string err;
  std::optional<int> code;
  EXPECT_TRUE(initialize_with(dir / "plain", kLocalProvider, err, code, lonely.string())) << err;
  EXPECT_EQ(code, 0) << err;

  EXPECT_EQ(initialize_with(dir / "vectors",
                            kLocalProvider + "[memory]\nembedding_provider = \"local\"\n"
                                             "embedding_model = \"e\"\n",
                            err, code, lonely.string()),
            std::nullopt);
  EXPECT_THAT(err, ::testing::StartsWith("qm_acp_agent: Database error: cannot load the "
                                         "sqlite-vec extension " +
                                         (dir / "bin" / "vec0.so").string() + ": "));
  EXPECT_EQ(code, 1);
}

// A line beyond the 64 MiB limit is answered as a parse error and skipped
// without being held; the agent goes on serving.
TEST(AcpAgentStdioTest, ALineOverTheLimitIsAnsweredAndServingGoesOn) {
  qm::testing::TempDir dir;
  auto agent = start_configured_agent(dir.path());

  // Written in pieces, as a client streaming a huge message would.
  const std::string piece(1024 * 1024, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write_within_limit(agent.in.get(), piece));
  ASSERT_TRUE(write_within_limit(agent.in.get(), "xx\n"));
  ASSERT_TRUE(write_within_limit(
      agent.in.get(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
      "\n"));
  const auto out = read_until(agent.out.get(), [](const std::string& t) {
    return std::count(t.begin(), t.end(), '\n') >= 2;
  });
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  const auto first_end = out.find('\n');
  EXPECT_EQ(out.substr(0, first_end),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
            R"("data":"message too long: more than 67108864 bytes"}})");
  auto answer =
      nlohmann::json::parse(out.substr(first_end + 1, out.size() - first_end - 2), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << out;
  EXPECT_EQ(answer["id"], 1);
  EXPECT_TRUE(answer.contains("result")) << out;

  agent.in.reset();
  EXPECT_EQ(read_all(agent.out.get()), "");
  EXPECT_EQ(exit_code(agent), 0);
}

// --- The end of input --------------------------------------------------------------

// The answer to request `id` among the whole lines of `text`; an empty
// object when there is none.
nlohmann::json answer_in(std::string_view text, int id) {
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != text.npos; start = nl + 1) {
    auto message = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
    if (message.is_object() && message.value("id", nlohmann::json()) == id &&
        !message.contains("method"))
      return message;
  }
  return nlohmann::json::object();
}

// What the agent wrote until it exited.
struct Ending {
  std::string out;
  std::vector<std::string> lines;  // each without its line feed
  std::string rest;                // after the last line feed: a line cut short
  std::string err;
  std::optional<int> code;

  nlohmann::json answer(int id) const { return answer_in(out, id); }
  // Where the answer to `id` stands among the lines; lines.size() if none.
  std::size_t position(int id) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!answer_in(lines[i] + "\n", id).empty()) return i;
    }
    return lines.size();
  }
  // Each line cut to its start: an initialize answer alone is kilobytes.
  std::string dump() const {
    std::string text;
    for (const auto& line : lines) text += line.substr(0, 160) + "\n";
    return text + "[after the last line feed: " + rest.substr(0, 160) + "]\n[stderr: " + err + "]";
  }
};

// Writes `requests`, closes the agent's input at once and reads what the
// agent writes after `already` until it exits.
Ending close_input_after(Agent& agent, std::string_view requests, std::string already = {}) {
  EXPECT_TRUE(write_within_limit(agent.in.get(), requests));
  agent.in.reset();
  Ending ending;
  ending.out = std::move(already) + read_all(agent.out.get());
  ending.err = read_all(agent.err.get());
  ending.code = exit_code(agent);
  const std::string& out = ending.out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    ending.lines.push_back(out.substr(start, nl - start));
  }
  ending.rest = out.substr(start);
  return ending;
}

std::string request_line(int id, std::string_view method, const nlohmann::json& params) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}
             .dump() +
         "\n";
}

const std::string kInitialize = request_line(1, "initialize", {{"protocolVersion", 1}});

// A client may write its requests and close its input at once, as a shell
// pipe does: the agent still answers each of them, whole, before it exits.
// Several runs, since the answers once raced the exit.
TEST(AcpAgentStdioTest, RequestsReadBeforeTheEndOfInputAreAnsweredWhole) {
  qm::testing::TempDir dir;
  const std::string work = (dir / "work").string();
  for (int run = 0; run < 20; ++run) {
    auto agent = start_configured_agent(dir.path());
    const Ending ending = close_input_after(agent, kInitialize);
    ASSERT_EQ(ending.lines.size(), 1u) << "run " << run << ":\n" << ending.dump();
    EXPECT_EQ(ending.rest, "") << "run " << run;
    const auto answer = ending.answer(1);
    ASSERT_TRUE(answer.contains("result")) << "run " << run << ":\n" << ending.dump();
    EXPECT_EQ(answer["result"]["agentInfo"]["name"], "quillmar") << ending.dump();
    EXPECT_EQ(ending.code, 0) << ending.err;
  }

  // Requests of every kind at once: answered inline (initialize), on a
  // thread of their own (session/new, session/list) and by the reader
  // (an unknown method).
  const std::string several =
      kInitialize +
      request_line(2, "session/new", {{"cwd", work}, {"mcpServers", nlohmann::json::array()}}) +
      request_line(3, "session/list", nlohmann::json::object()) +
      request_line(4, "session/frobnicate", nlohmann::json::object());
  for (int run = 0; run < 10; ++run) {
    auto agent = start_configured_agent(dir.path());
    const Ending ending = close_input_after(agent, several);
    EXPECT_EQ(ending.rest, "") << "run " << run;
    for (int id : {1, 2, 3}) {
      EXPECT_TRUE(ending.answer(id).contains("result")) << "run " << run << ", id " << id << ":\n"
                                                        << ending.dump();
    }
    EXPECT_EQ(ending.answer(4).value("error", nlohmann::json::object()).value("code", 0), -32601)
        << ending.dump();
    EXPECT_TRUE(ending.answer(2).value("result", nlohmann::json()).contains("sessionId"))
        << ending.dump();
    // A session is created only after the client's initialize was answered.
    EXPECT_LT(ending.position(1), ending.position(2)) << ending.dump();
    EXPECT_EQ(ending.code, 0) << ending.err;
  }
}

// A model that starts its reply and then says nothing more, and a
// configuration in a folder of its own whose one provider it is.
struct HeldModel {
  qm::testing::MockHttpServer model;
  qm::testing::TempDir dir;

  HeldModel() {
    model.set_handler([](const qm::testing::RecordedRequest&) {
      return qm::testing::MockResponse::event_stream({}, std::chrono::milliseconds(0),
                                                     qm::testing::MockResponse::End::kHold);
    });
    fs::create_directories(dir / "work");
    std::ofstream(dir / "config.toml") << "default_provider = \"mock\"\n"
                                          "[providers.mock]\n"
                                          "kind = \"openai_compatible\"\n"
                                          "api_base = \"" +
                                              model.url() +
                                              "/v1\"\n"
                                              "default_model = \"m\"\n"
                                              "models = [\"m\"]\n";
  }
  // The agent's arguments for this configuration.
  std::vector<std::string> args() const {
    return {"--config", (dir / "config.toml").string(), "--work-dir", (dir / "work").string()};
  }
  std::string work() const { return fs::canonical(dir / "work").string(); }
};

// A prompt still running when the input ends is cancelled, and answered so:
// whether the end comes right behind it or once the model is being asked.
// (Answers still owed past the agent's grace would be given up, so the
// answer also shows that the turn stopped within it.)
TEST(AcpAgentStdioTest, APromptRunningAtTheEndOfInputIsAnsweredAsCancelled) {
  HeldModel held;
  auto& model = held.model;
  for (const bool model_asked : {false, true}) {
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(::testing::Message()
                   << (model_asked ? "model asked" : "right behind") << ", run " << run);
      auto agent = start_agent(held.args());
      ASSERT_TRUE(write_within_limit(
          agent.in.get(), kInitialize + request_line(2, "session/new",
                                                     {{"cwd", held.work()},
                                                      {"mcpServers", nlohmann::json::array()}})));
      std::string out = read_until(agent.out.get(),
                                   [](const std::string& t) { return !answer_in(t, 2).empty(); });
      const auto created = answer_in(out, 2);
      ASSERT_TRUE(created.contains("result")) << out;
      const auto session = created["result"]["sessionId"];

      const std::size_t asked_before = model.request_count();
      const std::string prompt = request_line(
          3, "session/prompt",
          {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}});
      if (model_asked) {
        ASSERT_TRUE(write_within_limit(agent.in.get(), prompt));
        ASSERT_TRUE(model.wait_for_requests(asked_before + 1, kLimit));
      }
      const Ending ending = close_input_after(agent, model_asked ? "" : prompt, out);
      EXPECT_EQ(ending.rest, "");
      EXPECT_EQ(ending.answer(3).value("result", nlohmann::json()),
                (nlohmann::json{{"stopReason", "cancelled"}}))
          << ending.dump();
      EXPECT_EQ(ending.code, 0) << ending.err;
      model.release_held();
    }
  }
}

// A chat mid-turn in one agent, prompted through a second agent on the same
// folders, is refused in words a person can read: a client that only shows
// the message says what our page says; one that reads the code and
// data.kind still finds them.
TEST(AcpAgentStdioTest, AChatMidTurnInAnotherAgentIsRefusedInReadableWords) {
  HeldModel held;
  auto& model = held.model;
  const auto args = held.args();
  const std::string work = held.work();
  const auto prompt = [](int id, const nlohmann::json& session) {
    return request_line(
        id, "session/prompt",
        {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}});
  };

  auto holder = start_agent(args);
  ASSERT_TRUE(write_within_limit(
      holder.in.get(),
      kInitialize + request_line(2, "session/new",
                                 {{"cwd", work}, {"mcpServers", nlohmann::json::array()}})));
  const std::string created =
      read_until(holder.out.get(), [](const std::string& t) { return !answer_in(t, 2).empty(); });
  const auto session = answer_in(created, 2)["result"]["sessionId"];
  ASSERT_TRUE(session.is_string()) << created;
  ASSERT_TRUE(write_within_limit(holder.in.get(), prompt(3, session)));
  ASSERT_TRUE(model.wait_for_requests(1, kLimit));

  // The chat is opened in the second agent once the first has stored it
  // (it does so beside asking the model, not before).
  auto other = start_agent(args);
  ASSERT_TRUE(write_within_limit(other.in.get(), kInitialize));
  std::string out;
  int id = 2;
  for (const auto deadline = Clock::now() + kLimit;; ++id) {
    ASSERT_TRUE(write_within_limit(
        other.in.get(),
        request_line(
            id, "session/load",
            {{"sessionId", session}, {"cwd", work}, {"mcpServers", nlohmann::json::array()}})));
    out = read_until(other.out.get(),
                     [id](const std::string& t) { return !answer_in(t, id).empty(); });
    if (answer_in(out, id).contains("result")) break;
    ASSERT_LT(Clock::now(), deadline) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(write_within_limit(other.in.get(), prompt(++id, session)));
  out =
      read_until(other.out.get(), [id](const std::string& t) { return !answer_in(t, id).empty(); });
  const auto refused = answer_in(out, id);
  ASSERT_TRUE(refused.contains("error")) << out;
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_THAT(refused["error"]["message"].get<std::string>(),
              ::testing::StartsWith("Busy — this session is mid-turn in another process (pid "));
  EXPECT_EQ(refused["error"]["data"]["kind"], "session_locked");
  EXPECT_EQ(refused["error"]["data"]["session_id"], session);

  other.in.reset();
  EXPECT_EQ(exit_code(other), 0);
  holder.in.reset();
  EXPECT_EQ(exit_code(holder), 0);
  model.release_held();
}

}  // namespace
}  // namespace quillmar
