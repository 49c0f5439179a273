// The permission requests of an ACP connection that wait for the user, and
// what `permission:request` shows of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/connection/acp_wire.hpp"
#include "app/dto/chat.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"

namespace quillmar::app {

// What `permission:request` shows the user.
struct PermissionRequestPayload {
  std::string connection_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  std::optional<std::string> subagent;
  AcpJson input;  // null when the agent sent none
  bool notified = false;
  friend bool operator==(const PermissionRequestPayload&,
                         const PermissionRequestPayload&) = default;
};
// {"connectionId", "sessionId", "toolCallId", "toolName", "subagent",
// "input", "notified"}.
AcpJson encode(const PermissionRequestPayload& payload);

// The payload of a `session/request_permission` request's params: the tool
// name is the call's title ("tool" without one) with a " (subagent 'N')"
// suffix cut off when the id is "subagent:N:...".
PermissionRequestPayload permission_request_payload(std::string connection_id,
                                                    PermissionRequestParams params);
// The same from params as JSON, read by decode_permission_request; params
// it refuses give the payload of empty params (no ids, the tool "tool").
PermissionRequestPayload permission_request_payload(std::string connection_id,
                                                    const AcpJson& params);

// The permission requests of one connection that wait for the user, by
// tool-call id. Each entry keeps the session it was asked for and the ACP
// client that carried it, so that a cancel of that session, the end of that
// session's turn, or the end of that client settles it: the agent drops such
// waits itself, and a forgotten entry would keep the connection busy for
// good. Thread-safe; the mutex is held for single map operations.
class PendingPermissions {
 public:
  // An answer: a decision, or nothing for "cancelled".
  using Answer = std::optional<dto::Decision>;

  // Delivers the user's decision. Fails with "no pending permission
  // request <id>" when nothing waits under the id.
  EngineResult<void> resolve(const std::string& tool_call_id, dto::Decision decision);
  // Answers every request of the session with the outcome "cancelled".
  void cancel_session(const std::string& session_id);
  // Drops what is left of a session (its turn ended): those requests are
  // answered "reject_once" should the agent still wait.
  void remove_session(const std::string& session_id);
  // Drops what a client carried (it ended).
  void remove_client(std::uint64_t client);
  bool empty() const;
  std::size_t size() const;
  // Whether a request waits under the id.
  bool waits(std::string_view tool_call_id) const;

  struct Entry {
    std::string session_id;
    std::uint64_t client = 0;
    std::uint64_t serial = 0;
    qm::OneShotSender<Answer> tx;
  };
  // Registers a request. Returns the serial of the entry and the receiving
  // end the waiting thread waits on, or nothing when a request waits under
  // the id already: that one is left as it is (it still waits for the
  // user), and the caller registers the new one under an id of its own.
  std::optional<std::pair<std::uint64_t, qm::OneShotReceiver<Answer>>> add(
      const std::string& tool_call_id, std::string session_id, std::uint64_t client);
  // Removes the entry when it is still the one with `serial`.
  void remove_own(const std::string& tool_call_id, std::uint64_t serial);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_serial_ = 1;
};

}  // namespace quillmar::app
