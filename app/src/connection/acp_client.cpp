#include "app/connection/acp_client.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "connection/acp_members.hpp"
#include "connection/remote_ws_probe.hpp"
#include "engine/acp/protocol.hpp"
#include "engine/core/runtime/tool_call_ids.hpp"

namespace quillmar::app {

using qm::jsonrpc::JsonRpcConnection;
using qm::jsonrpc::JsonRpcError;
namespace json = qm::json;
using detail::member;
using detail::member_or_null;
using detail::string_member;

namespace {

std::atomic<std::uint64_t> g_next_client_serial{1};

// What a request sent with call_future got: its outcome, waited for until
// the deadline when one is given. Fails with "<failed>: timed out after
// <limit> waiting for the answer to <method>" past the deadline, and
// "<failed>: the request was dropped" when no outcome can come.
template <class T>
EngineResult<T> await_answer(qm::OneShotReceiver<T>& pending,
                             const std::optional<AnswerDeadline>& deadline, std::string_view failed,
                             std::string_view method) {
  auto waited = deadline ? pending.wait_until(deadline->deadline, {}) : pending.wait({});
  if (waited) return std::move(waited).value();
  if (waited.error() == qm::RecvError::kTimedOut)
    return qm::Unexpected{EngineError::other(std::string(failed) + ": timed out after " +
                                             deadline->shown + " waiting for the answer to " +
                                             std::string(method))};
  return qm::Unexpected{EngineError::other(std::string(failed) + ": the request was dropped")};
}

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
  // An agent that asks twice under one id at once still has both asked: the
  // later one is shown, and answered, under an id of its own, numbered as
  // the engine numbers the calls it shows apart, so the two never stack.
  auto added = permissions->add(payload.tool_call_id, payload.session_id, client);
  while (!added) {
    std::string id = free_tool_call_id(payload.tool_call_id, [&](std::string_view candidate) {
      return permissions->waits(candidate);
    });
    // Taken meanwhile by a request on another thread: the next free one.
    added = permissions->add(id, payload.session_id, client);
    if (added) payload.tool_call_id = std::move(id);
  }
  auto [serial, rx] = std::move(*added);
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
                                         AcpClientContext context, std::stop_token stop,
                                         std::optional<AnswerDeadline> deadline) {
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
                    std::stop_token cancelled) {
        handle_request_permission(*ctx, serial, std::move(params), std::move(responder),
                                  std::move(cancelled));
      },
      qm::jsonrpc::Dispatch::kInline);
  std::weak_ptr<PendingPermissions> permissions = client.permissions;
  client.connection->on_close(
      [permissions, serial, on_end = ctx->on_end](const qm::jsonrpc::TransportError&) {
        if (auto p = permissions.lock()) p->remove_client(serial);
        if (on_end) on_end();
      });
  client.connection->start();

  InitializeRequest init;
  init.protocol_version = 1;
  init.capabilities.raw = AcpJson{{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                                  {"terminal", false},
                                  {"auth", {{"terminal", false}}}};
  // Whatever the agent answers, it answered: nothing of the reply is used.
  // A stop ends the request itself, so it fails as it does without a
  // deadline; the deadline only bounds the wait.
  auto pending = binder.call_future("initialize", init, json::decode_any, stop);
  auto waited = await_answer(pending, deadline, "ACP initialize failed", "initialize");
  if (!waited) {
    // Closing fails the request, whose late outcome nobody waits for.
    client.close();
    return qm::Unexpected{std::move(waited).error()};
  }
  auto reply = std::move(waited).value();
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
                                             const std::string& cwd, std::stop_token stop,
                                             std::optional<AnswerDeadline> deadline) {
  SessionSubscription sub = client.router->subscribe(session_id);
  // The request ends when the caller stops or the deadline passes,
  // whichever comes first: its outcome then says it was cancelled.
  std::stop_source give_up;
  std::stop_callback forward_stop(stop, [&give_up] { give_up.request_stop(); });
  auto pending =
      qm::jsonrpc::Binder<>(*client.connection)
          .call_future(
              "session/load",
              AcpJson{{"mcpServers", AcpJson::array()}, {"cwd", cwd}, {"sessionId", session_id}},
              json::decode_any, give_up.get_token());
  auto waited = await_answer(pending, deadline, "session/load failed", "session/load");
  if (!waited) {
    give_up.request_stop();
    sub.give_back();
    return qm::Unexpected{std::move(waited).error()};
  }
  auto reply = std::move(waited).value();
  if (!reply) {
    // Not opened: a subscription of the session kept open before goes on
    // hearing its turns.
    sub.give_back();
    // A session busy on the agent's side is a state its user can act on,
    // not an internal error.
    if (auto restored = restore_engine_error(reply.error()))
      return qm::Unexpected{std::move(*restored)};
    return qm::Unexpected{EngineError::other("session/load failed: " + reply.error().display())};
  }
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

}  // namespace quillmar::app
