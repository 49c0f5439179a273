/*
 * Turns an agent's permission request into a payload that can be encoded as JSON, and keeps the
 * table of requests still waiting for an answer. Each waiting request is keyed by tool call id and
 * holds the sending half of a one-shot channel, whose receiver goes to the caller of add. An entry
 * is taken out of the table under the mutex before its sender is used, so a request is answered at
 * most once.
 */
#include "app/connection/pending_permissions.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "connection/acp_members.hpp"

namespace quillmar::app {

namespace json = qm::json;
using detail::json_text;

// A missing subagent is written as null, so the key is present either way.
AcpJson encode(const PermissionRequestPayload& p) {
  return AcpJson{{"connectionId", p.connection_id},
                 {"sessionId", p.session_id},
                 {"toolCallId", p.tool_call_id},
                 {"toolName", p.tool_name},
                 {"subagent", p.subagent ? AcpJson(*p.subagent) : AcpJson()},
                 {"input", p.input},
                 {"notified", p.notified}};
}

PermissionRequestPayload permission_request_payload(std::string connection_id,
                                                    const AcpJson& params) {
  // Params that fail to decode do not stop the request: it goes on with default fields.
  auto read = json::decode_text(json_text(params), decode_permission_request);
  return permission_request_payload(std::move(connection_id),
                                    read ? std::move(*read) : PermissionRequestParams{});
}

PermissionRequestPayload permission_request_payload(std::string connection_id,
                                                    PermissionRequestParams params) {
  PermissionRequestPayload p;
  p.connection_id = std::move(connection_id);
  p.session_id = std::move(params.session_id);
  p.tool_call_id = std::move(params.tool_call_id);
  p.tool_name = params.title ? std::move(*params.title) : std::string("tool");
  p.input = std::move(params.raw_input);

  // An id "subagent:review:c7" with the title "Read (subagent 'review')" gives subagent "review"
  // and tool name "Read". The id itself stays whole, since it is the key for the answer. Without a
  // second colon nothing is split off.
  constexpr std::string_view kPrefix = "subagent:";
  std::string_view id = p.tool_call_id;
  if (id.starts_with(kPrefix)) {
    auto end = id.find(':', kPrefix.size());
    if (end != std::string_view::npos) {
      std::string name(id.substr(kPrefix.size(), end - kPrefix.size()));
      std::string suffix = " (subagent '" + name + "')";
      if (p.tool_name.ends_with(suffix)) p.tool_name.resize(p.tool_name.size() - suffix.size());
      p.subagent = std::move(name);
    }
  }
  return p;
}

std::optional<std::pair<std::uint64_t, qm::OneShotReceiver<PendingPermissions::Answer>>>
PendingPermissions::add(const std::string& tool_call_id, std::string session_id,
                        std::uint64_t client) {
  auto [tx, rx] = qm::make_oneshot<Answer>();
  std::uint64_t serial = 0;
  {
    std::lock_guard lk(mu_);
    // A duplicate id is refused, leaving the first waiter's entry untouched and using up no
    // serial.
    if (entries_.contains(tool_call_id)) return std::nullopt;
    serial = next_serial_++;
    entries_.emplace(tool_call_id, Entry{std::move(session_id), client, serial, std::move(tx)});
  }
  return std::pair{serial, std::move(rx)};
}

void PendingPermissions::remove_own(const std::string& tool_call_id, std::uint64_t serial) {
  // Declared before the lock so that the entry, with its sender, is destroyed after the mutex is
  // released.
  std::optional<Entry> removed;
  std::lock_guard lk(mu_);
  auto it = entries_.find(tool_call_id);
  // An id can be added again once its entry is gone. If serial 4 was resolved and the id now waits
  // as serial 5, a late removal for 4 must leave it alone.
  if (it != entries_.end() && it->second.serial == serial) {
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

EngineResult<void> PendingPermissions::resolve(const std::string& tool_call_id,
                                               dto::Decision decision) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(tool_call_id);
    if (it == entries_.end())
      return qm::Unexpected{EngineError::other("no pending permission request " + tool_call_id)};
    entry.emplace(std::move(it->second));
    entries_.erase(it);
  }
  // Sent outside the lock, so whatever the send wakes can call back into this table.
  entry->tx.send(Answer(decision));
  return {};
}

namespace {
// Moves the matching entries out under the lock and returns them, so callers send to or destroy
// them with the mutex free.
template <class Pred>
std::vector<PendingPermissions::Entry> take_matching(
    std::mutex& mu, std::map<std::string, PendingPermissions::Entry, std::less<>>& entries,
    Pred pred) {
  std::vector<PendingPermissions::Entry> out;
  std::lock_guard lk(mu);
  for (auto it = entries.begin(); it != entries.end();) {
    if (pred(it->second)) {
      out.push_back(std::move(it->second));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}
}  // namespace

void PendingPermissions::cancel_session(const std::string& session_id) {
  auto taken =
      take_matching(mu_, entries_, [&](const Entry& e) { return e.session_id == session_id; });
  // An empty answer tells each waiter that no decision was made.
  for (auto& e : taken) e.tx.send(Answer());
}

void PendingPermissions::remove_session(const std::string& session_id) {
  // The returned entries are dropped at once, their senders unused; cancel_session is the variant
  // that answers.
  take_matching(mu_, entries_, [&](const Entry& e) { return e.session_id == session_id; });
}

void PendingPermissions::remove_client(std::uint64_t client) {
  take_matching(mu_, entries_, [&](const Entry& e) { return e.client == client; });
}

bool PendingPermissions::empty() const {
  std::lock_guard lk(mu_);
  return entries_.empty();
}

std::size_t PendingPermissions::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool PendingPermissions::waits(std::string_view tool_call_id) const {
  std::lock_guard lk(mu_);
  // The map's transparent comparator lets the view be looked up without building a string.
  return entries_.find(tool_call_id) != entries_.end();
}

}  // namespace quillmar::app
