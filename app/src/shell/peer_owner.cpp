#include "app/shell/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "shell/peer_owner_sources.hpp"
#include "support/fs.hpp"

namespace quillmar::app::shell {

namespace detail {

namespace {

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

constexpr bool kSettled = true;

qm::Unexpected<LookupError> failed(std::string text, bool settled = false) {
  return qm::Unexpected{LookupError{std::move(text), settled}};
}

std::size_t address_size(int family) {
  return family == AF_INET6 ? 16 : 4;
}

// The owner recorded for a socket of the kernel's tables, judged: only a
// socket still held by a process (one with an inode) in a connected state
// says who made it. A socket its process closed keeps no owner worth
// trusting, and one in TIME_WAIT reports user 0 whoever made it.
qm::Result<uid_t, LookupError> judge(unsigned state, std::uint64_t inode, uid_t uid) {
  // The kernel's TCP states.
  enum : unsigned {
    kEstablished = 1,
    kFinWait1 = 4,
    kFinWait2 = 5,
    kCloseWait = 8,
    kLastAck = 9,
    kClosing = 11,
  };
  switch (state) {
    case kEstablished:
    case kFinWait1:
    case kFinWait2:
    case kCloseWait:
    case kLastAck:
    case kClosing:
      break;
    default:
      return failed(fmt::format("the other end is not a connected socket (state {})", state),
                    kSettled);
  }
  if (inode == 0) return failed("the other end was closed by its process", kSettled);
  return uid;
}

}  // namespace

qm::Result<TcpSocketId, std::string> other_end_of(const sockaddr& local, const sockaddr& remote) {
  TcpSocketId id;
  if (local.sa_family != remote.sa_family)
    return qm::Unexpected{std::string("the two ends have different address families")};
  id.family = local.sa_family;
  if (id.family == AF_INET) {
    sockaddr_in ours, theirs;
    std::memcpy(&ours, &local, sizeof ours);
    std::memcpy(&theirs, &remote, sizeof theirs);
    std::memcpy(id.address.data(), &theirs.sin_addr, 4);
    std::memcpy(id.peer_address.data(), &ours.sin_addr, 4);
    id.port = ntohs(theirs.sin_port);
    id.peer_port = ntohs(ours.sin_port);
  } else if (id.family == AF_INET6) {
    sockaddr_in6 ours, theirs;
    std::memcpy(&ours, &local, sizeof ours);
    std::memcpy(&theirs, &remote, sizeof theirs);
    std::memcpy(id.address.data(), &theirs.sin6_addr, 16);
    std::memcpy(id.peer_address.data(), &ours.sin6_addr, 16);
    id.port = ntohs(theirs.sin6_port);
    id.peer_port = ntohs(ours.sin6_port);
  } else {
    return qm::Unexpected{fmt::format("not a TCP/IP address (family {})", id.family)};
  }
  return id;
}

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const std::array<std::uint8_t, 16>& address) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin());
}

std::array<std::uint8_t, 16> mapped(const std::array<std::uint8_t, 16>& v4) {
  std::array<std::uint8_t, 16> out{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
  std::copy_n(v4.begin(), 4, out.begin() + 12);
  return out;
}

std::array<std::uint8_t, 16> unmapped(const std::array<std::uint8_t, 16>& v6) {
  std::array<std::uint8_t, 16> out{};
  std::copy_n(v6.begin() + 12, 4, out.begin());
  return out;
}

}  // namespace

std::optional<TcpSocketId> counterpart(const TcpSocketId& id) {
  TcpSocketId other = id;
  if (id.family == AF_INET) {
    other.family = AF_INET6;
    other.address = mapped(id.address);
    other.peer_address = mapped(id.peer_address);
    return other;
  }
  if (id.family != AF_INET6 || !is_mapped(id.address) || !is_mapped(id.peer_address))
    return std::nullopt;
  other.family = AF_INET;
  other.address = unmapped(id.address);
  other.peer_address = unmapped(id.peer_address);
  return other;
}

namespace {

// Whether the kernel's answer is for the socket `id` names, under its own
// family or the counterpart's.
bool describes(const inet_diag_msg& m, const TcpSocketId& id) {
  auto same = [&m](const TcpSocketId& want) {
    const std::size_t bytes = address_size(want.family);
    return m.idiag_family == want.family && ntohs(m.id.idiag_sport) == want.port &&
           ntohs(m.id.idiag_dport) == want.peer_port &&
           std::memcmp(m.id.idiag_src, want.address.data(), bytes) == 0 &&
           std::memcmp(m.id.idiag_dst, want.peer_address.data(), bytes) == 0;
  };
  if (same(id)) return true;
  const auto other = counterpart(id);
  return other && same(*other);
}

}  // namespace

qm::Result<uid_t, LookupError> owner_by_sock_diag(const TcpSocketId& id) {
  qm::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    const int error = errno;
    auto why = failed("cannot open socket diagnostics: " + errno_text(error));
    // Short of descriptors or memory, the kernel may have them all the same.
    why.error.missing = error != EMFILE && error != ENFILE && error != ENOMEM && error != ENOBUFS;
    return why;
  }

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  constexpr std::uint32_t kSequence = 1;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(id.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // Seen from the socket looked up: it is the source, we are the
  // destination.
  request.body.id.idiag_sport = htons(id.port);
  request.body.id.idiag_dport = htons(id.peer_port);
  std::memcpy(request.body.id.idiag_src, id.address.data(), address_size(id.family));
  std::memcpy(request.body.id.idiag_dst, id.peer_address.data(), address_size(id.family));
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failed("socket diagnostics refused the request: " + errno_text(errno));

  // The kernel answers at once; the bound is for a kernel that never does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed("socket diagnostics: " + errno_text(errno));
    if (ready == 0) return failed("socket diagnostics did not answer");
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = ::recvfrom(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return failed("socket diagnostics: " + errno_text(errno));
    // Any process may send to a netlink socket; only the kernel's word
    // counts.
    if (from_size != sizeof from || from.nl_pid != 0) continue;
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0, next; size - at >= sizeof(nlmsghdr); at = next) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
      next = at + NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != kSequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return failed("socket diagnostics gave a truncated error");
        const int error = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error == ENOENT) {
          auto why = failed("socket diagnostics know no such connection");
          why.error.missing = true;
          return why;
        }
        return failed("socket diagnostics: " + errno_text(error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return failed("socket diagnostics gave an answer of another kind");
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Where the connection is gone, the kernel may answer with a
      // listening socket on that port instead: only the very socket asked
      // for is taken. An IPv6 socket connected over IPv4 is answered as the
      // IPv6 socket it is, with mapped addresses.
      if (!describes(*m, id)) return failed("the connection is gone", kSettled);
      return judge(m->idiag_state, m->idiag_inode, m->idiag_uid);
    }
  }
}

namespace {

// An address and port as /proc/net/tcp and tcp6 print them: each 32-bit
// word of the address as the machine reads it, in hexadecimal, then the
// port.
std::string proc_net_form(int family, const std::array<std::uint8_t, 16>& address,
                          std::uint16_t port) {
  std::string text;
  for (std::size_t at = 0; at < address_size(family); at += 4) {
    std::uint32_t word;
    std::memcpy(&word, address.data() + at, 4);
    text += fmt::format("{:08X}", word);
  }
  return text + fmt::format(":{:04X}", port);
}

bool parse_number(std::string_view text, int base, unsigned long long& out) {
  if (text.empty() || text.size() > 20) return false;
  char digits[21];
  std::memcpy(digits, text.data(), text.size());
  digits[text.size()] = '\0';
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(digits, &end, base);
  return errno == 0 && *end == '\0';
}

}  // namespace

namespace {

qm::Result<uid_t, LookupError> owner_in_proc_table(const TcpSocketId& id) {
  const char* path = id.family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::ifstream table(path);
  if (!table) return failed(fmt::format("cannot read {}: {}", path, errno_text(errno)));
  const std::string own = proc_net_form(id.family, id.address, id.port);
  const std::string peer = proc_net_form(id.family, id.peer_address, id.peer_port);
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::string_view rest = line;
    std::string_view fields[10];
    std::size_t n = 0;
    while (n < std::size(fields)) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find(' ');
      fields[n++] = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (n < std::size(fields) || fields[1] != own || fields[2] != peer) continue;
    unsigned long long state = 0, uid = 0, inode = 0;
    if (!parse_number(fields[3], 16, state) || !parse_number(fields[7], 10, uid) ||
        !parse_number(fields[9], 10, inode))
      return failed(fmt::format("cannot read the line of {} for the connection", path));
    return judge(static_cast<unsigned>(state), inode, static_cast<uid_t>(uid));
  }
  if (table.bad()) return failed(fmt::format("cannot read {}", path));
  return failed(fmt::format("{} shows no such connection", path));
}

// The two ends of a loopback connection made here, this process's own.
struct ProbePair {
  qm::UniqueFd listener;
  qm::UniqueFd client;
};

std::optional<ProbePair> probe_pair(sockaddr_in& client_end, sockaddr_in& server_end) {
  ProbePair pair;
  pair.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!pair.listener) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof server_end;
  if (::bind(pair.listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(pair.listener.get(), 1) != 0 ||
      ::getsockname(pair.listener.get(), reinterpret_cast<sockaddr*>(&server_end), &size) != 0)
    return std::nullopt;
  pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Over loopback the handshake ends within connect(), accepted or not.
  if (!pair.client || ::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&server_end),
                                sizeof server_end) != 0)
    return std::nullopt;
  size = sizeof client_end;
  if (::getsockname(pair.client.get(), reinterpret_cast<sockaddr*>(&client_end), &size) != 0)
    return std::nullopt;
  return pair;
}

}  // namespace

qm::Result<uid_t, LookupError> owner_by_proc_net(const TcpSocketId& id) {
  auto found = owner_in_proc_table(id);
  if (found || found.error().settled) return found;
  // An IPv6 socket connected over IPv4 is listed in tcp6 only, with mapped
  // addresses, and an IPv4 socket in tcp only.
  const auto other = counterpart(id);
  if (!other) return found;
  auto found_other = owner_in_proc_table(*other);
  if (found_other || found_other.error().settled) return found_other;
  return failed(fmt::format("{}; {}", found.error().text, found_other.error().text));
}

SockDiag probe_sock_diag() {
  sockaddr_in client_end{}, server_end{};
  const auto pair = probe_pair(client_end, server_end);
  if (!pair) return SockDiag::kUnknown;
  // Seen from the server's end: the client's socket is the other end.
  auto id = other_end_of(reinterpret_cast<const sockaddr&>(server_end),
                         reinterpret_cast<const sockaddr&>(client_end));
  if (!id) return SockDiag::kUnknown;
  auto owner = owner_by_sock_diag(*id);
  if (owner) return SockDiag::kAnswers;
  // A socket that cannot be opened, or a connection known to exist that
  // the kernel does not know: no diagnostics for TCP here.
  if (owner.error().missing) return SockDiag::kMissing;
  return SockDiag::kUnknown;
}

qm::Result<uid_t, std::string> peer_uid_given(const sockaddr& local, const sockaddr& remote,
                                              SockDiag support) {
  auto id = other_end_of(local, remote);
  if (!id) return qm::Unexpected{std::move(id).error()};
  if (support == SockDiag::kMissing) {
    auto by_proc = owner_by_proc_net(*id);
    if (by_proc) return *by_proc;
    return qm::Unexpected{std::move(by_proc.error().text)};
  }
  // The kernel answers for every connection it knows: one it does not know
  // is gone (reset before its lookup, say), and the /proc tables, whose
  // scan grows with every socket of the machine, could say no more.
  auto by_diag = owner_by_sock_diag(*id);
  if (by_diag) return *by_diag;
  return qm::Unexpected{std::move(by_diag.error().text)};
}

}  // namespace detail

qm::Result<uid_t, std::string> peer_uid_of(const sockaddr& local, const sockaddr& remote) {
  // Decided once, at the first connection: the kernel's support does not
  // change while the program runs. A probe that could not tell is tried
  // again at the next one.
  static std::atomic<detail::SockDiag> known{detail::SockDiag::kUnknown};
  detail::SockDiag support = known.load(std::memory_order_relaxed);
  if (support == detail::SockDiag::kUnknown) {
    support = detail::probe_sock_diag();
    if (support != detail::SockDiag::kUnknown) known.store(support, std::memory_order_relaxed);
  }
  return detail::peer_uid_given(local, remote, support);
}

}  // namespace quillmar::app::shell
