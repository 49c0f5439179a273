#include <utility>

#include "engine/core/llm/anthropic.hpp"
#include "support/json_decode.hpp"
#include "support/json_reader.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace quillmar {

namespace json = qm::json;

namespace {

// --- Wire records ---------------------------------------------------------------
//
// Every payload is decoded completely before it touches the state, so a
// payload that fails anywhere (a bad count deep inside, a duplicate key)
// leaves no partial trace. Records are JSON objects only; members a record
// does not read are skipped, however often they occur; a member it reads must
// occur once.

struct StartUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t cache_read = 0;
};

struct BlockStart {
  enum class Kind { Text, Thinking, RedactedThinking, ToolUse, Other };
  Kind kind = Kind::Other;
  std::string data;  // redacted thinking
  std::string id;    // tool use
  std::string name;  // tool use
};

struct Delta {
  enum class Kind { Text, Thinking, Signature, InputJson, Other };
  Kind kind = Kind::Other;
  std::string text;  // the one string member of the kind
};

struct Event {
  enum class Kind {
    MessageStart,
    ContentBlockStart,
    ContentBlockDelta,
    MessageDelta,
    MessageStop,
    Error,
    Other
  };
  Kind kind = Kind::Other;
  StartUsage usage;                            // MessageStart
  std::uint64_t index = 0;                     // ContentBlockStart, ContentBlockDelta
  BlockStart block;                            // ContentBlockStart
  Delta delta;                                 // ContentBlockDelta
  std::optional<std::string> stop_reason;      // MessageDelta
  std::optional<std::uint64_t> output_tokens;  // MessageDelta
  std::optional<std::string> error_message;    // Error
};

// The tag of an internally tagged record: a string member `type`, standing
// anywhere among the members, given once.
constexpr std::string_view kTagOnly[] = {"type"};
constexpr json::RecordSpec kTagSpec{"a tagged object", kTagOnly, 0, false, false};

json::Decoded<std::string_view> read_tag(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kTagSpec));
  return r.required("type", json::decode_str);
}

constexpr std::string_view kUsageFields[] = {
    "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"};
constexpr json::RecordSpec kUsageSpec{"struct AnthropicStartUsage", kUsageFields, 0, false, false};

json::Decoded<StartUsage> decode_start_usage(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kUsageSpec));
  StartUsage u;
  // Absent counts are 0; a null count is a wrong type, not an absent one.
  u.input = TRY(r.or_default("input_tokens", json::decode_u64, 0));
  u.output = TRY(r.or_default("output_tokens", json::decode_u64, 0));
  u.cache_creation = TRY(r.or_default("cache_creation_input_tokens", json::decode_u64, 0));
  u.cache_read = TRY(r.or_default("cache_read_input_tokens", json::decode_u64, 0));
  return u;
}

constexpr std::string_view kMessageFields[] = {"usage"};
constexpr json::RecordSpec kMessageSpec{"struct AnthropicStreamMessage", kMessageFields, 0, false,
                                        false};

json::Decoded<StartUsage> decode_message_usage(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kMessageSpec));
  return r.or_default("usage", decode_start_usage, StartUsage{});
}

constexpr std::string_view kRedactedBlockFields[] = {"type", "data"};
constexpr std::string_view kToolUseBlockFields[] = {"type", "id", "name"};
constexpr json::RecordSpec kRedactedBlockSpec{"redacted_thinking", kRedactedBlockFields, 0, false,
                                              false};
constexpr json::RecordSpec kToolUseBlockSpec{"tool_use", kToolUseBlockFields, 0, false, false};

json::Decoded<BlockStart> decode_block_start(json::Value v) {
  const std::string_view tag = TRY(read_tag(v));
  BlockStart b;
  if (tag == "text") {
    b.kind = BlockStart::Kind::Text;
  } else if (tag == "thinking") {
    b.kind = BlockStart::Kind::Thinking;
  } else if (tag == "redacted_thinking") {
    json::Record r = TRY(json::Record::open(v, kRedactedBlockSpec));
    b.kind = BlockStart::Kind::RedactedThinking;
    b.data = TRY(r.required("data", json::decode_string));
  } else if (tag == "tool_use") {
    json::Record r = TRY(json::Record::open(v, kToolUseBlockSpec));
    b.kind = BlockStart::Kind::ToolUse;
    // Without an id (or with null or "") the call is kept all the same and
    // given one when it starts: sent back with none, it and its result
    // would make every later request one the API refuses.
    b.id = TRY(r.optional("id", json::decode_string)).value_or(std::string());
    // Without a name (or with null) the block is still a call the model
    // made, answered as a call of a tool not offered; refused here it would
    // be dropped, and a reply that stopped for its call would end the turn
    // with nothing.
    b.name = TRY(r.optional("name", json::decode_string)).value_or(std::string());
  } else {
    b.kind = BlockStart::Kind::Other;
  }
  return b;
}

// Each variant reads only its own member: another variant's member, even
// repeated, is of no concern to it.
constexpr std::string_view kTextDeltaFields[] = {"type", "text"};
constexpr std::string_view kThinkingDeltaFields[] = {"type", "thinking"};
constexpr std::string_view kSignatureDeltaFields[] = {"type", "signature"};
constexpr std::string_view kInputJsonDeltaFields[] = {"type", "partial_json"};

struct DeltaVariant {
  std::string_view tag;
  Delta::Kind kind;
  json::RecordSpec spec;
};
constexpr DeltaVariant kDeltaVariants[] = {
    {"text_delta", Delta::Kind::Text, {"text_delta", kTextDeltaFields, 0, false, false}},
    {"thinking_delta",
     Delta::Kind::Thinking,
     {"thinking_delta", kThinkingDeltaFields, 0, false, false}},
    {"signature_delta",
     Delta::Kind::Signature,
     {"signature_delta", kSignatureDeltaFields, 0, false, false}},
    {"input_json_delta",
     Delta::Kind::InputJson,
     {"input_json_delta", kInputJsonDeltaFields, 0, false, false}},
};

json::Decoded<Delta> decode_delta(json::Value v) {
  const std::string_view tag = TRY(read_tag(v));
  Delta d;
  for (const auto& variant : kDeltaVariants) {
    if (tag != variant.tag) continue;
    json::Record r = TRY(json::Record::open(v, variant.spec));
    d.kind = variant.kind;
    d.text = TRY(r.required(variant.spec.fields[1], json::decode_string));
    return d;
  }
  d.kind = Delta::Kind::Other;
  return d;
}

constexpr std::string_view kMessageDeltaFields[] = {"stop_reason"};
constexpr json::RecordSpec kMessageDeltaSpec{"struct AnthropicMessageDeltaFields",
                                             kMessageDeltaFields, 0, false, false};
constexpr std::string_view kDeltaUsageFields[] = {"output_tokens"};
constexpr json::RecordSpec kDeltaUsageSpec{"struct AnthropicDeltaUsage", kDeltaUsageFields, 0,
                                           false, false};
constexpr std::string_view kErrorFields[] = {"message"};
constexpr json::RecordSpec kErrorSpec{"struct AnthropicStreamError", kErrorFields, 0, false, false};

json::Decoded<std::optional<std::string>> decode_stop_reason(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kMessageDeltaSpec));
  return r.optional("stop_reason", json::decode_string);
}

json::Decoded<std::optional<std::uint64_t>> decode_delta_usage(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kDeltaUsageSpec));
  return r.optional("output_tokens", json::decode_u64);
}

json::Decoded<std::optional<std::string>> decode_error_message(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kErrorSpec));
  return r.optional("message", json::decode_string);
}

// Each event kind reads only its own members, so a member that belongs to
// another kind (even repeated) is ignored like any unknown one.
constexpr std::string_view kStartFields[] = {"type", "message"};
constexpr std::string_view kBlockStartFields[] = {"type", "index", "content_block"};
constexpr std::string_view kBlockDeltaFields[] = {"type", "index", "delta"};
constexpr std::string_view kMessageDeltaEventFields[] = {"type", "delta", "usage"};
constexpr std::string_view kErrorEventFields[] = {"type", "error"};
constexpr json::RecordSpec kStartSpec{"message_start", kStartFields, 0, false, false};
constexpr json::RecordSpec kBlockStartSpec{"content_block_start", kBlockStartFields, 0, false,
                                           false};
constexpr json::RecordSpec kBlockDeltaSpec{"content_block_delta", kBlockDeltaFields, 0, false,
                                           false};
constexpr json::RecordSpec kMessageDeltaEventSpec{"message_delta", kMessageDeltaEventFields, 0,
                                                  false, false};
constexpr json::RecordSpec kErrorEventSpec{"error", kErrorEventFields, 0, false, false};

json::Decoded<Event> decode_event(json::Value v) {
  const std::string_view tag = TRY(read_tag(v));
  Event e;
  if (tag == "message_start") {
    json::Record r = TRY(json::Record::open(v, kStartSpec));
    e.kind = Event::Kind::MessageStart;
    e.usage = TRY(r.required("message", decode_message_usage));
  } else if (tag == "content_block_start") {
    json::Record r = TRY(json::Record::open(v, kBlockStartSpec));
    e.kind = Event::Kind::ContentBlockStart;
    e.index = TRY(r.required("index", json::decode_u64));
    e.block = TRY(r.required("content_block", decode_block_start));
  } else if (tag == "content_block_delta") {
    json::Record r = TRY(json::Record::open(v, kBlockDeltaSpec));
    e.kind = Event::Kind::ContentBlockDelta;
    e.index = TRY(r.required("index", json::decode_u64));
    e.delta = TRY(r.required("delta", decode_delta));
  } else if (tag == "message_delta") {
    json::Record r = TRY(json::Record::open(v, kMessageDeltaEventSpec));
    e.kind = Event::Kind::MessageDelta;
    e.stop_reason = TRY(r.required("delta", decode_stop_reason));
    auto usage = TRY(r.optional("usage", decode_delta_usage));
    if (usage) e.output_tokens = *usage;
  } else if (tag == "message_stop") {
    e.kind = Event::Kind::MessageStop;
  } else if (tag == "error") {
    json::Record r = TRY(json::Record::open(v, kErrorEventSpec));
    e.kind = Event::Kind::Error;
    e.error_message = TRY(r.required("error", decode_error_message));
  } else {
    e.kind = Event::Kind::Other;
  }
  return e;
}

std::string fresh_tool_use_id() {
  std::string hex = qm::Uuid::new_v4().to_string();
  std::erase(hex, '-');
  return "toolu_" + hex;
}

PartialAnthropicBlock new_block(BlockStart&& start) {
  switch (start.kind) {
    case BlockStart::Kind::Text:
      return PartialAnthropicText{};
    case BlockStart::Kind::Thinking:
      return PartialAnthropicThinking{};
    case BlockStart::Kind::RedactedThinking:
      return PartialAnthropicRedacted{std::move(start.data)};
    case BlockStart::Kind::ToolUse:
      if (start.id.empty()) start.id = fresh_tool_use_id();
      return PartialAnthropicToolUse{std::move(start.id), std::move(start.name), {}};
    case BlockStart::Kind::Other:
      break;
  }
  return PartialAnthropicOther{};
}

// Whether the block keeps a delta of this kind.
bool block_takes(const PartialAnthropicBlock& block, Delta::Kind kind) {
  if (std::holds_alternative<PartialAnthropicText>(block)) return kind == Delta::Kind::Text;
  if (std::holds_alternative<PartialAnthropicThinking>(block)) {
    return kind == Delta::Kind::Thinking || kind == Delta::Kind::Signature;
  }
  if (std::holds_alternative<PartialAnthropicToolUse>(block)) return kind == Delta::Kind::InputJson;
  return false;
}

// The delta must be one the block takes (block_takes).
void apply_delta(PartialAnthropicBlock& block, Delta&& delta, const ChunkSender& chunks) {
  if (auto* text = std::get_if<PartialAnthropicText>(&block)) {
    text->text += delta.text;
    chunks.send(StreamChunk::text_chunk(std::move(delta.text)));
  } else if (auto* thinking = std::get_if<PartialAnthropicThinking>(&block)) {
    if (delta.kind == Delta::Kind::Thinking) {
      thinking->thinking += delta.text;
      chunks.send(StreamChunk::thinking_chunk(std::move(delta.text)));
    } else {
      thinking->signature += delta.text;
    }
  } else if (auto* tool = std::get_if<PartialAnthropicToolUse>(&block)) {
    tool->json += delta.text;
  }
}

std::optional<ContentBlock> finish_block(PartialAnthropicBlock&& block) {
  if (auto* text = std::get_if<PartialAnthropicText>(&block)) {
    if (text->text.empty()) return std::nullopt;
    return TextBlock{std::move(text->text)};
  }
  if (auto* thinking = std::get_if<PartialAnthropicThinking>(&block)) {
    if (thinking->thinking.empty() && thinking->signature.empty()) return std::nullopt;
    std::optional<std::string> signature;
    if (!thinking->signature.empty()) signature = std::move(thinking->signature);
    return ThinkingBlock{std::move(thinking->thinking), std::move(signature)};
  }
  if (auto* redacted = std::get_if<PartialAnthropicRedacted>(&block)) {
    return RedactedThinkingBlock{std::move(redacted->data)};
  }
  if (auto* tool = std::get_if<PartialAnthropicToolUse>(&block)) {
    // A call without arguments streams no input at all; "{}" keeps the
    // block's arguments a JSON object for the tool and for a later replay.
    std::string arguments = qm::is_blank(tool->json) ? std::string("{}") : std::move(tool->json);
    return ToolUseBlock{std::move(tool->id), std::move(tool->name), std::move(arguments),
                        std::nullopt};
  }
  return std::nullopt;
}

StopReason stop_reason_from(const std::string& text) {
  if (text == "end_turn") return StopReason::end_turn();
  if (text == "tool_use") return StopReason::tool_use();
  if (text == "max_tokens" || text == "model_context_window_exceeded") {
    return StopReason::max_tokens();
  }
  if (text == "refusal") return StopReason::refusal();
  if (text == "pause_turn") return StopReason::pause_turn();
  return StopReason::other_reason(text);
}

}  // namespace

EngineResult<bool> handle_anthropic_event(AnthropicStreamState& state, std::string_view payload,
                                          const ChunkSender& chunks) {
  if (payload.empty() || payload == "[DONE]") return false;
  auto doc = json::read(payload);
  if (!doc) return false;
  auto decoded = decode_event(doc->root());
  if (!decoded) return false;
  Event event = std::move(decoded).value();

  switch (event.kind) {
    case Event::Kind::MessageStart:
      state.usage.input_tokens = event.usage.input;
      state.usage.output_tokens = event.usage.output;
      state.usage.cache_creation_tokens = event.usage.cache_creation;
      state.usage.cache_read_tokens = event.usage.cache_read;
      break;
    case Event::Kind::ContentBlockStart:
      // Real replies number their blocks from 0; an index far beyond any
      // reply is not allowed to grow the state.
      if (event.index >= kMaxAnthropicBlockIndex) break;
      // A block started again replaces the old one, whose text stays
      // counted: otherwise a stream could restart blocks without end.
      TRY(state.budget.take(event.block.data.size() + event.block.id.size() +
                            event.block.name.size()));
      state.blocks.insert_or_assign(event.index, new_block(std::move(event.block)));
      break;
    case Event::Kind::ContentBlockDelta: {
      auto it = state.blocks.find(event.index);
      if (it == state.blocks.end() || !block_takes(it->second, event.delta.kind)) break;
      TRY(state.budget.take(event.delta.text.size()));
      apply_delta(it->second, std::move(event.delta), chunks);
      break;
    }
    case Event::Kind::MessageDelta:
      if (event.stop_reason) state.stop_reason = std::move(event.stop_reason);
      if (event.output_tokens) state.usage.output_tokens = *event.output_tokens;
      break;
    case Event::Kind::MessageStop:
      state.message_stop = true;
      return true;
    case Event::Kind::Error:
      return qm::Unexpected{
          EngineError::api("Anthropic streaming error: " +
                           event.error_message.value_or(std::string("unknown streaming error")))};
    case Event::Kind::Other:
      break;
  }
  return false;
}

EngineResult<LlmResponse> finish_anthropic_stream(AnthropicStreamState state) {
  if (!state.message_stop) {
    return qm::Unexpected{
        EngineError::incomplete_response("Anthropic stream ended before message_stop")};
  }
  LlmResponse response;
  response.message.role = Role::Assistant;
  for (auto& [index, block] : state.blocks) {
    if (auto finished = finish_block(std::move(block))) {
      response.message.content.push_back(std::move(*finished));
    }
  }
  if (state.stop_reason) response.stop_reason = stop_reason_from(*state.stop_reason);
  response.usage = state.usage;
  return response;
}

}  // namespace quillmar
