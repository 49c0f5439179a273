#include "engine/core/agent.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/permission.hpp"
#include "support/concurrency.hpp"
#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace quillmar {

std::string_view to_string(TurnOutcome outcome) noexcept {
  switch (outcome) {
    case TurnOutcome::Completed:
      return "completed";
    case TurnOutcome::IterationLimit:
      return "iteration_limit";
    case TurnOutcome::OutputTokenLimit:
      return "output_token_limit";
    case TurnOutcome::Refused:
      return "refused";
    case TurnOutcome::Cancelled:
      return "cancelled";
    case TurnOutcome::EmptyResponse:
      return "empty_response";
  }
  return "completed";
}

namespace {

constexpr int kMaxOverflowRetries = 2;

// Only inside a catch block.
std::string panic_text() {
  return "task panicked: " + qm::describe_current_exception();
}

// A call may be offered for permission when its arguments are blank (a tool
// without arguments) or a JSON object; anything else cannot be a tool's
// argument record.
bool is_runnable_arguments(const std::string& arguments) {
  if (qm::is_valid_utf8(arguments) && qm::is_blank(arguments)) return true;
  auto doc = qm::json::read(arguments);
  return doc && doc->root().is_object();
}

std::uint64_t saturating_sum(const Usage& u) noexcept {
  std::uint64_t total = 0;
  for (std::uint64_t part : {u.input_tokens, u.cache_creation_tokens, u.cache_read_tokens}) {
    total = total + part < total ? std::numeric_limits<std::uint64_t>::max() : total + part;
  }
  return total;
}

std::string reply_text(const Message& message) {
  std::string text;
  for (const auto& b : message.content) {
    if (const auto* t = std::get_if<TextBlock>(&b)) text += t->text;
  }
  return text;
}

struct CallResult {
  std::string content;
  bool is_error = false;
};

class TurnLoop {
 public:
  TurnLoop(std::shared_ptr<const LlmProvider> provider,
           std::shared_ptr<const ToolExecutor> executor, const ResolvedProvider& settings,
           std::vector<Message>& conversation, const ToolContext& ctx,
           const std::optional<PromptInputs>& prompt, const AgentEventCallback& on_event)
      : provider_(std::move(provider)),
        executor_(std::move(executor)),
        settings_(settings),
        conversation_(conversation),
        ctx_(std::make_shared<const ToolContext>(ctx)),
        cancel_(ctx_->cancel_token),
        prompt_(prompt),
        on_event_(on_event),
        tasks_(cancel_) {}

  EngineResult<TurnResult> run() {
    tools_ = std::make_shared<const std::vector<ToolDefinition>>(executor_->definitions());
    std::vector<Message> fixed;
    if (prompt_) fixed = prepend_system_prompt(*prompt_, {});
    budget_ = measure_request(settings_.context_window, fixed, *tools_);

    while (true) {
      if (iteration_ >= settings_.max_iterations) {
        outcome_ = TurnOutcome::IterationLimit;
        break;
      }
      ++iteration_;
      if (cancel_.stop_requested()) {
        outcome_ = TurnOutcome::Cancelled;
        break;
      }
      emit(agent_event::IterationStarted{iteration_});

      auto reply = TRY(request_reply());
      if (!reply) {
        outcome_ = TurnOutcome::Cancelled;
        break;
      }

      conversation_.push_back(std::move(reply->message));
      emit(agent_event::MessageAppended{conversation_.back()});
      if (reply->usage) {
        last_usage_ = reply->usage;
        emit(agent_event::Usage{*reply->usage});
      }

      auto calls = collect_tool_calls(conversation_.back().content);
      const std::uint64_t first_position = calls_started_;
      for (const auto& call : calls) {
        emit(agent_event::ToolCallStarted{call.id, call.name, call.arguments, calls_started_++});
      }

      if (calls.empty()) {
        std::string text = reply_text(conversation_.back());
        if (!text.empty()) final_text_ = text;
        auto kind = reply->stop_reason ? std::optional(reply->stop_reason->kind) : std::nullopt;
        if (kind == StopReason::Kind::PauseTurn) continue;
        if (kind == StopReason::Kind::MaxTokens) {
          outcome_ = TurnOutcome::OutputTokenLimit;
        } else if (kind == StopReason::Kind::Refusal) {
          outcome_ = TurnOutcome::Refused;
        } else {
          outcome_ = text.empty() ? TurnOutcome::EmptyResponse : TurnOutcome::Completed;
        }
        break;
      }

      bool at_token_limit =
          reply->stop_reason && reply->stop_reason->kind == StopReason::Kind::MaxTokens;
      run_tool_phase(std::move(calls), first_position, at_token_limit);
      if (cancel_.stop_requested()) {
        outcome_ = TurnOutcome::Cancelled;
        break;
      }
    }

    emit(agent_event::Done{final_text_, iteration_});
    return TurnResult{outcome_, final_text_, iteration_, last_usage_};
  }

 private:
  struct Reply {
    Message message;
    std::optional<Usage> usage;
    std::optional<StopReason> stop_reason;
  };

  void emit(AgentEvent event) const {
    if (on_event_) on_event_(event);
  }

  // The reply of this iteration, retried with a shrinking byte limit while
  // the provider reports a context overflow that trimming can still help.
  // nullopt when the turn was cancelled while the reply streamed.
  EngineResult<std::optional<Reply>> request_reply() {
    for (int retries = 0;; ++retries) {
      PreparedContext prepared = prepare_turn_context(budget_, conversation_, prompt_);
      if (prepared.dropped != 0 && prepared.dropped != last_dropped_) {
        last_dropped_ = prepared.dropped;
        emit(agent_event::ContextTrimmed{prepared.dropped});
      }
      const std::uint64_t estimated = prepared.estimated_bytes;
      const bool current_turn_only = prepared.current_turn_only;

      auto streamed = stream(std::move(prepared.messages));
      if (!streamed) return std::optional<Reply>{};
      if (!streamed->has_value()) {
        EngineError error = std::move(*streamed).error();
        if (!error.is(EngineErrorKind::ContextWindowExceeded)) return qm::Unexpected{error};
        if (retries >= kMaxOverflowRetries || current_turn_only) {
          return qm::Unexpected{EngineError::context_window_exceeded(
              "the current turn alone doesn't fit in the model's context window; start a new "
              "session (provider said: " +
              error.text() + ")")};
        }
        std::uint64_t shrunk = saturating_u64(static_cast<double>(estimated) * 0.75);
        budget_.byte_limit = budget_.byte_limit ? std::min(*budget_.byte_limit, shrunk) : shrunk;
        continue;
      }

      LlmResponse response = std::move(*streamed).value();
      if (response.usage) {
        std::uint64_t tokens = saturating_sum(*response.usage);
        if (tokens > 0) {
          double ratio = static_cast<double>(estimated) / static_cast<double>(tokens);
          budget_.bytes_per_token = std::clamp(ratio, 1.0, 8.0);
        }
      }
      return std::optional<Reply>{
          Reply{std::move(response.message), response.usage, std::move(response.stop_reason)}};
    }
  }

  // One streaming request on a thread of its own, its increments forwarded
  // as they arrive. nullopt when the turn was cancelled first; the request
  // is then abandoned (it owns its inputs and is stopped through the group).
  std::optional<EngineResult<LlmResponse>> stream(std::vector<Message> messages) {
    auto [tx, rx] = make_chunk_channel();
    auto request = std::make_shared<const std::vector<Message>>(std::move(messages));
    auto handle = tasks_.spawn(
        [provider = provider_, request, tools = tools_, tx = std::move(tx)](std::stop_token stop) {
          auto result = provider->stream(*request, *tools, tx, stop);
          // Closing marks the end of the call for the receiver even if the
          // provider left a copy of the sender behind.
          tx.close();
          return result;
        });

    while (true) {
      auto chunk = rx.receive(cancel_);
      if (chunk) {
        forward(std::move(chunk).value());
        forward_backlog(rx);
        continue;
      }
      if (chunk.error() == qm::RecvError::kStopped) return std::nullopt;
      break;  // closed and drained: the call has returned
    }
    auto joined = handle.join(cancel_);
    if (!joined) return std::nullopt;
    while (true) {
      auto rest = rx.try_receive();
      if (!rest) break;
      forward(std::move(rest).value());
    }
    if (!joined->has_value()) {
      return EngineResult<LlmResponse>(
          qm::Unexpected{EngineError::task_join(joined->error().display())});
    }
    return std::move(*joined).value();
  }

  void forward(StreamChunk chunk) const {
    if (chunk.kind == StreamChunk::Kind::Thinking) {
      emit(agent_event::ThinkingDelta{std::move(chunk.text)});
    } else {
      emit(agent_event::TextDelta{std::move(chunk.text)});
    }
  }

  // Forwards what is already waiting. A provider decodes far faster than
  // each increment is passed on (an update per increment, for the client),
  // so a long reply of small increments would pile up in the channel, and
  // in whatever the updates queue in, to many times its own size. Once
  // kSeparateIncrements have been found waiting in a row, the rest that
  // waits goes on joined, up to kJoinedBytes an event, so that passing it
  // on costs little more than copying it. Order and text are kept; only the
  // cuts between increments move, which carry no meaning.
  void forward_backlog(ChunkReceiver& rx) const {
    constexpr std::size_t kSeparateIncrements = 256;
    constexpr std::size_t kJoinedBytes = 64 * 1024;
    std::size_t in_a_row = 0;
    std::optional<StreamChunk::Kind> kind;  // of `text`, while it holds any
    std::string text;
    auto flush = [&] {
      if (!kind) return;
      forward(StreamChunk{*kind, ChunkText(std::exchange(text, std::string()))});
      kind.reset();
    };
    while (!cancel_.stop_requested()) {
      auto next = rx.try_receive();
      if (!next) break;
      StreamChunk chunk = std::move(next).value();
      if (++in_a_row <= kSeparateIncrements) {
        forward(std::move(chunk));
        continue;
      }
      if (kind && (*kind != chunk.kind || text.size() >= kJoinedBytes)) flush();
      kind = chunk.kind;
      text.append(chunk.text.view());
    }
    flush();
  }

  // The calls of one reply and what became of them.
  struct ReplyCalls {
    // Every thread working on a call holds the call itself, so one that is
    // abandoned at cancellation never reads memory this turn released.
    std::vector<std::shared_ptr<const ToolCall>> calls;
    std::uint64_t first_position = 0;              // of the first call; the others follow in order
    std::vector<std::optional<CallResult>> ended;  // by call, until appended
    std::vector<char> appended;                    // by call
  };

  // Each call's result joins the conversation as soon as the call ends, in
  // the order the calls end, and is appended before it is shown: a process
  // killed while another call of the reply still runs keeps what this one
  // did (a file it wrote must not read as never written), and whatever the
  // client saw end is stored. Every request gives the results in call order
  // again (settle_tool_results), pairing each with its call by id; only
  // calls that share an id (a provider may give one id to several) are
  // paired by their order, so such a result waits for the earlier calls of
  // its id.
  void finish_call(ReplyCalls& reply, std::size_t i, std::string content, bool is_error) {
    reply.ended[i] = CallResult{truncate_tool_output(std::move(content)), is_error};
    std::vector<std::string_view> waiting;  // ids of earlier calls still running
    for (std::size_t j = 0; j < reply.calls.size(); ++j) {
      if (reply.appended[j]) continue;
      const ToolCall& call = *reply.calls[j];
      const bool blocked = std::find(waiting.begin(), waiting.end(), call.id) != waiting.end();
      if (!reply.ended[j] || blocked) {
        if (!blocked) waiting.push_back(call.id);
        continue;
      }
      CallResult result = std::move(*reply.ended[j]);
      reply.ended[j].reset();
      reply.appended[j] = 1;
      Message tool{Role::Tool, {}};
      tool.content.emplace_back(
          ToolResultBlock{call.id, call.name, result.content, result.is_error});
      conversation_.push_back(std::move(tool));
      emit(agent_event::MessageAppended{conversation_.back()});
      emit(agent_event::ToolResult{call.id, call.name, std::move(result.content), result.is_error,
                                   reply.first_position + j});
    }
  }

  void run_tool_phase(std::vector<ToolCall> call_list, std::uint64_t first_position,
                      bool at_token_limit) {
    const std::size_t n = call_list.size();
    ReplyCalls reply;
    reply.calls.reserve(n);
    for (auto& c : call_list) reply.calls.push_back(std::make_shared<const ToolCall>(std::move(c)));
    reply.first_position = first_position;
    reply.ended.resize(n);
    reply.appended.resize(n, 0);

    if (!cancel_.stop_requested()) {
      auto decisions = ask_permissions(reply.calls, first_position);
      if (decisions && !cancel_.stop_requested()) execute_calls(reply, *decisions, at_token_limit);
    }

    // The calls that never ended (the turn was cancelled) follow, in call
    // order.
    for (std::size_t i = 0; i < n; ++i) {
      if (!reply.appended[i] && !reply.ended[i])
        finish_call(reply, i, std::string(kCancelledByUserText), true);
    }
  }

  // Whether this turn offered the tool called `name`. A model may still call
  // another (one it saw in an earlier turn, or one it made up); nobody is
  // asked about such a call, as the answer could only be that it failed.
  bool is_offered(const std::string& name) const {
    return std::any_of(tools_->begin(), tools_->end(),
                       [&](const ToolDefinition& d) { return d.name == name; });
  }

  // One decision per call, or nullopt for a call that is not run at all (a
  // tool not offered, arguments that cannot be run): no permission is asked
  // for it. The outer nullopt means the turn was cancelled before every
  // answer was in.
  std::optional<std::vector<std::optional<PermissionDecision>>> ask_permissions(
      const std::vector<std::shared_ptr<const ToolCall>>& calls, std::uint64_t first_position) {
    std::vector<std::optional<PermissionDecision>> decisions(calls.size());
    auto [tx, rx] = qm::make_channel<std::pair<std::size_t, PermissionDecision>>();
    std::size_t pending = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!is_offered(calls[i]->name) || !is_runnable_arguments(calls[i]->arguments)) continue;
      ++pending;
      // An init-capture: clang before 16 cannot capture a structured binding.
      tasks_.spawn([ctx = ctx_, call = calls[i], i, position = first_position + i, tx = tx] {
        PermissionDecision decision = PermissionDecision::RejectOnce;
        try {
          // Without a handler nobody can say yes: the call is refused.
          if (ctx->permission_handler) {
            PermissionRequest request{call->id, call->name, call->arguments, std::nullopt,
                                      position};
            decision = ctx->permission_handler->request(request, ctx->cancel_token);
          }
        } catch (...) {
          // A handler that fails answers no; it has no error outcome.
        }
        tx.send({i, decision});
      });
    }
    { auto released = std::move(tx); }

    for (; pending > 0; --pending) {
      auto answer = rx.receive(cancel_);
      if (!answer) return std::nullopt;
      decisions[answer->first] = answer->second;
    }
    return decisions;
  }

  void execute_calls(ReplyCalls& reply,
                     const std::vector<std::optional<PermissionDecision>>& decisions,
                     bool at_token_limit) {
    const std::vector<std::shared_ptr<const ToolCall>>& calls = reply.calls;
    auto [tx, rx] = qm::make_channel<std::pair<std::size_t, EngineResult<std::string>>>();
    std::size_t running = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!decisions[i] || !is_allowed(*decisions[i])) continue;
      ++running;
      tasks_.spawn([executor = executor_, ctx = ctx_, call = calls[i], i, tx = tx] {
        EngineResult<std::string> result = std::string();
        try {
          result = executor->execute(call->name, call->arguments, *ctx);
        } catch (...) {
          result = qm::Unexpected{EngineError::task_join(panic_text())};
        }
        tx.send({i, std::move(result)});
      });
    }
    { auto released = std::move(tx); }

    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!decisions[i] && !is_offered(calls[i]->name)) {
        auto refusal = executor_->refuse_unoffered(calls[i]->name);
        if (refusal) {
          finish_call(reply, i, std::move(refusal).value(), false);
        } else {
          finish_call(reply, i, "Error: " + refusal.error().display(), true);
        }
      } else if (!decisions[i]) {
        std::string text(kInvalidArgumentsText);
        if (at_token_limit) text += kInvalidArgumentsAtLimitText;
        finish_call(reply, i, std::move(text), true);
      } else if (!is_allowed(*decisions[i])) {
        finish_call(reply, i, std::string(kPermissionDeniedText), true);
      }
    }

    for (; running > 0; --running) {
      auto done = rx.receive(cancel_);
      if (!done) return;  // cancelled: the calls still running are abandoned
      auto& [i, result] = *done;
      if (result) {
        finish_call(reply, i, std::move(result).value(), false);
      } else {
        finish_call(reply, i, "Error: " + result.error().display(), true);
      }
    }
  }

  std::shared_ptr<const LlmProvider> provider_;
  std::shared_ptr<const ToolExecutor> executor_;
  const ResolvedProvider& settings_;
  std::vector<Message>& conversation_;
  std::shared_ptr<const ToolContext> ctx_;
  std::stop_token cancel_;
  const std::optional<PromptInputs>& prompt_;
  const AgentEventCallback& on_event_;

  std::shared_ptr<const std::vector<ToolDefinition>> tools_;
  ContextBudget budget_;
  std::string final_text_;
  std::optional<Usage> last_usage_;
  std::uint64_t last_dropped_ = 0;
  std::uint64_t iteration_ = 0;
  // The calls of the turn reported started so far: the next one's position.
  std::uint64_t calls_started_ = 0;
  TurnOutcome outcome_ = TurnOutcome::IterationLimit;
  // Last member: destroyed first, so abandoned work is told to stop before
  // anything else of the turn goes away (the work itself owns its inputs).
  qm::TaskGroup tasks_;
};

}  // namespace

EngineResult<TurnResult> run_agent_loop(std::shared_ptr<const LlmProvider> provider,
                                        std::shared_ptr<const ToolExecutor> executor,
                                        const ResolvedProvider& settings,
                                        std::vector<Message>& conversation, const ToolContext& ctx,
                                        const std::optional<PromptInputs>& prompt,
                                        const AgentEventCallback& on_event) {
  // Nothing the loop calls is meant to throw; what still does (a thread that
  // cannot be started, an allocation failure) ends the turn as an error
  // rather than crossing into the caller.
  try {
    TurnLoop loop(std::move(provider), std::move(executor), settings, conversation, ctx, prompt,
                  on_event);
    return loop.run();
  } catch (...) {
    return qm::Unexpected{EngineError::task_join(panic_text())};
  }
}

}  // namespace quillmar
