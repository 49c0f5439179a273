// The payload types of chat sessions: a session list entry, a transcript,
// the settings a live session runs under, a new session, an image attached
// to a prompt, and the session's mode, effort level and permission answer.
// The front end only reads them, except ImagePayload, SessionMode,
// EffortLevel and Decision, which it also sends as command arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

// Which tools a session's turns are offered: every tool, or only the
// read-only ones. Wire names "code", "architect".
enum class SessionMode { Code, Architect };

// How hard the model reasons. `Default` sends no effort parameter, so the
// provider API's own default applies. Wire names "default", "low",
// "medium", "high".
enum class EffortLevel { Default, Low, Medium, High };

// The user's answer to a permission request. Wire names "allow_once",
// "allow_always", "reject_once", "reject_always".
enum class Decision { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

std::string_view wire_name(SessionMode mode) noexcept;
std::string_view wire_name(EffortLevel effort) noexcept;
std::string_view wire_name(Decision decision) noexcept;

// An image attached to a prompt, or replayed from a stored conversation.
struct ImagePayload {
  std::string data;       // standard base64, without a `data:` URL prefix
  std::string mime_type;  // e.g. image/png
  friend bool operator==(const ImagePayload&, const ImagePayload&) = default;
};

// One tool call of an assistant message.
struct ToolCallInfoDto {
  std::string id;
  std::string name;
  Json input;  // any JSON value; null when the call has none
  friend bool operator==(const ToolCallInfoDto&, const ToolCallInfoDto&) = default;
};

// One message of a transcript as the chat view replays it.
struct MessageDto {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> thinking;
  std::vector<ToolCallInfoDto> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  bool is_error = false;
  std::vector<ImagePayload> images;
  friend bool operator==(const MessageDto&, const MessageDto&) = default;
};

// One session as a session list shows it.
struct ConversationMetaDto {
  std::string id;  // the UUID, 36 lowercase characters
  std::optional<std::string> title;
  std::string created_at;  // RFC 3339, UTC written +00:00
  std::string updated_at;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::vector<std::string> skills;
  // The level chosen for the session as of its last turn; none follows the
  // provider's configured level.
  std::optional<EffortLevel> effort;
  // The tokens of the latest turn's context snapshot; none until a turn has
  // completed (a snapshot of zeros is 0).
  std::optional<std::uint64_t> context_tokens;
  friend bool operator==(const ConversationMetaDto&, const ConversationMetaDto&) = default;
};

// One session's transcript.
struct ConversationDto {
  ConversationMetaDto meta;
  std::vector<MessageDto> messages;
  friend bool operator==(const ConversationDto&, const ConversationDto&) = default;
};

// A live session's mode and the effort level it runs at (never none: the
// one chosen for it, else its provider's).
struct SessionSettingsDto {
  SessionMode mode = SessionMode::Code;
  EffortLevel effort = EffortLevel::Default;
  std::optional<std::string> provider;  // when the agent names it
  friend bool operator==(const SessionSettingsDto&, const SessionSettingsDto&) = default;
};

// A session `create_session` started, with the settings it runs under.
struct NewSessionDto {
  std::string id;
  SessionSettingsDto settings;
  friend bool operator==(const NewSessionDto&, const NewSessionDto&) = default;
};

template <>
qm::json::Decoded<SessionMode> decode<SessionMode>(qm::json::Value v);
template <>
qm::json::Decoded<EffortLevel> decode<EffortLevel>(qm::json::Value v);
template <>
qm::json::Decoded<Decision> decode<Decision>(qm::json::Value v);
template <>
qm::json::Decoded<ImagePayload> decode<ImagePayload>(qm::json::Value v);
template <>
qm::json::Decoded<ToolCallInfoDto> decode<ToolCallInfoDto>(qm::json::Value v);
template <>
qm::json::Decoded<MessageDto> decode<MessageDto>(qm::json::Value v);
template <>
qm::json::Decoded<ConversationMetaDto> decode<ConversationMetaDto>(qm::json::Value v);
template <>
qm::json::Decoded<ConversationDto> decode<ConversationDto>(qm::json::Value v);
template <>
qm::json::Decoded<SessionSettingsDto> decode<SessionSettingsDto>(qm::json::Value v);
template <>
qm::json::Decoded<NewSessionDto> decode<NewSessionDto>(qm::json::Value v);

Json encode(SessionMode mode);
Json encode(EffortLevel effort);
Json encode(Decision decision);
Json encode(const ImagePayload& image);
Json encode(const ToolCallInfoDto& call);
Json encode(const MessageDto& message);
Json encode(const ConversationMetaDto& meta);
Json encode(const ConversationDto& conversation);
Json encode(const SessionSettingsDto& settings);
Json encode(const NewSessionDto& session);

}  // namespace quillmar::app::dto
