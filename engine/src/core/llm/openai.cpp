// OpenAI-style chat-completions requests: the body, the send with its one
// re-send, and the read loop that feeds the stream decoder.

#include <cctype>

#include "engine/core/llm/http.hpp"
#include "engine/core/llm/openai.hpp"
#include "core/llm/request_text.hpp"
#include "engine/core/llm/sse.hpp"

namespace quillmar {

namespace {

using Json = nlohmann::ordered_json;

Json user_message(const Message& message) {
  Json parts = Json::array();
  bool has_image = false;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      parts.push_back(Json{{"type", "text"}, {"text", t->text}});
    } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
      has_image = true;
      parts.push_back(Json{
          {"type", "image_url"},
          {"image_url", Json{{"url", "data:" + image->mime_type + ";base64," + image->data}}}});
    }
  }
  Json out{{"role", "user"}};
  if (has_image) {
    out["content"] = std::move(parts);
  } else {
    out["content"] = llm_detail::message_text(message);
  }
  return out;
}

// The signed and redacted thinking of an assistant message, as replayed.
Json thinking_blocks(const Message& message) {
  Json blocks = Json::array();
  for (const auto& block : message.content) {
    std::optional<OpenAiThinkingBlock> wire;
    if (const auto* t = std::get_if<ThinkingBlock>(&block)) {
      // The API rejects reasoning it cannot verify; unsigned thinking stays home.
      if (!t->signature) continue;
      wire =
          OpenAiThinkingBlock{OpenAiThinkingBlock::Kind::Thinking, t->thinking, t->signature, {}};
    } else if (const auto* r = std::get_if<RedactedThinkingBlock>(&block)) {
      wire = OpenAiThinkingBlock{OpenAiThinkingBlock::Kind::RedactedThinking, {}, {}, r->data};
    }
    // Only Thinking and RedactedThinking are built here, and both encode.
    if (wire) blocks.push_back(encode_openai_thinking_block(*wire).value());
  }
  return blocks;
}

std::optional<Json> assistant_message(const Message& message, bool replay) {
  std::string text = llm_detail::message_text(message);
  std::vector<ToolCall> calls = collect_tool_calls(message.content);
  if (text.empty() && calls.empty()) return std::nullopt;
  Json out{{"role", "assistant"}};
  if (!text.empty()) out["content"] = std::move(text);
  if (!calls.empty()) {
    Json tool_calls = Json::array();
    for (auto& call : calls) {
      tool_calls.push_back(Json{
          {"id", std::move(call.id)},
          {"type", "function"},
          {"function",
           Json{{"name", std::move(call.name)}, {"arguments", std::move(call.arguments)}}},
      });
    }
    out["tool_calls"] = std::move(tool_calls);
  }
  if (replay) {
    Json blocks = thinking_blocks(message);
    if (!blocks.empty()) out["thinking_blocks"] = std::move(blocks);
  }
  return out;
}

// One past the last user message when thinking is replayed (0 without any),
// the end of the list otherwise: the assistant messages from there on are
// the current turn's.
std::size_t replay_from(std::span<const Message> messages, bool replay_thinking) {
  if (!replay_thinking) return messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == Role::User) return i + 1;
  }
  return 0;
}

Json request_messages(std::span<const Message> messages, bool replay_thinking) {
  Json out = Json::array();
  const std::size_t window = replay_from(messages, replay_thinking);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    switch (message.role) {
      case Role::System: {
        std::string text = llm_detail::message_text(message);
        if (!text.empty()) out.push_back(Json{{"role", "system"}, {"content", std::move(text)}});
        break;
      }
      case Role::User:
        out.push_back(user_message(message));
        break;
      case Role::Assistant:
        if (auto m = assistant_message(message, i >= window)) out.push_back(std::move(*m));
        break;
      case Role::Tool:
        for (const auto& block : message.content) {
          if (const auto* r = std::get_if<ToolResultBlock>(&block)) {
            out.push_back(
                Json{{"role", "tool"}, {"content", r->content}, {"tool_call_id", r->tool_call_id}});
          }
        }
        break;
    }
  }
  return out;
}

// ASCII case folding finds the same matches as full Unicode lower-casing
// here: no non-ASCII character lower-cases to a letter of "stream_options".
bool mentions_stream_options(std::string_view body) {
  constexpr std::string_view kNeedle = "stream_options";
  if (body.size() < kNeedle.size()) return false;
  for (std::size_t i = 0; i + kNeedle.size() <= body.size(); ++i) {
    std::size_t j = 0;
    while (j < kNeedle.size() &&
           std::tolower(static_cast<unsigned char>(body[i + j])) == kNeedle[j]) {
      ++j;
    }
    if (j == kNeedle.size()) return true;
  }
  return false;
}

bool rejects_stream_options(const EngineError& error) {
  const auto* http = error.http_info();
  return error.is(EngineErrorKind::Http) && http && http->status == 400 &&
         mentions_stream_options(http->body);
}

}  // namespace

EngineResult<Json> encode_openai_thinking_block(const OpenAiThinkingBlock& block) {
  switch (block.kind) {
    case OpenAiThinkingBlock::Kind::Thinking:
      return Json{{"type", "thinking"},
                  {"thinking", block.thinking},
                  {"signature", block.signature.value_or("")}};
    case OpenAiThinkingBlock::Kind::RedactedThinking:
      return Json{{"type", "redacted_thinking"}, {"data", block.data}};
    case OpenAiThinkingBlock::Kind::Other:
      break;
  }
  return qm::Unexpected{
      EngineError::parse("the enum variant OpenAiThinkingBlock::Other cannot be serialized")};
}

Json build_openai_request(const OpenAiSettings& settings, std::span<const Message> messages,
                          std::span<const ToolDefinition> tools) {
  Json body = Json::object();
  body["model"] = settings.model;
  body["messages"] = request_messages(messages, settings.replay_thinking);
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& tool : tools) {
      list.push_back(Json{
          {"type", "function"},
          {"function", Json{{"name", tool.name},
                            {"description", tool.description},
                            {"parameters", tool.parameters}}},
      });
    }
    body["tools"] = std::move(list);
  }
  if (settings.max_tokens) {
    body[settings.compatible ? "max_tokens" : "max_completion_tokens"] = *settings.max_tokens;
  }
  if (auto effort = llm_detail::effort_param(settings.effort); !effort.empty()) {
    body["reasoning_effort"] = effort;
  }
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  return body;
}

// --- OpenAiProvider ---------------------------------------------------------------

OpenAiProvider::OpenAiProvider(OpenAiSettings settings,
                               std::shared_ptr<const qm::HttpClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

std::string OpenAiProvider::url() const {
  std::string_view base = settings_.api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

qm::HttpHeaders OpenAiProvider::request_headers() const {
  return {{"Authorization", "Bearer " + settings_.api_key}};
}

Json OpenAiProvider::build_request(std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools) const {
  return build_openai_request(settings_, messages, tools);
}

EngineResult<LlmResponse> OpenAiProvider::complete(std::span<const Message> messages,
                                                   std::span<const ToolDefinition> tools,
                                                   std::stop_token stop) const {
  return complete_by_streaming(*this, messages, tools, stop);
}

EngineResult<LlmResponse> OpenAiProvider::stream(std::span<const Message> messages,
                                                 std::span<const ToolDefinition> tools,
                                                 ChunkSender chunks, std::stop_token stop) const {
  Json body = build_request(messages, tools);
  const std::string endpoint = url();
  const qm::HttpHeaders headers = request_headers();

  auto response = post_json(*client_, endpoint, headers, body, stop);
  if (!response && rejects_stream_options(response.error())) {
    // Some compatible servers refuse the usage option; usage is worth less
    // than the answer, so ask once more without it. "stream_options" is the
    // last member, so the others keep their order.
    body.erase("stream_options");
    response = post_json(*client_, endpoint, headers, body, stop);
  }
  if (!response) return qm::Unexpected{std::move(response).error()};

  OpenAiStreamState state;
  SseReader reader(std::move(response).value());
  for (;;) {
    auto payload = reader.next_data(stop);
    if (!payload) return qm::Unexpected{std::move(payload).error()};
    if (!payload->has_value()) break;
    auto done = handle_openai_chunk(state, **payload, chunks);
    if (!done) return qm::Unexpected{std::move(done).error()};
    if (*done) break;  // the rest of the body is not read
  }
  return finish_openai_stream(std::move(state));
}

// --- OpenAiCompatibleProvider -----------------------------------------------------

namespace {
OpenAiSettings with_compatible(OpenAiSettings settings) {
  settings.compatible = true;
  return settings;
}
}  // namespace

OpenAiCompatibleProvider::OpenAiCompatibleProvider(OpenAiSettings settings,
                                                   std::shared_ptr<const qm::HttpClient> client)
    : inner_(with_compatible(std::move(settings)), std::move(client)) {}

EngineResult<LlmResponse> OpenAiCompatibleProvider::complete(std::span<const Message> messages,
                                                             std::span<const ToolDefinition> tools,
                                                             std::stop_token stop) const {
  return inner_.complete(messages, tools, stop);
}

EngineResult<LlmResponse> OpenAiCompatibleProvider::stream(std::span<const Message> messages,
                                                           std::span<const ToolDefinition> tools,
                                                           ChunkSender chunks,
                                                           std::stop_token stop) const {
  return inner_.stream(messages, tools, std::move(chunks), stop);
}

}  // namespace quillmar
