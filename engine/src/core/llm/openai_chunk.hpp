// The decoded form of one OpenAI-style stream chunk, and the two ways of
// getting it from a payload.
//
// Nearly every payload of a stream has the same plain shape: a few
// identifying members, one choice whose delta holds a piece of text,
// reasoning or tool-call arguments, and null or a usage report. The fast
// reader walks such a payload once and keeps only those pieces, building no
// document; whatever it is not sure about (an error member, thinking blocks,
// a repeated known key, a value of an unexpected type, invalid JSON, deep
// nesting) it hands back undecided, and the payload is read again as a whole
// document, which stays the one judge of what a chunk means. So the fast
// reader only ever decides payloads on which both readers agree.
//
// Private to the OpenAI-style decoder (and its tests and fuzz target).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/llm/openai.hpp"
#include "openai_json.hpp"

namespace quillmar::openai_chunk {

struct ToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string_view> id;
  bool has_function = false;
  std::optional<std::string_view> name;
  std::optional<std::string_view> arguments;
};

struct Delta {
  std::optional<std::string_view> content;
  std::optional<std::string_view> reasoning;
  std::optional<std::string_view> refusal;
  // Only the document reader fills these (the fast one leaves such payloads
  // to it).
  std::optional<openai_json::Value> thinking_blocks;
  std::optional<openai_json::Value> provider_specific_fields;
};

struct Choice {
  Delta delta;
  std::optional<std::string_view> finish_reason;
};

struct ChunkUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
};

// Views into the payload (or the reader's storage): valid until the next
// payload is read on the same thread.
struct Chunk {
  std::optional<ChunkUsage> usage;
  std::optional<Choice> first_choice;
  // The first choice's tool-call increments, in order. Kept as a member so
  // its storage is reused from one payload to the next.
  std::vector<ToolCallDelta> tool_calls;

  void clear() {
    usage.reset();
    first_choice.reset();
    tool_calls.clear();
  }
};

// What the fast reader learnt from the payloads of a stream, for the next
// ones: start it empty, pass it back unchanged.
struct ChunkMemory {
  // The head of the last payload read: its opening brace and the unknown
  // members before its first known one.
  std::string prefix;
  // The last payload whose only piece of news was one string (text,
  // reasoning, or a tool call's arguments fragment), split around that
  // string: `head` up to its opening quote, `tail` from its closing quote
  // on. The payloads of a stream repeat that shape byte for byte.
  enum class Field : std::uint8_t { None, Content, Reasoning, Arguments };
  Field field = Field::None;
  std::uint64_t index = 0;  // Arguments: the tool call's index
  std::string head;
  std::string tail;
};

// Reads a payload of the plain shape into `out`. False when it cannot be sure
// (see above); `out` is then in no particular state. Strings that needed
// unescaping go to `arena`, whose capacity must be at least the payload's
// size so that nothing already handed out moves. `memory` carries what the
// reader learnt from one payload to the next. `valid_utf8` says the payload
// is known to be valid UTF-8, so its strings' sequences need no second check.
bool read_chunk_fast(std::string_view payload, Chunk& out, std::string& arena, ChunkMemory& memory,
                     bool valid_utf8 = false);

enum class ChunkPath : std::uint8_t {
  Fast,           // the fast reader first, the document for what it leaves
  FastValidUtf8,  // as Fast, for a payload known to be valid UTF-8
  Document,       // the document only
  // A data line's payload as it stands in the stream, neither trimmed nor
  // checked for UTF-8: the fast reader first, checking the encoding as it
  // goes; anything it leaves is cleaned (sse_clean_payload) and read as
  // FastValidUtf8 would read it.
  EventStream,
  // As EventStream, for a data line's payload known to be valid UTF-8 (see
  // SseBuffer::next_data_unchecked): the encoding is not checked again.
  EventStreamValidUtf8,
};

// handle_openai_chunk with the choice of path, for comparing the two.
// `decided_fast`, when given, tells whether the fast reader decided.
EngineResult<bool> handle_chunk(OpenAiStreamState& state, std::string_view payload,
                                const ChunkSender& chunks, ChunkPath path,
                                bool* decided_fast = nullptr);
// The same, appending the increments to `increments` instead of sending them.
EngineResult<bool> handle_chunk(OpenAiStreamState& state, std::string_view payload,
                                std::vector<StreamChunk>& increments, ChunkPath path,
                                bool* decided_fast = nullptr);

}  // namespace quillmar::openai_chunk
