#include "app/connection/acp_client.hpp"

#include <thread>
#include <utility>

#include "connection/remote_ws_probe.hpp"
#include "engine/acp/protocol.hpp"

namespace quillmar::app {

using qm::jsonrpc::JsonRpcConnection;
using qm::jsonrpc::JsonRpcError;
namespace json = qm::json;

namespace {

std::atomic<std::uint64_t> g_next_client_serial{1};

const AcpJson* member(const AcpJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const AcpJson& object, std::string_view key) {
  const AcpJson* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

AcpJson member_or_null(const AcpJson& object, std::string_view key) {
  const AcpJson* v = member(object, key);
  return v ? *v : AcpJson();
}

// The lenient readers below take a repeated member's last value, as a JSON
// object built from the message would.
std::optional<json::Value> last_member(std::optional<json::Value> object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  std::optional<json::Value> found;
  for (const auto& m : object->members())
    if (m.name() == key) found = m.value;
  return found;
}

std::string string_or_empty(std::optional<json::Value> object, std::string_view key) {
  auto v = last_member(object, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

AcpJson json_or_null(std::optional<json::Value> object, std::string_view key) {
  auto v = last_member(object, key);
  return v ? v->to_ordered_json() : AcpJson();
}

// JSON text of a value built in memory, for the readers that take messages;
// text that is not UTF-8 is replaced rather than thrown about.
std::string json_text(const AcpJson& value) {
  return value.dump(-1, ' ', false, AcpJson::error_handler_t::replace);
}

}  // namespace

// --- What the agent sends ------------------------------------------------------------

json::Decoded<std::optional<StreamUpdate>> decode_stream_update(json::Value update) {
  const std::string kind = string_or_empty(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const auto content = last_member(update, "content");
    if (string_or_empty(content, "type") != "text") return std::optional<StreamUpdate>();
    const auto k = last_member(last_member(content, "_meta"), "kind");
    const bool thinking = k && k->is_string() && k->as_string() == "thinking";
    return std::optional<StreamUpdate>(stream::Chunk{string_or_empty(content, "text"), thinking});
  }
  if (kind == "tool_call") {
    return std::optional<StreamUpdate>(stream::ToolCallStarted{
        string_or_empty(update, "toolCallId"), string_or_empty(update, "title"),
        json_or_null(update, "rawInput")});
  }
  if (kind == "tool_call_update") {
    std::string status = string_or_empty(update, "status");
    if (status != "pending" && status != "in_progress" && status != "completed" &&
        status != "failed")
      status = "unknown";
    return std::optional<StreamUpdate>(stream::ToolUpdate{string_or_empty(update, "toolCallId"),
                                                          std::move(status),
                                                          json_or_null(update, "rawOutput")});
  }
  return std::optional<StreamUpdate>();
}

namespace {
constexpr std::string_view kSessionNotificationFields[] = {"sessionId", "update"};
constexpr json::RecordSpec kSessionNotificationSpec{
    "struct SessionNotification", kSessionNotificationFields, 0, /*array_form=*/false};
constexpr std::string_view kPermissionRequestFields[] = {"sessionId", "toolCall"};
constexpr json::RecordSpec kPermissionRequestSpec{
    "struct RequestPermissionRequest", kPermissionRequestFields, 0, /*array_form=*/false};
constexpr std::string_view kToolCallFields[] = {"toolCallId", "title", "rawInput"};
constexpr json::RecordSpec kToolCallSpec{"struct ToolCallUpdate", kToolCallFields, 0,
                                         /*array_form=*/false};
}  // namespace

json::Decoded<SessionUpdateNotification> decode_session_update_notification(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSessionNotificationSpec));
  SessionUpdateNotification n;
  n.session_id = TRY(r.required("sessionId", json::decode_string));
  if (auto update = r.get("update")) n.update = TRY(decode_stream_update(*update));
  return n;
}

json::Decoded<PermissionRequestParams> decode_permission_request(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kPermissionRequestSpec));
  PermissionRequestParams p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  json::Record call = TRY(json::Record::open(TRY(r.require("toolCall")), kToolCallSpec));
  p.tool_call_id = TRY(call.required("toolCallId", json::decode_string));
  if (auto title = call.get("title"); title && title->is_string())
    p.title = std::string(title->as_string());
  if (auto input = call.get("rawInput")) p.raw_input = input->to_ordered_json();
  return p;
}

// --- Router and subscriptions ------------------------------------------------------

SessionSubscription SessionRouter::subscribe(const std::string& session_id) {
  auto [tx, rx] = qm::make_channel<detail::SessionItem>();
  auto handle = std::make_shared<detail::SessionSender>(std::move(tx));
  std::shared_ptr<detail::SessionSender> replaced;
  {
    std::lock_guard lk(mu_);
    auto& slot = entries_[session_id];
    replaced = std::exchange(slot, handle);
  }
  return SessionSubscription(session_id, shared_from_this(), std::move(rx), std::move(handle));
}

void SessionRouter::forward_session_update(SessionUpdateNotification notification) {
  if (!notification.update) return;
  std::shared_ptr<detail::SessionSender> tx;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(notification.session_id);
    if (it == entries_.end()) return;
    tx = it->second;
  }
  tx->send(detail::SessionItem{std::move(notification.update), nullptr});
}

bool SessionRouter::has_entry(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  return entries_.contains(session_id);
}

void SessionRouter::unregister(const std::string& session_id, const detail::SessionSender* own) {
  std::shared_ptr<detail::SessionSender> removed;
  std::lock_guard lk(mu_);
  auto it = entries_.find(session_id);
  if (it != entries_.end() && it->second.get() == own) {
    removed = std::move(it->second);
    entries_.erase(it);
  }
}

SessionSubscription& SessionSubscription::operator=(SessionSubscription&& o) noexcept {
  if (this != &o) {
    release();
    session_id_ = std::move(o.session_id_);
    router_ = std::move(o.router_);
    rx_ = std::move(o.rx_);
    tx_ = std::move(o.tx_);
  }
  return *this;
}

void SessionSubscription::release() noexcept {
  if (router_ && tx_) router_->unregister(session_id_, tx_.get());
  router_.reset();
  tx_.reset();
  rx_ = qm::ChannelReceiver<detail::SessionItem>();
}

// --- Active sessions and turns -----------------------------------------------------

void ActiveSessions::store(SessionSubscription subscription) {
  // The replaced subscription is released outside the lock: its release
  // takes the router's lock, and the two are never held together.
  std::optional<SessionSubscription> replaced;
  {
    std::lock_guard lk(idle_mu_);
    auto it = idle_.find(subscription.session_id());
    if (it != idle_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(subscription);
    } else {
      std::string id = subscription.session_id();
      idle_.emplace(std::move(id), std::move(subscription));
    }
  }
}

std::optional<SessionSubscription> ActiveSessions::take(const std::string& session_id) {
  std::lock_guard lk(idle_mu_);
  auto it = idle_.find(session_id);
  if (it == idle_.end()) return std::nullopt;
  std::optional<SessionSubscription> out(std::move(it->second));
  idle_.erase(it);
  return out;
}

bool ActiveSessions::is_open(const std::string& session_id) const {
  std::lock_guard lk(idle_mu_);
  return idle_.contains(session_id);
}

bool ActiveSessions::is_turn_running(const std::string& session_id) const {
  std::lock_guard lk(running_mu_);
  return running_.contains(session_id);
}

bool ActiveSessions::any_turn_running() const {
  std::lock_guard lk(running_mu_);
  return !running_.empty();
}

EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>& sessions,
                                   const std::string& session_id) {
  std::optional<SessionSubscription> sub = sessions->take(session_id);
  if (!sub) {
    return qm::Unexpected{EngineError::other(
        "session " + session_id +
        " not active \xE2\x80\x94 call activate_session first (or a prompt is already running)")};
  }
  {
    std::lock_guard lk(sessions->running_mu_);
    sessions->running_.insert(session_id);
  }
  return TurnGuard(session_id, std::move(*sub), sessions,
                   sessions->restart_epoch_.load(std::memory_order_acquire));
}

void ActiveSessions::clear() {
  restart_epoch_.fetch_add(1, std::memory_order_acq_rel);
  std::map<std::string, SessionSubscription, std::less<>> closed;
  {
    std::lock_guard lk(idle_mu_);
    closed.swap(idle_);
  }
}

TurnGuard::TurnGuard(TurnGuard&& o) noexcept
    : session_id_(std::move(o.session_id_)),
      subscription_(std::move(o.subscription_)),
      owner_(std::move(o.owner_)),
      epoch_(o.epoch_) {
  o.subscription_.reset();
}

void TurnGuard::release() noexcept {
  if (!owner_) return;
  auto owner = std::move(owner_);
  {
    std::lock_guard lk(owner->running_mu_);
    owner->running_.erase(session_id_);
  }
  std::optional<SessionSubscription> sub = std::move(subscription_);
  subscription_.reset();
  if (sub && owner->restart_epoch_.load(std::memory_order_acquire) == epoch_) {
    owner->store(std::move(*sub));
  }
}

// --- Permissions ---------------------------------------------------------------------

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

std::pair<std::uint64_t, qm::OneShotReceiver<PendingPermissions::Answer>> PendingPermissions::add(
    const std::string& tool_call_id, std::string session_id, std::uint64_t client) {
  auto [tx, rx] = qm::make_oneshot<Answer>();
  std::optional<Entry> replaced;
  std::uint64_t serial = 0;
  {
    std::lock_guard lk(mu_);
    serial = next_serial_++;
    Entry entry{std::move(session_id), client, serial, std::move(tx)};
    auto it = entries_.find(tool_call_id);
    if (it != entries_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      entries_.emplace(tool_call_id, std::move(entry));
    }
  }
  return {serial, std::move(rx)};
}

void PendingPermissions::remove_own(const std::string& tool_call_id, std::uint64_t serial) {
  std::optional<Entry> removed;
  std::lock_guard lk(mu_);
  auto it = entries_.find(tool_call_id);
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
  entry->tx.send(Answer(decision));
  return {};
}

namespace {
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
  for (auto& e : taken) e.tx.send(Answer());
}

void PendingPermissions::remove_session(const std::string& session_id) {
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

namespace {

// The answer to `session/request_permission`: the chosen option, or nothing
// for "cancelled".
struct PermissionOutcome {
  PendingPermissions::Answer selected;
};

AcpJson encode(const PermissionOutcome& outcome) {
  if (!outcome.selected) return AcpJson{{"outcome", {{"outcome", "cancelled"}}}};
  return AcpJson{
      {"outcome",
       {{"outcome", "selected"}, {"optionId", std::string(dto::wire_name(*outcome.selected))}}}};
}

using PermissionResponder = qm::jsonrpc::TypedResponder<PermissionOutcome>;

// Runs inline on the dispatcher: registers, shows and hands the wait to a
// thread of its own, which answers through the responder once the user has.
void handle_request_permission(const AcpClientContext& ctx, std::uint64_t client,
                               PermissionRequestParams params, PermissionResponder responder,
                               std::stop_token stop) {
  PermissionRequestPayload payload =
      permission_request_payload(ctx.connection_id, std::move(params));
  auto permissions = ctx.permissions;
  auto [serial, rx] = permissions->add(payload.tool_call_id, payload.session_id, client);
  if (ctx.emit_permission) ctx.emit_permission(payload);
  std::thread([permissions, id = payload.tool_call_id, serial = serial, rx = std::move(rx),
               responder = std::move(responder), stop = std::move(stop)]() mutable {
    auto answer = rx.wait(stop);
    permissions->remove_own(id, serial);
    if (answer) {
      responder.reply(PermissionOutcome{*answer});
    } else if (answer.error() == qm::RecvError::kClosed) {
      responder.reply(PermissionOutcome{dto::Decision::RejectOnce});
    }
    // Stopped: the connection ended, there is nobody to answer.
  }).detach();
}

}  // namespace

// --- The client --------------------------------------------------------------------

namespace {
void probe_decoded(const detail::RemoteProbe& probe, const SessionUpdateNotification& n) {
  const auto* chunk = n.update ? std::get_if<stream::Chunk>(&*n.update) : nullptr;
  probe.on_stage(detail::RemoteProbe::Stage::kDecoded, detail::ProbeClock::now(),
                 chunk ? std::string_view(chunk->text) : std::string_view());
}
}  // namespace

void AcpClient::close() const {
  if (connection) connection->close();
  if (permissions) permissions->remove_client(serial);
}

EngineResult<AcpClient> start_acp_client(std::shared_ptr<qm::jsonrpc::MessageTransport> transport,
                                         AcpClientContext context, std::stop_token stop) {
  AcpClient client;
  client.connection = std::make_shared<JsonRpcConnection>(std::move(transport));
  client.router = std::make_shared<SessionRouter>();
  if (!context.permissions) context.permissions = std::make_shared<PendingPermissions>();
  client.permissions = context.permissions;
  client.serial = g_next_client_serial.fetch_add(1);

  auto ctx = std::make_shared<const AcpClientContext>(std::move(context));
  qm::jsonrpc::Binder<> binder(*client.connection);
  std::weak_ptr<SessionRouter> router = client.router;
  auto probe = detail::remote_probe();
  if (probe && !probe->on_stage) probe.reset();
  binder.notification(
      "session/update", decode_session_update_notification,
      [router, probe](SessionUpdateNotification n) {
        if (probe) probe_decoded(*probe, n);
        if (auto r = router.lock()) r->forward_session_update(std::move(n));
        if (probe)
          probe->on_stage(detail::RemoteProbe::Stage::kRouted, detail::ProbeClock::now(), {});
      },
      // Routing only queues the update for its turn.
      qm::jsonrpc::NotificationDispatch::kReaderWhenIdle);
  const std::uint64_t serial = client.serial;
  binder.request(
      "session/request_permission", decode_permission_request,
      [ctx, serial](PermissionRequestParams params, PermissionResponder responder,
                    std::stop_token stop) {
        handle_request_permission(*ctx, serial, std::move(params), std::move(responder),
                                  std::move(stop));
      },
      qm::jsonrpc::Dispatch::kInline);
  std::weak_ptr<PendingPermissions> permissions = client.permissions;
  client.connection->on_close([permissions, serial](const qm::jsonrpc::TransportError&) {
    if (auto p = permissions.lock()) p->remove_client(serial);
  });
  client.connection->start();

  InitializeRequest init;
  init.protocol_version = 1;
  init.capabilities.raw = AcpJson{{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                                  {"terminal", false},
                                  {"auth", {{"terminal", false}}}};
  // Whatever the agent answers, it answered: nothing of the reply is used.
  auto reply = binder.call("initialize", init, json::decode_any, stop);
  if (!reply) {
    client.close();
    return qm::Unexpected{EngineError::other("ACP initialize failed: " + reply.error().display())};
  }
  return client;
}

// --- Session requests ----------------------------------------------------------------

dto::SessionSettingsDto session_config_values(const AcpJson& modes, const AcpJson& config_options) {
  dto::SessionSettingsDto out;
  if (string_member(modes, "currentModeId") == "architect") out.mode = dto::SessionMode::Architect;
  if (!config_options.is_array()) return out;
  bool effort_seen = false;
  bool model_seen = false;
  for (const auto& option : config_options) {
    const std::string id = string_member(option, "id");
    if (id == "effort" && !effort_seen) {
      effort_seen = true;
      const std::string v = string_member(option, "currentValue");
      if (v == "low") out.effort = dto::EffortLevel::Low;
      if (v == "medium") out.effort = dto::EffortLevel::Medium;
      if (v == "high") out.effort = dto::EffortLevel::High;
    } else if (id == "model" && !model_seen) {
      model_seen = true;
      // Two providers may list the current model: the agent's own word on
      // which one serves the session comes first.
      if (const AcpJson* own = member(option, "_meta")) {
        const AcpJson* provider = member(*own, "provider");
        if (provider && provider->is_string()) {
          out.provider = provider->get<std::string>();
          continue;
        }
      }
      const AcpJson* current = member(option, "currentValue");
      const AcpJson* entries = member(option, "options");
      if (!current || !current->is_string() || !entries || !entries->is_array()) continue;
      for (const auto& entry : *entries) {
        const AcpJson* value = member(entry, "value");
        if (!value || *value != *current) continue;
        const AcpJson* meta = member(entry, "_meta");
        if (meta) {
          const AcpJson* provider = member(*meta, "provider");
          if (provider && provider->is_string()) out.provider = provider->get<std::string>();
        }
        break;
      }
    }
  }
  return out;
}

EngineResult<NewSession> acp_new_session(const AcpClient& client, const std::string& cwd,
                                         const std::vector<std::string>& skills,
                                         const std::optional<ModelChoice>& model,
                                         std::stop_token stop) {
  AcpJson meta = AcpJson::object();
  if (model) {
    meta["model"] = model->model;
    if (model->provider) meta["provider"] = *model->provider;
  }
  if (!skills.empty()) meta["skills"] = skills;
  auto reply = client.connection->request(
      "session/new", AcpJson{{"cwd", cwd}, {"mcpServers", AcpJson::array()}, {"_meta", meta}},
      stop);
  if (!reply)
    return qm::Unexpected{EngineError::other("session/new failed: " + reply.error().display())};
  // A reply without a text id does not decode as the method's response: a
  // session registered under "" would take the updates of nobody's chat.
  const AcpJson* id_value = member(*reply, "sessionId");
  if (!id_value || !id_value->is_string()) {
    const JsonRpcError error = qm::jsonrpc::parse_error(AcpJson(
        id_value ? "invalid type: `sessionId` is not a string" : "missing field `sessionId`"));
    return qm::Unexpected{EngineError::other("session/new failed: " + error.display())};
  }
  std::string id = id_value->get<std::string>();
  auto settings = session_config_values(member_or_null(*reply, "modes"),
                                        member_or_null(*reply, "configOptions"));
  return NewSession{id, settings, client.router->subscribe(id)};
}

EngineResult<LoadedSession> acp_load_session(const AcpClient& client, const std::string& session_id,
                                             const std::string& cwd, std::stop_token stop) {
  SessionSubscription sub = client.router->subscribe(session_id);
  auto reply = client.connection->request(
      "session/load",
      AcpJson{{"mcpServers", AcpJson::array()}, {"cwd", cwd}, {"sessionId", session_id}}, stop);
  if (!reply)
    return qm::Unexpected{EngineError::other("session/load failed: " + reply.error().display())};
  // The replay of the stored conversation came before the reply; it is
  // history, not a turn.
  while (sub.try_receive()) {
  }
  auto settings = session_config_values(member_or_null(*reply, "modes"),
                                        member_or_null(*reply, "configOptions"));
  return LoadedSession{settings, std::move(sub)};
}

EngineResult<void> acp_set_mode(const AcpClient& client, const std::string& session_id,
                                dto::SessionMode mode, std::stop_token stop) {
  auto reply = client.connection->request(
      "session/set_mode",
      AcpJson{{"sessionId", session_id}, {"modeId", std::string(dto::wire_name(mode))}}, stop);
  if (!reply)
    return qm::Unexpected{
        EngineError::other("session/set_mode failed: " + reply.error().display())};
  return {};
}

qm::Result<void, JsonRpcError> acp_set_config_option(const AcpClient& client,
                                                     const std::string& session_id,
                                                     std::string_view config_id,
                                                     std::string_view value, std::stop_token stop) {
  TRY(client.connection->request("session/set_config_option",
                                 AcpJson{{"sessionId", session_id},
                                         {"configId", std::string(config_id)},
                                         {"value", std::string(value)}},
                                 stop));
  return {};
}

EngineResult<void> acp_set_effort(const AcpClient& client, const std::string& session_id,
                                  dto::EffortLevel effort, std::stop_token stop) {
  auto r = acp_set_config_option(client, session_id, "effort", dto::wire_name(effort), stop);
  if (!r)
    return qm::Unexpected{
        EngineError::other("session/set_config_option failed: " + r.error().display())};
  return {};
}

// --- Prompt turns ----------------------------------------------------------------------

std::optional<StreamUpdate> convert_session_update(const AcpJson& params) {
  const AcpJson* update = member(params, "update");
  if (!update) return std::nullopt;
  auto read = json::decode_text(json_text(*update), decode_stream_update);
  return read ? std::move(*read) : std::nullopt;
}

namespace {

// A JSON integer that is not negative, however the parser typed it.
std::optional<std::uint64_t> as_unsigned(const AcpJson* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<EngineError> restore_engine_error(const JsonRpcError& error) {
  if (!error.data || !error.data->is_object()) return std::nullopt;
  const AcpJson& data = *error.data;
  const std::string kind = string_member(data, "kind");
  if (kind == "http_error") {
    const auto status = as_unsigned(member(data, "status"));
    if (!status || *status > 65535) return std::nullopt;
    std::string body;
    if (const AcpJson* b = member(data, "body"))
      body = b->is_string() ? b->get<std::string>() : b->dump();
    std::optional<RetryAfter> retry;
    if (const auto secs = as_unsigned(member(data, "retry_after_secs")))
      retry = std::chrono::seconds(*secs);
    return EngineError::http(static_cast<std::uint16_t>(*status), std::move(body), retry);
  }
  if (kind == "request_error") {
    const AcpJson* text = member(data, "text");
    const AcpJson* address = member(data, "address");
    if (!text || !text->is_string() || !address || !address->is_string()) return std::nullopt;
    return EngineError::request_unreachable(text->get<std::string>(), address->get<std::string>());
  }
  if (kind == "session_locked") {
    const AcpJson* id = member(data, "session_id");
    const auto pid = as_unsigned(member(data, "pid"));
    const AcpJson* host = member(data, "host");
    if (!id || !id->is_string() || !pid || !host || !host->is_string()) return std::nullopt;
    return EngineError::session_locked(id->get<std::string>(), static_cast<std::uint32_t>(*pid),
                                       host->get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

EngineResult<std::optional<std::string>> convert_prompt_outcome(
    const qm::Result<AcpJson, JsonRpcError>& outcome) {
  if (!outcome) {
    if (auto restored = restore_engine_error(outcome.error()))
      return qm::Unexpected{std::move(*restored)};
    return qm::Unexpected{EngineError::other(outcome.error().display())};
  }
  const std::string reason = string_member(*outcome, "stopReason");
  if (reason == "max_tokens")
    return std::optional<std::string>(
        "the response was cut off at the output token limit (max_tokens)");
  if (reason == "max_turn_requests")
    return std::optional<std::string>(
        "stopped at the iteration limit (max_iterations) before finishing");
  if (reason == "refusal") return std::optional<std::string>("the model declined to respond");
  return std::optional<std::string>();
}

namespace {

// What the reply of `session/prompt` hands the turn: shared so that an
// abandoned turn leaves the reply something to write into.
struct PromptOutcome {
  std::mutex mu;
  std::optional<qm::Result<AcpJson, JsonRpcError>> result;
  std::optional<std::string> task_failure;
};

}  // namespace

EngineResult<std::optional<std::string>> acp_prompt(const AcpClient& client, TurnGuard guard,
                                                    const std::string& session_id,
                                                    const std::string& text,
                                                    std::vector<dto::ImagePayload> images,
                                                    StreamSink sink) {
  struct SettleOnExit {
    const AcpClient& client;
    const std::string& session_id;
    // The agent no longer waits for permissions of a turn that has ended.
    ~SettleOnExit() {
      if (client.permissions) client.permissions->remove_session(session_id);
    }
  } settle{client, session_id};

  PromptRequest request;
  request.session_id = session_id;
  if (!text.empty())
    request.prompt.push_back(PromptBlock{"text", AcpJson{{"type", "text"}, {"text", text}}});
  for (auto& image : images) {
    // The data goes in last: the block's members live in a vector whose
    // growth copies (never moves) the values already in it, and an image is
    // megabytes. The members keep their order on the wire.
    AcpJson block{{"type", "image"}, {"data", nullptr}, {"mimeType", image.mime_type}};
    block["data"] = std::move(image.data);
    request.prompt.push_back(PromptBlock{"image", std::move(block)});
  }
  images.clear();

  SessionSubscription* sub = guard.subscription();
  if (!sub) return qm::Unexpected{EngineError::other("prompt turn session state gone")};

  auto outcome = std::make_shared<PromptOutcome>();
  const void* turn = outcome.get();
  {
    // The reply comes on the dispatcher after every update before it on the
    // wire (or at once on this thread when the request cannot be sent), and
    // its marker ends the loop below behind those updates.
    auto tx = sub->sender();
    auto on_reply = [tx, outcome, turn](qm::Result<AcpJson, JsonRpcError> r) {
      {
        std::lock_guard lk(outcome->mu);
        outcome->result.emplace(std::move(r));
      }
      tx.send(detail::SessionItem{std::nullopt, turn});
    };
    try {
      // The stop reason is read leniently (convert_prompt_outcome): any
      // result the agent sends is an answer.
      qm::jsonrpc::Binder<>(*client.connection)
          .call_async("session/prompt", std::move(request), json::decode_any, std::move(on_reply));
    } catch (...) {
      {
        std::lock_guard lk(outcome->mu);
        if (!outcome->result) outcome->task_failure = qm::describe_current_exception();
      }
      tx.send(detail::SessionItem{std::nullopt, turn});
    }
  }

  for (;;) {
    auto item = sub->receive({});
    if (!item) {
      // The channel cannot close while the subscription holds its sender.
      return qm::Unexpected{EngineError::other("prompt turn session state gone")};
    }
    if (item->turn == turn) break;
    if (item->turn != nullptr) continue;  // a marker of an earlier, abandoned turn
    if (item->update && sink) (*sink)(std::move(*item->update));
  }
  sink.reset();
  EngineResult<std::optional<std::string>> converted;
  {
    std::lock_guard lk(outcome->mu);
    if (outcome->result) {
      converted = convert_prompt_outcome(*outcome->result);
    } else {
      converted = qm::Unexpected{
          EngineError::other("prompt task failed: " + outcome->task_failure.value_or("unknown"))};
    }
  }
  { TurnGuard released = std::move(guard); }
  return converted;
}

EngineResult<void> acp_cancel(const AcpClient& client, const std::string& session_id) {
  auto sent = client.connection->notify("session/cancel", AcpJson{{"sessionId", session_id}});
  // Waiting permission requests of the session are answered whether or not
  // the notification went out: a cancelled turn must not leave them behind.
  if (client.permissions) client.permissions->cancel_session(session_id);
  if (!sent)
    return qm::Unexpected{EngineError::other("session/cancel failed: " + sent.error().display())};
  return {};
}

}  // namespace quillmar::app
