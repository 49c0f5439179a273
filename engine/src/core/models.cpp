/*
 * Turns conversations into JSON text and back: messages with their content blocks, conversation
 * metadata and token usage. The write functions append to a json::Writer; the decode functions
 * open a value against a RecordSpec and read it field by field, with TRY handing the first failure
 * up to the caller. The name tables serve both directions and are indexed by enum value or variant
 * position, so changing the order on one side alone gives values the wrong names. The parse
 * functions at the end run a decoder over a whole text and turn its error into an EngineError.
 */
#include "engine/core/models.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace quillmar {
namespace {

namespace json = qm::json;
using json::Decoded;
using json::Record;
using json::RecordSpec;
using json::Value;
using qm::Unexpected;

// to_string indexes these four tables by the enumerator's value and from_name casts a position
// back, so each must list its names in the enumerators' order, counted from zero.
constexpr std::array<std::string_view, 4> kRoleNames = {"system", "user", "assistant", "tool"};
constexpr std::array<std::string_view, 2> kModeNames = {"code", "architect"};
constexpr std::array<std::string_view, 4> kEffortNames = {"default", "low", "medium", "high"};
constexpr std::array<std::string_view, 4> kKindNames = {"openai", "anthropic", "gemini",
                                                        "openai_compatible"};

// The way back from to_string: the position of the match is cast to the enum, so "assistant" in
// kRoleNames gives the Role whose value is 2. The comparison is exact, letter case included.
template <class E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  // An empty name ends here too, since no table holds one.
  return std::nullopt;
}

// --- Record shapes ------------------------------------------------------------

constexpr std::string_view kUsageFields[] = {"input_tokens", "output_tokens",
                                             "cache_creation_tokens", "cache_read_tokens"};
// The number is how many leading fields the array form must hold: [10, 5] is enough for a Usage,
// and the two cache counts after them may be left off.
constexpr RecordSpec kUsageSpec{"struct Usage", kUsageFields, 2};

constexpr std::string_view kMessageFields[] = {"role", "content"};
constexpr RecordSpec kMessageSpec{"struct Message", kMessageFields, 2};

// In the array form the three optional texts must be there (as null when
// absent); the fields after them may be left off.
constexpr std::string_view kMetaFields[] = {
    "id",     "created_at", "updated_at",    "model", "provider", "title",
    "skills", "cwd",        "context_usage", "mode",  "effort"};
// The 6 covers id, the two times, model, provider and title. Array forms are read by position, so
// a new field put anywhere but at the end would shift the ones behind it.
constexpr RecordSpec kMetaSpec{"struct ConversationMeta", kMetaFields, 6};
// What this program adds to the record, read from its object form only, so
// that the record's array form (and what is said of it) stays as it was.
constexpr std::string_view kMetaTurnFields[] = {"turn_open", "cut_turns", "turn_replied",
                                                "replied_cuts"};
// Nothing is required here: a record without any of these fields still decodes, each taking its
// default in decode_meta.
constexpr RecordSpec kMetaTurnSpec{"struct ConversationMeta", kMetaTurnFields, 0, false};

constexpr std::string_view kEnvelopeFields[] = {"meta"};
constexpr RecordSpec kEnvelopeSpec{"struct ConversationEnvelope", kEnvelopeFields, 1};

constexpr std::string_view kTextFields[] = {"text"};
constexpr std::string_view kThinkingFields[] = {"thinking", "signature"};
constexpr std::string_view kRedactedFields[] = {"data"};
constexpr std::string_view kImageFields[] = {"data", "mime_type"};
constexpr std::string_view kToolUseFields[] = {"id", "name", "arguments", "signature"};
constexpr std::string_view kToolResultFields[] = {"tool_call_id", "tool_name", "content",
                                                  "is_error"};

// Same order as the ContentBlock alternatives.
constexpr std::string_view kBlockTags[] = {"text",  "thinking", "redacted_thinking",
                                           "image", "tool_use", "tool_result"};
// Parallel to kBlockTags, entry by entry: the tag's position picks the fields. The numbers match
// what decode_content_block requires, so tool_result has 3 and its is_error may be missing.
constexpr RecordSpec kBlockSpecs[] = {
    {"struct variant ContentBlock::Text", kTextFields, 1},
    {"struct variant ContentBlock::Thinking", kThinkingFields, 1},
    {"struct variant ContentBlock::RedactedThinking", kRedactedFields, 1},
    {"struct variant ContentBlock::Image", kImageFields, 2},
    {"struct variant ContentBlock::ToolUse", kToolUseFields, 3},
    {"struct variant ContentBlock::ToolResult", kToolResultFields, 3},
};
constexpr json::TaggedSpec kBlockSpec{"internally tagged enum ContentBlock", "type", kBlockTags,
                                      kBlockSpecs};

// The string's bytes become the path unchanged; nothing here checks that it exists or is absolute.
Decoded<std::filesystem::path> decode_path(Value v) {
  if (!v.is_string()) return Unexpected{v.invalid_type("path string")};
  return std::filesystem::path(std::string(v.as_string()));
}

// An estimate of the written size, so a line is built without regrowing.
std::size_t estimated_size(const Message& m) {
  // Room for what surrounds the blocks. A message with one text block of 100 bytes comes to 32 +
  // 48 + 100 = 180.
  std::size_t n = 32;
  for (const auto& block : m.content) {
    n += 48;
    // A block type without a branch here still compiles and counts only its 48. The result only
    // feeds reserve, so a low estimate costs a regrowth and never a wrong line.
    std::visit(
        [&](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, TextBlock>) n += b.text.size();
          if constexpr (std::is_same_v<B, ThinkingBlock>) {
            // The 16 leaves room for the signature's key, quotes, colon and comma, which are
            // written only when it is set.
            n += b.thinking.size() + (b.signature ? b.signature->size() + 16 : 0);
          }
          if constexpr (std::is_same_v<B, RedactedThinkingBlock>) n += b.data.size();
          if constexpr (std::is_same_v<B, ImageBlock>) n += b.data.size() + b.mime_type.size();
          if constexpr (std::is_same_v<B, ToolUseBlock>) {
            // Arguments are put inside a JSON string, where quotes and backslashes need escaping,
            // so an eighth is added: 800 bytes count as 900. Multiplying before dividing keeps the
            // fraction, which 9 / 8 alone would round down to 1.
            n += b.id.size() + b.name.size() + b.arguments.size() * 9 / 8 +
                 (b.signature ? b.signature->size() + 16 : 0);
          }
          if constexpr (std::is_same_v<B, ToolResultBlock>) {
            n += b.tool_call_id.size() + b.tool_name.size() + b.content.size() * 9 / 8;
          }
        },
        block);
  }
  return n;
}

}  // namespace

// --- Names --------------------------------------------------------------------

std::string_view to_string(Role r) noexcept {
  // The index is not checked, here or in the three overloads below, so the value must be one of
  // the enumerators.
  return kRoleNames[static_cast<std::size_t>(r)];
}
std::string_view to_string(AgentMode m) noexcept {
  return kModeNames[static_cast<std::size_t>(m)];
}
std::string_view to_string(Effort e) noexcept {
  return kEffortNames[static_cast<std::size_t>(e)];
}
std::string_view to_string(ProviderKind k) noexcept {
  return kKindNames[static_cast<std::size_t>(k)];
}

std::optional<Role> role_from_name(std::string_view name) noexcept {
  return from_name<Role>(kRoleNames, name);
}
std::optional<AgentMode> agent_mode_from_name(std::string_view name) noexcept {
  return from_name<AgentMode>(kModeNames, name);
}
std::optional<Effort> effort_from_name(std::string_view name) noexcept {
  return from_name<Effort>(kEffortNames, name);
}
std::optional<ProviderKind> provider_kind_from_name(std::string_view name) noexcept {
  return from_name<ProviderKind>(kKindNames, name);
}

// Gives a message with exactly one block. An empty text still makes a TextBlock, so content is not
// empty.
Message Message::text(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content.emplace_back(TextBlock{std::move(text)});
  return m;
}

// --- Writing ------------------------------------------------------------------

void write_content_block(json::Writer& w, const ContentBlock& block) {
  // The tag comes from the variant's position: a block at index 0 is written as "text". The
  // variant must hold a value, since a valueless one has an index outside the table.
  w.begin_object().key("type").string(kBlockTags[block.index()]);
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextBlock>) {
          w.key("text").string(b.text);
        } else if constexpr (std::is_same_v<B, ThinkingBlock>) {
          w.key("thinking").string(b.thinking);
          // Tests whether the signature is set, not whether it has text: an empty one is written
          // as "" and so stays distinct from an absent one.
          if (b.signature) w.key("signature").string(*b.signature);
        } else if constexpr (std::is_same_v<B, RedactedThinkingBlock>) {
          w.key("data").string(b.data);
        } else if constexpr (std::is_same_v<B, ImageBlock>) {
          w.key("data").string(b.data).key("mime_type").string(b.mime_type);
        } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
          w.key("id").string(b.id).key("name").string(b.name).key("arguments").string(b.arguments);
          if (b.signature) w.key("signature").string(*b.signature);
        } else {
          // The last branch takes whatever is left, so a new alternative stops the build here
          // until it gets a branch of its own.
          static_assert(std::is_same_v<B, ToolResultBlock>);
          w.key("tool_call_id").string(b.tool_call_id);
          w.key("tool_name").string(b.tool_name);
          w.key("content").string(b.content);
          // Written only for a failed result; decode_content_block reads a missing is_error as
          // false, so both cases survive the round trip.
          if (b.is_error) w.key("is_error").boolean(true);
        }
      },
      block);
  w.end_object();
}

// Blocks keep their order. A message without blocks still gets an empty content array, because
// decode_message requires that member.
void write_message(json::Writer& w, const Message& message) {
  w.begin_object().key("role").string(to_string(message.role)).key("content").begin_array();
  for (const auto& block : message.content) write_content_block(w, block);
  w.end_array().end_object();
}

std::string write_message(const Message& message) {
  std::string out;
  // Reserved before the writer starts appending to out, so that the usual message needs a single
  // allocation.
  out.reserve(estimated_size(message));
  json::Writer w(out);
  write_message(w, message);
  return out;
}

// Zero counts are written as well, though decode_usage would fill in the two cache counts if they
// were missing.
void write_usage(json::Writer& w, const Usage& usage) {
  w.begin_object();
  w.key("input_tokens").u64(usage.input_tokens);
  w.key("output_tokens").u64(usage.output_tokens);
  w.key("cache_creation_tokens").u64(usage.cache_creation_tokens);
  w.key("cache_read_tokens").u64(usage.cache_read_tokens);
  w.end_object();
}

// The one failure is a cwd that is not valid UTF-8. It is checked before begin_object, so on
// failure nothing of the record has reached the writer.
EngineResult<void> write_meta(json::Writer& w, const ConversationMeta& meta) {
  // Other texts are mended on writing, but a path is an address: a mended
  // path would name another directory.
  if (meta.cwd && !qm::is_valid_utf8(meta.cwd->native())) {
    return Unexpected{EngineError::json("path contains invalid UTF-8 characters")};
  }
  w.begin_object();
  w.key("id").string(meta.id.to_string());
  w.key("created_at").string(qm::format_rfc3339(meta.created_at));
  w.key("updated_at").string(qm::format_rfc3339(meta.updated_at));
  // Unset optionals are left out rather than written as null; decode_meta reads them through
  // optional, which leaves them unset.
  if (meta.model) w.key("model").string(*meta.model);
  if (meta.provider) w.key("provider").string(*meta.provider);
  if (meta.title) w.key("title").string(*meta.title);
  // Unlike cut_turns and replied_cuts below, skills is written even when it is empty.
  w.key("skills").begin_array();
  for (const auto& skill : meta.skills) w.string(skill);
  w.end_array();
  if (meta.cwd) w.key("cwd").string(meta.cwd->native());
  if (meta.context_usage) {
    w.key("context_usage");
    write_usage(w, *meta.context_usage);
  }
  if (meta.mode) w.key("mode").string(to_string(*meta.mode));
  if (meta.effort) w.key("effort").string(to_string(*meta.effort));
  // Left out when unset, so that a conversation no turn was cut in is
  // written as it always was.
  if (meta.turn_open) w.key("turn_open").boolean(true);
  if (!meta.cut_turns.empty()) {
    w.key("cut_turns").begin_array();
    for (std::uint64_t at : meta.cut_turns) w.u64(at);
    w.end_array();
  }
  if (meta.turn_replied) w.key("turn_replied").boolean(true);
  if (!meta.replied_cuts.empty()) {
    w.key("replied_cuts").begin_array();
    for (std::uint64_t at : meta.replied_cuts) w.u64(at);
    w.end_array();
  }
  w.end_object();
  return {};
}

EngineResult<std::string> encode_meta_envelope(const ConversationMeta& meta) {
  std::string out;
  json::Writer w(out, 2);
  w.begin_object().key("meta");
  // By now the opening brace and the "meta" key are in out. If write_meta fails, TRY returns its
  // error and the half-written text goes away with the local string.
  TRY(write_meta(w, meta));
  w.end_object();
  return out;
}

// --- Reading ------------------------------------------------------------------

EngineError to_engine_error(const json::Error& error) {
  // Only the error's text is carried over, so callers see one kind of EngineError for malformed
  // JSON and for a field of the wrong type alike.
  return EngineError::json(error.to_string());
}

// Reads from the same table that to_string writes from, so a written role comes back as the same
// value. The two decoders below work likewise with their own tables.
Decoded<Role> decode_role(Value v) {
  return json::decode_enum<Role>(v, "enum Role", kRoleNames);
}

Decoded<AgentMode> decode_agent_mode(Value v) {
  return json::decode_enum<AgentMode>(v, "enum AgentMode", kModeNames);
}

Decoded<Effort> decode_effort(Value v) {
  return json::decode_enum<Effort>(v, "enum Effort", kEffortNames);
}

// Two separate failures: a value that is not a string is a type error, while a string that does
// not parse reports the parser's own reason.
Decoded<qm::Uuid> decode_uuid(Value v) {
  if (!v.is_string()) return Unexpected{v.invalid_type("a formatted UUID string")};
  auto id = qm::Uuid::parse(v.as_string());
  if (!id) return Unexpected{v.error("UUID parsing failed: " + id.error())};
  return *id;
}

// Accepts the text that write_meta makes with format_rfc3339. As in decode_uuid, a wrong type and
// an unparsable string give different errors.
Decoded<qm::Timestamp> decode_timestamp(Value v) {
  if (!v.is_string()) return Unexpected{v.invalid_type("a formatted date and time string")};
  auto t = qm::parse_rfc3339(v.as_string());
  if (!t) return Unexpected{v.error(std::move(t).error())};
  return *t;
}

// The token totals must be there, the cache counts need not be: {"input_tokens": 7,
// "output_tokens": 3} decodes with both cache counts at 0.
Decoded<Usage> decode_usage(Value v) {
  const Record r = TRY(Record::open(v, kUsageSpec));
  Usage u;
  u.input_tokens = TRY(r.required("input_tokens", json::decode_u64));
  u.output_tokens = TRY(r.required("output_tokens", json::decode_u64));
  u.cache_creation_tokens = TRY(r.or_default("cache_creation_tokens", json::decode_u64, 0));
  u.cache_read_tokens = TRY(r.or_default("cache_read_tokens", json::decode_u64, 0));
  return u;
}

Decoded<ContentBlock> decode_content_block(Value v) {
  // Resolves the "type" tag to its position in kBlockTags and gives the remaining fields as a
  // record, so a tag of "tool_use" arrives below as index 4.
  const json::Tagged t = TRY(json::open_tagged(v, kBlockSpec));
  const Record& r = t.fields;
  using json::decode_string;
  // The case numbers are positions in kBlockTags. Reordering the tags without these cases would
  // decode one block type with another's fields.
  switch (t.index) {
    case 0:
      return ContentBlock{TextBlock{TRY(r.required("text", decode_string))}};
    case 1: {
      ThinkingBlock b;
      b.thinking = TRY(r.required("thinking", decode_string));
      b.signature = TRY(r.optional("signature", decode_string));
      return ContentBlock{std::move(b)};
    }
    case 2:
      return ContentBlock{RedactedThinkingBlock{TRY(r.required("data", decode_string))}};
    case 3: {
      ImageBlock b;
      b.data = TRY(r.required("data", decode_string));
      b.mime_type = TRY(r.required("mime_type", decode_string));
      return ContentBlock{std::move(b)};
    }
    case 4: {
      ToolUseBlock b;
      b.id = TRY(r.required("id", decode_string));
      b.name = TRY(r.required("name", decode_string));
      b.arguments = TRY(r.required("arguments", decode_string));
      b.signature = TRY(r.optional("signature", decode_string));
      return ContentBlock{std::move(b)};
    }
    // Stands for index 5, tool_result, the last of the six tags. A seventh tag would also land
    // here unless it gets its own case.
    default: {
      ToolResultBlock b;
      b.tool_call_id = TRY(r.required("tool_call_id", decode_string));
      b.tool_name = TRY(r.required("tool_name", decode_string));
      b.content = TRY(r.required("content", decode_string));
      b.is_error = TRY(r.or_default("is_error", json::decode_bool, false));
      return ContentBlock{std::move(b)};
    }
  }
}

Decoded<Message> decode_message(Value v) {
  const Record r = TRY(Record::open(v, kMessageSpec));
  Message m;
  m.role = TRY(r.required("role", decode_role));
  // One block that cannot be decoded fails the whole message; no partial content is returned.
  m.content = TRY(r.required("content", json::seq_of(decode_content_block)));
  return m;
}

// Fields are read in the record's order and the first failure ends the decoding, so the error
// reported is that of the earliest bad field.
Decoded<ConversationMeta> decode_meta(Value v) {
  const Record r = TRY(Record::open(v, kMetaSpec));
  using json::decode_string;
  ConversationMeta m;
  m.id = TRY(r.required("id", decode_uuid));
  m.created_at = TRY(r.required("created_at", decode_timestamp));
  m.updated_at = TRY(r.required("updated_at", decode_timestamp));
  m.model = TRY(r.optional("model", decode_string));
  m.provider = TRY(r.optional("provider", decode_string));
  m.title = TRY(r.optional("title", decode_string));
  // A missing list is the same as an empty one, which is why meta written with no skills and meta
  // without the member decode alike.
  m.skills = TRY(r.or_default("skills", json::seq_of(decode_string), std::vector<std::string>{}));
  m.cwd = TRY(r.optional("cwd", decode_path));
  m.context_usage = TRY(r.optional("context_usage", decode_usage));
  m.mode = TRY(r.optional("mode", decode_agent_mode));
  m.effort = TRY(r.optional("effort", decode_effort));
  // The same value is opened a second time under the other spec. For the array form this is
  // skipped, and the four turn fields keep the values a new ConversationMeta has.
  if (v.is_object()) {
    const Record turns = TRY(Record::open(v, kMetaTurnSpec));
    m.turn_open = TRY(turns.or_default("turn_open", json::decode_bool, false));
    m.cut_turns = TRY(turns.or_default("cut_turns", json::seq_of(json::decode_u64),
                                       std::vector<std::uint64_t>{}));
    m.turn_replied = TRY(turns.or_default("turn_replied", json::decode_bool, false));
    m.replied_cuts = TRY(turns.or_default("replied_cuts", json::seq_of(json::decode_u64),
                                          std::vector<std::uint64_t>{}));
  }
  return m;
}

// Unwraps what encode_meta_envelope wraps: the record sits under "meta", and an envelope without
// that member is an error.
Decoded<ConversationMeta> decode_meta_envelope(Value v) {
  const Record r = TRY(Record::open(v, kEnvelopeSpec));
  return r.required("meta", decode_meta);
}

// Takes the text of a whole envelope, not of a bare record, and is the counterpart of
// encode_meta_envelope.
EngineResult<ConversationMeta> parse_meta_line(std::string_view text) {
  auto meta = json::decode_text(text, decode_meta_envelope);
  if (!meta) return Unexpected{to_engine_error(meta.error())};
  return std::move(meta).value();
}

// The counterpart of the write_message that returns a string: one text holds one message, with no
// envelope around it.
EngineResult<Message> parse_message_line(std::string_view text) {
  auto message = json::decode_text(text, decode_message);
  if (!message) return Unexpected{to_engine_error(message.error())};
  return std::move(message).value();
}

}  // namespace quillmar
