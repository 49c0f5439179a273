// Sessions of one connection: creating and opening them, prompting with the
// turn's items streamed as events, cancelling, answering permission
// requests, and the commands that read or change a session outside a turn.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "app/commands/chat.hpp"
#include "app/dto/chat.hpp"
#include "app/dto/events.hpp"
#include "app/dto/params.hpp"
#include "app/event_hub.hpp"
#include "support/concurrency.hpp"
#include "support/json_writer.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const ChatContext>;
using ipc::Json;

// How long a transcript read waits at most for a prompt of its session
// that was taken and has not yet been written (its agent starting, say).
constexpr auto kTakenPromptWait = std::chrono::seconds(15);

template <class T>
AppResult<T> engine(EngineResult<T> result) {
  if (!result) return qm::Unexpected{connection_error_to_app_error(result.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

using ConnectionPtr = std::shared_ptr<AgentConnection>;

}  // namespace

void PromptStops::stop(const std::string& session_id, std::uint64_t order) {
  qm::MutexLock lk(mu_);
  if (last_stop_.size() >= kMaxSessions && !last_stop_.contains(session_id)) {
    // The older half goes: a prompt still waiting for its turn behind
    // thousands of later stops is long past mattering.
    std::vector<std::uint64_t> orders;
    orders.reserve(last_stop_.size());
    for (const auto& [_, o] : last_stop_) orders.push_back(o);
    auto middle = orders.begin() + static_cast<std::ptrdiff_t>(orders.size() / 2);
    std::nth_element(orders.begin(), middle, orders.end());
    std::erase_if(last_stop_, [cut = *middle](const auto& entry) { return entry.second < cut; });
  }
  std::uint64_t& last = last_stop_[session_id];
  last = std::max(last, order);
}

bool PromptStops::stopped_after(const std::string& session_id, std::uint64_t order) const {
  qm::MutexLock lk(mu_);
  auto it = last_stop_.find(session_id);
  return it != last_stop_.end() && it->second > order;
}

PromptsTaken::Entry::~Entry() {
  qm::MutexLock lk(owner_->mu_);
  if (owner_->unwritten_.erase(number_) != 0) owner_->changed_.notify_all();
}

std::unique_ptr<PromptsTaken::Entry> PromptsTaken::take(std::string session_id) {
  qm::MutexLock lk(mu_);
  const std::uint64_t number = next_++;
  unwritten_.emplace(number, std::move(session_id));
  return std::make_unique<Entry>(shared_from_this(), number);
}

void PromptsTaken::written(std::string_view session_id) {
  qm::MutexLock lk(mu_);
  auto it = std::find_if(unwritten_.begin(), unwritten_.end(),
                         [&](const auto& entry) { return entry.second == session_id; });
  if (it == unwritten_.end()) return;
  unwritten_.erase(it);
  changed_.notify_all();
}

bool PromptsTaken::wait_written(qm::Deadline deadline) {
  qm::MutexLock lk(mu_);
  return changed_.wait_until(lk, deadline, [&]() QM_REQUIRES(mu_) { return unwritten_.empty(); });
}

bool PromptsTaken::wait_written(std::string_view session_id, std::stop_token stop,
                                qm::Deadline deadline) {
  qm::MutexLock lk(mu_);
  const std::uint64_t so_far = next_;
  return changed_.wait_until(lk, std::move(stop), deadline, [&]() QM_REQUIRES(mu_) {
    return std::none_of(unwritten_.begin(), unwritten_.lower_bound(so_far),
                        [&](const auto& entry) { return entry.second == session_id; });
  });
}

void PromptsTaken::hold_until_restart() {
  qm::MutexLock lk(mu_);
  holding_ = true;
}

void PromptsTaken::hold(std::stop_token stop) {
  qm::MutexLock lk(mu_);
  if (!holding_) return;
  changed_.wait_until(lk, std::move(stop), qm::SteadyClock::now() + std::chrono::minutes(1),
                      [&]() QM_REQUIRES(mu_) { return restarting_; });
}

void PromptsTaken::restart_requested() {
  qm::MutexLock lk(mu_);
  restarting_ = true;
  changed_.notify_all();
}

namespace {

// How long a second record of a session waits at most for the one being
// written: it goes out later all the same.
constexpr auto kJoinWait = std::chrono::seconds(30);

constexpr std::size_t kFirstPiece = 256;
constexpr std::size_t kLargestPiece = std::size_t{1} << 20;

// A piece of a recorded text: written once, front to back, and never moved,
// so that records taken earlier read what they hold while more is written
// after it. The largest pieces are mapped on their own: freed to the heap,
// they would stay with its arena (whose trim threshold is 64 MiB) long after
// the reply that needed them.
class Piece {
 public:
  explicit Piece(std::size_t capacity) : capacity_(capacity) {
    if (capacity >= kLargestPiece) {
      void* mapped =
          ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped != MAP_FAILED) {
        data_ = static_cast<char*>(mapped);
        mapped_ = true;
        return;
      }
    }
    data_ = new char[capacity];
  }
  ~Piece() {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      delete[] data_;
    }
  }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_;
  bool mapped_ = false;
};

// The first `length` bytes of a piece, which no later write changes.
struct PieceSpan {
  std::shared_ptr<const Piece> piece;
  std::size_t length = 0;
};

// Text appended in pieces: no append copies what came before, and all but
// the last piece are full, so the text takes little more than its size.
class PieceText {
 public:
  void append(std::string_view s) {
    while (!s.empty()) {
      if (pieces_.empty() || used_ == pieces_.back()->capacity()) {
        pieces_.push_back(std::make_shared<Piece>(std::clamp(size_, kFirstPiece, kLargestPiece)));
        used_ = 0;
      }
      const std::size_t n = std::min(s.size(), pieces_.back()->capacity() - used_);
      std::memcpy(pieces_.back()->data() + used_, s.data(), n);
      used_ += n;
      size_ += n;
      s.remove_prefix(n);
    }
  }
  std::vector<PieceSpan> spans() const {
    std::vector<PieceSpan> out;
    out.reserve(pieces_.size());
    for (const auto& piece : pieces_)
      out.push_back({piece, piece == pieces_.back() ? used_ : piece->capacity()});
    return out;
  }

 private:
  std::vector<std::shared_ptr<Piece>> pieces_;
  std::size_t used_ = 0;  // of the last piece
  std::size_t size_ = 0;
};

enum class BlockKind { kText, kThinking, kTool };

std::string_view kind_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::kText:
      return "text";
    case BlockKind::kThinking:
      return "thinking";
    case BlockKind::kTool:
      return "tool";
  }
  return "text";
}

// A tool call's block; its values are shared with the records taken.
struct ToolBlock {
  std::string tool_call_id;
  std::string name;
  std::shared_ptr<const Json> input;
  std::optional<std::string> status;
  std::shared_ptr<const Json> output;  // null until the first update
};

struct RecordedBlock {
  BlockKind kind = BlockKind::kText;
  PieceText text;  // text and thinking
  ToolBlock tool;
};

// A block as a record taken holds it.
struct TakenBlock {
  BlockKind kind = BlockKind::kText;
  std::vector<PieceSpan> text;
  ToolBlock tool;
};

// Writes the escaped contents of the concatenated spans as
// qm::json::write_string_contents writes the whole text. A span is cut
// before its last lead byte and the continuation bytes that follow it
// across the cut, so every cut falls between two whole sequences (or
// ill-formed parts of one), and each U+FFFD stands where it would.
void write_spans_contents(std::string& out, const std::vector<PieceSpan>& spans) {
  auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::string carry;
  for (const auto& span : spans) {
    std::string_view s(span.piece->data(), span.length);
    if (!carry.empty()) {
      std::size_t n = 0;
      while (n < s.size() && is_continuation(s[n])) ++n;
      carry.append(s.substr(0, n));
      s.remove_prefix(n);
      if (s.empty()) continue;
      qm::json::write_string_contents(out, carry);
      carry.clear();
    }
    std::size_t cut = s.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
      if (static_cast<unsigned char>(s[s.size() - back]) >= 0xC0) {
        cut = s.size() - back;
        break;
      }
      if (!is_continuation(s[s.size() - back])) break;
    }
    qm::json::write_string_contents(out, s.substr(0, cut));
    carry.assign(s.substr(cut));
  }
  if (!carry.empty()) qm::json::write_string_contents(out, carry);
}

// The "stream:so_far" payload as dto::encode(ReplySoFarPayload) and the
// hub's writer give it, written straight from the pieces.
std::string write_so_far(const std::string& connection_id, const std::string& session_id,
                         const std::vector<TakenBlock>& blocks) {
  std::size_t size = 64 + connection_id.size() + session_id.size();
  for (const auto& block : blocks)
    for (const auto& span : block.text) size += span.length;
  std::string out;
  out.reserve(size + size / 8);
  out += "{\"connectionId\":";
  qm::json::write_string(out, connection_id);
  out += ",\"sessionId\":";
  qm::json::write_string(out, session_id);
  out += ",\"blocks\":[";
  for (const auto& block : blocks) {
    if (&block != &blocks.front()) out += ',';
    out += "{\"kind\":";
    qm::json::write_string(out, kind_name(block.kind));
    if (block.kind != BlockKind::kTool) {
      out += ",\"text\":\"";
      write_spans_contents(out, block.text);
      out += "\"}";
      continue;
    }
    const ToolBlock& tool = block.tool;
    out += ",\"toolCallId\":";
    qm::json::write_string(out, tool.tool_call_id);
    out += ",\"name\":";
    qm::json::write_string(out, tool.name);
    out += ",\"input\":";
    out += qm::json::dump(*tool.input);
    out += ",\"status\":";
    if (tool.status) {
      qm::json::write_string(out, *tool.status);
    } else {
      out += "null";
    }
    out += ",\"output\":";
    out += tool.output ? qm::json::dump(*tool.output) : "null";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

struct RunningReplies::Reply {
  std::uint64_t turn = 0;
  std::vector<RecordedBlock> blocks;
};

struct RunningReplies::Join {
  std::uint64_t number = 0;
  // The session's events that came while its record was written, in order.
  std::vector<std::function<void()>> held;
};

RunningReplies::RunningReplies() = default;
RunningReplies::~RunningReplies() = default;

std::string RunningReplies::key(const std::string& connection_id, const std::string& session_id) {
  std::string out = connection_id;
  out.push_back('\0');
  out += session_id;
  return out;
}

std::uint64_t RunningReplies::started() {
  qm::MutexLock lk(mu_);
  live_.insert(++next_);
  return next_;
}

void RunningReplies::streamed(std::uint64_t turn, shell::EventHub* events,
                              const std::string& connection_id, const std::string& session_id,
                              const StreamUpdate& update) {
  const std::string k = key(connection_id, session_id);
  qm::MutexLock lk(mu_);
  // An item that comes after its turn has finished is no running reply's.
  Reply* reply = live_.contains(turn) ? &replies_[k] : nullptr;
  if (reply != nullptr && reply->turn == 0) reply->turn = turn;
  if (reply != nullptr && reply->turn == turn) {
    auto& blocks = reply->blocks;
    if (const auto* chunk = std::get_if<stream::Chunk>(&update)) {
      const BlockKind kind = chunk->is_thinking ? BlockKind::kThinking : BlockKind::kText;
      if (blocks.empty() || blocks.back().kind != kind) blocks.push_back(RecordedBlock{kind});
      blocks.back().text.append(chunk->text);
    } else if (const auto* call = std::get_if<stream::ToolCallStarted>(&update)) {
      RecordedBlock block{BlockKind::kTool};
      block.tool.tool_call_id = call->tool_call_id;
      block.tool.name = call->name;
      block.tool.input = std::make_shared<const Json>(call->input);
      blocks.push_back(std::move(block));
    } else {
      const auto& update_of = std::get<stream::ToolUpdate>(update);
      std::shared_ptr<const Json> output;
      for (RecordedBlock& block : blocks) {
        if (block.kind != BlockKind::kTool || block.tool.tool_call_id != update_of.tool_call_id)
          continue;
        if (!output) output = std::make_shared<const Json>(update_of.output);
        block.tool.status = update_of.status;
        block.tool.output = output;
      }
    }
  }
  // Under the lock: the record and the items reach the listeners in the
  // order they were recorded. While a record of the session is written,
  // its items wait to go out after it.
  if (auto join = joins_.find(k); join != joins_.end()) {
    join->second.held.push_back([events, connection_id, session_id, update] {
      emit_stream_update(events, connection_id, session_id, update);
    });
    return;
  }
  emit_stream_update(events, connection_id, session_id, update);
}

void RunningReplies::finished(std::uint64_t turn, const std::string& connection_id,
                              const std::string& session_id) {
  // Dropped outside the lock: a large reply's pieces take a while to free.
  std::optional<Reply> ended;
  qm::MutexLock lk(mu_);
  live_.erase(turn);
  auto it = replies_.find(key(connection_id, session_id));
  if (it != replies_.end() && it->second.turn == turn) {
    ended.emplace(std::move(it->second));
    replies_.erase(it);
  }
  lk.unlock();
}

void RunningReplies::emit_so_far(shell::EventHub* events, const std::string& connection_id,
                                 const std::string& session_id) {
  if (events == nullptr) return;
  const std::string k = key(connection_id, session_id);
  std::vector<TakenBlock> taken;
  {
    qm::MutexLock lk(mu_);
    auto reply = replies_.find(k);
    if (reply == replies_.end()) return;
    if (auto join = joins_.find(k); join != joins_.end()) {
      // The record being written goes out after this call began: it serves
      // this one too.
      const std::uint64_t number = join->second.number;
      joined_.wait_until(lk, qm::SteadyClock::now() + kJoinWait, [&]() QM_REQUIRES(mu_) {
        auto now = joins_.find(k);
        return now == joins_.end() || now->second.number != number;
      });
      return;
    }
    joins_[k].number = ++next_;
    // Taken in a moment: the pieces are shared, not copied.
    taken.reserve(reply->second.blocks.size());
    for (const RecordedBlock& block : reply->second.blocks)
      taken.push_back(TakenBlock{block.kind, block.text.spans(), block.tool});
  }
  // Written out of the lock, so that other turns' items go on meanwhile.
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(write_so_far(connection_id, session_id, taken));
  } catch (const std::bad_alloc&) {
    // Nothing is given; the held items still go out.
  }
  taken.clear();
  {
    qm::MutexLock lk(mu_);
    if (text) events->emit_text(std::string(kStreamSoFarEvent), std::move(text));
    auto join = joins_.extract(k);
    for (auto& emit : join.mapped().held) emit();
  }
  joined_.notify_all();
}

void RunningReplies::emit_in_order(const std::string& connection_id, const std::string& session_id,
                                   std::function<void()> emit) {
  qm::MutexLock lk(mu_);
  if (auto join = joins_.find(key(connection_id, session_id)); join != joins_.end()) {
    join->second.held.push_back(std::move(emit));
    return;
  }
  emit();
}

namespace {

class NotingTakenPrompts final : public shell::IpcHandler {
 public:
  NotingTakenPrompts(std::shared_ptr<shell::IpcHandler> inner, std::shared_ptr<PromptsTaken> taken)
      : inner_(std::move(inner)), taken_(std::move(taken)) {}

  void invoke(std::string command, shell::IpcArgs args, shell::IpcReply reply) override {
    if (command != "send_prompt") return inner_->invoke(std::move(command), std::move(args), reply);
    // Arguments without a session are refused by the dispatcher.
    const Json a = args.value().to_ordered_json();
    const auto session = a.is_object() ? a.find("sessionId") : a.end();
    if (session == a.end() || !session->is_string())
      return inner_->invoke(std::move(command), std::move(args), reply);
    std::shared_ptr<PromptsTaken::Entry> entry = taken_->take(session->get<std::string>());
    shell::IpcReply noted(command, [reply, entry](shell::IpcAnswer answer) mutable {
      entry.reset();
      reply.pass_on(std::move(answer));
    });
    inner_->invoke(std::move(command), std::move(args), std::move(noted));
  }

 private:
  std::shared_ptr<shell::IpcHandler> inner_;
  std::shared_ptr<PromptsTaken> taken_;
};

}  // namespace

std::shared_ptr<shell::IpcHandler> noting_taken_prompts(std::shared_ptr<shell::IpcHandler> commands,
                                                        std::shared_ptr<PromptsTaken> taken) {
  return std::make_shared<NotingTakenPrompts>(std::move(commands), std::move(taken));
}

namespace {

// ---- prompts -------------------------------------------------------------------

void emit_done(shell::EventHub* events, const std::string& connection_id,
               const std::string& session_id, std::optional<std::string> notice) {
  if (events == nullptr) return;
  // The front end decides about the desktop notification itself.
  dto::DonePayload done{connection_id, session_id, std::move(notice), false};
  events->emit(std::string(kStreamDoneEvent), dto::encode(done));
}

AppResult<void> send_prompt(const ChatContext& ctx, dto::SendPromptParams params,
                            std::stop_token stop) {
  const std::uint64_t order = ipc::current_call_order();
  const std::string& session_id = params.session_id;
  // Taken (see noting_taken_prompts): a restart of the program waits until
  // its turn has written it.
  ctx.taken->hold(stop);
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  // A remote agent writes the turn on its own side and tells nothing of
  // it: a restart does not wait for that.
  if (connection->kind() != dto::ConnectionKind::Embedded) ctx.taken->written(session_id);
  // The connection's own id: without a connectionId argument the payloads
  // still name the connection the turn runs on.
  const std::string connection_id = connection->id();
  const std::uint64_t turn = ctx.replies->started();
  auto sink = std::make_shared<const std::function<void(StreamUpdate)>>(
      [replies = ctx.replies, turn, events = ctx.events, connection_id,
       session_id](StreamUpdate update) {
        replies->streamed(turn, events.get(), connection_id, session_id, update);
      });
  struct Finished {
    RunningReplies& replies;
    std::uint64_t turn;
    const std::string& connection_id;
    const std::string& session_id;
    ~Finished() { replies.finished(turn, connection_id, session_id); }
  } finished{*ctx.replies, turn, connection_id, session_id};

  // Taken whether or not the prompt then succeeds: each created session is
  // reported at most once.
  if (auto record = ctx.state->analytics()->take_pending_session_start(session_id);
      record && ctx.state->analytics()->enabled()) {
    ctx.background->spawn([state = ctx.state, connection, record = *record](std::stop_token done) {
      report_session_started(*state, *connection, record, done);
    });
  }

  // Asked until the prompt's request goes out: a Stop that came before, or
  // comes meanwhile, would find no turn in the agent to stop. Such a prompt
  // still reaches its chat, as a turn stopped at once: its message is kept.
  PromptStopped stopped;
  if (order != 0) {
    stopped = [stops = ctx.stops, session_id, order] {
      return stops->stopped_after(session_id, order);
    };
  }
  auto notice =
      TRY(engine(connection->prompt(session_id, std::move(params.content), std::move(params.images),
                                    std::move(sink), std::move(stopped))));
  // In order with the turn's items, which may still wait behind a record
  // of the reply being written for a page that opened the chat.
  ctx.replies->emit_in_order(
      connection_id, session_id,
      [events = ctx.events, connection_id, session_id, notice = std::move(notice)]() mutable {
        emit_done(events.get(), connection_id, session_id, std::move(notice));
      });
  return {};
}

AppResult<void> cancel_prompt(const ChatContext& ctx, const dto::SessionConnectionParams& params) {
  // First, so that a prompt still on its way to its turn sees it whatever
  // the connection answers.
  if (const std::uint64_t order = ipc::current_call_order(); order != 0)
    ctx.stops->stop(params.session_id, order);
  ConnectionPtr connection = TRY(ctx.state->resolve(params.connection_id));
  return engine(connection->cancel(params.session_id));
}

AppResult<void> respond_permission(const ChatContext& ctx,
                                   const dto::RespondPermissionParams& params) {
  ConnectionPtr connection = TRY(ctx.state->resolve(params.connection_id));
  return engine(connection->respond_permission(params.tool_call_id, params.decision));
}

// ---- creating and opening ---------------------------------------------------------

AppResult<dto::NewSessionDto> create_session(const ChatContext& ctx,
                                             const dto::CreateSessionParams& params,
                                             std::stop_token stop) {
  const std::optional<std::string>& model = params.model;
  // The provider the model was picked under; it means nothing without one.
  std::optional<std::string> provider = model ? params.provider : std::nullopt;
  const auto& mode = params.mode;
  const auto& effort = params.effort;
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));

  std::optional<ModelChoice> choice;
  if (model) choice = ModelChoice{*model, provider};
  auto created = TRY(engine(connection->new_session(choice, params.skills, stop)));
  // Only what differs from what the new session reported is sent.
  if (mode && *mode != created.settings.mode) {
    TRY(engine(connection->set_mode(created.id, *mode, stop)));
    created.settings.mode = *mode;
  }
  if (effort && *effort != created.settings.effort) {
    TRY(engine(connection->set_effort(created.id, *effort, stop)));
    created.settings.effort = *effort;
  }
  ctx.state->analytics()->add_pending_session_start(created.id,
                                                    PendingSessionStart{provider, model});
  return created;
}

AppResult<std::optional<dto::SessionSettingsDto>> activate_session(
    const ChatContext& ctx, const dto::IdConnectionParams& params, std::stop_token stop) {
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  auto settings = TRY(engine(connection->activate_session(params.id, stop)));
  // A turn runs there: whoever opens the chat now is given what its reply
  // has streamed so far, in order with the rest of it.
  if (!settings) ctx.replies->emit_so_far(ctx.events.get(), connection->id(), params.id);
  return settings;
}

// ---- outside a turn -----------------------------------------------------------------

AppResult<std::vector<dto::ConversationMetaDto>> list_all_sessions(
    const ChatContext& ctx, const dto::ConnectionParams& params, std::stop_token stop) {
  // Listing never starts an agent: the sidebar asks for it on every change.
  ConnectionPtr connection = TRY(ctx.state->resolve(params.connection_id));
  return engine(connection->list_sessions(stop));
}

AppResult<dto::ConversationDto> get_session_messages(const ChatContext& ctx,
                                                     const dto::IdConnectionParams& params,
                                                     std::stop_token stop) {
  // A prompt of the session taken a moment ago is in the transcript read,
  // unless its turn never begins; how long an agent's start may take bounds
  // the wait.
  ctx.taken->wait_written(params.id, stop, qm::SteadyClock::now() + kTakenPromptWait);
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  return engine(connection->get_session(params.id, stop));
}

AppResult<void> delete_session(const ChatContext& ctx, const dto::IdConnectionParams& params,
                               std::stop_token stop) {
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  return engine(connection->delete_session(params.id));
}

AppResult<void> switch_session_model(const ChatContext& ctx, const dto::SwitchModelParams& params,
                                     std::stop_token stop) {
  const std::string& session_id = params.session_id;
  const std::string& provider = params.provider;
  const std::string& model = params.model;
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  TRY(engine(connection->switch_model(session_id, provider, model, stop)));
  // A session not prompted yet reports the model it will really start on.
  ctx.state->analytics()->replace_pending_session_start(session_id,
                                                        PendingSessionStart{provider, model});
  return {};
}

AppResult<void> set_session_mode(const ChatContext& ctx, const dto::SetModeParams& params,
                                 std::stop_token stop) {
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  return engine(connection->set_mode(params.session_id, params.mode, stop));
}

AppResult<dto::EffortLevel> set_session_effort(const ChatContext& ctx,
                                               const dto::SetEffortParams& params,
                                               std::stop_token stop) {
  std::optional<dto::EffortLevel> effort = params.effort;
  const std::optional<std::string>& provider = params.provider;
  ConnectionPtr connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  if (!effort) {
    if (!provider) {
      return qm::Unexpected{
          AppError::invalid("the session's provider is unknown, so its configured effort is too")};
    }
    // A session cannot go back to following its provider: it is pinned to
    // the level the provider has now.
    effort = TRY(engine(connection->provider_effort(*provider)));
  }
  TRY(engine(connection->set_effort(params.session_id, *effort, stop)));
  return *effort;
}

}  // namespace

void emit_stream_update(shell::EventHub* events, std::string_view connection_id,
                        std::string_view session_id, const StreamUpdate& update) {
  if (events == nullptr) return;
  std::string connection(connection_id);
  std::string session(session_id);
  if (const auto* chunk = std::get_if<stream::Chunk>(&update)) {
    dto::ChunkPayload payload{std::move(connection), std::move(session), chunk->text,
                              chunk->is_thinking};
    events->emit(std::string(kStreamChunkEvent), dto::encode(payload));
  } else if (const auto* call = std::get_if<stream::ToolCallStarted>(&update)) {
    dto::ToolCallPayload payload{std::move(connection), std::move(session), call->tool_call_id,
                                 call->name, call->input};
    events->emit(std::string(kStreamToolCallEvent), dto::encode(payload));
  } else {
    const auto& tool = std::get<stream::ToolUpdate>(update);
    dto::ToolUpdatePayload payload{std::move(connection), std::move(session), tool.tool_call_id,
                                   tool.status, tool.output};
    events->emit(std::string(kStreamToolUpdateEvent), dto::encode(payload));
  }
}

SessionStartProperties session_start_properties(const dto::ModelsDto& catalogue,
                                                const PendingSessionStart& record) {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  if (record.provider && record.model) {
    provider = record.provider;
    model = record.model;
  } else if (record.model) {
    model = record.model;
    // As the agent resolves a bare name: its default provider when that
    // lists the model, else the first by name, whatever order the
    // catalogue came in.
    const dto::ProviderModelsDto* first = nullptr;
    for (const auto& entry : catalogue.providers) {
      if (std::find(entry.models.begin(), entry.models.end(), *model) == entry.models.end()) {
        continue;
      }
      if (entry.name == catalogue.default_provider) {
        first = &entry;
        break;
      }
      if (first == nullptr || entry.name < first->name) first = &entry;
    }
    provider = first != nullptr ? first->name : catalogue.default_provider;
  } else if (!record.provider) {
    for (const auto& entry : catalogue.providers) {
      if (entry.name == catalogue.default_provider) {
        provider = entry.name;
        model = entry.default_model;
        break;
      }
    }
  } else {
    // A provider without a model is never recorded; report the provider
    // alone rather than guess a model.
    provider = record.provider;
  }
  if (!provider) return {};
  std::string mapped = analytics_provider_name(*provider);
  if (mapped == "custom") model = "custom";
  return {std::move(mapped), std::move(model)};
}

void report_session_started(AppState& state, AgentConnection& connection,
                            const PendingSessionStart& record, std::stop_token stop) {
  SessionStartProperties properties;
  if (auto catalogue = connection.list_models(std::move(stop))) {
    properties = session_start_properties(*catalogue, record);
  } else {
    // Nobody waits for this report: the failure goes to the log and the
    // event still goes out, with neither property.
    std::cerr << "session_started: couldn't read the model catalog: " << catalogue.error().display()
              << "\n";
  }
  Json event = Json::object();
  event["provider"] = properties.provider ? Json(*properties.provider) : Json(nullptr);
  event["model"] = properties.model ? Json(*properties.model) : Json(nullptr);
  state.analytics()->capture(kSessionStartedEvent, std::move(event));
}

qm::Result<void, std::string> add_session_handlers(ipc::CommandHandlers& handlers,
                                                   Context context) {
  TRY(handlers.bind("send_prompt",
                    [ctx = context](dto::SendPromptParams params, std::stop_token stop) {
                      return send_prompt(*ctx, std::move(params), std::move(stop));
                    }));
  TRY(handlers.bind("cancel_prompt", [ctx = context](const dto::SessionConnectionParams& params) {
    return cancel_prompt(*ctx, params);
  }));
  TRY(handlers.bind("respond_permission",
                    [ctx = context](const dto::RespondPermissionParams& params) {
                      return respond_permission(*ctx, params);
                    }));
  TRY(handlers.bind("create_session",
                    [ctx = context](const dto::CreateSessionParams& params, std::stop_token stop) {
                      return create_session(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("activate_session",
                    [ctx = context](const dto::IdConnectionParams& params, std::stop_token stop) {
                      return activate_session(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("list_all_sessions",
                    [ctx = context](const dto::ConnectionParams& params, std::stop_token stop) {
                      return list_all_sessions(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("get_session_messages",
                    [ctx = context](const dto::IdConnectionParams& params, std::stop_token stop) {
                      return get_session_messages(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("delete_session",
                    [ctx = context](const dto::IdConnectionParams& params, std::stop_token stop) {
                      return delete_session(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("switch_session_model",
                    [ctx = context](const dto::SwitchModelParams& params, std::stop_token stop) {
                      return switch_session_model(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("set_session_mode",
                    [ctx = context](const dto::SetModeParams& params, std::stop_token stop) {
                      return set_session_mode(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("set_session_effort",
                    [ctx = context](const dto::SetEffortParams& params, std::stop_token stop) {
                      return set_session_effort(*ctx, params, std::move(stop));
                    }));
  return {};
}

qm::Result<void, std::string> add_chat_handlers(ipc::CommandHandlers& handlers, Context context) {
  TRY(add_session_handlers(handlers, context));
  TRY(add_agent_handlers(handlers, context));
  return {};
}

}  // namespace quillmar::app::commands
