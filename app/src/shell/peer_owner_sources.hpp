// The two places peer_uid_of() reads a socket's owner from, apart, so that
// each can be checked against the other. Each keeps peer_uid_of()'s
// contract.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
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
};

qm::Result<TcpSocketId, std::string> other_end_of(const sockaddr& local, const sockaddr& remote);

// One SOCK_DIAG_BY_FAMILY request for exactly that socket.
qm::Result<uid_t, LookupError> owner_by_sock_diag(const TcpSocketId& id);

// A scan of /proc/net/tcp, or /proc/net/tcp6 for AF_INET6.
qm::Result<uid_t, LookupError> owner_by_proc_net(const TcpSocketId& id);

}  // namespace quillmar::app::shell::detail
