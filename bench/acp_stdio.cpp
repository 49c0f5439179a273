// The engine as a stdio ACP agent (tools/acp_agent, `qm_acp_agent`), driven
// over its pipes like an editor would, against an instant loopback mock
// provider that answers every request with one prepared OpenAI-style event
// stream:
//
//   start-up:  from spawning the agent to its `initialize` answer
//              (goal: at most 50 ms);
//   per token: a reply of N small `delta.content` chunks; the time from
//              sending `session/prompt` to the last `session/update` line,
//              divided by N (goal: at most 50 us per token). The mock sends
//              the whole stream at once, so this is the engine's own cost
//              per token: decoding, the turn loop, the update and its line.
//
//   build/bench/bench_acp_stdio [--runs=R] [--tokens=N]
//
// Prints the best and the median of R runs of each (default 20 start-ups,
// 5 prompts of 10000 tokens, each prompt in a new session).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

constexpr auto kReplyLimit = std::chrono::seconds(60);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_acp_stdio: %s\n", what.c_str());
  std::exit(1);
}

// N content chunks of one short word each, the finish chunk, usage, done.
std::string token_stream(std::size_t tokens) {
  constexpr std::string_view kHead =
      R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1727300000,)"
      R"("model":"m","choices":[{"index":0,"delta":)";
  constexpr std::string_view kTail = R"(,"finish_reason":null}]})"
                                     "\n\n";
  std::string out;
  out.reserve(tokens * (kHead.size() + kTail.size() + 24) + 512);
  out += kHead;
  out += R"({"role":"assistant","content":""})";
  out += kTail;
  for (std::size_t i = 0; i < tokens; ++i) {
    out += kHead;
    out += R"({"content":"tok )";
    out += std::to_string(i % 10);
    out += R"( "})";
    out += kTail;
  }
  out += kHead;
  out += R"({},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1727300000,)"
         R"("model":"m","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":)" +
         std::to_string(tokens) + R"(,"total_tokens":)" + std::to_string(tokens + 12) + "}}\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// One running agent: requests go to its stdin, lines come from its stdout.
class Agent {
 public:
  Agent(const std::string& config, const std::string& work_dir) {
    qm::SpawnOptions options;
    options.argv = {QM_ACP_AGENT_PATH, "--config", config, "--work-dir", work_dir};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = false;
    auto spawned = qm::Subprocess::spawn(options);
    if (!spawned) fail("cannot start " QM_ACP_AGENT_PATH ": " + spawned.error().message());
    child_.emplace(std::move(*spawned));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }

  ~Agent() {
    in_.reset();  // end of input: the agent ends its connection and exits
    if (child_ && !child_->wait(Clock::now() + std::chrono::seconds(10))) {
      child_->kill_and_reap(std::chrono::seconds(1));
    }
  }

  void send(const Json& message) {
    std::string line = message.dump() + "\n";
    if (!qm::write_all(in_.get(), line)) fail("cannot write to the agent");
  }

  // The next line, or a failure once the agent ends or stays silent too long.
  // The view is valid until the next call.
  std::string_view read_line() {
    const auto deadline = Clock::now() + kReplyLimit;
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        auto line = std::string_view(buffer_).substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return line;
      }
      // Compact only when a read is needed, so a burst of lines costs no
      // copying per line.
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) fail("no answer from the agent in time");
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0) fail("poll failed");
      char chunk[65536];
      const auto n = ::read(out_.get(), chunk, sizeof chunk);
      if (n == 0) fail("the agent closed its output");
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads until the response to request `id`; returns its result.
  // `on_notification` sees every line before it.
  template <class F>
  Json await_response(int id, F&& on_notification) {
    for (;;) {
      auto line = read_line();
      // Updates are by far the most lines: recognised without parsing.
      if (line.find(R"("method":"session/update")") != std::string_view::npos) {
        on_notification(line);
        continue;
      }
      auto message = Json::parse(line, nullptr, false);
      if (message.is_discarded()) fail("not JSON: " + std::string(line));
      if (message.contains("method")) {
        on_notification(line);
        continue;
      }
      if (message.value("id", -1) != id) continue;
      if (message.contains("error")) fail("request failed: " + message["error"].dump());
      return message["result"];
    }
  }
  Json await_response(int id) {
    return await_response(id, [](std::string_view) {});
  }

 private:
  std::optional<qm::Subprocess> child_;
  qm::UniqueFd in_, out_;
  std::string buffer_;
  std::size_t start_ = 0, scanned_ = 0;
};

Json request(int id, const char* method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json initialize(int id) {
  return request(
      id, "initialize",
      Json{{"protocolVersion", 1},
           {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}});
}

struct Summary {
  double best = 0, median = 0;
};

Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2]};
}

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  std::size_t tokens = 10000;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = std::atoi(argv[i] + 7);
    } else if (arg.starts_with("--tokens=")) {
      tokens = static_cast<std::size_t>(std::atol(argv[i] + 9));
    } else {
      std::fprintf(stderr, "usage: %s [--runs=R] [--tokens=N]\n", argv[0]);
      return 2;
    }
  }
  if (tokens == 0) tokens = 1;
  // An agent that dies mid-request must show up as a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  const int startup_runs = runs > 0 ? runs : 20;
  const int prompt_runs = runs > 0 ? runs : 5;

  MockHttpServer provider;
  const std::string stream = token_stream(tokens);
  provider.set_handler([&stream](const qm::testing::RecordedRequest&) {
    return MockResponse::text(200, stream, "text/event-stream");
  });

  qm::testing::TempDir dir("qm-bench-acp");
  const auto work = dir / "work";
  std::filesystem::create_directories(work);
  const auto config = dir / "config.toml";
  std::ofstream(config) << "default_provider = \"mock\"\n"
                           "[providers.mock]\n"
                           "kind = \"openai_compatible\"\n"
                           "api_base = \""
                        << provider.url()
                        << "/v1\"\n"
                           "default_model = \"m\"\n"
                           "models = [\"m\"]\n";

  // Start-up: spawn, initialize, answer.
  std::vector<double> startup_ms;
  for (int i = 0; i < startup_runs; ++i) {
    const auto start = Clock::now();
    Agent agent(config.string(), work.string());
    agent.send(initialize(1));
    agent.await_response(1);
    startup_ms.push_back(ms_since(start, Clock::now()));
  }

  // Streaming: one agent, a new session per prompt.
  std::vector<double> per_token_us;
  std::vector<double> prompt_ms;
  {
    Agent agent(config.string(), work.string());
    agent.send(initialize(1));
    agent.await_response(1);
    int id = 2;
    for (int i = 0; i < prompt_runs; ++i) {
      agent.send(
          request(id, "session/new", Json{{"cwd", work.string()}, {"mcpServers", Json::array()}}));
      const std::string session = agent.await_response(id++).at("sessionId");

      std::size_t chunks = 0;
      auto last_update = Clock::now();
      const auto start = Clock::now();
      agent.send(request(id, "session/prompt",
                         Json{{"sessionId", session},
                              {"prompt", Json::array({{{"type", "text"}, {"text", "Count."}}})}}));
      auto result = agent.await_response(id++, [&](std::string_view line) {
        if (line.find(R"("method":"session/update")") == std::string_view::npos) return;
        last_update = Clock::now();
        if (line.find("agent_message_chunk") == std::string_view::npos) return;
        // Increments that queue up are passed on joined, so the tokens are
        // counted in the text rather than one per update.
        for (auto at = line.find("tok "); at != std::string_view::npos;
             at = line.find("tok ", at + 4)) {
          ++chunks;
        }
      });
      const auto answered = Clock::now();
      if (result.value("stopReason", "") != "end_turn") fail("turn ended with " + result.dump());
      if (chunks != tokens) {
        fail("expected " + std::to_string(tokens) + " tokens in the message chunks, got " +
             std::to_string(chunks));
      }
      per_token_us.push_back(ms_since(start, last_update) * 1000.0 / static_cast<double>(tokens));
      prompt_ms.push_back(ms_since(start, answered));
    }
  }

  const auto startup = summarize(startup_ms);
  const auto per_token = summarize(per_token_us);
  const auto whole = summarize(prompt_ms);
  std::printf(
      "start-up to initialize answer: best %.2f ms, median %.2f ms over %d runs "
      "(goal: at most 50 ms) %s\n",
      startup.best, startup.median, startup_runs, startup.median <= 50 ? "ok" : "MISSED");
  std::printf(
      "per streamed token:            best %.2f us, median %.2f us over %d prompts of "
      "%zu tokens (goal: at most 50 us) %s\n",
      per_token.best, per_token.median, prompt_runs, tokens,
      per_token.median <= 50 ? "ok" : "MISSED");
  std::printf("whole prompt (to its answer):  best %.1f ms, median %.1f ms\n", whole.best,
              whole.median);
  return 0;
}
