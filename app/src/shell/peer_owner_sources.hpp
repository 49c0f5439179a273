// The two places peer_uid_of() reads a socket's owner from, apart, so that
// each can be checked against the other. Each keeps peer_uid_of()'s
// contract.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/peer_owner.hpp"

namespace quillmar::app::shell::detail {

// The socket at the other end: its own address and port (the caller's
// remote end) and its peer's (the caller's local end). Addresses in
// network byte order, the first 4 bytes used for AF_INET; ports in host
// order.
struct TcpSocketId {
  int family = AF_INET;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> peer_address{};
  std::uint16_t peer_port = 0;
};

// Why a table did not give an owner; `settled` when it found the socket (or
// found it gone) and another table could say no more.
struct LookupError {
  std::string text;
  bool settled = false;
  // Socket diagnostics could not be asked at all, or said "no such
  // socket": for a connection known to exist, a kernel without them.
  bool missing = false;
};

qm::Result<TcpSocketId, std::string> other_end_of(const sockaddr& local, const sockaddr& remote);

// The same socket as the other family writes it: both addresses of an
// AF_INET id as IPv4-mapped IPv6 ones (::ffff:a.b.c.d), and back; nullopt
// for an AF_INET6 id whose addresses are not both mapped. The kernel keeps
// an IPv6 socket connected over IPv4 under its IPv6 addresses, and answers
// for it under either.
std::optional<TcpSocketId> counterpart(const TcpSocketId& id);

// One SOCK_DIAG_BY_FAMILY request for exactly that socket.
qm::Result<uid_t, LookupError> owner_by_sock_diag(const TcpSocketId& id);

// A scan of /proc/net/tcp, or /proc/net/tcp6 for AF_INET6, then of the
// other one for the counterpart.
qm::Result<uid_t, LookupError> owner_by_proc_net(const TcpSocketId& id);

// Whether the kernel answers socket diagnostics for TCP. It says "no such
// socket" both for a connection that is gone and where it has no such
// diagnostics at all, so only a lookup of a connection known to exist
// tells the two apart.
enum class SockDiag {
  kAnswers,
  kMissing,  // the /proc tables are the only source
  kUnknown,  // the probe itself failed (out of descriptors, say)
};
SockDiag probe_sock_diag();

// peer_uid_of() with the kernel's support given: /proc is scanned only
// where socket diagnostics are kMissing.
qm::Result<uid_t, std::string> peer_uid_given(const sockaddr& local, const sockaddr& remote,
                                              SockDiag support);

}  // namespace quillmar::app::shell::detail
