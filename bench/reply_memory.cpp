// Peak memory of the engine while one model reply streams in, end to end:
// the stdio ACP agent (`qm_acp_agent`) driven over its pipes like an editor
// would, against a loopback provider that streams OpenAI-style content
// events, generated on the fly, as fast as the agent takes them.
//
//   build/bench/bench_reply_memory [--agent=PATH] [--piece=BYTES] [--mib=N ...]
//
// Each reply size N (MiB of content; default 0, 63 and 1024) runs in an agent
// of its own: initialize, session/new, one prompt whose reply carries N MiB
// of text in events of BYTES bytes each (default 1024), read to the end of
// the turn. The agent's peak resident memory (VmHWM of /proc/PID/status of
// the agent's own process, not of the small guard it is started behind, read
// before it exits) is printed with how the turn ended. A reply of 0 MiB
// is the agent's own footprint; 63 MiB stays under the reply limit and ends
// the turn normally; a larger one is cut at the limit. --agent runs another
// build of the agent (an older one, say) on the same inputs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr auto kTurnLimit = std::chrono::minutes(10);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_reply_memory: %s\n", what.c_str());
  std::exit(1);
}

std::string event(std::string_view delta) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
         ",\"finish_reason\":null}]}\n\n";
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request at a time on 127.0.0.1: reads the request, answers an event
// stream of `content_bytes` of text in `piece`-byte events, then closes. The
// body has no length and ends with the connection, so a client that stops
// reading early only makes a send fail.
class StreamingProvider {
 public:
  StreamingProvider(std::size_t content_bytes, std::size_t piece)
      : content_bytes_(content_bytes), piece_(piece) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      fail("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingProvider() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (read_request(fd)) answer(fd);
      ::close(fd);
    }
  }

  static bool read_request(int fd) {
    std::string head;
    char buf[65536];
    std::size_t body_wanted = 0;
    std::size_t head_end = std::string::npos;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = head.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        std::string lower = head.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos) {
          body_wanted = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
        }
      }
      if (head_end != std::string::npos && head.size() - head_end >= body_wanted) return true;
    }
  }

  void answer(int fd) {
    std::string block;
    const std::string text = event("{\"content\":\"" + std::string(piece_, 'x') + "\"}");
    while (block.size() < (1u << 20)) block += text;
    const std::size_t per_block = (block.size() / text.size()) * piece_;
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
        event("{\"role\":\"assistant\"}");
    if (!send_all(fd, out)) return;
    std::size_t sent = 0;
    while (sent + per_block <= content_bytes_) {
      if (!send_all(fd, block)) return;
      sent += per_block;
    }
    while (sent + piece_ <= content_bytes_) {
      if (!send_all(fd, text)) return;
      sent += piece_;
    }
    send_all(fd,
             "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
             "data: [DONE]\n\n");
    ::shutdown(fd, SHUT_WR);
    // Until the client has read it all and closed its end.
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  std::size_t content_bytes_;
  std::size_t piece_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process that runs `program`: `pid` itself, or the child of `pid` that
// does (Subprocess starts a child behind qm-child-guard, which stays its
// parent and weighs a few MiB of its own).
std::optional<pid_t> process_running(pid_t pid, const std::filesystem::path& program) {
  std::error_code ec;
  auto runs = [&](pid_t p) {
    return std::filesystem::equivalent("/proc/" + std::to_string(p) + "/exe", program, ec);
  };
  if (runs(pid)) return pid;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("PPid:")) continue;
      if (std::strtol(line.c_str() + 5, nullptr, 10) == pid && runs(p)) return p;
      break;
    }
  }
  return std::nullopt;
}

std::optional<long> peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

class Agent {
 public:
  Agent(const std::string& path, const std::string& config, const std::string& work_dir)
      : path_(path) {
    qm::SpawnOptions options;
    options.argv = {path, "--config", config, "--work-dir", work_dir};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = false;
    auto spawned = qm::Subprocess::spawn(options);
    if (!spawned) fail("cannot start " + path + ": " + spawned.error().message());
    child_.emplace(std::move(*spawned));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~Agent() {
    in_.reset();
    if (child_ && !child_->wait(Clock::now() + std::chrono::seconds(10))) {
      child_->kill_and_reap(std::chrono::seconds(1));
    }
  }

  // The agent's own process, whether or not it runs behind the guard.
  pid_t pid() const {
    const auto p = process_running(child_->pid(), path_);
    if (!p) fail("cannot find the process of " + path_);
    return *p;
  }

  void send(const Json& message) {
    if (!qm::write_all(in_.get(), message.dump() + "\n")) fail("cannot write to the agent");
  }

  // Reads lines until the answer to `id`; the updates are only counted.
  Json await(int id, std::size_t& update_bytes) {
    const auto deadline = Clock::now() + kTurnLimit;
    std::string buffer;
    std::size_t start = 0;
    for (;;) {
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buffer.data() + start, nl - start);
        if (line.find("\"session/update\"") != std::string_view::npos) {
          update_bytes += line.size();
          continue;
        }
        auto message = Json::parse(line, nullptr, false);
        if (!message.is_discarded() && message.value("id", -1) == id) {
          pending_.assign(buffer, nl + 1);
          return message;
        }
      }
      buffer.erase(0, start);
      start = 0;
      if (!pending_.empty()) {
        buffer.insert(0, pending_);
        pending_.clear();
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) fail("no answer from the agent in time");
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0) fail("poll failed");
      char chunk[1 << 16];
      const auto n = ::read(out_.get(), chunk, sizeof chunk);
      if (n == 0) fail("the agent closed its output");
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string path_;
  std::optional<qm::Subprocess> child_;
  qm::UniqueFd in_, out_;
  std::string pending_;
};

Json request(int id, const char* method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_path = QM_ACP_AGENT_PATH;
  std::size_t piece = 1024;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--agent=")) {
      agent_path = std::string(arg.substr(8));
    } else if (arg.starts_with("--piece=")) {
      piece = std::strtoul(argv[i] + 8, nullptr, 10);
    } else if (arg.starts_with("--mib=")) {
      sizes.push_back(std::strtoul(argv[i] + 6, nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--agent=PATH] [--piece=BYTES] [--mib=N ...]\n", argv[0]);
      return 2;
    }
  }
  if (piece == 0) piece = 1;
  if (sizes.empty()) sizes = {0, 63, 1024};
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("agent: %s, content events of %zu bytes\n", agent_path.c_str(), piece);
  for (std::size_t mib : sizes) {
    StreamingProvider provider(mib << 20, piece);
    qm::testing::TempDir dir("qm-bench-reply");
    const auto work = dir / "work";
    std::filesystem::create_directories(work);
    const auto config = dir / "config.toml";
    std::ofstream(config) << "default_provider = \"mock\"\n"
                             "[providers.mock]\n"
                             "kind = \"openai_compatible\"\n"
                             "api_base = \""
                          << provider.url()
                          << "\"\n"
                             "default_model = \"m\"\n"
                             "models = [\"m\"]\n";

    Agent agent(agent_path, config.string(), work.string());
    std::size_t update_bytes = 0;
    agent.send(request(1, "initialize",
                       Json{{"protocolVersion", 1},
                            {"clientCapabilities",
                             {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}}));
    agent.await(1, update_bytes);
    agent.send(
        request(2, "session/new", Json{{"cwd", work.string()}, {"mcpServers", Json::array()}}));
    const std::string session = agent.await(2, update_bytes).at("result").at("sessionId");
    const auto start = Clock::now();
    agent.send(request(3, "session/prompt",
                       Json{{"sessionId", session},
                            {"prompt", Json::array({{{"type", "text"}, {"text", "Go."}}})}}));
    const Json answer = agent.await(3, update_bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto peak = peak_kib(agent.pid());
    if (!peak) fail("no VmHWM for the agent");
    const bool ended = answer.contains("result");
    std::string outcome = ended ? answer["result"].value("stopReason", "?")
                                : answer["error"].value("message", "?") + std::string(": ") +
                                      answer["error"].value("data", Json()).dump();
    // A turn that ended normally had the whole reply in the agent at once
    // (the reply is kept to be stored): a smaller peak is some other
    // process's. A reply cut at the limit was never whole.
    if (ended && outcome == "end_turn" && static_cast<std::size_t>(*peak) * 1024 < (mib << 20)) {
      fail("a peak of " + std::to_string(*peak) + " KiB for a reply of " + std::to_string(mib) +
           " MiB is not the agent's");
    }
    std::printf("reply %5zu MiB: peak RSS %7.1f MiB, %.1f s, %zu MiB of updates read; %s\n", mib,
                static_cast<double>(*peak) / 1024.0, seconds, update_bytes >> 20, outcome.c_str());
    std::fflush(stdout);
  }
  return 0;
}
