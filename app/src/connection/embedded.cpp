#include "app/connection/embedded.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/connection/transcript.hpp"
#include "app/profile/config_file.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/lease.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/subagents.hpp"
#include "support/duplex_pipe.hpp"
#include "support/uuid.hpp"

namespace quillmar::app {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

// Separators "/" and "\" alike, "." and redundant separators ignored.
fs::path comparable(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path normal = fs::path(text).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Each direction's buffer. A prompt with images is megabytes of JSON, and
// every time the buffer fills the writer waits for the reading thread to be
// woken and run: on a busy machine that wait, not the copying, is what such
// a prompt costs. Two megabytes per connection buy few hand-overs.
constexpr std::size_t kEngineLinkPipeCapacity = 1024 * 1024;

EngineError stopped() {
  return EngineError::other("the operation was cancelled");
}

EngineError invalid_session_id() {
  return EngineError::invalid_argument("invalid session id");
}

// Runs `f` when it leaves its scope, however it leaves.
template <class F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { f_(); }

 private:
  F f_;
};

// The sessions of `from` that nothing is stored for yet, made live in `to`
// under the same ids. One that cannot be is left out: its chat then fails
// as any chat that cannot be loaded.
void carry_unsaved_sessions(const RuntimeState& from, RuntimeState& to) {
  for (const auto& session : from.unsaved_sessions()) (void)to.adopt_session(session);
}

}  // namespace

void EngineLink::end() const {
  if (server) server->close();
  client.close();
}

EngineResult<Config> load_embedded_config(const fs::path& config_file,
                                          std::optional<bool> allow_shell) {
  Config config = TRY(load_agent_config(config_file));
  config.default_provider = find_provider_config(config.providers, config.default_provider);
  if (allow_shell) config.allow_shell = *allow_shell;
  return config;
}

EngineResult<EngineLink> start_embedded_connection(const EmbeddedStartOptions& options,
                                                   std::shared_ptr<PendingPermissions> permissions,
                                                   std::stop_token stop) {
  EngineClientOptions engine_options;
  engine_options.app_config = TRY(load_embedded_config(options.config_file, options.allow_shell));
  engine_options.config_file = options.config_file;
  engine_options.data_dir = options.config_file.parent_path();
  engine_options.work_dir = options.work_dir;
  if (options.extra_tools) engine_options.extra_tools = options.extra_tools();
  engine_options.stop = stop;
  EngineClient engine = TRY(build_engine_client(std::move(engine_options)));
  // Before the engine serves its first turn.
  engine.runtime()->turn_start_written = options.turn_start_written;

  auto [agent_end, client_end] = qm::make_duplex_pipe(kEngineLinkPipeCapacity);
  auto server = AcpServer::start(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))),
      engine.runtime());
  AcpClientContext context{options.connection_id, std::move(permissions), options.emit_permission};
  auto client = start_acp_client(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(client_end))),
      std::move(context));
  if (!client) {
    server->close();
    return qm::Unexpected{std::move(client).error()};
  }
  return EngineLink{std::move(engine), std::move(server), std::move(*client)};
}

bool session_belongs_to_connection(bool own_connection, const fs::path& canonical_work_dir,
                                   const std::optional<fs::path>& cwd) {
  return SessionFolderFilter(own_connection, canonical_work_dir).belongs(cwd);
}

SessionFolderFilter::SessionFolderFilter(bool own_connection, const fs::path& canonical_work_dir)
    : own_(own_connection), work_dir_(comparable(canonical_work_dir)) {}

bool SessionFolderFilter::belongs(const std::optional<fs::path>& cwd) {
  if (!cwd) return own_;
  // Most of an agent's sessions share a handful of folders, and making a
  // folder canonical costs a system call per component.
  auto [it, added] = seen_.try_emplace(cwd->native(), false);
  if (added) {
    it->second = comparable(*cwd) == fs::path("/")
                     ? own_
                     : comparable(canonical_or_given(*cwd)) == work_dir_;
  }
  return it->second;
}

// --- The connection ----------------------------------------------------------------

EngineResult<std::shared_ptr<EmbeddedConnection>> EmbeddedConnection::start(
    EmbeddedStartOptions options, std::stop_token stop) {
  auto permissions = std::make_shared<PendingPermissions>();
  EngineLink link = TRY(start_embedded_connection(options, permissions, std::move(stop)));
  return std::shared_ptr<EmbeddedConnection>(
      new EmbeddedConnection(std::move(options), std::move(link), std::move(permissions)));
}

EmbeddedConnection::EmbeddedConnection(EmbeddedStartOptions options, EngineLink link,
                                       std::shared_ptr<PendingPermissions> permissions)
    : options_(std::move(options)),
      canonical_work_dir_(canonical_or_given(options_.work_dir)),
      own_(!is_project_connection_id(options_.connection_id)),
      permissions_(std::move(permissions)),
      link_(std::move(link)),
      last_activity_(ConnectionClock::now()) {}

EmbeddedConnection::~EmbeddedConnection() {
  link_.end();
}

dto::ConnectionDescriptor EmbeddedConnection::descriptor() const {
  return dto::ConnectionDescriptor{id(), name(), kind(), true, true, "connected", std::nullopt};
}

std::optional<ConnectionInstant> EmbeddedConnection::idle_since() const {
  // A turn a restart cut still writes its conversation (in the agent's
  // folder) until it has finished.
  if (!permissions_->empty() || sessions_->any_turn_running() || cut_turns_running())
    return std::nullopt;
  std::lock_guard lk(activity_mu_);
  return last_activity_;
}

void EmbeddedConnection::touch_activity() {
  std::lock_guard lk(activity_mu_);
  last_activity_ = ConnectionClock::now();
}

std::optional<EngineLink> EmbeddedConnection::current(std::stop_token stop) const {
  if (!link_lock_.lock_shared(stop)) return std::nullopt;
  qm::FairReadLock guard(link_lock_, std::adopt_lock);
  return link_;
}

RuntimeHandle EmbeddedConnection::runtime() const {
  auto link = current({});
  return link ? link->engine.runtime() : nullptr;
}

EngineResult<dto::ModelsDto> EmbeddedConnection::list_models(std::stop_token stop) const {
  dto::ModelsDto out;
  auto link = current(stop);
  if (!link) return out;
  const Config& config = link->engine.runtime()->config;
  out.default_provider = config.default_provider;
  for (const auto& [name, provider] : config.providers)
    out.providers.push_back({name, provider.default_model, provider.models});
  std::sort(out.providers.begin(), out.providers.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

EngineResult<std::vector<dto::ToolSummaryDto>> EmbeddedConnection::list_tools(
    std::stop_token stop) const {
  std::vector<dto::ToolSummaryDto> out;
  auto link = current(stop);
  if (!link || !link->engine.runtime()->tools) return out;
  for (auto& d : link->engine.runtime()->tools->definitions())
    out.push_back({std::move(d.name), std::move(d.description)});
  return out;
}

EngineResult<std::vector<dto::McpStatusDto>> EmbeddedConnection::mcp_statuses(
    std::stop_token stop) const {
  std::vector<dto::McpStatusDto> out;
  auto link = current(stop);
  if (!link) return out;
  for (const auto& s : link->engine.runtime()->current_mcp_statuses())
    out.push_back({s.name, s.transport, s.connected, s.tool_count, s.error});
  return out;
}

EngineResult<std::vector<std::string>> EmbeddedConnection::list_skills(std::stop_token stop) const {
  auto link = current(stop);
  if (!link) return qm::Unexpected{stopped()};
  return list_markdown_files(link->engine.runtime()->files.skills_dir);
}

EngineResult<std::vector<dto::ConversationMetaDto>> EmbeddedConnection::list_sessions(
    std::stop_token stop) {
  auto link = current(stop);
  if (!link) return qm::Unexpected{stopped()};
  auto stored = TRY(link->engine.runtime()->list_conversations(std::nullopt));
  std::vector<dto::ConversationMetaDto> out;
  SessionFolderFilter filter(own_, canonical_work_dir_);
  for (auto& meta : stored) {
    if (filter.belongs(meta.cwd)) out.push_back(conversation_meta_to_dto(std::move(meta)));
  }
  return out;
}

EngineResult<dto::ConversationDto> EmbeddedConnection::get_session(const std::string& session_id,
                                                                   std::stop_token stop) {
  auto link = current(stop);
  if (!link) return qm::Unexpected{stopped()};
  auto id = qm::Uuid::parse(session_id);
  if (!id) return qm::Unexpected{invalid_session_id()};
  // Asked before and after the read: a turn that began or ended meanwhile
  // may have left its start written, and is under way, not cut.
  const bool running_before = sessions_->is_turn_running(session_id);
  auto conversation = TRY(load_conversation(link->engine.runtime()->files.history_dir, *id));
  const bool running = running_before || sessions_->is_turn_running(session_id);
  return session_messages_to_dto(std::move(conversation), running);
}

EngineResult<dto::NewSessionDto> EmbeddedConnection::new_session(std::optional<ModelChoice> model,
                                                                 std::vector<std::string> skills,
                                                                 std::stop_token stop) {
  auto created = [&]() -> EngineResult<dto::NewSessionDto> {
    if (!link_lock_.lock_shared(stop)) return qm::Unexpected{stopped()};
    qm::FairReadLock guard(link_lock_, std::adopt_lock);
    NewSession made = TRY(acp_new_session(link_.client, work_dir_text(), skills, model, stop));
    // Kept under the same hold: a restart's closing of the open sessions
    // comes wholly before or after, never leaving a session of the old
    // engine open.
    sessions_->store(std::move(made.subscription));
    return dto::NewSessionDto{made.session_id, made.settings};
  }();
  if (!created) return qm::Unexpected{std::move(created).error()};
  touch_activity();
  return std::move(created).value();
}

EngineResult<std::optional<dto::SessionSettingsDto>> EmbeddedConnection::activate_session(
    const std::string& session_id, std::stop_token stop) {
  if (sessions_->is_turn_running(session_id)) return std::optional<dto::SessionSettingsDto>();
  // Loaded before the cut turn has written its end, the chat would miss it.
  wait_for_cut_turn(session_id, qm::SteadyClock::now() + kCutTurnWait, {});
  auto opened = [&]() -> EngineResult<std::optional<dto::SessionSettingsDto>> {
    if (!link_lock_.lock_shared(stop)) return qm::Unexpected{stopped()};
    qm::FairReadLock guard(link_lock_, std::adopt_lock);
    // A turn that began since the check above keeps its session: opening
    // it now would take the turn's reply from it.
    const auto opening = sessions_->hold_opening(session_id);
    if (sessions_->is_turn_running(session_id)) return std::optional<dto::SessionSettingsDto>();
    return std::optional<dto::SessionSettingsDto>(TRY(open_session(session_id, stop)));
  }();
  if (!opened) return qm::Unexpected{std::move(opened).error()};
  touch_activity();
  return std::move(opened).value();
}

EngineResult<dto::SessionSettingsDto> EmbeddedConnection::open_session(
    const std::string& session_id, std::stop_token stop) {
  TRY(check_session_project(*link_.engine.runtime(), session_id));
  LoadedSession loaded = TRY(acp_load_session(link_.client, session_id, work_dir_text(), stop));
  sessions_->store(std::move(loaded.subscription));
  return loaded.settings;
}

EngineResult<void> EmbeddedConnection::check_session_project(const std::string& session_id) {
  auto link = current({});
  if (!link) return qm::Unexpected{stopped()};
  return check_session_project(*link->engine.runtime(), session_id);
}

EngineResult<void> EmbeddedConnection::check_session_project(const RuntimeState& runtime,
                                                             const std::string& session_id) const {
  // Parsed first: the engine accepts any spelling of a UUID, so comparing
  // the raw text would let a respelled id reach another project's chat.
  auto id = qm::Uuid::parse(session_id);
  if (!id) return qm::Unexpected{invalid_session_id()};
  // Every stored chat, those not prompted yet included (which listings
  // leave out): an empty chat is bound to its project as much as any other.
  auto stored = TRY(run_blocking(
      *runtime.blocking, "list conversations",
      [history_dir = runtime.files.history_dir] { return list_conversation_metas(history_dir); }));
  for (const auto& meta : stored) {
    if (meta.id != *id) continue;
    if (!session_belongs_to_connection(own_, canonical_work_dir_, meta.cwd))
      return qm::Unexpected{
          EngineError::invalid_argument("this chat belongs to another project of the agent")};
    return {};
  }
  return {};
}

EngineResult<void> EmbeddedConnection::delete_session(const std::string& session_id) {
  auto id = qm::Uuid::parse(session_id);
  if (!id) return qm::Unexpected{invalid_session_id()};
  TRY(check_session_project(session_id));
  auto link = current({});
  if (!link) return qm::Unexpected{stopped()};
  const fs::path history = link->engine.runtime()->files.history_dir;
  // Under the session's lease, so that a turn running here (SessionBusy) or
  // in another process (SessionLocked) is never cut short and written back
  // truncated, and a held lease is never dropped.
  SessionLease lease = TRY(acquire_session_lease(history, *id));
  const std::string stem = id->to_string();
  // The chat is open under the id it was opened with, which is the canonical
  // spelling whatever spelling the deletion came with; left open, the next
  // prompt would write the deleted conversation back.
  sessions_->take(stem);
  if (session_id != stem) sessions_->take(session_id);
  const fs::path json = history / (stem + ".json");
  std::error_code ec;
  if (!fs::exists(fs::status(json, ec)))
    return qm::Unexpected{EngineError::not_found("Conversation " + stem + " not found")};
  if (!fs::remove(json, ec) && ec) return qm::Unexpected{EngineError::io(ec)};
  fs::remove(history / (stem + ".jsonl"), ec);
  lease.release();
  fs::remove(history / (stem + ".lock"), ec);
  return {};
}

EngineResult<void> EmbeddedConnection::set_mode(const std::string& session_id,
                                                dto::SessionMode mode, std::stop_token stop) {
  auto link = current(stop);
  if (!link) return qm::Unexpected{stopped()};
  return acp_set_mode(link->client, session_id, mode, stop);
}

EngineResult<void> EmbeddedConnection::set_effort(const std::string& session_id,
                                                  dto::EffortLevel effort, std::stop_token stop) {
  auto link = current(stop);
  if (!link) return qm::Unexpected{stopped()};
  return acp_set_effort(link->client, session_id, effort, stop);
}

EngineResult<void> EmbeddedConnection::switch_model(const std::string& session_id,
                                                    const std::string& provider,
                                                    const std::string& model,
                                                    std::stop_token stop) {
  auto link = current(stop);
  if (!link) return qm::Unexpected{stopped()};
  const RuntimeHandle& runtime = link->engine.runtime();
  ResolvedProvider resolved = TRY(resolve_provider_with_model(runtime->config, provider, model));
  TRY(runtime->set_session_model(session_id, std::move(resolved)));
  return {};
}

EngineResult<dto::EffortLevel> EmbeddedConnection::provider_effort(const std::string& provider,
                                                                   std::stop_token) const {
  Config config = TRY(load_agent_config(options_.config_file));
  auto it = config.providers.find(provider);
  if (it == config.providers.end())
    return qm::Unexpected{EngineError::invalid_argument("unknown provider '" + provider + "'")};
  return to_effort_level(it->second.effort);
}

namespace {

// A turn stopped before it began, run on the engine as a turn stopped at
// once: the engine stores its message as it does for every turn, and its
// loop ends before the model is asked.
EngineResult<std::optional<std::string>> run_stopped_turn(const RuntimeHandle& runtime,
                                                          const std::string& session_id,
                                                          const std::string& text,
                                                          std::vector<dto::ImagePayload> images) {
  auto content = TRY(convert_prompt(prompt_blocks(text, std::move(images))));
  std::stop_source stopped;
  stopped.request_stop();
  TRY(run_prompt_turn(
      runtime, session_id, std::move(content), nullptr, nullptr, [](nlohmann::ordered_json) {},
      stopped.get_token()));
  return std::optional<std::string>();
}

}  // namespace

EngineResult<std::optional<std::string>> EmbeddedConnection::prompt(
    const std::string& session_id, std::string text, std::vector<dto::ImagePayload> images,
    StreamSink sink, PromptStopped asked_to_stop) {
  // Until its request goes out, a Stop of the chat finds no turn in the
  // agent to stop: cancel() stops this prompt's wait for restarts, and its
  // turn is then one stopped at once.
  const PromptsUnderWay::Entry way = under_way_.enter(session_id, std::move(asked_to_stop));
  // Asked after the prompt is noted above: a Stop whose cancel() missed it
  // was already known to `asked_to_stop`.
  const PromptStopped stopped_now = [&] { return way.stopped(); };

  const qm::Deadline deadline = qm::SteadyClock::now() + kCutTurnWait;
  if (!stopped_now()) wait_for_restarts(deadline, way.stop_token());
  // The page may send again as soon as a restart's notice ends the turn,
  // while the old engine still finishes it under the session's lease. A
  // stopped prompt waits too: its message can be stored only once the cut
  // turn has let go of the conversation.
  wait_for_cut_turn(session_id, deadline, {});

  // The session is opened, its turn begun and the engine taken under one
  // hold of the read lock: a restart swapping engines in between would send
  // the turn to an engine that never opened the session ("session not
  // found"). A restart that comes meanwhile waits, and then cuts the turn.
  std::optional<TurnGuard> turn;
  std::optional<EngineLink> link;
  {
    if (!link_lock_.lock_shared({})) return qm::Unexpected{stopped()};
    qm::FairReadLock guard(link_lock_, std::adopt_lock);
    const auto opening = sessions_->hold_opening(session_id);
    if (!sessions_->is_open(session_id) && !sessions_->is_turn_running(session_id))
      TRY(open_session(session_id, {}));
    turn.emplace(TRY(begin_turn(sessions_, session_id)));
    link.emplace(link_);
  }
  touch_activity();
  if (stopped_now()) {
    auto result = run_stopped_turn(link->engine.runtime(), session_id, text, std::move(images));
    turn.reset();
    return result;
  }
  const std::uint64_t epoch = turn->epoch();
  PromptEnd end;
  auto result = acp_prompt(link->client, std::move(*turn), session_id, text, std::move(images),
                           std::move(sink), &end, stopped_now);
  touch_activity();
  // A restart ends the engine a running turn was on, which stops the turn as
  // a cancel does (what it did is kept) before its answer can come: its user
  // is told why, and that the message can go again, rather than shown the
  // lost connection as an error.
  if (end.connection_lost && sessions_->restart_epoch() != epoch)
    return std::optional<std::string>(std::string(kRestartedTurnNotice));
  return result;
}

EngineResult<void> EmbeddedConnection::cancel(const std::string& session_id) {
  // A stopped prompt's wait for restarts ends with it.
  if (!under_way_.stop(session_id)) return {};
  auto link = current({});
  if (!link) return qm::Unexpected{stopped()};
  return acp_cancel(link->client, session_id);
}

EngineResult<void> EmbeddedConnection::respond_permission(const std::string& tool_call_id,
                                                          dto::Decision decision) {
  return permissions_->resolve(tool_call_id, decision);
}

EngineResult<void> EmbeddedConnection::restart(std::stop_token stop) {
  // Under way from before its engine is built: a prompt that comes
  // meanwhile waits for that engine rather than begin its turn on the one
  // about to be replaced.
  std::uint64_t number = 0;
  {
    qm::MutexLock lk(ended_mu_);
    number = ++restarts_begun_;
    restarts_under_way_.insert(number);
  }
  const AtExit done([&] {
    qm::MutexLock lk(ended_mu_);
    restart_done(number);
  });
  // Built before the write lock: the connection keeps serving meanwhile.
  EngineLink fresh = TRY(start_embedded_connection(options_, permissions_, stop));
  if (!link_lock_.lock(stop)) {
    fresh.end();
    return qm::Unexpected{stopped()};
  }
  qm::FairWriteLock guard(link_lock_, std::adopt_lock);
  // Under the write lock, so that no chat is being created meanwhile: a chat
  // opened and not used yet exists only in the old engine's memory, and
  // would otherwise be lost to its user.
  carry_unsaved_sessions(*link_.engine.runtime(), *fresh.engine.runtime());
  sessions_->clear();
  std::set<std::string, std::less<>> cut = sessions_->running_sessions();
  EngineLink old = std::exchange(link_, std::move(fresh));
  guard.unlock();
  {
    qm::MutexLock lk(ended_mu_);
    // Noted before the turns are cut: their prompts answer at once, and the
    // page may send again before the old engine has finished them.
    if (old.server && !cut.empty()) ended_.push_back(EndedEngine{old.server, std::move(cut)});
    // In the same hold: a prompt that waited for this restart then finds
    // the turns it cut.
    restart_done(number);
  }
  // Ending the old engine stops the turns still running on it through their
  // cancel, as cancel_prompt would: each keeps what it did, and its prompt
  // answers with the restart's notice (see prompt()).
  old.end();
  // Outside the lock: the old engine's stopped turns let go of their
  // sessions' leases, so the next prompt in those chats is not refused as
  // busy by a turn that is already over.
  if (old.server && old.server->wait_closed(stop)) forget_ended(old.server.get());
  return {};
}

void EmbeddedConnection::restart_done(std::uint64_t number) {
  if (restarts_under_way_.erase(number) != 0) restart_done_.notify_all();
}

void EmbeddedConnection::wait_for_restarts(qm::Deadline deadline, std::stop_token stop) {
  qm::MutexLock lk(ended_mu_);
  if (restarts_under_way_.empty()) return;
  // Those begun later are not waited for: a prompt is never held up by a
  // stream of restarts that came after it.
  const std::uint64_t seen = restarts_begun_;
  waiting_for_restarts_.fetch_add(1, std::memory_order_acq_rel);
  restart_done_.wait_until(lk, std::move(stop), deadline, [&]() QM_REQUIRES(ended_mu_) {
    return restarts_under_way_.empty() || *restarts_under_way_.begin() > seen;
  });
  waiting_for_restarts_.fetch_sub(1, std::memory_order_acq_rel);
}

void EmbeddedConnection::wait_for_cut_turn(const std::string& session_id, qm::Deadline deadline,
                                           std::stop_token stop) {
  std::vector<std::shared_ptr<AcpServer>> servers;
  {
    qm::MutexLock lk(ended_mu_);
    for (const auto& ended : ended_)
      if (ended.sessions.contains(session_id)) servers.push_back(ended.server);
  }
  if (servers.empty()) return;
  waiting_for_cut_turns_.fetch_add(1, std::memory_order_acq_rel);
  for (const auto& server : servers) {
    if (server->wait_closed_until(deadline, stop)) forget_ended(server.get());
  }
  waiting_for_cut_turns_.fetch_sub(1, std::memory_order_acq_rel);
}

bool EmbeddedConnection::cut_turns_running() const {
  std::vector<std::shared_ptr<AcpServer>> servers;
  {
    qm::MutexLock lk(ended_mu_);
    for (const auto& ended : ended_) servers.push_back(ended.server);
  }
  // A deadline already passed: only looks.
  const qm::Deadline now = qm::SteadyClock::now();
  bool running = false;
  for (const auto& server : servers) {
    if (server->wait_closed_until(now, {})) {
      forget_ended(server.get());
    } else {
      running = true;
    }
  }
  return running;
}

void EmbeddedConnection::forget_ended(const AcpServer* server) const {
  qm::MutexLock lk(ended_mu_);
  std::erase_if(ended_, [&](const EndedEngine& ended) { return ended.server.get() == server; });
}

}  // namespace quillmar::app
