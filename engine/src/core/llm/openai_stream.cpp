// Decoding of OpenAI-style chat-completion stream payloads.
//
// A payload is validated as a whole before any of it is applied: a chunk
// that fails anywhere (a wrong type, a repeated known key, a tool-call
// increment without `index`) must leave the state untouched, so the decode
// step only collects views into the parsed document and the apply step runs
// once everything is known to be good. Faults are plain `false` results
// rather than positioned errors: the payload is skipped without a report,
// and building error texts for every bad payload would only cost time.

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/llm/openai.hpp"
#include "engine/core/llm/sse.hpp"
#include "openai_chunk.hpp"
#include "openai_json.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace quillmar {

namespace {

using openai_chunk::Choice;
using openai_chunk::Chunk;
using openai_chunk::ChunkUsage;
using openai_chunk::Delta;
using openai_chunk::ToolCallDelta;
using openai_json::Type;
using openai_json::Value;

// Marks each known key of one record as seen; a second sighting makes the
// record undecodable, while unknown keys may repeat freely.
template <std::size_t N>
struct SeenKeys {
  std::array<bool, N> seen{};
  bool first(std::size_t i) {
    if (seen[i]) return false;
    seen[i] = true;
    return true;
  }
};

// A string field where null counts as absent.
bool opt_string(Value v, std::optional<std::string_view>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

// An unsigned 64-bit field; null is a fault (the usage counters say so).
bool u64_field(Value v, std::uint64_t& out) {
  if (v.type() != Type::Unsigned) return false;
  out = v.as_unsigned();
  return true;
}

bool decode_function(Value v, ToolCallDelta& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  out.has_function = true;
  SeenKeys<2> seen;
  for (auto m : v.members()) {
    auto name = m.name();
    if (name == "name") {
      if (!seen.first(0) || !opt_string(m.value, out.name)) return false;
    } else if (name == "arguments") {
      if (!seen.first(1) || !opt_string(m.value, out.arguments)) return false;
    }
  }
  return true;
}

bool decode_tool_call(Value v, ToolCallDelta& out) {
  if (!v.is_object()) return false;
  SeenKeys<3> seen;
  bool has_index = false;
  for (auto m : v.members()) {
    auto name = m.name();
    if (name == "index") {
      if (!seen.first(0)) return false;
      if (m.value.is_null()) continue;  // null counts as absent, and index is required
      if (!u64_field(m.value, out.index)) return false;
      has_index = true;
    } else if (name == "id") {
      if (!seen.first(1) || !opt_string(m.value, out.id)) return false;
    } else if (name == "function") {
      if (!seen.first(2) || !decode_function(m.value, out)) return false;
    }
  }
  return has_index;
}

// `calls` collects the tool-call increments when the delta is the one that
// is applied; the others are only checked.
bool decode_delta(Value v, Delta& out, std::vector<ToolCallDelta>* calls) {
  if (!v.is_object()) return false;
  SeenKeys<6> seen;
  for (auto m : v.members()) {
    auto name = m.name();
    if (name == "content") {
      if (!seen.first(0) || !opt_string(m.value, out.content)) return false;
    } else if (name == "reasoning_content") {
      if (!seen.first(1) || !opt_string(m.value, out.reasoning)) return false;
    } else if (name == "refusal") {
      if (!seen.first(2) || !opt_string(m.value, out.refusal)) return false;
    } else if (name == "tool_calls") {
      if (!seen.first(3)) return false;
      if (m.value.is_null()) continue;
      if (!m.value.is_array()) return false;
      for (Value e : m.value.elements()) {
        ToolCallDelta d;
        if (!decode_tool_call(e, d)) return false;
        if (calls) calls->push_back(d);
      }
    } else if (name == "thinking_blocks") {
      if (!seen.first(4)) return false;
      if (!m.value.is_null()) out.thinking_blocks = m.value;
    } else if (name == "provider_specific_fields") {
      if (!seen.first(5)) return false;
      if (!m.value.is_null()) out.provider_specific_fields = m.value;
    }
  }
  return true;
}

bool decode_choice(Value v, Choice& out, std::vector<ToolCallDelta>* calls) {
  if (!v.is_object()) return false;
  SeenKeys<2> seen;
  for (auto m : v.members()) {
    auto name = m.name();
    if (name == "delta") {
      if (!seen.first(0)) return false;
      // Unlike most fields, a null delta is a fault rather than "absent".
      if (!decode_delta(m.value, out.delta, calls)) return false;
    } else if (name == "finish_reason") {
      if (!seen.first(1) || !opt_string(m.value, out.finish_reason)) return false;
    }
  }
  return true;
}

bool decode_details(Value v, ChunkUsage& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  SeenKeys<1> seen;
  for (auto m : v.members()) {
    if (m.name() == "cached_tokens") {
      if (!seen.first(0) || !u64_field(m.value, out.cached_tokens)) return false;
    }
  }
  return true;
}

bool decode_usage(Value v, ChunkUsage& out) {
  if (!v.is_object()) return false;
  SeenKeys<3> seen;
  for (auto m : v.members()) {
    auto name = m.name();
    if (name == "prompt_tokens") {
      if (!seen.first(0) || !u64_field(m.value, out.prompt_tokens)) return false;
    } else if (name == "completion_tokens") {
      if (!seen.first(1) || !u64_field(m.value, out.completion_tokens)) return false;
    } else if (name == "prompt_tokens_details") {
      if (!seen.first(2) || !decode_details(m.value, out)) return false;
    }
  }
  return true;
}

bool decode_chunk(Value root, Chunk& out) {
  if (!root.is_object()) return false;
  SeenKeys<2> seen;
  for (auto m : root.members()) {
    auto name = m.name();
    if (name == "choices") {
      if (!seen.first(0) || !m.value.is_array()) return false;
      // Every choice must decode for the chunk to count; only the first is used.
      bool first = true;
      for (Value e : m.value.elements()) {
        Choice c;
        if (!decode_choice(e, c, first ? &out.tool_calls : nullptr)) return false;
        if (first) out.first_choice = c;
        first = false;
      }
    } else if (name == "usage") {
      if (!seen.first(1)) return false;
      if (m.value.is_null()) continue;
      ChunkUsage u;
      if (!decode_usage(m.value, u)) return false;
      out.usage = u;
    }
  }
  return true;
}

// --- Thinking blocks -------------------------------------------------------------

std::optional<OpenAiThinkingBlock> decode_thinking_block(Value v) {
  if (!v.is_object()) return std::nullopt;
  std::optional<std::string_view> type;
  for (auto m : v.members()) {
    if (m.name() != "type") continue;
    if (type || !m.value.is_string()) return std::nullopt;
    type = m.value.as_string();
  }
  if (!type) return std::nullopt;

  OpenAiThinkingBlock block;
  if (*type == "thinking") {
    block.kind = OpenAiThinkingBlock::Kind::Thinking;
    SeenKeys<2> seen;
    for (auto m : v.members()) {
      std::optional<std::string_view> s;
      if (m.name() == "thinking") {
        if (!seen.first(0) || !opt_string(m.value, s)) return std::nullopt;
        if (s) block.thinking = std::string(*s);
      } else if (m.name() == "signature") {
        if (!seen.first(1) || !opt_string(m.value, s)) return std::nullopt;
        if (s) block.signature = std::string(*s);
      }
    }
  } else if (*type == "redacted_thinking") {
    block.kind = OpenAiThinkingBlock::Kind::RedactedThinking;
    SeenKeys<1> seen;
    for (auto m : v.members()) {
      if (m.name() != "data") continue;
      // Here null is a fault, not "absent".
      if (!seen.first(0) || !m.value.is_string()) return std::nullopt;
      block.data = std::string(m.value.as_string());
    }
  } else {
    block.kind = OpenAiThinkingBlock::Kind::Other;
  }
  return block;
}

EngineResult<void> apply_thinking_blocks(OpenAiStreamState& state, const Delta& delta) {
  std::optional<Value> source = delta.thinking_blocks;
  if (!source && delta.provider_specific_fields && delta.provider_specific_fields->is_object()) {
    source = delta.provider_specific_fields->find("thinking_blocks");
  }
  if (!source || !source->is_array()) return {};
  for (Value element : source->elements()) {
    auto block = decode_thinking_block(element);
    if (!block) continue;
    switch (block->kind) {
      case OpenAiThinkingBlock::Kind::Thinking: {
        if (!block->signature || block->signature->empty()) break;
        // The streamed reasoning it may claim was counted as it came.
        TRY(state.budget.take(block->thinking.size() + block->signature->size()));
        // A signed block closes the reasoning streamed so far: it claims that
        // text unless it brings its own (which the stream already showed).
        std::string taken = std::move(state.reasoning);
        state.reasoning.clear();
        state.content.emplace_back(
            ThinkingBlock{block->thinking.empty() ? std::move(taken) : std::move(block->thinking),
                          std::move(block->signature)});
        break;
      }
      case OpenAiThinkingBlock::Kind::RedactedThinking:
        if (!block->data.empty()) {
          TRY(state.budget.take(block->data.size()));
          state.content.emplace_back(RedactedThinkingBlock{std::move(block->data)});
        }
        break;
      case OpenAiThinkingBlock::Kind::Other:
        break;
    }
  }
  return {};
}

EngineResult<void> apply_tool_calls(OpenAiStreamState& state,
                                    const std::vector<ToolCallDelta>& calls) {
  for (const ToolCallDelta& d : calls) {
    if (d.index >= kMaxOpenAiToolCallIndex) continue;
    // An id replaces the one before it, but every one is counted: a stream
    // repeating large ids would otherwise be read on without end.
    TRY(state.budget.take((d.id ? d.id->size() : 0) +
                          (d.has_function && d.name ? d.name->size() : 0) +
                          (d.has_function && d.arguments ? d.arguments->size() : 0)));
    if (state.tool_calls.size() <= d.index) state.tool_calls.resize(d.index + 1);
    PartialToolCall& call = state.tool_calls[d.index];
    if (d.id) call.id.assign(*d.id);
    if (!d.has_function) continue;
    // Name fragments accumulate like argument fragments.
    if (d.name) call.name.append(*d.name);
    if (d.arguments) call.arguments.append(*d.arguments);
  }
  return {};
}

StopReason map_finish_reason(std::string_view reason) {
  if (reason == "stop") return StopReason::end_turn();
  if (reason == "tool_calls") return StopReason::tool_use();
  if (reason == "length") return StopReason::max_tokens();
  if (reason == "content_filter") return StopReason::refusal();
  return StopReason::other_reason(std::string(reason));
}

// The message of an in-stream error object: its "message" when that is a
// string, otherwise the error value as compact JSON.
std::string error_message(Value error) {
  if (error.is_object()) {
    if (auto message = error.find("message"); message && message->is_string()) {
      return std::string(message->as_string());
    }
  }
  if (error.is_string()) return std::string(error.as_string());
  try {
    return qm::json::dump(nlohmann::ordered_json::parse(error.raw()));
  } catch (const nlohmann::json::exception&) {
    return std::string(error.raw());  // not reached: the text was read as JSON already
  }
}

std::string random_call_id() {
  std::string hex = qm::Uuid::new_v4().to_string();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return "call_" + hex;
}

}  // namespace

namespace openai_chunk {

EngineResult<bool> handle_chunk(OpenAiStreamState& state, std::string_view payload,
                                std::vector<StreamChunk>& increments, ChunkPath path,
                                bool* decided_fast) {
  if (decided_fast) *decided_fast = false;
  // One document, arena and chunk per thread, reused: their storage outlives
  // the payload, so decoding a chunk allocates nothing once it has warmed up.
  thread_local openai_json::Document doc;
  thread_local std::string arena;
  thread_local Chunk chunk;
  thread_local openai_chunk::ChunkMemory memory;
  thread_local std::string cleaned;
  constexpr std::size_t kKeptToolCalls = 256;
  struct Shrink {
    openai_json::Document& d;
    std::string& arena;
    Chunk& chunk;
    std::string& cleaned;
    ~Shrink() {
      d.shrink();
      if (arena.capacity() > openai_json::Document::kKeptArenaBytes) std::string().swap(arena);
      if (cleaned.capacity() > openai_json::Document::kKeptArenaBytes) std::string().swap(cleaned);
      if (chunk.tool_calls.capacity() > kKeptToolCalls)
        std::vector<ToolCallDelta>().swap(chunk.tool_calls);
    }
  } shrink{doc, arena, chunk, cleaned};

  bool fast = false;
  if (path == ChunkPath::EventStream || path == ChunkPath::EventStreamValidUtf8) {
    // The fast reader checks the encoding of everything it accepts and takes
    // only JSON white space around the object, so what it accepts reads the
    // same as the cleaned payload would; for anything else the payload is
    // cleaned and read the ordinary way.
    chunk.clear();
    arena.clear();
    arena.reserve(payload.size());
    fast = read_chunk_fast(payload, chunk, arena, memory, path == ChunkPath::EventStreamValidUtf8);
    if (!fast) {
      payload = sse_clean_payload(payload, cleaned);
      path = ChunkPath::FastValidUtf8;
    }
  }
  if (!fast) {
    if (payload == "[DONE]") {
      state.done = true;
      return true;
    }
    chunk.clear();
    arena.clear();
    arena.reserve(payload.size());
    fast = path != ChunkPath::Document &&
           read_chunk_fast(payload, chunk, arena, memory, path == ChunkPath::FastValidUtf8);
  }
  if (decided_fast) *decided_fast = fast;
  if (!fast) {
    chunk.clear();
    if (!doc.read(payload)) return false;
    Value root = doc.root();

    // The official clients stop with an error on such a payload; ignoring it
    // would turn a failed request into an empty or partial answer.
    if (root.is_object()) {
      if (auto error = root.find("error"); error && !error->is_null()) {
        return qm::Unexpected{EngineError::api("OpenAI streaming error: " + error_message(*error))};
      }
    }
    if (!decode_chunk(root, chunk)) return false;
  }

  if (chunk.usage) {
    const ChunkUsage& u = *chunk.usage;
    Usage usage;
    usage.input_tokens = u.prompt_tokens > u.cached_tokens ? u.prompt_tokens - u.cached_tokens : 0;
    usage.output_tokens = u.completion_tokens;
    usage.cache_creation_tokens = 0;
    usage.cache_read_tokens = u.cached_tokens;
    state.usage = usage;
  }
  if (!chunk.first_choice) return false;
  const Choice& choice = *chunk.first_choice;
  const Delta& delta = choice.delta;

  if (choice.finish_reason) state.stop_reason = map_finish_reason(*choice.finish_reason);

  // Each piece is counted before it is kept or sent: past the limit the
  // reply fails as a whole, so nothing beyond it needs to go out.
  if (delta.reasoning && !delta.reasoning->empty()) {
    TRY(state.budget.take(delta.reasoning->size()));
    state.reasoning.append(*delta.reasoning);
    increments.push_back(StreamChunk::thinking_chunk(state.increment_text.copy(*delta.reasoning)));
  }
  TRY(apply_thinking_blocks(state, delta));
  if (delta.content && !delta.content->empty()) {
    TRY(state.budget.take(delta.content->size()));
    state.text.append(*delta.content);
    increments.push_back(StreamChunk::text_chunk(state.increment_text.copy(*delta.content)));
  }
  // A refusal is the model's answer in place of content; dropping it would
  // leave the user with an empty reply and no reason.
  if (delta.refusal && !delta.refusal->empty()) {
    TRY(state.budget.take(delta.refusal->size()));
    state.refused = true;
    state.text.append(*delta.refusal);
    increments.push_back(StreamChunk::text_chunk(state.increment_text.copy(*delta.refusal)));
  }
  TRY(apply_tool_calls(state, chunk.tool_calls));
  return false;
}

EngineResult<bool> handle_chunk(OpenAiStreamState& state, std::string_view payload,
                                const ChunkSender& chunks, ChunkPath path, bool* decided_fast) {
  // A payload yields at most a few increments, and only once it decoded:
  // they go out together, in order, or not at all.
  thread_local std::vector<StreamChunk> increments;
  auto result = handle_chunk(state, payload, increments, path, decided_fast);
  if (!increments.empty()) chunks.send_batch(increments);
  return result;
}

}  // namespace openai_chunk

ChunkText IncrementText::copy(std::string_view text) {
  if (text.size() > kLargest) return ChunkText(std::string(text));
  if (!block_ || kBlockBytes - used_ < text.size()) {
    // The bytes are written before any increment can see them.
    block_ = std::make_shared_for_overwrite<char[]>(kBlockBytes);
    used_ = 0;
  }
  char* at = block_.get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return ChunkText(block_, std::string_view(at, text.size()));
}

void PiecedText::append(std::string_view more) {
  if (more.empty()) return;
  size_ += more.size();
  if (!last_.empty() && last_.size() + more.size() > kPieceBytes) {
    full_.push_back(std::move(last_));
    last_ = std::string();
    last_.reserve(std::max(kPieceBytes, more.size()));
  }
  last_.append(more);
}

std::string PiecedText::str() const {
  if (full_.empty()) return last_;
  std::string whole;
  whole.reserve(size_);
  for (const std::string& piece : full_) whole.append(piece);
  whole.append(last_);
  return whole;
}

std::string PiecedText::take() {
  std::string whole = full_.empty() ? std::move(last_) : str();
  full_.clear();
  last_ = std::string();
  size_ = 0;
  return whole;
}

EngineResult<bool> handle_openai_chunk(OpenAiStreamState& state, std::string_view payload,
                                       const ChunkSender& chunks) {
  return openai_chunk::handle_chunk(state, payload, chunks, openai_chunk::ChunkPath::Fast);
}

EngineResult<bool> handle_openai_chunk_valid_utf8(OpenAiStreamState& state,
                                                  std::string_view payload,
                                                  const ChunkSender& chunks) {
  return openai_chunk::handle_chunk(state, payload, chunks, openai_chunk::ChunkPath::FastValidUtf8);
}

EngineResult<bool> handle_openai_sse_payload(OpenAiStreamState& state, std::string_view payload,
                                             const ChunkSender& chunks) {
  return openai_chunk::handle_chunk(state, payload, chunks, openai_chunk::ChunkPath::EventStream);
}

EngineResult<bool> handle_openai_sse_payload(OpenAiStreamState& state, std::string_view payload,
                                             bool valid_utf8,
                                             std::vector<StreamChunk>& increments) {
  return openai_chunk::handle_chunk(state, payload, increments,
                                    valid_utf8 ? openai_chunk::ChunkPath::EventStreamValidUtf8
                                               : openai_chunk::ChunkPath::EventStream);
}

EngineResult<LlmResponse> finish_openai_stream(OpenAiStreamState state) {
  if (!state.done && !state.stop_reason) {
    return qm::Unexpected{
        EngineError::incomplete_response("OpenAI stream ended before a finish_reason or [DONE]")};
  }
  LlmResponse response;
  std::vector<ContentBlock>& content = response.message.content;
  content = std::move(state.content);
  if (!state.reasoning.empty()) {
    content.emplace_back(ThinkingBlock{std::move(state.reasoning), std::nullopt});
  }
  if (!state.text.empty()) content.emplace_back(TextBlock{state.text.take()});
  for (PartialToolCall& call : state.tool_calls) {
    // Gaps in the index hold nothing. A call without a name is still one the
    // model made: it is answered like a call of any tool not offered, and
    // the turn goes on, rather than ending with an empty reply.
    if (call.name.empty() && call.id.empty() && qm::is_blank(call.arguments)) continue;
    if (call.id.empty()) call.id = random_call_id();
    if (qm::is_blank(call.arguments)) call.arguments = "{}";
    content.emplace_back(ToolUseBlock{std::move(call.id), std::move(call.name),
                                      std::move(call.arguments), std::nullopt});
  }
  response.usage = state.usage;
  response.stop_reason = std::move(state.stop_reason);
  // A refusal delivered as text ends with an ordinary "stop"; say what it was.
  if (state.refused && response.stop_reason &&
      response.stop_reason->kind == StopReason::Kind::EndTurn) {
    response.stop_reason = StopReason::refusal();
  }
  return response;
}

}  // namespace quillmar
