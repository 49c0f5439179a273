// The owner lookup a loopback server makes for every connection it
// accepts: one socket-diagnostics request over netlink, and the scan of
// /proc/net/tcp used where those are missing, each with Arg(N) other
// connections open on the machine (the scan grows with them, the request
// does not).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "app/shell/peer_owner.hpp"
#include "shell/peer_owner_sources.hpp"

namespace {

using namespace quillmar::app::shell;

struct Loopback {
  int listener = -1;
  std::vector<int> fds;
  sockaddr_storage local{}, remote{};

  // One connection to look up, and `others` more beside it.
  explicit Loopback(int others) {
    // Two descriptors a connection: more than the usual soft limit allows.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 2 * others + 64));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), size);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
    for (int i = 0; i <= others; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      fds.push_back(client);
      fds.push_back(server);
    }
    socklen_t length = sizeof local;
    ::getsockname(fds[1], reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(fds[1], reinterpret_cast<sockaddr*>(&remote), &length);
  }
  ~Loopback() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
  const sockaddr& l() const { return reinterpret_cast<const sockaddr&>(local); }
  const sockaddr& r() const { return reinterpret_cast<const sockaddr&>(remote); }
};

void BM_PeerUidOf(benchmark::State& state) {
  Loopback c(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto owner = peer_uid_of(c.l(), c.r());
    if (!owner) return state.SkipWithError(owner.error().c_str());
    benchmark::DoNotOptimize(*owner);
  }
}
BENCHMARK(BM_PeerUidOf)->Arg(0)->Arg(1000);

void BM_ProcNetScan(benchmark::State& state) {
  Loopback c(static_cast<int>(state.range(0)));
  auto id = detail::other_end_of(c.l(), c.r());
  if (!id) return state.SkipWithError(id.error().c_str());
  for (auto _ : state) {
    auto owner = detail::owner_by_proc_net(*id);
    if (!owner) return state.SkipWithError(owner.error().text.c_str());
    benchmark::DoNotOptimize(*owner);
  }
}
BENCHMARK(BM_ProcNetScan)->Arg(0)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
