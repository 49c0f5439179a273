// Which user of this machine owns the other end of a TCP connection made on
// it: what lets a loopback server tell its own user's browser from another
// user's process, which may hold a copy of every byte the browser sends
// but not the browser's socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "support/result.hpp"

namespace quillmar::app::shell {

// The user that owns the socket at the other end of the TCP connection
// whose ends are `local` (getsockname()) and `remote` (getpeername()), as
// the kernel records it: the user that made that socket.
//
// Both addresses are AF_INET or both AF_INET6; the socket looked up is the
// one whose own address is `remote` and whose peer is `local`, so this
// answers only for connections made on this machine. An end whose process
// has let go of it (closed, or in TIME_WAIT) has no owner left to report
// and is an error, as is a connection the kernel does not know.
//
// An IPv6 socket connected over IPv4 (to ::ffff:127.0.0.1, say) is one end
// as much as an IPv4 socket is.
//
// Blocking: one request to the kernel's socket diagnostics over netlink,
// answered in microseconds; only on a kernel without them (found out once,
// at the first call, by looking up a connection of its own), a read of
// /proc/net/tcp and tcp6, whose cost grows with the sockets of the
// machine. Holds no lock and keeps only that finding: thread-safe.
//
// Errors: a short text saying why the owner is not known. A caller that
// trusts the owner must take an error as "unknown" and refuse.
qm::Result<uid_t, std::string> peer_uid_of(const sockaddr& local, const sockaddr& remote);

}  // namespace quillmar::app::shell
