#include "app/shell/peer_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "other_user.hpp"
#include "shell/peer_owner_sources.hpp"

namespace quillmar::app::shell {
namespace {

using namespace std::chrono_literals;
using testing::OtherUser;

// What asks the kernel: the public lookup and each of its tables alone,
// which must agree.
struct Source {
  const char* name;
  std::function<qm::Result<uid_t, std::string>(const sockaddr&, const sockaddr&)> owner;
};

qm::Result<uid_t, std::string> by(
    qm::Result<uid_t, detail::LookupError> (*table)(const detail::TcpSocketId&),
    const sockaddr& local, const sockaddr& remote) {
  auto id = detail::other_end_of(local, remote);
  if (!id) return qm::Unexpected{id.error()};
  auto owner = table(*id);
  if (!owner) return qm::Unexpected{owner.error().text};
  return *owner;
}

const Source kSources[] = {
    {"peer_uid_of", peer_uid_of},
    {"socket diagnostics",
     [](const sockaddr& l, const sockaddr& r) { return by(detail::owner_by_sock_diag, l, r); }},
    {"/proc/net",
     [](const sockaddr& l, const sockaddr& r) { return by(detail::owner_by_proc_net, l, r); }}};

// A listener on the loopback address of `family`, port 0; -1 where the
// machine has none (IPv6 switched off).
int listen_loopback(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage addr{};
  socklen_t size;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_storage own_address(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return addr;
}

sockaddr_storage peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return addr;
}

std::uint16_t port_of(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(addr).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// Both ends of a connection made here, by this process.
struct Connection {
  int client = -1;
  int server = -1;
  ~Connection() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

bool connect_to(int listener, Connection& c) {
  const sockaddr_storage to = own_address(listener);
  c.client = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c.client, reinterpret_cast<const sockaddr*>(&to),
                to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0)
    return false;
  c.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return c.server >= 0;
}

const sockaddr& as_sockaddr(const sockaddr_storage& addr) {
  return reinterpret_cast<const sockaddr&>(addr);
}

// Each end of a connection is owned by the user that made its socket, seen
// from either side, over IPv4 and IPv6; a connection made by another user
// shows that user, which is what lets a server tell them apart.
TEST(PeerOwner, EachTableNamesTheUserThatMadeTheOtherEnd) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int listener = listen_loopback(family);
    if (listener < 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    Connection c;
    ASSERT_TRUE(connect_to(listener, c));
    for (const auto& source : kSources) {
      SCOPED_TRACE(source.name);
      auto from_server =
          source.owner(as_sockaddr(own_address(c.server)), as_sockaddr(peer_address(c.server)));
      ASSERT_TRUE(from_server.has_value()) << from_server.error();
      EXPECT_EQ(*from_server, ::geteuid());
      auto from_client =
          source.owner(as_sockaddr(own_address(c.client)), as_sockaddr(peer_address(c.client)));
      ASSERT_TRUE(from_client.has_value()) << from_client.error();
      EXPECT_EQ(*from_client, ::geteuid());
    }
    ::close(listener);
  }

  if (auto why = OtherUser::unavailable()) GTEST_SKIP() << *why;
  const int listener = listen_loopback(AF_INET);
  ASSERT_GE(listener, 0);
  const std::uint16_t port = port_of(own_address(listener));
  // The child connects, says so, and holds its end until this one closes.
  auto stranger = OtherUser::start([port](int report) {
    const int fd = testing::connect_loopback(port);
    if (fd < 0) return 1;
    const char connected = 'C';
    if (::write(report, &connected, 1) != 1) return 1;
    char byte;
    (void)!::recv(fd, &byte, 1, 0);
    return 0;
  });
  ASSERT_NE(stranger, nullptr);
  if (!stranger->started(10s)) GTEST_SKIP() << "this system lets no process become uid 65534";
  char connected = 0;
  ASSERT_EQ(stranger->read_report(&connected, 1, 10s), 1u);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    auto owner = source.owner(as_sockaddr(own_address(server)), as_sockaddr(peer_address(server)));
    ASSERT_TRUE(owner.has_value()) << owner.error();
    EXPECT_EQ(*owner, OtherUser::kUid);
  }
  ::close(server);
  ::close(listener);
  stranger->finish(10s);
}

// Where no process holds the other end, nobody can be named: an end closed
// by its process (which the kernel keeps a while, as user 0's in
// TIME_WAIT), a port nobody connected from, addresses that are not TCP/IP.
TEST(PeerOwner, AnEndNobodyHoldsHasNoOwner) {
  const int listener = listen_loopback(AF_INET);
  ASSERT_GE(listener, 0);

  Connection closed;
  ASSERT_TRUE(connect_to(listener, closed));
  const sockaddr_storage local = own_address(closed.server);
  const sockaddr_storage remote = peer_address(closed.server);
  // A request left behind and the end closed, as a process would that
  // hands its bytes in and goes: the kernel still finishes the connection.
  ASSERT_EQ(::send(closed.client, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  ::close(std::exchange(closed.client, -1));

  Connection open;
  ASSERT_TRUE(connect_to(listener, open));
  // A port held by a socket that never connects.
  const int unconnected = listen_loopback(AF_INET);
  ASSERT_GE(unconnected, 0);
  const sockaddr_storage nobody = own_address(unconnected);

  sockaddr_storage unix_end{};
  unix_end.ss_family = AF_UNIX;
  const sockaddr_storage v6_end = [] {
    sockaddr_storage a{};
    a.ss_family = AF_INET6;
    return a;
  }();

  struct Case {
    const char* label;
    const sockaddr_storage& local;
    const sockaddr_storage& remote;
  };
  const sockaddr_storage open_local = own_address(open.server);
  const Case cases[] = {
      {"closed by its process", local, remote},
      {"no one on that port", open_local, nobody},
      {"not TCP/IP", unix_end, unix_end},
      {"two families", open_local, v6_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& source : kSources) {
      SCOPED_TRACE(source.name);
      auto owner = source.owner(as_sockaddr(c.local), as_sockaddr(c.remote));
      EXPECT_FALSE(owner.has_value()) << "named user " << *owner;
    }
  }
  ::close(unconnected);
  ::close(listener);
}

// An IPv6 socket connected to ::ffff:127.0.0.1 is an end over IPv4 that the
// kernel keeps as IPv6 with mapped addresses: its owner is named from
// either side, by every table, and a dual-stack listener's view of an IPv4
// client is answered too.
TEST(PeerOwner, AnIpv6SocketConnectedOverIpv4HasItsOwner) {
  struct Case {
    const char* label;
    int listen_family;
    int connect_family;
  };
  const Case cases[] = {
      {"IPv6 client, IPv4 listener", AF_INET, AF_INET6},
      {"IPv4 client, dual-stack IPv6 listener", AF_INET6, AF_INET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int listener = ::socket(c.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage at{};
    socklen_t size;
    if (c.listen_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;  // both families
      const int off = 0;
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      size = sizeof *v6;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener, 8) != 0) {
      ::close(listener);
      if (c.listen_family == AF_INET6) continue;  // IPv6 switched off
      FAIL() << "no IPv4 loopback";
    }
    const std::uint16_t port = port_of(own_address(listener));
    Connection conn;
    conn.client = ::socket(c.connect_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn.client < 0) {
      ::close(listener);
      continue;  // no IPv6 sockets here
    }
    sockaddr_storage to{};
    if (c.connect_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6->sin6_addr), 1);
      v6->sin6_port = htons(port);
      size = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
      size = sizeof *v4;
    }
    ASSERT_EQ(::connect(conn.client, reinterpret_cast<sockaddr*>(&to), size), 0);
    conn.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn.server, 0);
    for (const auto& source : kSources) {
      SCOPED_TRACE(source.name);
      for (int end : {conn.server, conn.client}) {
        SCOPED_TRACE(end == conn.server ? "seen from the server" : "seen from the client");
        auto owner = source.owner(as_sockaddr(own_address(end)), as_sockaddr(peer_address(end)));
        ASSERT_TRUE(owner.has_value()) << owner.error();
        EXPECT_EQ(*owner, ::geteuid());
      }
    }
    ::close(listener);
  }
}

// The /proc tables are read only where the kernel has no socket
// diagnostics: a connection reset before its lookup is one the kernel no
// longer knows, and is refused without a scan (another user's flood of
// such connections would otherwise have every one scan the tables).
TEST(PeerOwner, TheProcTablesAreReadOnlyWithoutSocketDiagnostics) {
  EXPECT_EQ(detail::probe_sock_diag(), detail::SockDiag::kAnswers)
      << "this kernel has no socket diagnostics for TCP";
  const int listener = listen_loopback(AF_INET);
  ASSERT_GE(listener, 0);
  Connection live;
  ASSERT_TRUE(connect_to(listener, live));
  Connection reset;
  ASSERT_TRUE(connect_to(listener, reset));
  const sockaddr_storage reset_local = own_address(reset.server);
  const sockaddr_storage reset_remote = peer_address(reset.server);
  // Closed with a zero linger time: a reset, the end gone at once.
  const linger abort_on_close{1, 0};
  ASSERT_EQ(
      ::setsockopt(reset.client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  ::close(std::exchange(reset.client, -1));

  struct Case {
    detail::SockDiag support;
    bool scans;
  };
  for (const Case& c :
       {Case{detail::SockDiag::kAnswers, false}, Case{detail::SockDiag::kUnknown, false},
        Case{detail::SockDiag::kMissing, true}}) {
    SCOPED_TRACE(static_cast<int>(c.support));
    auto owner = detail::peer_uid_given(as_sockaddr(own_address(live.server)),
                                        as_sockaddr(peer_address(live.server)), c.support);
    ASSERT_TRUE(owner.has_value()) << owner.error();
    EXPECT_EQ(*owner, ::geteuid());

    auto gone =
        detail::peer_uid_given(as_sockaddr(reset_local), as_sockaddr(reset_remote), c.support);
    ASSERT_FALSE(gone.has_value()) << "named user " << *gone;
    EXPECT_EQ(gone.error().find("/proc/net") != std::string::npos, c.scans) << gone.error();
  }
  // The lookup as the server makes it.
  auto gone = peer_uid_of(as_sockaddr(reset_local), as_sockaddr(reset_remote));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().find("/proc/net"), std::string::npos) << gone.error();
  ::close(listener);
}

}  // namespace
}  // namespace quillmar::app::shell
