#include "engine/acp/server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/llm/resolve.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/subagents.hpp"
#include "support/time.hpp"

namespace quillmar {

using nlohmann::ordered_json;
using qm::jsonrpc::Dispatch;
using qm::jsonrpc::Incoming;
using qm::jsonrpc::JsonRpcConnection;
using qm::jsonrpc::Responder;
using qm::jsonrpc::TransportError;
namespace json = qm::json;

// --- Status and reply shapes ------------------------------------------------------------

namespace {

ordered_json models_info(const Config& config) {
  ordered_json providers = ordered_json::object();
  for (const auto& [name, entry] : config.providers) {
    ordered_json p = ordered_json::object();
    p["default_model"] = entry.default_model;
    p["models"] = entry.models;
    providers[name] = std::move(p);
  }
  ordered_json info = ordered_json::object();
  info["default_provider"] = config.default_provider;
  info["providers"] = std::move(providers);
  return info;
}

}  // namespace

ordered_json agent_status(const RuntimeState& runtime) {
  ordered_json status = ordered_json::object();
  status["models"] = models_info(runtime.config);
  ordered_json servers = ordered_json::array();
  for (const auto& s : runtime.mcp_statuses) servers.push_back(to_json(s));
  status["mcp_servers"] = std::move(servers);
  // An unreadable skills directory is not the client's problem: it just
  // learns of no skills.
  if (auto skills = list_markdown_files(runtime.files.skills_dir)) status["skills"] = *skills;
  ordered_json tools = ordered_json::array();
  if (runtime.tools) {
    for (const auto& d : runtime.tools->definitions()) tools.push_back(to_json(d));
  }
  status["tools"] = std::move(tools);
  status["work_dir"] = runtime.work_dir.string();
  ordered_json thinking = ordered_json::object();
  thinking["meta_key"] = "kind";
  thinking["meta_value"] = "thinking";
  status["thinking"] = std::move(thinking);
  return status;
}

std::uint16_t negotiate_protocol_version(std::uint16_t client_version) noexcept {
  return std::min(client_version, kProtocolVersion);
}

ordered_json initialize_reply(const RuntimeState& runtime, std::uint16_t client_version) {
  ordered_json prompt = ordered_json::object();
  prompt["image"] = true;
  prompt["audio"] = false;
  prompt["embeddedContext"] = false;
  ordered_json mcp = ordered_json::object();
  mcp["http"] = false;
  mcp["sse"] = false;
  ordered_json sessions = ordered_json::object();
  sessions["list"] = ordered_json::object();
  ordered_json capabilities = ordered_json::object();
  capabilities["loadSession"] = true;
  capabilities["promptCapabilities"] = std::move(prompt);
  capabilities["mcpCapabilities"] = std::move(mcp);
  capabilities["sessionCapabilities"] = std::move(sessions);

  ordered_json info = ordered_json::object();
  info["name"] = kAgentName;
  info["version"] = kAgentVersion;

  ordered_json reply = ordered_json::object();
  reply["protocolVersion"] = negotiate_protocol_version(client_version);
  reply["agentCapabilities"] = std::move(capabilities);
  reply["authMethods"] = ordered_json::array();
  reply["agentInfo"] = std::move(info);
  reply["_meta"] = agent_status(runtime);
  return reply;
}

std::string format_updated_at(qm::Timestamp t) {
  std::string text = qm::format_rfc3339(t);
  // The formatter writes UTC as "Z"; clients of the session list expect
  // the numeric offset.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

ordered_json session_info(const ConversationMeta& meta) {
  ordered_json entry = ordered_json::object();
  entry["sessionId"] = meta.id.to_string();
  entry["cwd"] = meta.cwd ? meta.cwd->string() : std::string("/");
  if (meta.title) entry["title"] = *meta.title;
  entry["updatedAt"] = format_updated_at(meta.updated_at);
  return entry;
}

// --- Request params ---------------------------------------------------------------------

namespace {

// Every ACP params object may carry members this engine does not read
// (`_meta`, `mcpServers`, `clientInfo`, newer fields): they are skipped.
template <std::size_t N>
constexpr json::RecordSpec params_spec(std::string_view name, const std::string_view (&fields)[N]) {
  return json::RecordSpec{name, fields, 0, false, false};
}

struct InitializeParams {
  std::uint16_t protocol_version = 0;
  ClientCapabilities capabilities;
};
constexpr std::string_view kInitializeFields[] = {"protocolVersion", "clientCapabilities"};
constexpr auto kInitializeSpec = params_spec("struct InitializeRequest", kInitializeFields);

json::Decoded<InitializeParams> decode_initialize(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kInitializeSpec));
  InitializeParams p;
  p.protocol_version = TRY(r.required("protocolVersion", json::decode_u16));
  if (auto caps = TRY(r.optional("clientCapabilities", decode_client_capabilities))) {
    p.capabilities = std::move(*caps);
  }
  return p;
}

struct NewSessionParams {
  std::string cwd;
  std::optional<ordered_json> meta;
};
constexpr std::string_view kNewSessionFields[] = {"cwd", "_meta"};
constexpr auto kNewSessionSpec = params_spec("struct NewSessionRequest", kNewSessionFields);

json::Decoded<NewSessionParams> decode_new_session(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kNewSessionSpec));
  NewSessionParams p;
  p.cwd = TRY(r.required("cwd", json::decode_string));
  p.meta = TRY(r.optional("_meta", json::decode_any));
  return p;
}

constexpr std::string_view kLoadSessionFields[] = {"sessionId", "cwd"};
constexpr auto kLoadSessionSpec = params_spec("struct LoadSessionRequest", kLoadSessionFields);

json::Decoded<LoadSessionRequest> decode_load_session(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kLoadSessionSpec));
  LoadSessionRequest p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  p.cwd = TRY(r.required("cwd", json::decode_string));
  return p;
}

constexpr std::string_view kListSessionsFields[] = {"cwd"};
constexpr auto kListSessionsSpec = params_spec("struct ListSessionsRequest", kListSessionsFields);

// Every member of the request is optional, so absent params are read as
// an empty request.
json::Decoded<std::optional<std::string>> decode_list_sessions(json::Value v) {
  if (v.is_null()) return std::optional<std::string>{};
  json::Record r = TRY(json::Record::open(v, kListSessionsSpec));
  return r.optional("cwd", json::decode_string);
}

struct PromptParams {
  std::string session_id;
  std::vector<PromptBlock> prompt;
};
constexpr std::string_view kPromptFields[] = {"sessionId", "prompt"};
constexpr auto kPromptSpec = params_spec("struct PromptRequest", kPromptFields);

json::Decoded<PromptParams> decode_prompt(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kPromptSpec));
  PromptParams p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  p.prompt = TRY(r.required("prompt", decode_prompt_blocks));
  return p;
}

constexpr std::string_view kCancelFields[] = {"sessionId"};
constexpr auto kCancelSpec = params_spec("struct CancelNotification", kCancelFields);

json::Decoded<std::string> decode_cancel(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kCancelSpec));
  return r.required("sessionId", json::decode_string);
}

struct SetModeParams {
  std::string session_id;
  std::string mode_id;
};
constexpr std::string_view kSetModeFields[] = {"sessionId", "modeId"};
constexpr auto kSetModeSpec = params_spec("struct SetSessionModeRequest", kSetModeFields);

json::Decoded<SetModeParams> decode_set_mode(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSetModeSpec));
  SetModeParams p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  p.mode_id = TRY(r.required("modeId", json::decode_string));
  return p;
}

struct SetConfigOptionParams {
  std::string session_id;
  std::string config_id;
  // Checked by the handler: its errors are the option's own, not a
  // decoding failure.
  ordered_json value;
};
constexpr std::string_view kSetConfigOptionFields[] = {"sessionId", "configId", "value"};
constexpr auto kSetConfigOptionSpec =
    params_spec("struct SetSessionConfigOptionRequest", kSetConfigOptionFields);

json::Decoded<SetConfigOptionParams> decode_set_config_option(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSetConfigOptionSpec));
  SetConfigOptionParams p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  p.config_id = TRY(r.required("configId", json::decode_string));
  p.value = TRY(r.required("value", json::decode_any));
  return p;
}

using Reply = qm::Result<ordered_json, JsonRpcError>;

Reply acp_reply(EngineResult<ordered_json> result) {
  if (!result) return qm::Unexpected{engine_error_to_acp(std::move(result).error())};
  return std::move(result).value();
}

}  // namespace

// --- Server state ---------------------------------------------------------------------------

struct AcpServer::State {
  RuntimeHandle runtime;
  std::shared_ptr<ClientCapabilitiesRecord> capabilities =
      std::make_shared<ClientCapabilitiesRecord>();
  // Weak: the connection holds the handlers, which hold this state.
  std::weak_ptr<JsonRpcConnection> connection;

  mutable qm::Mutex mu;
  // The turns this connection started and that still run, by turn number:
  // the end of the connection stops them through their own stop sources.
  std::map<std::uint64_t, std::stop_source> running QM_GUARDED_BY(mu);
  std::uint64_t next_turn QM_GUARDED_BY(mu) = 0;
  std::optional<TransportError> close_reason QM_GUARDED_BY(mu);

  // The prompt turns; each owns what it uses.
  qm::TaskGroup turns;

  // The turn's number and stop source; nullopt when the connection has
  // already ended and the turn must not start.
  std::optional<std::pair<std::uint64_t, std::stop_token>> begin_turn() {
    qm::MutexLock lk(mu);
    if (close_reason) return std::nullopt;
    const std::uint64_t number = next_turn++;
    return std::pair{number, running[number].get_token()};
  }

  void end_turn(std::uint64_t number) {
    qm::MutexLock lk(mu);
    running.erase(number);
  }

  void connection_ended(const TransportError& reason) {
    qm::MutexLock lk(mu);
    if (!close_reason) close_reason = reason;
    // Only this connection's own turns: a session may also be prompted
    // through another connection, whose turn must go on.
    for (auto& [_, stop] : running) stop.request_stop();
  }
};

namespace {

using State = AcpServer::State;

// Everything one prompt turn owns; the turn task holds it alone.
struct PromptTurn {
  std::shared_ptr<State> state;
  Responder responder;
  std::uint64_t number = 0;
  std::stop_token stop;
  TurnStart start;
  std::vector<ContentBlock> content;
  std::shared_ptr<const PermissionHandler> permission;
  std::shared_ptr<const FileSystem> file_system;
  SessionUpdateSender send;
};

void run_turn(PromptTurn& turn) {
  // Counted out before the answer goes: once the client has its answer,
  // the connection's end must no longer cancel the session.
  struct Running {
    State& state;
    std::uint64_t number;
    ~Running() { state.end_turn(number); }
  };
  EngineResult<PromptStopReason> reason = PromptStopReason::EndTurn;
  {
    Running running{*turn.state, turn.number};
    reason = run_prompt_turn(turn.state->runtime, std::move(turn.start), std::move(turn.content),
                             std::move(turn.permission), std::move(turn.file_system),
                             std::move(turn.send), turn.stop);
  }
  if (!reason) {
    turn.responder.reply_error(engine_error_to_acp(std::move(reason).error()));
    return;
  }
  ordered_json result = ordered_json::object();
  result["stopReason"] = std::string(to_string(*reason));
  turn.responder.reply(std::move(result));
}

// Sends the turn's updates; once the connection has ended they are dropped
// (the end of the connection has stopped the turn).
SessionUpdateSender update_sender(std::shared_ptr<JsonRpcConnection> connection) {
  return [connection = std::move(connection)](ordered_json params) {
    (void)connection->notify("session/update", std::move(params));
  };
}

void handle_session_prompt(const std::shared_ptr<State>& state, const Incoming& in,
                           Responder responder) {
  auto params = decode_prompt(in.params ? in.params->value() : qm::jsonrpc::detail::null_value());
  if (!params) {
    responder.reply_error(
        qm::jsonrpc::detail::params_error(std::move(params).error(), in.params.has_value()));
    return;
  }
  auto connection = state->connection.lock();
  if (!connection) return;  // the server is gone; the reply could not be sent anyway

  auto content = convert_prompt(params->prompt);
  if (!content) {
    responder.reply_error(engine_error_to_acp(std::move(content).error()));
    return;
  }
  // Begun here, on the dispatcher, rather than on the turn's own thread: the
  // turn lock, the session's new token and the settings the turn runs with
  // are then taken in wire order, so a mode or model change sent right behind
  // the prompt waits for the next turn, a second prompt right behind it is
  // the one refused, and a cancel right behind it reaches it.
  auto start = begin_prompt_turn(*state->runtime, params->session_id);
  if (!start) {
    responder.reply_error(engine_error_to_acp(std::move(start).error()));
    return;
  }
  auto begun = state->begin_turn();
  if (!begun) return;  // the connection has ended; dropping the start frees the session

  auto turn = std::make_shared<PromptTurn>(
      PromptTurn{state, std::move(responder), begun->first, begun->second, std::move(start).value(),
                 std::move(content).value(), nullptr, nullptr, nullptr});
  turn->permission =
      std::make_shared<AcpPermissionHandler>(params->session_id, connection, state->runtime->tools);
  turn->file_system =
      std::make_shared<AcpFileSystem>(params->session_id, connection, state->capabilities);
  turn->send = update_sender(connection);
  // Hand the turn on and return, so that this connection keeps serving
  // cancels and other requests while it runs.
  state->turns.spawn([turn = std::move(turn)]() mutable {
    // Released inside the task's body: the task may hold the last reference
    // to the server state, and a task group must not be destroyed by one of
    // its own threads after that thread has counted as finished.
    auto owned = std::move(turn);
    try {
      run_turn(*owned);
    } catch (...) {
      owned->responder.reply_error(qm::jsonrpc::internal_error(
          ordered_json("prompt turn failed: " + qm::jsonrpc::detail::describe_exception())));
    }
  });
}

Reply handle_initialize(const std::shared_ptr<State>& state, InitializeParams params) {
  state->capabilities->replace(std::move(params.capabilities));
  return initialize_reply(*state->runtime, params.protocol_version);
}

Reply handle_session_set_mode(const std::shared_ptr<State>& state, const SetModeParams& params) {
  // The mode is checked before the session is looked up, so an unknown mode
  // is reported as such even for an unknown session.
  auto mode = agent_mode_from_name(params.mode_id);
  if (!mode) {
    return qm::Unexpected{engine_error_to_acp(
        EngineError::invalid_argument("unknown session mode: " + params.mode_id))};
  }
  if (auto set = state->runtime->set_mode(params.session_id, *mode); !set) {
    return qm::Unexpected{engine_error_to_acp(std::move(set).error())};
  }
  return ordered_json::object();
}

Reply handle_session_set_config_option(const std::shared_ptr<State>& state,
                                       const SetConfigOptionParams& params) {
  auto& runtime = *state->runtime;
  const bool is_model = params.config_id == "model";
  if (!is_model && params.config_id != "effort") {
    return qm::Unexpected{qm::jsonrpc::invalid_params(
        ordered_json("unknown session config option '" + params.config_id + "'"))};
  }
  if (!params.value.is_string()) {
    return qm::Unexpected{qm::jsonrpc::invalid_params(
        ordered_json(params.config_id + " config option requires a value id"))};
  }
  const auto& value = params.value.get_ref<const std::string&>();
  if (is_model) {
    auto resolved = resolve_model(runtime.config, std::string_view(value));
    if (!resolved) return qm::Unexpected{engine_error_to_acp(std::move(resolved).error())};
    auto set = runtime.set_session_model(params.session_id, std::move(resolved).value());
    if (!set) return qm::Unexpected{engine_error_to_acp(std::move(set).error())};
  } else {
    auto effort = effort_from_name(value);
    if (!effort) {
      return qm::Unexpected{engine_error_to_acp(EngineError::invalid_argument(
          "unknown effort: " + value + " (expected default, low, medium or high)"))};
    }
    auto set = runtime.set_session_effort(params.session_id, *effort);
    if (!set) return qm::Unexpected{engine_error_to_acp(std::move(set).error())};
  }
  auto settings = runtime.session_settings(params.session_id);
  if (!settings) return qm::Unexpected{engine_error_to_acp(std::move(settings).error())};
  ordered_json reply = ordered_json::object();
  reply["configOptions"] =
      session_config_options_json(runtime.config, settings->model, settings->effort);
  return reply;
}

Reply handle_session_load(const std::shared_ptr<State>& state, const LoadSessionRequest& params) {
  auto connection = state->connection.lock();
  if (!connection) return qm::Unexpected{qm::jsonrpc::internal_error()};
  // The replay is queued ahead of the reply on the same writer, so the
  // client has every update before it learns that the load is done.
  SessionUpdateSender send = [connection](ordered_json update) {
    (void)connection->notify("session/update", std::move(update));
  };
  return acp_reply(state->runtime->load_session(params, send));
}

Reply handle_session_list(const std::shared_ptr<State>& state,
                          const std::optional<std::string>& cwd) {
  std::optional<std::filesystem::path> filter;
  if (cwd) filter.emplace(*cwd);
  auto metas = state->runtime->list_conversations(filter);
  if (!metas) return qm::Unexpected{engine_error_to_acp(std::move(metas).error())};
  ordered_json sessions = ordered_json::array();
  for (const auto& meta : *metas) sessions.push_back(session_info(meta));
  ordered_json reply = ordered_json::object();
  reply["sessions"] = std::move(sessions);
  return reply;
}

void register_handlers(JsonRpcConnection& conn, const std::shared_ptr<State>& state) {
  // Short handlers whose order relative to prompts matters run inline; the
  // ones that read files run on threads of their own.
  conn.on_request(
      "initialize", decode_initialize,
      [state](InitializeParams p) { return handle_initialize(state, std::move(p)); },
      Dispatch::kInline);
  conn.on_request("session/new", decode_new_session, [state](NewSessionParams p) {
    return acp_reply(state->runtime->create_runtime_session(std::filesystem::path(p.cwd), p.meta));
  });
  conn.on_request("session/load", decode_load_session,
                  [state](LoadSessionRequest p) { return handle_session_load(state, p); });
  conn.on_request("session/list", decode_list_sessions, [state](std::optional<std::string> cwd) {
    return handle_session_list(state, cwd);
  });
  conn.on_raw_request(
      "session/prompt",
      [state](const Incoming& in, Responder responder) {
        handle_session_prompt(state, in, std::move(responder));
      },
      Dispatch::kInline);
  conn.on_request(
      "session/set_mode", decode_set_mode,
      [state](SetModeParams p) { return handle_session_set_mode(state, p); }, Dispatch::kInline);
  conn.on_request(
      "session/set_config_option", decode_set_config_option,
      [state](SetConfigOptionParams p) { return handle_session_set_config_option(state, p); },
      Dispatch::kInline);
  conn.on_notification("session/cancel", decode_cancel,
                       [state](std::string session_id) { state->runtime->cancel(session_id); });
  conn.on_close([state](const TransportError& reason) { state->connection_ended(reason); });
}

}  // namespace

// --- AcpServer ------------------------------------------------------------------------------

std::shared_ptr<AcpServer> AcpServer::start(
    std::shared_ptr<qm::jsonrpc::MessageTransport> transport, RuntimeHandle runtime) {
  std::shared_ptr<AcpServer> server(new AcpServer());
  server->state_ = std::make_shared<State>();
  server->state_->runtime = std::move(runtime);
  server->connection_ = std::make_shared<JsonRpcConnection>(std::move(transport));
  server->state_->connection = server->connection_;
  register_handlers(*server->connection_, server->state_);
  server->connection_->start();
  return server;
}

AcpServer::~AcpServer() {
  if (connection_) connection_->close();
}

void AcpServer::close() {
  connection_->close();
}

bool AcpServer::wait_closed(std::stop_token stop) {
  return connection_->wait_closed(stop) && state_->turns.wait(stop);
}

std::optional<TransportError> AcpServer::close_reason() const {
  qm::MutexLock lk(state_->mu);
  return state_->close_reason;
}

std::shared_ptr<const ClientCapabilitiesRecord> AcpServer::client_capabilities() const {
  return state_->capabilities;
}

qm::Result<void, TransportError> serve_acp(std::shared_ptr<qm::jsonrpc::MessageTransport> transport,
                                           RuntimeHandle runtime) {
  auto server = AcpServer::start(std::move(transport), std::move(runtime));
  server->wait_closed(std::stop_token{});
  auto reason = server->close_reason();
  if (!reason || reason->kind == TransportError::Kind::kEndOfInput ||
      reason->kind == TransportError::Kind::kClosed) {
    return {};
  }
  return qm::Unexpected{*reason};
}

}  // namespace quillmar
