// The conversation model: plain values that every engine component shares,
// with their JSON forms (compact message lines, indented metadata document).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "support/json_decode.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace quillmar {

enum class Role { System, User, Assistant, Tool };
enum class AgentMode { Code, Architect };
// "default" sends no effort setting with a provider request.
enum class Effort { Default, Low, Medium, High };
enum class ProviderKind { OpenAi, Anthropic, Gemini, OpenAiCompatible };

std::string_view to_string(Role r) noexcept;
std::string_view to_string(AgentMode m) noexcept;
std::string_view to_string(Effort e) noexcept;
std::string_view to_string(ProviderKind k) noexcept;
// Exact, case-sensitive name matching; nullopt for any other text.
std::optional<Role> role_from_name(std::string_view name) noexcept;
std::optional<AgentMode> agent_mode_from_name(std::string_view name) noexcept;
std::optional<Effort> effort_from_name(std::string_view name) noexcept;
std::optional<ProviderKind> provider_kind_from_name(std::string_view name) noexcept;

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};
struct RedactedThinkingBlock {
  std::string data;
  friend bool operator==(const RedactedThinkingBlock&, const RedactedThinkingBlock&) = default;
};
struct ImageBlock {
  std::string data;  // standard base64, no "data:" prefix
  std::string mime_type;
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  std::string arguments;  // the arguments object as JSON text
  std::optional<std::string> signature;
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};
struct ToolResultBlock {
  std::string tool_call_id;
  std::string tool_name;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

// Variant order is the declaration order of the content kinds:
// text, thinking, redacted_thinking, image, tool_use, tool_result.
using ContentBlock = std::variant<TextBlock, ThinkingBlock, RedactedThinkingBlock, ImageBlock,
                                  ToolUseBlock, ToolResultBlock>;

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;
  friend bool operator==(const Message&, const Message&) = default;

  static Message text(Role role, std::string text);
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ConversationMeta {
  qm::Uuid id;
  qm::Timestamp created_at;
  qm::Timestamp updated_at;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> title;
  std::vector<std::string> skills;
  std::optional<std::filesystem::path> cwd;
  std::optional<Usage> context_usage;
  std::optional<AgentMode> mode;
  std::optional<Effort> effort;
  // Written with a turn's start and cleared by its end: still set when the
  // turn was cut (its engine ended under it: the program stopped, restarted
  // or was killed), until the next turn begins.
  bool turn_open = false;
  // Where earlier cut turns stopped, as counts of the messages stored then,
  // in order: a cut turn's chat says so there once later turns follow.
  std::vector<std::uint64_t> cut_turns;
  // Written, while the turn is open, once its model has streamed words: a
  // cut then lost the reply under way (only finished messages are stored),
  // and its chat says so rather than that no reply came. Cleared by the
  // turn's end.
  bool turn_replied = false;
  // Those of cut_turns whose model had streamed words before the cut.
  std::vector<std::uint64_t> replied_cuts;
  friend bool operator==(const ConversationMeta&, const ConversationMeta&) = default;
};

struct Conversation {
  ConversationMeta meta;
  std::vector<Message> messages;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// Every text that enters the model from outside (a provider stream, a tool, a
// client) may be invalid UTF-8; a stored line must always be valid JSON, so
// the encoders write U+FFFD for every ill-formed sequence.

// One message as one compact JSON line, without the line feed.
std::string write_message(const Message& message);
// The metadata file's document: {"meta": ...} indented by two spaces, no final
// line feed. Fails with Json "path contains invalid UTF-8 characters" when
// `cwd` is not representable as UTF-8.
EngineResult<std::string> encode_meta_envelope(const ConversationMeta& meta);

// Decoders (Json errors with line and column). Members in any order, unknown
// members skipped, a repeated member refused; the array forms are read too;
// nothing but white space may follow the value.
// The whole metadata file ({"meta": ...}) gives its `meta` record.
EngineResult<ConversationMeta> parse_meta_line(std::string_view text);
EngineResult<Message> parse_message_line(std::string_view text);

// The same forms inside larger documents: writers that append to a
// qm::json::Writer (strings repaired like write_message), and decoders of a
// value of a read document (errors in the reader's wording, with path).
void write_message(qm::json::Writer& w, const Message& message);
void write_content_block(qm::json::Writer& w, const ContentBlock& block);
void write_usage(qm::json::Writer& w, const Usage& usage);
// Fails like encode_meta_envelope, before writing anything.
EngineResult<void> write_meta(qm::json::Writer& w, const ConversationMeta& meta);

qm::json::Decoded<Message> decode_message(qm::json::Value v);
qm::json::Decoded<ContentBlock> decode_content_block(qm::json::Value v);
qm::json::Decoded<Usage> decode_usage(qm::json::Value v);
qm::json::Decoded<ConversationMeta> decode_meta(qm::json::Value v);
// The envelope {"meta": ...} (or ["meta record"]).
qm::json::Decoded<ConversationMeta> decode_meta_envelope(qm::json::Value v);
qm::json::Decoded<Role> decode_role(qm::json::Value v);
qm::json::Decoded<AgentMode> decode_agent_mode(qm::json::Value v);
qm::json::Decoded<Effort> decode_effort(qm::json::Value v);
// Any of the four UUID text forms; "UUID parsing failed: ..." otherwise.
qm::json::Decoded<qm::Uuid> decode_uuid(qm::json::Value v);
// RFC 3339 text with any offset, converted to UTC.
qm::json::Decoded<qm::Timestamp> decode_timestamp(qm::json::Value v);

// A reader error as the engine reports it (EngineError Json).
EngineError to_engine_error(const qm::json::Error& error);

}  // namespace quillmar
