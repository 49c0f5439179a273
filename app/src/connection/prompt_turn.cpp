// The prompt turn of an ACP client: `session/prompt` with the session's
// updates handed to the sink, the outcome read back, and `session/cancel`.
#include <chrono>
#include <cstdint>
#include <utility>

#include "app/connection/acp_client.hpp"
#include "connection/acp_members.hpp"
#include "engine/acp/protocol.hpp"

namespace quillmar::app {

using qm::jsonrpc::JsonRpcError;
namespace json = qm::json;
using detail::member;
using detail::string_member;

namespace {

// A JSON integer that is not negative, however the parser typed it.
std::optional<std::uint64_t> as_unsigned(const AcpJson* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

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
  // Shown as the engine words it: the error's own text is JSON meant for a
  // program.
  if (kind == "session_busy") {
    const AcpJson* id = member(data, "session_id");
    if (!id || !id->is_string()) return std::nullopt;
    return EngineError::session_busy(id->get<std::string>());
  }
  return std::nullopt;
}

EngineResult<std::optional<std::string>> convert_prompt_outcome(
    const qm::Result<AcpJson, JsonRpcError>& outcome) {
  if (!outcome) {
    const JsonRpcError& error = outcome.error();
    if (auto restored = restore_engine_error(error)) return qm::Unexpected{std::move(*restored)};
    // The session the prompt names is not live in the agent (one left
    // unused for long is let go): its chat must be opened again.
    if (error.code == kResourceNotFound) {
      return qm::Unexpected{EngineError::not_found(
          "the agent no longer has this chat open; open it again to send your message")};
    }
    // The agent's own words, without the quotes their JSON carries.
    if (!error.message.empty() && error.data && error.data->is_string())
      return qm::Unexpected{
          EngineError::other(error.message + ": " + error.data->get<std::string>())};
    return qm::Unexpected{EngineError::other(error.display())};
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
  // The error came from the connection ending, not from the agent.
  bool connection_lost = false;
  std::optional<std::string> task_failure;
};

}  // namespace

std::vector<PromptBlock> prompt_blocks(const std::string& text,
                                       std::vector<dto::ImagePayload> images) {
  std::vector<PromptBlock> blocks;
  if (!text.empty())
    blocks.push_back(PromptBlock{"text", AcpJson{{"type", "text"}, {"text", text}}});
  for (auto& image : images) {
    // The data goes in last: the block's members live in a vector whose
    // growth copies (never moves) the values already in it, and an image is
    // megabytes. The members keep their order on the wire.
    AcpJson block{{"type", "image"}, {"data", nullptr}, {"mimeType", image.mime_type}};
    block["data"] = std::move(image.data);
    blocks.push_back(PromptBlock{"image", std::move(block)});
  }
  return blocks;
}

EngineResult<std::optional<std::string>> acp_prompt(const AcpClient& client, TurnGuard guard,
                                                    const std::string& session_id,
                                                    const std::string& text,
                                                    std::vector<dto::ImagePayload> images,
                                                    StreamSink sink, PromptEnd* end,
                                                    const PromptStopped& stopped) {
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
  request.prompt = prompt_blocks(text, std::move(images));

  SessionSubscription* sub = guard.subscription();
  if (!sub) return qm::Unexpected{EngineError::other("prompt turn session state gone")};

  auto outcome = std::make_shared<PromptOutcome>();
  const void* turn = outcome.get();
  {
    // The reply comes on the dispatcher after every update before it on the
    // wire (or at once on this thread when the request cannot be sent), and
    // its marker ends the loop below behind those updates.
    auto tx = sub->sender();
    // Weak: the connection holds this callback until it runs.
    std::weak_ptr<qm::jsonrpc::JsonRpcConnection> weak_connection = client.connection;
    auto on_reply = [tx, outcome, turn, weak_connection](qm::Result<AcpJson, JsonRpcError> r) {
      // Told while the reply is handed over: an error the agent sent comes
      // while the connection is still open.
      bool lost = false;
      if (!r) {
        auto connection = weak_connection.lock();
        lost = !connection || connection->is_closed();
      }
      {
        std::lock_guard lk(outcome->mu);
        outcome->result.emplace(std::move(r));
        outcome->connection_lost = lost;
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
  // A Stop that came before the request went out, or as it did (its cancel
  // may have gone ahead of it, where the agent had no turn to stop): the
  // cancel sent now follows the request, which the agent reads first, so the
  // turn ends at once and its message is kept as the agent keeps any
  // stopped turn's. A later Stop's own cancel follows the request as well.
  if (stopped && stopped()) (void)acp_cancel(client, session_id);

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
      if (end) end->connection_lost = outcome->connection_lost;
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
