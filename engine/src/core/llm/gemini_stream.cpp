// Decoding the payloads of a Gemini event stream.
//
// Each payload is decoded whole before anything of it is applied, so a
// payload with any fault (a wrong type, a duplicate member) leaves the state
// untouched and sends nothing.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "engine/core/llm/gemini.hpp"
#include "support/json_decode.hpp"
#include "support/json_writer.hpp"
#include "support/uuid.hpp"

namespace quillmar {

namespace {

using qm::json::Decoded;
using qm::json::Record;
using qm::json::RecordSpec;
using qm::json::Value;

// The wire records are JSON objects only: the array form some record
// decoders accept is no shape the API sends.
constexpr std::string_view kResponseFields[] = {"candidates", "usageMetadata"};
constexpr RecordSpec kResponseSpec{"struct GeminiResponse", kResponseFields, 0, false};
constexpr std::string_view kCandidateFields[] = {"content", "finishReason"};
constexpr RecordSpec kCandidateSpec{"struct GeminiCandidate", kCandidateFields, 0, false};
constexpr std::string_view kContentFields[] = {"role", "parts"};
constexpr RecordSpec kContentSpec{"struct GeminiContent", kContentFields, 0, false};
constexpr std::string_view kPartFields[] = {"text", "functionCall", "functionResponse",
                                            "inlineData", "thoughtSignature"};
constexpr RecordSpec kPartSpec{"struct GeminiPart", kPartFields, 0, false};
constexpr std::string_view kCallFields[] = {"id", "name", "args"};
constexpr RecordSpec kCallSpec{"struct GeminiFunctionCall", kCallFields, 0, false};
constexpr std::string_view kFnResponseFields[] = {"id", "name", "response"};
constexpr RecordSpec kFnResponseSpec{"struct GeminiFunctionResponse", kFnResponseFields, 0, false};
constexpr std::string_view kInlineFields[] = {"mimeType", "data"};
constexpr RecordSpec kInlineSpec{"struct GeminiInlineData", kInlineFields, 0, false};
constexpr std::string_view kUsageFields[] = {"promptTokenCount", "candidatesTokenCount",
                                             "cachedContentTokenCount"};
constexpr RecordSpec kUsageSpec{"struct GeminiUsageMetadata", kUsageFields, 0, false};

struct FunctionCall {
  std::optional<std::string> id;
  std::string name;
  nlohmann::ordered_json args;
};

struct Part {
  std::optional<std::string> text;
  std::optional<FunctionCall> function_call;
  std::optional<std::string> thought_signature;
};

struct Candidate {
  std::vector<Part> parts;
  std::optional<std::string> finish_reason;
};

struct UsageMetadata {
  std::uint64_t prompt = 0;
  std::uint64_t candidates = 0;
  std::uint64_t cached = 0;
};

struct Response {
  std::vector<Candidate> candidates;
  std::optional<UsageMetadata> usage;
};

Decoded<FunctionCall> decode_function_call(Value v) {
  const Record r = TRY(Record::open(v, kCallSpec));
  FunctionCall call;
  call.id = TRY(r.optional("id", qm::json::decode_string));
  // A call without a name is still a call the model made: it is answered
  // as a call of a tool not offered. Refusing it would drop the whole
  // payload, its finishReason with it, and the reply would be retried as
  // cut short.
  call.name = TRY(r.optional("name", qm::json::decode_string)).value_or(std::string());
  // The API leaves `args` out for a tool without parameters; null is a
  // value like any other.
  call.args = TRY(r.or_default("args", qm::json::decode_any, nlohmann::ordered_json::object()));
  return call;
}

// Never sent to us in a reply, but a malformed one still spoils the payload.
Decoded<bool> check_function_response(Value v) {
  const Record r = TRY(Record::open(v, kFnResponseSpec));
  TRY(r.optional("id", qm::json::decode_str));
  TRY(r.required("name", qm::json::decode_str));
  TRY(r.require("response"));
  return true;
}

Decoded<bool> check_inline_data(Value v) {
  const Record r = TRY(Record::open(v, kInlineSpec));
  TRY(r.required("mimeType", qm::json::decode_str));
  TRY(r.required("data", qm::json::decode_str));
  return true;
}

Decoded<Part> decode_part(Value v) {
  const Record r = TRY(Record::open(v, kPartSpec));
  Part part;
  part.text = TRY(r.optional("text", qm::json::decode_string));
  part.function_call = TRY(r.optional("functionCall", decode_function_call));
  TRY(r.optional("functionResponse", check_function_response));
  TRY(r.optional("inlineData", check_inline_data));
  part.thought_signature = TRY(r.optional("thoughtSignature", qm::json::decode_string));
  return part;
}

Decoded<std::vector<Part>> decode_content_parts(Value v) {
  const Record r = TRY(Record::open(v, kContentSpec));
  // `role` is read (a wrong type spoils the payload) but not used.
  TRY(r.or_default("role", qm::json::decode_str, std::string_view()));
  return r.or_default("parts", qm::json::seq_of(decode_part), std::vector<Part>());
}

Decoded<Candidate> decode_candidate(Value v) {
  const Record r = TRY(Record::open(v, kCandidateSpec));
  Candidate c;
  // Absent content means "no parts"; null content is a fault.
  if (auto content = r.get("content")) c.parts = TRY(decode_content_parts(*content));
  c.finish_reason = TRY(r.optional("finishReason", qm::json::decode_string));
  return c;
}

Decoded<UsageMetadata> decode_usage_metadata(Value v) {
  const Record r = TRY(Record::open(v, kUsageSpec));
  UsageMetadata u;
  u.prompt = TRY(r.or_default("promptTokenCount", qm::json::decode_u64, 0));
  u.candidates = TRY(r.or_default("candidatesTokenCount", qm::json::decode_u64, 0));
  u.cached = TRY(r.or_default("cachedContentTokenCount", qm::json::decode_u64, 0));
  return u;
}

Decoded<Response> decode_response(Value v) {
  const Record r = TRY(Record::open(v, kResponseSpec));
  Response resp;
  resp.candidates = TRY(r.required("candidates", qm::json::seq_of(decode_candidate)));
  resp.usage = TRY(r.optional("usageMetadata", decode_usage_metadata));
  return resp;
}

std::string fresh_call_id() {
  std::string hex = qm::Uuid::new_v4().to_string();
  std::erase(hex, '-');
  return "call_" + hex;
}

}  // namespace

StopReason gemini_stop_reason(std::string_view finish_reason) {
  static constexpr std::array<std::string_view, 6> kRefusals = {
      "SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY"};
  if (finish_reason == "STOP") return StopReason::end_turn();
  if (finish_reason == "MAX_TOKENS") return StopReason::max_tokens();
  if (std::find(kRefusals.begin(), kRefusals.end(), finish_reason) != kRefusals.end()) {
    return StopReason::refusal();
  }
  return StopReason::other_reason(std::string(finish_reason));
}

EngineResult<void> handle_gemini_payload(GeminiStreamState& state, std::string_view payload,
                                         const ChunkSender& chunks) {
  auto decoded = qm::json::decode_text(payload, decode_response);
  if (!decoded) return {};
  Response& resp = *decoded;

  // What the payload adds is counted before any of it is applied, so a
  // payload past the limit changes nothing, like one that does not decode.
  std::vector<std::string> arguments;
  if (!resp.candidates.empty()) {
    std::size_t adds = 0;
    for (const Part& part : resp.candidates.front().parts) {
      if (part.text) adds += part.text->size();
      if (!part.function_call) continue;
      const FunctionCall& call = *part.function_call;
      arguments.push_back(qm::json::dump(call.args));
      adds += arguments.back().size() + call.name.size() + (call.id ? call.id->size() : 0) +
              (part.thought_signature ? part.thought_signature->size() : 0);
    }
    TRY(state.budget.take(adds));
  }

  if (resp.usage) {
    // Each report covers the whole request so far: replace, never add.
    const UsageMetadata& u = *resp.usage;
    Usage usage;
    usage.input_tokens = u.prompt > u.cached ? u.prompt - u.cached : 0;
    usage.output_tokens = u.candidates;
    usage.cache_creation_tokens = 0;
    usage.cache_read_tokens = u.cached;
    state.usage = usage;
  }

  if (resp.candidates.empty()) return {};
  Candidate& candidate = resp.candidates.front();
  // A reply blocked by the safety filters ends with a candidate that has a
  // finish reason and no content. The reason still counts: ignoring it
  // would turn a refusal into an incomplete stream, retried in vain.
  if (candidate.finish_reason) state.stop_reason = gemini_stop_reason(*candidate.finish_reason);

  auto next_arguments = arguments.begin();
  for (Part& part : candidate.parts) {
    if (part.text && !part.text->empty()) {
      state.text += *part.text;
      chunks.send(StreamChunk::text_chunk(std::move(*part.text)));
    }
    if (part.function_call) {
      FunctionCall& call = *part.function_call;
      ToolUseBlock block;
      // An empty id is none: sent back, it would name no call.
      block.id = call.id && !call.id->empty() ? std::move(*call.id) : fresh_call_id();
      block.name = std::move(call.name);
      block.arguments = std::move(*next_arguments++);
      // A signature travels back with its call; on any other part it is
      // of no use to us and is dropped.
      block.signature = std::move(part.thought_signature);
      state.tool_uses.push_back(std::move(block));
    }
  }
  return {};
}

EngineResult<LlmResponse> finish_gemini_stream(GeminiStreamState state) {
  if (!state.stop_reason) {
    return qm::Unexpected{
        EngineError::incomplete_response("Gemini stream ended before a finishReason")};
  }
  LlmResponse response;
  response.message.role = Role::Assistant;
  if (!state.text.empty()) response.message.content.emplace_back(TextBlock{std::move(state.text)});
  for (ToolUseBlock& use : state.tool_uses) response.message.content.emplace_back(std::move(use));
  response.usage = state.usage;
  response.stop_reason = std::move(state.stop_reason);
  return response;
}

}  // namespace quillmar
