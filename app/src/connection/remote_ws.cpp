// The remote connection: sessions over the ACP client on the socket, and the
// server's REST API for configuration, catalogues and stored sessions.

#include "app/connection/remote_ws.hpp"

#include <map>
#include <utility>

#include "app/connection/connection_id.hpp"
#include "app/connection/transcript.hpp"
#include "connection/remote_ws_probe.hpp"
#include "engine/core/models.hpp"
#include "support/http_status.hpp"
#include "support/json_decode.hpp"

namespace quillmar::app {

namespace {

namespace json = qm::json;
using json::Decoded;
using json::Record;
using json::RecordSpec;
using json::Value;

// Turns calls on a connection either into ACP calls on the current link or into GET requests whose
// JSON is decoded into DTOs. dial_remote_connection brings the link up, then builds the HTTP
// client and hands both to the object. link_lock_ guards link_: quick calls and prompts copy it
// and let go, while making or opening a session holds it shared, so that restart, which takes it
// exclusively, waits for them. A prompt and the opening of a stored session are kept apart by the
// session store's hold_opening. shown_link_, under its own mutex, lets descriptor answer without
// waiting for link_lock_.
constexpr auto kRestTimeLimit = std::chrono::seconds(30);

// The answer when a wait for link_lock_ ends without the lock; its callers return it before they
// touch link_.
EngineError stopped() {
  return EngineError::other("the operation was cancelled");
}

// --- Replies of the REST API ---

struct RestConfig {
  std::string work_dir;
  // Keyed by provider name. It stays empty when the reply has no `providers`, and provider_effort
  // then reports whatever name it is asked for as unknown.
  std::map<std::string, dto::EffortLevel, std::less<>> providers;
};

constexpr std::string_view kProviderFields[] = {"effort"};
constexpr RecordSpec kProviderSpec{"struct RestProviderConfig", kProviderFields, 0};
constexpr std::string_view kConfigFields[] = {"work_dir", "providers"};
constexpr RecordSpec kConfigSpec{"struct RestConfig", kConfigFields, 1};

// A missing `effort` is accepted and becomes Effort::Default, but a malformed one fails the entry.
// decode_rest_config passes that failure on, so one bad provider also makes work_dir() fail.
Decoded<dto::EffortLevel> decode_provider_config(Value v) {
  const Record r = TRY(Record::open(v, kProviderSpec));
  Effort effort = TRY(r.or_default("effort", decode_effort, Effort::Default));
  return to_effort_level(effort);
}

Decoded<RestConfig> decode_rest_config(Value v) {
  const Record r = TRY(Record::open(v, kConfigSpec));
  RestConfig out;
  out.work_dir = TRY(r.required("work_dir", json::decode_string));
  // An absent `providers` is fine, but one that is there has to be an object: a list, for example,
  // fails the whole reply instead of counting as empty.
  if (auto providers = r.get("providers")) {
    if (!providers->is_object()) return qm::Unexpected{providers->invalid_type("a map")};
    // A name given twice: the later entry wins.
    for (const auto& m : providers->members())
      out.providers[std::string(m.name())] = TRY(decode_provider_config(m.value));
  }
  return out;
}

constexpr std::string_view kProviderModelsFields[] = {"default_model", "models"};
constexpr RecordSpec kProviderModelsSpec{"struct ProviderModels", kProviderModelsFields, 2};
constexpr std::string_view kModelsFields[] = {"default_provider", "providers"};
constexpr RecordSpec kModelsSpec{"struct ModelsInfo", kModelsFields, 2};

Decoded<dto::ModelsDto> decode_models(Value v) {
  const Record r = TRY(Record::open(v, kModelsSpec));
  dto::ModelsDto out;
  out.default_provider = TRY(r.required("default_provider", json::decode_string));
  Value providers = TRY(r.require("providers"));
  if (!providers.is_object()) return qm::Unexpected{providers.invalid_type("a map")};
  // Gathering by name settles both duplicates and order: members "b", "a", "b" come out as "a",
  // then the second "b".
  std::map<std::string, dto::ProviderModelsDto> by_name;
  for (const auto& m : providers.members()) {
    const Record p = TRY(Record::open(m.value, kProviderModelsSpec));
    dto::ProviderModelsDto entry;
    entry.name = std::string(m.name());
    entry.default_model = TRY(p.required("default_model", json::decode_string));
    entry.models = TRY(p.required("models", json::seq_of(json::decode_string)));
    // std::move is just a cast, so entry.name is still intact when operator[] copies it as the
    // key; the members move in the assignment that follows.
    by_name[entry.name] = std::move(entry);
  }
  for (auto& [name, entry] : by_name) out.providers.push_back(std::move(entry));
  return out;
}

constexpr std::string_view kFunctionFields[] = {"name", "description"};
constexpr RecordSpec kFunctionSpec{"struct RestFunctionDefinition", kFunctionFields, 2};
constexpr std::string_view kToolFields[] = {"function"};
constexpr RecordSpec kToolSpec{"struct RestTool", kToolFields, 1};

// Flattens one level of nesting: {"function": {"name": "grep", "description": "Search"}} becomes a
// summary with name "grep" and description "Search". A tool without a description is refused.
Decoded<dto::ToolSummaryDto> decode_tool(Value v) {
  const Record r = TRY(Record::open(v, kToolSpec));
  Value function = TRY(r.require("function"));
  const Record f = TRY(Record::open(function, kFunctionSpec));
  dto::ToolSummaryDto out;
  out.name = TRY(f.required("name", json::decode_string));
  out.description = TRY(f.required("description", json::decode_string));
  return out;
}

constexpr std::string_view kMcpFields[] = {"name", "transport", "connected", "tool_count", "error"};
// The array form carries all five values, `error` included.
constexpr RecordSpec kMcpSpec{"struct RestMcpStatus", kMcpFields, 5};

Decoded<dto::McpStatusDto> decode_mcp_status(Value v) {
  const Record r = TRY(Record::open(v, kMcpSpec));
  dto::McpStatusDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.transport = TRY(r.required("transport", json::decode_string));
  out.connected = TRY(r.required("connected", json::decode_bool));
  out.tool_count = TRY(r.required("tool_count", json::decode_u64));
  // `error` may be missing without failing the entry, unlike the four fields above.
  out.error = TRY(r.optional("error", json::decode_string));
  return out;
}

constexpr std::string_view kConversationFields[] = {"meta", "messages"};
constexpr RecordSpec kConversationSpec{"struct Conversation", kConversationFields, 2};

// Decodes into the engine's own types, which get_session converts afterwards. A failure in either
// part returns at once, so no half-read conversation comes out.
Decoded<Conversation> decode_conversation(Value v) {
  const Record r = TRY(Record::open(v, kConversationSpec));
  Conversation out;
  out.meta = TRY(r.required("meta", decode_meta));
  out.messages = TRY(r.required("messages", json::seq_of(decode_message)));
  return out;
}

}  // namespace

// --- The record --------------------------------------------------------------------

bool RemoteAcpLink::lost() const {
  // A link without a client is not lost, and neither is one whose `ended` flag is set: a close
  // that follows our own ending is not reported as a failure. The null test has to come first,
  // since is_closed() is called through the pointer.
  return client.connection && client.connection->is_closed() && !ended->load();
}

// shown_link_ is copied from the member link_ because parts.link has been moved from by then.
// Members are initialised in the order the class declares them, so link_ has to stay declared
// before shown_link_.
RemoteConnection::RemoteConnection(Parts parts)
    : id_(std::move(parts.id)),
      name_(std::move(parts.name)),
      endpoints_(std::move(parts.endpoints)),
      token_(std::move(parts.token)),
      http_(std::move(parts.http)),
      emit_permission_(std::move(parts.emit_permission)),
      dial_(std::move(parts.dial)),
      link_(std::move(parts.link)),
      shown_link_(link_),
      pending_(std::move(parts.pending)) {}

RemoteConnection::~RemoteConnection() {
  // Taken without link_lock_: no other call may still be running on an object that is being
  // destroyed.
  link_.end();
}

std::optional<std::string> RemoteConnection::url() const {
  // The address shown is the http(s) base, not the ws(s) one of the socket, and its password is
  // left out.
  return endpoints_.http_base.href_redacted();
}

dto::ConnectionDescriptor RemoteConnection::descriptor() const {
  bool lost = false;
  {
    // Uses the copy under shown_mu_ because link_lock_ can be held until the agent answers, for
    // instance while a session is opened; asking for the state must not wait for that.
    qm::MutexLock lk(shown_mu_);
    lost = shown_link_.lost();
  }
  return dto::ConnectionDescriptor{
      id(), name(), kind(), false, false, lost ? "disconnected" : "connected", url()};
}

// Hands out a copy and releases the lock on return, so a long call on it does not hold up a
// restart. The price is that the copy may have been replaced by the time it is used. nullopt means
// that the wait for the lock was stopped.
std::optional<RemoteAcpLink> RemoteConnection::current_link(std::stop_token stop) const {
  if (!link_lock_.lock_shared(stop)) return std::nullopt;
  // The lock is already held here; the guard adopts it, and so releases it after the return value
  // has been copied.
  qm::FairReadLock guard(link_lock_, std::adopt_lock);
  return link_;
}

EngineError RemoteConnection::lost_error() const {
  return EngineError::other("the connection to " + name_ +
                            " was lost; connect to the server again");
}

// Runs `call` at most once, and not at all on a link that is already lost, so callers may move
// their arguments inside it. `call` has to return a result type that can be built from an
// Unexpected EngineError.
template <class F>
auto RemoteConnection::over_link(const RemoteAcpLink& link, F&& call) const -> decltype(call()) {
  if (link.lost()) return qm::Unexpected{lost_error()};
  auto result = std::forward<F>(call)();
  // A call that was waiting as the link ended fails with the JSON-RPC
  // connection's own text, which says nothing of what to do.
  if (!result && link.lost()) return qm::Unexpected{lost_error()};
  // A failure on a link that is still up, such as a refusal by the agent, keeps its own text.
  return result;
}

// --- REST ---------------------------------------------------------------------------

template <class T, class F>
EngineResult<T> RemoteConnection::rest_get(const std::string& path, F&& decode,
                                           std::stop_token stop,
                                           const std::string& request_path) const {
  // `path` is what messages and the probe name, `request_path` what is asked for; without the
  // latter, `path` serves as both. Either is resolved against the server's http base.
  auto url = qm::parse_url(request_path.empty() ? path : request_path, &endpoints_.http_base);
  if (!url) return qm::Unexpected{EngineError::other("invalid REST URL: " + url.error())};
  qm::HttpHeaders headers;
  if (token_) headers.push_back({"Authorization", "Bearer " + *token_});
  // A fragment is not part of an HTTP request, so it is left off the address.
  auto response = http_->get(url->href_without_fragment(), std::move(headers), stop);
  if (response) {
    // Runs before the status is looked at, so the head of a 404 is recorded too; a request that
    // got no answer is not.
    if (auto probe = detail::remote_probe(); probe && probe->on_rest_head)
      probe->on_rest_head(detail::ProbeClock::now(), path);
  }
  if (!response)
    return qm::Unexpected{
        EngineError::other("GET " + path + " failed: " + response.error().display())};
  // 200 to 299 pass. A redirect status that gets this far is an error as well, as its body is not
  // the JSON that `decode` expects.
  if (response->status() < 200 || response->status() > 299)
    return qm::Unexpected{EngineError::other("GET " + path + " failed: HTTP " +
                                             qm::http_status_text(response->status()))};
  // Reading the body can still fail or be stopped after a good status, hence the separate message.
  auto body = response->read_all(stop);
  if (!body)
    return qm::Unexpected{
        EngineError::other("GET " + path + ": invalid response: " + body.error().display())};
  auto decoded = json::decode_text(*body, std::forward<F>(decode));
  // The reader's own detail stays out: the text is the same whatever was
  // wrong, and names the address without its password.
  if (!decoded)
    return qm::Unexpected{EngineError::other("GET " + path +
                                             ": invalid response: error decoding response body "
                                             "for url (" +
                                             url->href_redacted() + ")")};
  return T(std::move(decoded).value());
}

EngineResult<std::string> RemoteConnection::work_dir(std::stop_token stop) const {
  // Fetches and decodes the whole configuration for one field. Nothing is cached, so the answer is
  // the server's current one.
  RestConfig config = TRY(rest_get<RestConfig>("/api/config", decode_rest_config, stop));
  return std::move(config.work_dir);
}

EngineResult<dto::EffortLevel> RemoteConnection::provider_effort(const std::string& provider,
                                                                 std::stop_token stop) const {
  RestConfig config = TRY(rest_get<RestConfig>("/api/config", decode_rest_config, stop));
  auto it = config.providers.find(provider);
  // The request succeeded but the name is not in the reply: this is reported as an invalid
  // argument, unlike the transport and decoding failures of rest_get, so that a caller can tell
  // them apart.
  if (it == config.providers.end())
    return qm::Unexpected{EngineError::invalid_argument("unknown provider '" + provider + "'")};
  return it->second;
}

EngineResult<dto::ModelsDto> RemoteConnection::list_models(std::stop_token stop) const {
  return rest_get<dto::ModelsDto>("/api/models", decode_models, stop);
}

EngineResult<std::vector<dto::ToolSummaryDto>> RemoteConnection::list_tools(
    std::stop_token stop) const {
  return rest_get<std::vector<dto::ToolSummaryDto>>("/api/tools", json::seq_of(decode_tool), stop);
}

EngineResult<std::vector<dto::McpStatusDto>> RemoteConnection::mcp_statuses(
    std::stop_token stop) const {
  return rest_get<std::vector<dto::McpStatusDto>>("/api/mcp-servers",
                                                  json::seq_of(decode_mcp_status), stop);
}

EngineResult<std::vector<std::string>> RemoteConnection::list_skills(std::stop_token stop) const {
  return rest_get<std::vector<std::string>>("/api/skills", json::seq_of(json::decode_string), stop);
}

EngineResult<std::vector<dto::ConversationMetaDto>> RemoteConnection::list_sessions(
    std::stop_token stop) {
  // Decoded as engine metadata first, then converted one by one; the server's order is kept.
  auto metas = TRY(
      rest_get<std::vector<ConversationMeta>>("/api/sessions", json::seq_of(decode_meta), stop));
  std::vector<dto::ConversationMetaDto> out;
  out.reserve(metas.size());
  for (auto& meta : metas) out.push_back(conversation_meta_to_dto(std::move(meta)));
  return out;
}

EngineResult<dto::ConversationDto> RemoteConnection::get_session(const std::string& session_id,
                                                                 std::stop_token stop) {
  // Messages name the id as passed; the request carries it as one segment,
  // so "/", "?", "#" or "%" in it cannot reach another resource.
  const std::string path = "/api/sessions/" + session_id;
  // Encoding cannot help with these two: URL resolution treats them as steps in the path, so
  // "/api/sessions/.." would ask for "/api/". They are refused before any request is made.
  if (session_id == "." || session_id == "..")
    return qm::Unexpected{EngineError::other("GET " + path + " failed: invalid session id")};
  Conversation conversation = TRY(rest_get<Conversation>(
      path, decode_conversation, stop, "/api/sessions/" + qm::encode_path_segment(session_id)));
  // Whether a turn runs there is the remote agent's to know: only the cuts
  // its metadata lists are said.
  return session_messages_to_dto(std::move(conversation), /*turn_running=*/true);
}

// --- Sessions -------------------------------------------------------------------------

EngineResult<dto::NewSessionDto> RemoteConnection::new_session(std::optional<ModelChoice> model,
                                                               std::vector<std::string> skills,
                                                               std::stop_token stop) {
  // Called on the spot, so that a stopped wait and a failed call both end in the one check below.
  auto created = [&]() -> EngineResult<NewSession> {
    if (!link_lock_.lock_shared(stop)) return qm::Unexpected{stopped()};
    qm::FairReadLock guard(link_lock_, std::adopt_lock);
    // Held through the call: a restart waits for the session to be made
    // on the link it replaces.
    const RemoteAcpLink link = link_;
    return over_link(link, [&] { return acp_new_session(link.client, "/", skills, model, stop); });
  }();
  if (!created) return qm::Unexpected{std::move(created).error()};
  dto::NewSessionDto out{created->session_id, created->settings};
  // From here on sessions_ holds the subscription; prompt begins its turns from the same store.
  sessions_->store(std::move(created->subscription));
  return out;
}

EngineResult<std::optional<dto::SessionSettingsDto>> RemoteConnection::activate_session(
    const std::string& session_id, std::stop_token stop) {
  // An empty optional is no failure: it says that a turn is running and the session was left as it
  // is. Checking before the lock gives that answer without waiting for a restart.
  if (sessions_->is_turn_running(session_id)) return std::optional<dto::SessionSettingsDto>();
  // Kept until after the store below. Otherwise a restart could clear sessions_ between the load
  // and the store, and a subscription of the replaced link would land in the fresh table.
  if (!link_lock_.lock_shared(stop)) return qm::Unexpected{stopped()};
  qm::FairReadLock guard(link_lock_, std::adopt_lock);
  // A turn that began since the check above keeps its session: opening it
  // now would take the turn's reply from it.
  const auto opening = sessions_->hold_opening(session_id);
  if (sessions_->is_turn_running(session_id)) return std::optional<dto::SessionSettingsDto>();
  const RemoteAcpLink link = link_;
  // Bounded: the opening holds up this session's turns, and a restart,
  // until the agent answers.
  const AnswerDeadline deadline{qm::SteadyClock::now() + dial_.load_time_limit,
                                shown_time_limit(dial_.load_time_limit)};
  // A failure or a time-out returns from here with nothing stored, and releases both the opening
  // and the lock.
  LoadedSession loaded = TRY(over_link(
      link, [&] { return acp_load_session(link.client, session_id, "/", stop, deadline); }));
  // Stored while the opening is still held, so a prompt waiting in hold_opening begins its turn on
  // the new subscription.
  sessions_->store(std::move(loaded.subscription));
  return std::optional<dto::SessionSettingsDto>(loaded.settings);
}

EngineResult<void> RemoteConnection::delete_session(const std::string&) {
  return qm::Unexpected{EngineError::other("delete is not supported on remote connections yet")};
}

EngineResult<void> RemoteConnection::set_mode(const std::string& session_id, dto::SessionMode mode,
                                              std::stop_token stop) {
  // Works on a copy, so the lock is not held while the agent answers. set_effort and switch_model
  // do the same.
  auto link = current_link(stop);
  if (!link) return qm::Unexpected{stopped()};
  return over_link(*link, [&] { return acp_set_mode(link->client, session_id, mode, stop); });
}

EngineResult<void> RemoteConnection::set_effort(const std::string& session_id,
                                                dto::EffortLevel effort, std::stop_token stop) {
  auto link = current_link(stop);
  if (!link) return qm::Unexpected{stopped()};
  return over_link(*link, [&] { return acp_set_effort(link->client, session_id, effort, stop); });
}

EngineResult<void> RemoteConnection::switch_model(const std::string& session_id,
                                                  const std::string& /*provider*/,
                                                  const std::string& model, std::stop_token stop) {
  auto link = current_link(stop);
  if (!link) return qm::Unexpected{stopped()};
  // The return type is spelled out because `{}` and Unexpected give the compiler nothing to deduce
  // it from. If the link was lost meanwhile, over_link replaces the prefixed text below with its
  // own.
  return over_link(*link, [&]() -> EngineResult<void> {
    auto r = acp_set_config_option(link->client, session_id, "model", model, stop);
    if (!r)
      return qm::Unexpected{
          EngineError::other("session/set_config_option failed: " + r.error().display())};
    return {};
  });
}

EngineResult<std::optional<std::string>> RemoteConnection::prompt(
    const std::string& session_id, std::string text, std::vector<dto::ImagePayload> images,
    StreamSink sink, PromptStopped asked_to_stop) {
  // An empty token cannot be stopped, so this waits until the lock is free.
  auto link = current_link({});
  if (!link) return qm::Unexpected{stopped()};
  // Checked ahead of over_link so that no turn is begun on a link that is already gone.
  if (link->lost()) return qm::Unexpected{lost_error()};
  // Entered before the turn begins, so that cancel() finds this prompt even while it waits for the
  // opening below. `way` has to outlive the call, because the callback passed to acp_prompt refers
  // to it.
  const PromptsUnderWay::Entry way = under_way_.enter(session_id, std::move(asked_to_stop));
  // Optional because the guard is made inside the block that holds the opening but is needed after
  // it.
  std::optional<TurnGuard> guard;
  {
    // The counterpart of the second check in activate_session: either that check sees this turn
    // running, or this waits until the session is stored. Held just for the beginning of the turn,
    // not for its length.
    const auto opening = sessions_->hold_opening(session_id);
    guard.emplace(TRY(begin_turn(sessions_, session_id)));
  }
  // Moving the guard, images and sink is fine since the lambda runs at most once. If the link is
  // found lost first, the guard is still here and goes when this function returns.
  return over_link(*link, [&] {
    return acp_prompt(link->client, std::move(*guard), session_id, text, std::move(images),
                      std::move(sink), nullptr, [&] { return way.stopped(); });
  });
}

EngineResult<void> RemoteConnection::cancel(const std::string& session_id) {
  // Marking the stop comes before the message to the agent: a prompt that is still being prepared
  // learns of it through way.stopped(). With nothing to stop, the cancel succeeds without sending
  // anything.
  if (!under_way_.stop(session_id)) return {};
  auto link = current_link({});
  if (!link) return qm::Unexpected{stopped()};
  return over_link(*link, [&] { return acp_cancel(link->client, session_id); });
}

EngineResult<void> RemoteConnection::respond_permission(const std::string& tool_call_id,
                                                        dto::Decision decision) {
  // Needs no link: pending_ is shared with the ACP client, and restart gives the same table to the
  // new one.
  return pending_->resolve(tool_call_id, decision);
}

EngineResult<void> RemoteConnection::restart(std::stop_token stop) {
  // Dialled before the write lock: the connection keeps serving meanwhile.
  RemoteAcpLink fresh = TRY(start_remote_acp(emit_permission_, id_, endpoints_.socket_url, pending_,
                                             token_, dial_, stop));
  if (!link_lock_.lock(stop)) {
    // The fresh link has not been installed, so nothing else would end it. The old link and its
    // sessions go on as before.
    fresh.end();
    return qm::Unexpected{stopped()};
  }
  qm::FairWriteLock guard(link_lock_, std::adopt_lock);
  // The stored subscriptions belong to the link being replaced. Clearing them under the write
  // lock, together with the exchange, keeps sessions of one link from being paired with the other;
  // they have to be opened again.
  sessions_->clear();
  RemoteAcpLink old = std::exchange(link_, std::move(fresh));
  {
    // Taken inside link_lock_. descriptor takes shown_mu_ alone, so the two cannot deadlock.
    qm::MutexLock lk(shown_mu_);
    shown_link_ = link_;
  }
  // Released before the old link is ended, so that other calls can already use the new one
  // meanwhile.
  guard.unlock();
  old.end();
  return {};
}

// --- Dialling a stored server ---------------------------------------------------------------

EngineResult<std::shared_ptr<RemoteConnection>> dial_remote_connection(
    PermissionEmitter emit_permission, const ServerRow& row, const RemoteDialOptions& options,
    std::stop_token stop) {
  std::string id = ConnectionId::remote(row.id).str();
  // Checked first, so that a bad address fails before anything is dialled.
  RemoteEndpoints endpoints = TRY(remote_endpoints(row.url));
  // One table for both sides: the ACP client gets it with the link, and the connection answers
  // from it in respond_permission.
  auto pending = std::make_shared<PendingPermissions>();
  RemoteAcpLink link = TRY(start_remote_acp(emit_permission, id, endpoints.socket_url, pending,
                                            row.auth_token, options, stop));
  qm::HttpClientOptions http_options;
  // Applies to REST requests; the dial of the socket and the loading of a session have limits of
  // their own in `options`.
  http_options.total_timeout = kRestTimeLimit;
  // The same extra CA file as the socket uses, so a server whose certificate comes from that CA is
  // accepted on both paths.
  http_options.ca_file = options.extra_ca_file;
  auto http = qm::HttpClient::create(std::move(http_options));
  if (!http) {
    // The link is already up at this point and no connection object owns it yet, so it has to be
    // ended by hand.
    link.end();
    return qm::Unexpected{
        EngineError::other("failed to build HTTP client: " + http.error().display())};
  }
  // Filled by position: the order has to match the fields of Parts. `id`, `endpoints` and
  // `emit_permission` may be moved here because start_remote_acp has already had its use of them.
  RemoteConnection::Parts parts{std::move(id),  row.name,         std::move(endpoints),
                                row.auth_token, std::move(*http), std::move(emit_permission),
                                options,        std::move(link),  std::move(pending)};
  return std::make_shared<RemoteConnection>(std::move(parts));
}

}  // namespace quillmar::app
