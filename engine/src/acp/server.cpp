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
using qm::jsonrpc::JsonRpcConnection;
using qm::jsonrpc::TransportError;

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
  for (const auto& s : runtime.current_mcp_statuses()) servers.push_back(to_json(s));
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
// Engine errors become protocol errors here, once, for every handler.
using Binder = qm::jsonrpc::Binder<EngineError>;
template <class R>
using Responder = qm::jsonrpc::TypedResponder<R, EngineError>;

// Everything one prompt turn owns; the turn task holds it alone.
struct PromptTurn {
  std::shared_ptr<State> state;
  Responder<PromptResponse> responder;
  std::uint64_t number = 0;
  std::stop_token stop;
  TurnStart start;
  std::vector<ContentBlock> content;
  std::shared_ptr<const PermissionHandler> permission;
  std::shared_ptr<const FileSystem> file_system;
  SessionUpdateSender send;
  // Shared with `permission`: a call's updates and its request show one id.
  std::shared_ptr<TurnToolCallIds> call_ids;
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
                             std::move(turn.send), turn.stop, std::move(turn.call_ids));
  }
  if (!reason) {
    turn.responder.reply_error(std::move(reason).error());
    return;
  }
  turn.responder.reply(PromptResponse{*reason});
}

// Sends the turn's updates. Once the connection has ended they are dropped
// (the end of the connection has stopped the turn).
SessionUpdateSender update_sender(std::shared_ptr<JsonRpcConnection> connection) {
  return [connection = std::move(connection)](ordered_json params) {
    (void)connection->notify("session/update", std::move(params));
  };
}

void handle_session_prompt(const std::shared_ptr<State>& state, PromptRequest params,
                           Responder<PromptResponse> responder) {
  auto connection = state->connection.lock();
  if (!connection) return;  // the server is gone; the reply could not be sent anyway

  auto content = convert_prompt(std::move(params.prompt));
  if (!content) {
    responder.reply_error(std::move(content).error());
    return;
  }
  // Begun here, on the dispatcher, rather than on the turn's own thread: the
  // turn lock, the session's new token and the settings the turn runs with
  // are then taken in wire order, so a mode or model change sent right behind
  // the prompt waits for the next turn, a second prompt right behind it is
  // the one refused, and a cancel right behind it reaches it.
  auto start = begin_prompt_turn(*state->runtime, params.session_id);
  if (!start) {
    responder.reply_error(std::move(start).error());
    return;
  }
  auto begun = state->begin_turn();
  if (!begun) return;  // the connection has ended; dropping the start frees the session

  auto turn = std::make_shared<PromptTurn>(
      PromptTurn{state, std::move(responder), begun->first, begun->second, std::move(start).value(),
                 std::move(content).value(), nullptr, nullptr, nullptr, nullptr});
  turn->call_ids = std::make_shared<TurnToolCallIds>();
  turn->permission = std::make_shared<AcpPermissionHandler>(params.session_id, connection,
                                                            state->runtime->tools, turn->call_ids);
  turn->file_system =
      std::make_shared<AcpFileSystem>(params.session_id, connection, state->capabilities);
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
          ordered_json("prompt turn failed: " + qm::describe_current_exception())));
    }
  });
}

EngineResult<ordered_json> handle_initialize(const std::shared_ptr<State>& state,
                                             InitializeRequest params) {
  state->capabilities->replace(std::move(params.capabilities));
  return initialize_reply(*state->runtime, params.protocol_version);
}

EngineResult<EmptyResponse> handle_session_set_mode(const std::shared_ptr<State>& state,
                                                    const SetSessionModeRequest& params) {
  // The mode is checked before the session is looked up, so an unknown mode
  // is reported as such even for an unknown session.
  auto mode = agent_mode_from_name(params.mode_id);
  if (!mode) {
    return qm::Unexpected{EngineError::invalid_argument("unknown session mode: " + params.mode_id)};
  }
  TRY(state->runtime->set_mode(params.session_id, *mode));
  return EmptyResponse{};
}

// Unknown options and values that are not ids are the option's own errors
// (-32602 with their own text), not engine errors.
void handle_session_set_config_option(const std::shared_ptr<State>& state,
                                      const SetSessionConfigOptionRequest& params,
                                      const Responder<SetSessionConfigOptionResponse>& responder) {
  const bool is_model = params.config_id == "model";
  if (!is_model && params.config_id != "effort") {
    responder.reply_error(qm::jsonrpc::invalid_params(
        ordered_json("unknown session config option '" + params.config_id + "'")));
    return;
  }
  if (!params.value.is_string()) {
    responder.reply_error(qm::jsonrpc::invalid_params(
        ordered_json(params.config_id + " config option requires a value id")));
    return;
  }
  const auto& value = params.value.get_ref<const std::string&>();
  auto& runtime = *state->runtime;
  auto apply = [&]() -> EngineResult<SetSessionConfigOptionResponse> {
    if (is_model) {
      auto resolved = TRY(resolve_model(runtime.config, std::string_view(value)));
      TRY(runtime.set_session_model(params.session_id, std::move(resolved)));
    } else {
      auto effort = effort_from_name(value);
      if (!effort) {
        return qm::Unexpected{EngineError::invalid_argument(
            "unknown effort: " + value + " (expected default, low, medium or high)")};
      }
      TRY(runtime.set_session_effort(params.session_id, *effort));
    }
    auto settings = TRY(runtime.session_settings(params.session_id));
    return SetSessionConfigOptionResponse{session_config_options_json(runtime.config, settings)};
  };
  responder.complete(apply());
}

EngineResult<ordered_json> handle_session_load(const std::shared_ptr<State>& state,
                                               const LoadSessionRequest& params) {
  auto connection = state->connection.lock();
  // The server is gone: nobody is left to read the answer.
  if (!connection) return qm::Unexpected{EngineError::other("the connection has ended")};
  // The replay is queued ahead of the reply on the same writer, so the
  // client has every update before it learns that the load is done.
  return state->runtime->load_session(params, update_sender(connection));
}

EngineResult<ListSessionsResponse> handle_session_list(const std::shared_ptr<State>& state,
                                                       const ListSessionsRequest& params) {
  std::optional<std::filesystem::path> filter;
  if (params.cwd) filter.emplace(*params.cwd);
  return ListSessionsResponse{TRY(state->runtime->list_conversations(filter))};
}

void register_handlers(JsonRpcConnection& conn, const std::shared_ptr<State>& state) {
  Binder bind(conn, engine_error_to_acp);
  // Short handlers whose order relative to prompts matters run inline; the
  // ones that read files run on threads of their own.
  bind.request(
      "initialize", decode_initialize_request,
      [state](InitializeRequest p) { return handle_initialize(state, std::move(p)); },
      Dispatch::kInline);
  bind.request("session/new", decode_new_session_request, [state](NewSessionRequest p) {
    return state->runtime->create_runtime_session(std::filesystem::path(p.cwd), p.meta);
  });
  bind.request("session/load", decode_load_session_request,
               [state](LoadSessionRequest p) { return handle_session_load(state, p); });
  bind.request("session/list", decode_list_sessions_request,
               [state](ListSessionsRequest p) { return handle_session_list(state, p); });
  bind.request(
      "session/prompt", decode_prompt_request,
      [state](PromptRequest p, Responder<PromptResponse> responder) {
        handle_session_prompt(state, std::move(p), std::move(responder));
      },
      Dispatch::kInline);
  bind.request(
      "session/set_mode", decode_set_session_mode_request,
      [state](SetSessionModeRequest p) { return handle_session_set_mode(state, p); },
      Dispatch::kInline);
  bind.request(
      "session/set_config_option", decode_set_session_config_option_request,
      [state](SetSessionConfigOptionRequest p,
              Responder<SetSessionConfigOptionResponse> responder) {
        handle_session_set_config_option(state, p, responder);
      },
      Dispatch::kInline);
  bind.notification("session/cancel", decode_cancel_notification,
                    [state](CancelNotification n) { state->runtime->cancel(n.session_id); });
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

bool AcpServer::wait_closed_until(qm::Deadline deadline, std::stop_token stop) {
  return connection_->wait_closed_until(deadline, stop) && state_->turns.wait_until(deadline, stop);
}

bool AcpServer::wait_ended(std::stop_token stop) {
  return connection_->wait_closed(stop);
}

bool AcpServer::wait_finished_until(qm::Deadline deadline, std::stop_token stop) {
  return connection_->wait_finished_until(deadline, stop) &&
         state_->turns.wait_until(deadline, stop);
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
  server->wait_ended(std::stop_token{});
  // The end of the connection has stopped the turns, so what is still owed
  // comes soon; a handler that ignores its stop must not keep the process.
  if (!server->wait_finished_until(qm::SteadyClock::now() + kAnswerOwedGrace, {})) server->close();
  auto reason = server->close_reason();
  if (!reason || reason->kind == TransportError::Kind::kEndOfInput ||
      reason->kind == TransportError::Kind::kPeerStoppedReading ||
      reason->kind == TransportError::Kind::kClosed) {
    return {};
  }
  return qm::Unexpected{*reason};
}

}  // namespace quillmar
