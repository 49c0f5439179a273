// OpenAI-style chat-completions requests: the body, the send with its one
// re-send, and the read loop that feeds the stream decoder.

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <utility>

#include "core/llm/request_text.hpp"
#include "core/llm/wire_names.hpp"
#include "engine/core/llm/http.hpp"
#include "engine/core/llm/openai.hpp"
#include "engine/core/llm/sse.hpp"
#include "support/json_writer.hpp"

namespace quillmar {

namespace {

using Json = nlohmann::ordered_json;

// The body is written straight into one string rather than built as a JSON
// value and serialised: a conversation may carry images of several
// megabytes, and every intermediate copy of them costs a turn real time.

void key(std::string& out, std::string_view name) {
  qm::json::write_string(out, name);
  out += ':';
}

void member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  qm::json::write_string(out, value);
}

// A JSON string of `parts` joined, written without joining them first. Each
// part is escaped (and its ill-formed UTF-8 replaced) on its own, which
// gives the same text as the joined parts only when no ill-formed sequence
// spans two of them: the callers put ASCII between the parts of their own.
void write_joined_string(std::string& out, std::initializer_list<std::string_view> parts) {
  out += '"';
  for (std::string_view part : parts) qm::json::write_string_contents(out, part);
  out += '"';
}

void write_user_message(std::string& out, const Message& message) {
  bool has_image = false;
  for (const auto& block : message.content)
    has_image = has_image || std::holds_alternative<ImageBlock>(block);
  out += R"({"role":"user","content":)";
  if (!has_image) {
    qm::json::write_string(out, llm_detail::message_text(message));
    out += '}';
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      if (!std::exchange(first, false)) out += ',';
      out += R"({"type":"text",)";
      member(out, "text", t->text);
      out += '}';
    } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
      if (!std::exchange(first, false)) out += ',';
      out += R"({"type":"image_url","image_url":{"url":)";
      write_joined_string(out, {"data:", image->mime_type, ";base64,", image->data});
      out += "}}";
    }
  }
  out += "]}";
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

// False, writing nothing, for a message with neither text nor tool calls.
bool write_assistant_message(std::string& out, const Message& message, bool replay,
                             const llm_detail::WireCalls& wire) {
  const std::string text = llm_detail::message_text(message);
  const bool has_calls =
      std::any_of(message.content.begin(), message.content.end(),
                  [](const ContentBlock& b) { return std::holds_alternative<ToolUseBlock>(b); });
  if (text.empty() && !has_calls) return false;
  out += R"({"role":"assistant")";
  if (!text.empty()) {
    out += ',';
    member(out, "content", text);
  }
  if (has_calls) {
    out += R"(,"tool_calls":[)";
    bool first = true;
    for (const auto& block : message.content) {
      const auto* use = std::get_if<ToolUseBlock>(&block);
      if (!use) continue;
      if (!std::exchange(first, false)) out += ',';
      out += '{';
      member(out, "id", wire.id(*use));
      out += R"(,"type":"function","function":{)";
      member(out, "name", wire.name(use->name));
      out += ',';
      member(out, "arguments", use->arguments);
      out += "}}";
    }
    out += ']';
  }
  if (replay) {
    Json blocks = thinking_blocks(message);
    if (!blocks.empty()) {
      out += ',';
      key(out, "thinking_blocks");
      qm::json::Writer(out).value(blocks);
    }
  }
  out += '}';
  return true;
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

void write_messages(std::string& out, std::span<const Message> messages,
                    std::span<const ToolDefinition> tools, bool replay_thinking) {
  out += '[';
  const std::size_t window = replay_from(messages, replay_thinking);
  const llm_detail::WireCalls wire(messages, tools, llm_detail::CallRules::OpenAi);
  // Written speculatively; a message that turns out to add nothing takes
  // its comma back.
  bool first = true;
  auto separate = [&] {
    if (!first) out += ',';
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    switch (message.role) {
      case Role::System: {
        std::string text = llm_detail::message_text(message);
        if (text.empty()) break;
        separate();
        out += R"({"role":"system",)";
        member(out, "content", text);
        out += '}';
        first = false;
        break;
      }
      case Role::User:
        separate();
        write_user_message(out, message);
        first = false;
        break;
      case Role::Assistant: {
        const std::size_t mark = out.size();
        separate();
        if (write_assistant_message(out, message, i >= window, wire)) {
          first = false;
        } else {
          out.resize(mark);
        }
        break;
      }
      case Role::Tool:
        for (const auto& block : message.content) {
          const auto* r = std::get_if<ToolResultBlock>(&block);
          if (!r) continue;
          separate();
          out += R"({"role":"tool",)";
          member(out, "content", r->content);
          out += ',';
          member(out, "tool_call_id", wire.id(*r));
          out += '}';
          first = false;
        }
        break;
    }
  }
  out += ']';
}

// The bytes a message adds to the body, roughly: enough to size the body's
// buffer once in the common case.
std::size_t approximate_size(const Message& message) {
  std::size_t n = 64;
  for (const auto& block : message.content) {
    std::visit(
        [&n](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, TextBlock>) {
            n += b.text.size() + 32;
          } else if constexpr (std::is_same_v<B, ImageBlock>) {
            n += b.data.size() + b.mime_type.size() + 64;
          } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
            n += b.id.size() + b.name.size() + b.arguments.size() + 64;
          } else if constexpr (std::is_same_v<B, ToolResultBlock>) {
            n += b.content.size() + b.tool_call_id.size() + 48;
          } else if constexpr (std::is_same_v<B, ThinkingBlock>) {
            n += b.thinking.size() + 64;
          } else {
            n += 64;
          }
        },
        block);
  }
  return n;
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

std::string write_openai_request(const OpenAiSettings& settings, std::span<const Message> messages,
                                 std::span<const ToolDefinition> tools, bool stream_options) {
  std::size_t estimate = 256 + settings.model.size();
  for (const Message& m : messages) estimate += approximate_size(m);
  std::string out;
  // Escapes may still make it grow; reserving the likely size spares the
  // repeated doubling of a buffer that may be megabytes long.
  out.reserve(estimate + estimate / 16);
  out += '{';
  member(out, "model", settings.model);
  out += ',';
  key(out, "messages");
  write_messages(out, messages, tools, settings.replay_thinking);
  if (!tools.empty()) {
    out += R"(,"tools":[)";
    bool first = true;
    for (const auto& tool : tools) {
      if (!std::exchange(first, false)) out += ',';
      out += R"({"type":"function","function":{)";
      member(out, "name", tool.name);
      out += ',';
      member(out, "description", tool.description);
      out += ',';
      key(out, "parameters");
      qm::json::Writer(out).value(tool.parameters);
      out += "}}";
    }
    out += ']';
  }
  if (settings.max_tokens) {
    out += ',';
    key(out, settings.compatible ? "max_tokens" : "max_completion_tokens");
    qm::json::write_u64(out, *settings.max_tokens);
  }
  if (auto effort = llm_detail::effort_param(settings.effort); !effort.empty()) {
    out += ',';
    member(out, "reasoning_effort", effort);
  }
  out += R"(,"stream":true)";
  if (stream_options) out += R"(,"stream_options":{"include_usage":true})";
  out += '}';
  return out;
}

Json build_openai_request(const OpenAiSettings& settings, std::span<const Message> messages,
                          std::span<const ToolDefinition> tools) {
  // The written text is valid JSON by construction (ill-formed UTF-8 is
  // replaced on writing), so parsing it back cannot fail.
  return Json::parse(write_openai_request(settings, messages, tools, true));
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
  const std::string endpoint = url();
  const qm::HttpHeaders headers = request_headers();

  auto response = post_json_text(*client_, endpoint, headers,
                                 write_openai_request(settings_, messages, tools, true), stop);
  if (!response && rejects_stream_options(response.error())) {
    // Some compatible servers refuse the usage option; usage is worth less
    // than the answer, so ask once more without it. "stream_options" is the
    // last member, so the others keep their order.
    response = post_json_text(*client_, endpoint, headers,
                              write_openai_request(settings_, messages, tools, false), stop);
  }
  if (!response) return qm::Unexpected{std::move(response).error()};

  OpenAiStreamState state;
  state.budget = ReplyBudget(settings_.max_reply_bytes);
  SseReader reader(std::move(response).value());
  // Network reads overlap with decoding, which costs far more per byte.
  reader.read_ahead();
  // One network read often holds hundreds of payloads: their increments go
  // to the channel together before the reader waits for more, one lock and
  // at most one wake-up of the receiver rather than one per increment. They
  // also go before this call returns, whatever it returns, so that a caller
  // (RetryProvider) sees that output was produced.
  // Room for the increments of a large read. The batch's storage goes round
  // between this loop, the channel and its receiver; each of the three gets
  // this much once, rather than growing step by step.
  constexpr std::size_t kRoom = 1024;
  struct Increments {
    const ChunkSender& chunks;
    std::vector<StreamChunk> batch;
    void flush() {
      if (batch.empty()) return;
      chunks.send_batch(batch);
      if (batch.capacity() < kRoom) batch.reserve(kRoom);
    }
    ~Increments() { flush(); }
  } increments{chunks, {}};
  increments.batch.reserve(kRoom);
  reader.set_before_read([&increments] { increments.flush(); });
  for (;;) {
    // The encoding is checked for all complete lines of a read at once, far
    // faster than in the decoder's scan; where that finds a fault, the
    // decoder checks (and, where needed, repairs) the payload itself.
    bool valid_utf8 = false;
    auto payload = reader.next_data_unchecked(stop, valid_utf8);
    if (!payload) return qm::Unexpected{std::move(payload).error()};
    if (!payload->has_value()) break;
    auto done = handle_openai_sse_payload(state, **payload, valid_utf8, increments.batch);
    if (!done) return qm::Unexpected{std::move(done).error()};
    if (*done) break;  // the rest of the body is not read
  }
  increments.flush();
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
