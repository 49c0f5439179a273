// A text turn on a session whose history holds a 5 MB image: the engine's
// CPU time for one follow-up turn through the public path (run_prompt_turn
// on a runtime, the OpenAI-style client from create_provider, loopback HTTP).
// Goal: well under 50 ms of CPU per turn.
//
//   build/bench/bench_image_turn [--benchmark_repetitions=N]
//
// The "CPU" column is the CPU time of the whole process per turn, every
// thread of the engine included (the blocking pool, the request thread,
// libcurl). The provider's server runs in a child process, so its work on
// the 7 MB request bodies is not counted; it drains each request and answers
// with a short streamed reply.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_random.hpp"
#include "engine/core/llm/factory.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/tools/tool.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar;

constexpr std::size_t kImageBase64Bytes = 5'000'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_image_turn: %s\n", what.c_str());
  std::exit(1);
}

// --- The provider's server, in a child process --------------------------------

const std::string& reply_stream() {
  static const std::string stream = [] {
    const std::string head =
        R"(data: {"id":"chatcmpl-img","object":"chat.completion.chunk","created":1727300000,)"
        R"("model":"gpt-4o","choices":[{"index":0,"delta":)";
    std::string out;
    out += head + R"({"role":"assistant","content":"The picture shows "},"finish_reason":null}]})"
                  "\n\n";
    out += head + R"({"content":"a red kite over a green field."},"finish_reason":null}]})"
                  "\n\n";
    out += head + R"({},"finish_reason":"stop"}]})"
                  "\n\n";
    out += R"(data: {"id":"chatcmpl-img","object":"chat.completion.chunk","created":1727300000,)"
           R"("model":"gpt-4o","choices":[],"usage":{"prompt_tokens":1800,"completion_tokens":12,)"
           R"("total_tokens":1812}})"
           "\n\n";
    out += "data: [DONE]\n\n";
    return out;
  }();
  return stream;
}

bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Serves one keep-alive connection: each request's head is read, its body
// (by Content-Length) read and dropped, and the reply stream sent.
void serve_connection(int fd) {
  std::string buffer;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return ::close(fd), void();
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    std::size_t have = buffer.size() - head_end - 4;
    while (have < length) {
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return ::close(fd), void();
      have += static_cast<std::size_t>(n);
    }
    buffer.erase(0, head_end + 4 + length);
    const std::string& body = reply_stream();
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!write_all_fd(fd, response)) return ::close(fd), void();
  }
}

// Forks the server before the benchmark starts any thread. The child serves
// until the parent goes away (its end of `alive` closes). Returns the port.
std::uint16_t start_server_process() {
  int port_pipe[2], alive[2];
  if (::pipe(port_pipe) != 0 || ::pipe(alive) != 0) fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid > 0) {
    ::close(port_pipe[1]);
    ::close(alive[0]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) fail("server did not start");
    ::close(port_pipe[0]);
    return port;  // alive[1] stays open for the life of the benchmark
  }
  ::close(port_pipe[0]);
  ::close(alive[1]);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::_Exit(1);
  }
  std::uint16_t port = ntohs(addr.sin_port);
  if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
  std::thread([fd = alive[0]] {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve_connection, fd).detach();
  }
}

std::uint16_t g_port = 0;

// --- The engine side --------------------------------------------------------------

std::string base64_image(std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  qm::bench::Lcg rng(0x1a6e);
  std::string out(bytes, 'A');
  for (char& c : out) c = kAlphabet[rng.next() % 64];
  return out;
}

struct Session {
  qm::testing::TempDir dir{"qm-bench-image"};
  RuntimeHandle runtime;
  std::string id;

  Session() {
    Config config = qm::testing::test_runtime_config();
    for (auto& [name, entry] : config.providers) {
      entry.api_base = "http://127.0.0.1:" + std::to_string(g_port) + "/v1";
      entry.api_key.reset();
    }
    ResolvedProvider resolved = resolve_model(config, std::nullopt).value();
    qm::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(resolved.timeout_secs);
    options.idle_timeout = std::chrono::seconds(resolved.timeout_secs);
    auto provider = create_provider(resolved, qm::HttpClient::create(options).value());
    runtime = qm::testing::make_test_runtime(dir.path(), provider, nullptr, config);

    SessionState s;
    s.resolved = runtime->default_resolved;
    s.cwd = runtime->work_dir;
    s.effective_cwd = runtime->work_dir;
    s.id = qm::Uuid::new_v4();
    s.last_used = std::chrono::steady_clock::now();
    id = s.id.to_string();
    runtime->with_sessions(
        [&](SessionMap& sessions) { sessions.insert_or_assign(session_key(id), std::move(s)); });
  }

  void turn(std::vector<ContentBlock> content) {
    auto result = run_prompt_turn(runtime, id, std::move(content), nullptr,
                                  local_only_file_system(), [](nlohmann::ordered_json) {});
    if (!result) fail("turn failed: " + result.error().display());
  }
};

void BM_FollowUpTurnAfterImage(benchmark::State& state) {
  Session session;
  session.turn({TextBlock{"What is in this picture?"},
                ImageBlock{base64_image(kImageBase64Bytes), "image/png"}});
  for (auto _ : state) session.turn({TextBlock{"And what colour is the kite?"}});
}
BENCHMARK(BM_FollowUpTurnAfterImage)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_port = start_server_process();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
