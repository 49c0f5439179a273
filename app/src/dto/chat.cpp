/*
 * Translates the conversation and session payloads between C++ structs and JSON, in both
 * directions. Each record has a key list and a spec, a decoder that opens the value against that
 * spec and reads the members one by one, and an encoder that writes the same keys. Records nest: a
 * conversation decodes its metadata and messages through their own decoders, and messages do the
 * same for tool calls and images. A failure at any depth is passed up by TRY, so a caller gets
 * either a whole record or an error.
 */
#include "app/dto/chat.hpp"

#include "codec_impl.hpp"

namespace quillmar::app::dto {

using detail::or_null;
using detail::record;
namespace json = qm::json;

namespace {

// The three name tables are indexed by the enum's numeric value, so their order must follow the
// enums. An effort whose value is 2 goes out as "medium"; inserting a name in the middle would
// shift those after it, in both directions.
constexpr std::string_view kModeNames[] = {"code", "architect"};
constexpr std::string_view kEffortNames[] = {"default", "low", "medium", "high"};
constexpr std::string_view kDecisionNames[] = {"allow_once", "allow_always", "reject_once",
                                               "reject_always"};

// Each key list below names the members its record knows, spelled as on the wire. A renamed key
// must change in three places: here, in the decoder and in the encoder.
constexpr std::string_view kImageFields[] = {"data", "mimeType"};
// The name in a spec is text for error messages, which is why it is written out with "struct".
constexpr auto kImageSpec = record("struct ImagePayload", kImageFields);

constexpr std::string_view kToolCallFields[] = {"id", "name", "input"};
constexpr auto kToolCallSpec = record("struct ToolCallInfoDto", kToolCallFields);

constexpr std::string_view kMessageFields[] = {"role",       "content",  "thinking", "toolCalls",
                                               "toolCallId", "toolName", "isError",  "images"};
constexpr auto kMessageSpec = record("struct MessageDto", kMessageFields);

constexpr std::string_view kMetaFields[] = {"id",        "title",  "createdAt",
                                            "updatedAt", "model",  "provider",
                                            "skills",    "effort", "contextTokens"};
constexpr auto kMetaSpec = record("struct ConversationMetaDto", kMetaFields);

constexpr std::string_view kConversationFields[] = {"meta", "messages"};
constexpr auto kConversationSpec = record("struct ConversationDto", kConversationFields);

constexpr std::string_view kSettingsFields[] = {"mode", "effort", "provider"};
constexpr auto kSettingsSpec = record("struct SessionSettingsDto", kSettingsFields);

constexpr std::string_view kNewSessionFields[] = {"id", "settings"};
constexpr auto kNewSessionSpec = record("struct NewSessionDto", kNewSessionFields);

}  // namespace

// The cast is not range-checked: a value past the end of the table would read outside it. The view
// returned points at a string literal, so it stays valid for the whole run.
std::string_view wire_name(SessionMode mode) noexcept {
  return kModeNames[static_cast<std::size_t>(mode)];
}
std::string_view wire_name(EffortLevel effort) noexcept {
  return kEffortNames[static_cast<std::size_t>(effort)];
}
std::string_view wire_name(Decision decision) noexcept {
  return kDecisionNames[static_cast<std::size_t>(decision)];
}

// Reads from the same table that wire_name uses, so a name written by encode is one that decode
// knows.
template <>
json::Decoded<SessionMode> decode<SessionMode>(json::Value v) {
  return json::decode_enum<SessionMode>(v, "enum SessionMode", kModeNames);
}
template <>
json::Decoded<EffortLevel> decode<EffortLevel>(json::Value v) {
  return json::decode_enum<EffortLevel>(v, "enum EffortLevel", kEffortNames);
}
template <>
json::Decoded<Decision> decode<Decision>(json::Value v) {
  return json::decode_enum<Decision>(v, "enum Decision", kDecisionNames);
}

template <>
json::Decoded<ImagePayload> decode<ImagePayload>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kImageSpec));
  ImagePayload out;
  out.data = TRY(r.required("data", json::decode_string));
  out.mime_type = TRY(r.required("mimeType", json::decode_string));
  return out;
}

template <>
json::Decoded<ToolCallInfoDto> decode<ToolCallInfoDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kToolCallSpec));
  ToolCallInfoDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  // Arguments may have any JSON shape, so they are kept as they come. If the member gives no
  // value, the field keeps what its constructor gave it.
  if (auto input = TRY(r.optional("input", json::decode_any))) out.input = std::move(*input);
  return out;
}

// The role is read as plain text and not checked against a list, so markers such as "cut" and
// "cut_reply" pass through like "user" or "tool".
template <>
json::Decoded<MessageDto> decode<MessageDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kMessageSpec));
  MessageDto out;
  out.role = TRY(r.required("role", json::decode_string));
  out.content = TRY(r.optional("content", json::decode_string));
  out.thinking = TRY(r.optional("thinking", json::decode_string));
  // The lists and the error flag are required even when they say nothing: a plain text message
  // still needs an empty toolCalls, an empty images and isError.
  out.tool_calls = TRY(r.required("toolCalls", detail::decode_list<ToolCallInfoDto>));
  out.tool_call_id = TRY(r.optional("toolCallId", json::decode_string));
  out.tool_name = TRY(r.optional("toolName", json::decode_string));
  out.is_error = TRY(r.required("isError", json::decode_bool));
  out.images = TRY(r.required("images", detail::decode_list<ImagePayload>));
  return out;
}

// The times are text here and are not parsed, so a badly formed time is not caught at this point.
template <>
json::Decoded<ConversationMetaDto> decode<ConversationMetaDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kMetaSpec));
  ConversationMetaDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.title = TRY(r.optional("title", json::decode_string));
  out.created_at = TRY(r.required("createdAt", json::decode_string));
  out.updated_at = TRY(r.required("updatedAt", json::decode_string));
  out.model = TRY(r.optional("model", json::decode_string));
  out.provider = TRY(r.optional("provider", json::decode_string));
  out.skills = TRY(r.required("skills", detail::decode_strings));
  // Optional here, while SessionSettingsDto requires an effort: a conversation may have none
  // recorded, which differs from one recorded as "default".
  out.effort = TRY(r.optional("effort", decode<EffortLevel>));
  out.context_tokens = TRY(r.optional("contextTokens", json::decode_u64));
  return out;
}

template <>
json::Decoded<ConversationDto> decode<ConversationDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kConversationSpec));
  ConversationDto out;
  out.meta = TRY(r.required("meta", decode<ConversationMetaDto>));
  // One bad message fails the whole conversation; no partial list is returned.
  out.messages = TRY(r.required("messages", detail::decode_list<MessageDto>));
  return out;
}

template <>
json::Decoded<SessionSettingsDto> decode<SessionSettingsDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSettingsSpec));
  SessionSettingsDto out;
  out.mode = TRY(r.required("mode", decode<SessionMode>));
  out.effort = TRY(r.required("effort", decode<EffortLevel>));
  out.provider = TRY(r.optional("provider", json::decode_string));
  return out;
}

// The settings are decoded as a record of their own, so their missing or bad members also fail the
// new session.
template <>
json::Decoded<NewSessionDto> decode<NewSessionDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kNewSessionSpec));
  NewSessionDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.settings = TRY(r.required("settings", decode<SessionSettingsDto>));
  return out;
}

Json encode(SessionMode mode) {
  return Json(wire_name(mode));
}
Json encode(EffortLevel effort) {
  return Json(wire_name(effort));
}
Json encode(Decision decision) {
  return Json(wire_name(decision));
}

Json encode(const ImagePayload& image) {
  Json out = Json::object();
  out["data"] = image.data;
  out["mimeType"] = image.mime_type;
  return out;
}

// The input is written even when it is null, so the three keys are present in each encoded call.
Json encode(const ToolCallInfoDto& call) {
  Json out = Json::object();
  out["id"] = call.id;
  out["name"] = call.name;
  out["input"] = call.input;
  return out;
}

// Unset texts are written as null instead of being left out, which gives each message the same
// eight keys whatever its role.
Json encode(const MessageDto& message) {
  Json out = Json::object();
  out["role"] = message.role;
  out["content"] = or_null(message.content);
  out["thinking"] = or_null(message.thinking);
  out["toolCalls"] = encode(message.tool_calls);
  out["toolCallId"] = or_null(message.tool_call_id);
  out["toolName"] = or_null(message.tool_name);
  out["isError"] = message.is_error;
  out["images"] = encode(message.images);
  return out;
}

// Zero context tokens and unknown context tokens stay apart: the first is written as 0, the second
// as null.
Json encode(const ConversationMetaDto& meta) {
  Json out = Json::object();
  out["id"] = meta.id;
  out["title"] = or_null(meta.title);
  out["createdAt"] = meta.created_at;
  out["updatedAt"] = meta.updated_at;
  out["model"] = or_null(meta.model);
  out["provider"] = or_null(meta.provider);
  out["skills"] = detail::strings(meta.skills);
  out["effort"] = encode(meta.effort);
  out["contextTokens"] = or_null(meta.context_tokens);
  return out;
}

// Hands both parts to their own encoders; a change to the message or metadata format needs no
// change here.
Json encode(const ConversationDto& conversation) {
  Json out = Json::object();
  out["meta"] = encode(conversation.meta);
  out["messages"] = encode(conversation.messages);
  return out;
}

// Only the provider can be null; mode and effort are plain enums and go out by name.
Json encode(const SessionSettingsDto& settings) {
  Json out = Json::object();
  out["mode"] = encode(settings.mode);
  out["effort"] = encode(settings.effort);
  out["provider"] = or_null(settings.provider);
  return out;
}

Json encode(const NewSessionDto& session) {
  Json out = Json::object();
  out["id"] = session.id;
  out["settings"] = encode(session.settings);
  return out;
}

}  // namespace quillmar::app::dto
