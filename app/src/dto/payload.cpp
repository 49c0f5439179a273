/*
 * Keeps one table of named payload types and answers two questions from it: whether a JSON value
 * decodes as a given type, and what TypeScript declarations describe the types. Each entry of
 * kTypes pairs a name with a check made from that type's decode, plus either a field list or a
 * function that yields enumeration names. check_payload looks up a name and runs its check, while
 * typescript_payload_declarations prints the entries in table order. The field lists feed the
 * declarations alone, so they must be kept in step with the decoders by hand.
 */
#include "app/dto/payload.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "app/dto/chat.hpp"
#include "app/dto/config.hpp"
#include "app/dto/connection.hpp"
#include "app/dto/profile.hpp"
#include "app/dto/project.hpp"
#include "app/dto/settings.hpp"

namespace quillmar::app::dto {
namespace {

namespace json = qm::json;

// How a record's key stands in its JSON, and so in its TypeScript type.
enum class Presence {
  Always,       // `key: T`
  Nullable,     // `key: T | null`: always written, null when empty
  LeftOut,      // `key?: T`: left out when empty, never null
  MayBeAbsent,  // `key?: T`: an input key that may be missing, never null
};

// One key of a record as the declarations print it. It plays no part in checking a value, and
// `type` is copied into the output as plain text, so a misspelt type name still builds in C++ and
// shows up only in the TypeScript.
struct Field {
  std::string_view key;
  std::string_view type;  // TypeScript
  // Entries are filled by position, so one that needs a doc has to spell out its presence first,
  // even when that is Always.
  Presence presence = Presence::Always;
  std::string_view doc = {};
};

// A record, or an enumeration (when `variants` is set).
struct PayloadType {
  std::string_view name;
  // A plain function pointer, so entries for different types fit in one array, each pointing at
  // its own instance of check<T>. An empty result means the value decoded.
  std::optional<std::string> (*check)(const json::Value&);
  std::string_view doc;
  std::span<const Field> fields;
  // Also the switch between the two kinds of entry: when this is set, append_declaration prints an
  // enumeration and ignores `fields`; when it is null, it prints a record.
  std::vector<std::string_view> (*variants)() = nullptr;
};

// Runs the full decoder and drops the decoded value, so a value passes here exactly when decode<T>
// accepts it. Mind the sense of the result: success gives an empty optional, so `if (check<T>(v))`
// is true for a bad value.
template <class T>
std::optional<std::string> check(const json::Value& v) {
  auto decoded = decode<T>(v);
  if (decoded) return std::nullopt;
  // The message alone: the dispatcher names the argument, and positions
  // in the arguments' text mean nothing to whoever reads it.
  return std::move(decoded).error().message;
}

// Wire names straight from the enumeration's own wire_name, so the
// declarations cannot drift from what is written and read.
template <class E, std::size_t N>
std::vector<std::string_view> names() {
  // The loop casts 0 to N - 1 to E, so the enumerators must run from 0 without gaps and N must
  // equal their count. For PreviewKind, N = 4 gives text, image, binary, too_large; N = 3 would
  // drop too_large from the declaration, and N = 5 would index past the array in its wire_name.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < N; ++i) out.push_back(wire_name(static_cast<E>(i)));
  return out;
}

constexpr std::string_view kStringMap = "{ [key in string]: string }";

constexpr Field kConversationMetaFields[] = {
    {"id", "string"},
    {"title", "string", Presence::Nullable},
    {"createdAt", "string"},
    {"updatedAt", "string"},
    {"model", "string", Presence::Nullable},
    {"provider", "string", Presence::Nullable},
    {"skills", "string[]"},
    {"effort", "EffortLevel", Presence::Nullable,
     "The effort level chosen for the session as of its last turn; null means it follows its "
     "provider's configured effort."},
    {"contextTokens", "number", Presence::Nullable,
     "The tokens of the most recent turn's context-size snapshot; null until the session has "
     "completed a turn."},
};
constexpr Field kConversationFields[] = {
    {"meta", "ConversationMetaDto"},
    {"messages", "MessageDto[]"},
};
constexpr Field kNewSessionFields[] = {
    {"id", "string"},
    {"settings", "SessionSettingsDto"},
};
// `effort` is not nullable here, unlike in ConversationMetaDto, where null stands for the
// provider's level.
constexpr Field kSessionSettingsFields[] = {
    {"mode", "SessionMode"},
    {"effort", "EffortLevel", Presence::Always,
     "The level it runs at: the one chosen for it, else its provider's."},
    {"provider", "string", Presence::Nullable,
     "The provider of the model it's on, when the agent says."},
};
constexpr Field kImageFields[] = {
    {"data", "string"},
    {"mimeType", "string"},
};
constexpr Field kMessageFields[] = {
    {"role", "string", Presence::Always,
     "`user`, `assistant` or `tool`; `cut` (nothing else set) where a turn was interrupted "
     "before it ended, `cut_reply` where its model had begun to reply by then (what of the "
     "reply was not stored was lost)."},
    {"content", "string", Presence::Nullable},
    {"thinking", "string", Presence::Nullable},
    {"toolCalls", "ToolCallInfoDto[]"},
    {"toolCallId", "string", Presence::Nullable},
    {"toolName", "string", Presence::Nullable},
    {"isError", "boolean"},
    {"images", "ImagePayload[]"},
};
constexpr Field kToolCallFields[] = {
    {"id", "string"},
    {"name", "string"},
    {"input", "JsonValue", Presence::Nullable},
};
// `url` is the one field in these lists marked LeftOut. It prints as `url?: string`, so a reader
// tests for a missing key and not for null.
constexpr Field kDescriptorFields[] = {
    {"id", "string"},
    {"name", "string"},
    {"kind", "ConnectionKind"},
    {"canEditHostConfig", "boolean"},
    {"supportsDelete", "boolean"},
    {"status", "string", Presence::Always,
     "\"connected\", or \"disconnected\" for a remote connection whose socket ended (it is "
     "offline until dialled again); a server without a descriptor is offline too."},
    {"url", "string", Presence::LeftOut,
     "The address a remote connection dials; absent for an embedded connection, which has no "
     "network address to show."},
};
constexpr Field kServerFields[] = {
    {"id", "string"},
    {"name", "string"},
    {"url", "string"},
    {"hasAuthToken", "boolean", Presence::Always,
     "Whether a token is stored for the server; the token itself never travels to the front "
     "end."},
    {"createdAt", "number"},
    {"isActive", "boolean", Presence::Always, "Whether the switcher has this server selected."},
    {"connectionId", "string"},
};
constexpr Field kModelsFields[] = {
    {"defaultProvider", "string"},
    {"providers", "ProviderModelsDto[]"},
};
constexpr Field kProviderModelsFields[] = {
    {"name", "string"},
    {"defaultModel", "string"},
    {"models", "string[]"},
};
constexpr Field kToolSummaryFields[] = {
    {"name", "string"},
    {"description", "string"},
};
constexpr Field kMcpStatusFields[] = {
    {"name", "string"},
    {"transport", "string"},
    {"connected", "boolean"},
    {"toolCount", "number"},
    {"error", "string", Presence::Nullable},
};
constexpr Field kSubagentFields[] = {
    {"name", "string"},
    {"description", "string"},
    {"model", "string", Presence::Nullable},
    {"provider", "string", Presence::Nullable},
    {"tools", "string[]", Presence::Nullable},
    {"maxIterations", "number", Presence::Nullable},
    {"error", "string", Presence::Nullable},
};
// Shared by AppConfigDto and GeneralSettingsInput, so both declarations have the same body. A key
// that only one of them gains needs a separate list, since adding it here declares it for both.
constexpr Field kGeneralFields[] = {
    {"defaultProvider", "string"},      {"maxIterations", "number"},   {"allowShell", "boolean"},
    {"alwaysAllowedTools", "string[]"}, {"defaultSkills", "string[]"},
};
constexpr Field kProviderFields[] = {
    {"name", "string"},
    {"kind", "ProviderKindName", Presence::Always,
     "The wire protocol: the configured kind, else the one inferred from the name."},
    {"apiBase", "string"},
    {"defaultModel", "string"},
    {"models", "string[]"},
    {"envVar", "string", Presence::Nullable},
    {"hasApiKey", "boolean"},
    {"timeoutSecs", "number", Presence::Nullable},
    {"maxTokens", "number", Presence::Nullable},
    {"contextWindow", "number", Presence::Nullable,
     "The models' context window in tokens: when set, a request estimated at over 90% of it "
     "leaves out the oldest turns before it is sent."},
    {"replayThinking", "boolean", Presence::Always,
     "Send signed thinking back within a tool loop (Claude behind a LiteLLM proxy); read only "
     "by the OpenAI and OpenAI-compatible clients."},
    {"effort", "EffortLevel", Presence::Always,
     "The level at which sessions on this provider start; `default` sends no effort "
     "parameters."},
};
// Unlike ProviderDto this has no `name`, and `apiKey` with `clearApiKey` takes the place of the
// `hasApiKey` flag. That gives three cases for the inline key: null with clearApiKey false leaves
// it, a string with clearApiKey false replaces it, and clearApiKey true removes it even when a
// string is given.
constexpr Field kProviderInputFields[] = {
    {"kind", "ProviderKindName", Presence::Nullable,
     "Sets the wire protocol explicitly; null keeps whatever the file holds."},
    {"apiBase", "string"},
    {"defaultModel", "string"},
    {"models", "string[]"},
    {"envVar", "string", Presence::Nullable},
    {"apiKey", "string", Presence::Nullable,
     "Sets or overwrites the inline key; null leaves it untouched."},
    {"clearApiKey", "boolean", Presence::Always,
     "Removes any inline key; takes precedence over `apiKey`."},
    {"timeoutSecs", "number", Presence::Nullable},
    {"maxTokens", "number", Presence::Nullable},
    {"contextWindow", "number", Presence::Nullable},
    {"replayThinking", "boolean"},
    {"effort", "EffortLevel"},
};
constexpr Field kKnownProviderFields[] = {
    {"name", "string"},
    {"displayName", "string"},
    {"description", "string"},
    {"apiBase", "string"},
    {"defaultModel", "string"},
    {"models", "string[]"},
    {"envVar", "string", Presence::Nullable},
    {"effort", "EffortLevel", Presence::Always,
     "The effort level at which a new provider of this kind starts."},
};
constexpr Field kMcpServerFields[] = {
    {"name", "string"},
    {"command", "string", Presence::Nullable},
    {"args", "string[]"},
    {"env", kStringMap},
    {"url", "string", Presence::Nullable},
    {"headers", kStringMap},
    {"toolTimeoutSecs", "number", Presence::Nullable},
};
// `args`, `env` and `headers` may be missing here, while McpServerDto declares them as present.
// They print as `args?: string[]` and so on, without `| null`; `command`, `url` and
// `toolTimeoutSecs` go the other way, with `| null` and no question mark.
constexpr Field kMcpServerInputFields[] = {
    {"command", "string", Presence::Nullable},
    {"args", "string[]", Presence::MayBeAbsent},
    {"env", kStringMap, Presence::MayBeAbsent},
    {"url", "string", Presence::Nullable},
    {"headers", kStringMap, Presence::MayBeAbsent},
    {"toolTimeoutSecs", "number", Presence::Nullable},
};
constexpr Field kProfileFields[] = {
    {"id", "string"},
    {"name", "string"},
    {"description", "string"},
    {"icon", "string"},
    {"color", "string", Presence::Always, "Its icon's colour id; empty for the neutral default."},
    {"template", "string", Presence::Always, "The id of the template it was created from."},
    {"createdAt", "number"},
    {"isActive", "boolean"},
    {"onboarded", "boolean", Presence::Always, "Whether the agent has been through onboarding."},
    {"embeddedConnectionId", "string", Presence::Always,
     "The id its embedded connection has, or will have once it is built."},
    {"dir", "string"},
    {"sharedMemory", "boolean", Presence::Always,
     "Whether its agent gets the shared-memory tools."},
};
constexpr Field kProfileTemplateFields[] = {
    {"id", "string"},
    {"name", "string"},
    {"description", "string"},
    {"icon", "string"},
};
constexpr Field kProfileSettingsFields[] = {
    {"name", "string"},
    {"description", "string"},
    {"icon", "string", Presence::Always,
     "One of the front end's icon ids; unknown ones show a default."},
    {"color", "string", Presence::Always,
     "One of the front end's icon colour ids; empty or unknown ones show the neutral default."},
};
constexpr Field kSharedMemoryFields[] = {
    {"available", "boolean"},
    {"notes", "number"},
};
// `allowShell` has three states: true and false are the project's own choice and null defers to
// the agent. Testing it for truth alone would confuse a refusal with no setting.
constexpr Field kProjectFields[] = {
    {"id", "string"},
    {"profileId", "string"},
    {"name", "string"},
    {"path", "string"},
    {"createdAt", "number"},
    {"lastOpenedAt", "number", Presence::Nullable},
    {"connectionId", "string", Presence::Always,
     "The id its client has, or will have once opened."},
    {"isOpen", "boolean", Presence::Always, "Whether its client is running."},
    {"alsoUsedBy", "OtherAgentDto[]", Presence::Always,
     "Other agents with a project on the same folder: they could edit the same files at the "
     "same time."},
    {"isHomeDir", "boolean", Presence::Always,
     "The folder is the user's home folder: the agent can reach everything in it."},
    {"folderMissing", "boolean", Presence::Always,
     "The folder is not there: the project cannot open until it is pointed at another folder."},
    {"allowShell", "boolean", Presence::Nullable,
     "The project's own setting for shell commands; null keeps the agent's `allow_shell`."},
};
constexpr Field kNotificationFields[] = {
    {"turnFinished", "boolean", Presence::Always, "A turn finished, stopped early, or failed."},
    {"approvalNeeded", "boolean", Presence::Always,
     "A tool call is waiting for the user's approval."},
};
constexpr Field kOnboardingFields[] = {
    {"completed", "boolean"},
    {"step", "string", Presence::Nullable,
     "The step the user last reached, so that closing the application midway resumes there; "
     "null before the first step change."},
};
constexpr Field kOtherAgentFields[] = {
    {"id", "string"},
    {"name", "string"},
};
constexpr Field kArtifactEntryFields[] = {
    {"path", "string", Presence::Always, "Relative to the project's folder, '/'-separated."},
    {"name", "string"},
    {"isDir", "boolean"},
    {"size", "number"},
    {"modifiedMs", "number", Presence::Nullable, "Unix epoch milliseconds."},
};
// `kind` tells which nullable fields to read. The declaration is one flat record and not a union
// by kind, so TypeScript does not enforce the pairing, and neither does the decoder.
constexpr Field kArtifactContentFields[] = {
    {"kind", "PreviewKind"},
    {"text", "string", Presence::Nullable},
    {"base64", "string", Presence::Nullable},
    {"mimeType", "string", Presence::Nullable},
    {"size", "number"},
};

// The list of types that can be looked up by name. Lookup takes the first match, so names must be
// unique, and each must be spelt as other entries' field types spell it, because the declarations
// refer to one another by this text. A new type needs its check and either its fields or its
// names<E, N>; a new enumerator means raising N here.
const PayloadType kTypes[] = {
    {"ConversationMetaDto", check<ConversationMetaDto>, "", kConversationMetaFields},
    {"ConversationDto", check<ConversationDto>, "", kConversationFields},
    {"NewSessionDto", check<NewSessionDto>,
     "A session `create_session` started, with the settings it runs under.", kNewSessionFields},
    {"SessionSettingsDto", check<SessionSettingsDto>,
     "A live session's mode and effort level, as the agent reports them.", kSessionSettingsFields},
    {"ImagePayload", check<ImagePayload>,
     "An image attached to a prompt: `data` is the raw base64 payload (no `data:` URL prefix),\n"
     "`mimeType` for example image/png. Used for incoming prompts and for replaying image\n"
     "blocks from a persisted conversation.",
     kImageFields},
    {"SessionMode",
     check<SessionMode>,
     "Which tools a session's turns are offered: `code` every tool, `architect` only the\n"
     "read-only ones.",
     {},
     names<SessionMode, 2>},
    {"EffortLevel",
     check<EffortLevel>,
     "How hard the model reasons; `default` sends no effort parameters, so the provider API's\n"
     "own default applies.",
     {},
     names<EffortLevel, 4>},
    {"Decision",
     check<Decision>,
     "A decision as the frontend sends it to `respond_permission`.",
     {},
     names<Decision, 4>},
    {"MessageDto", check<MessageDto>, "", kMessageFields},
    {"ToolCallInfoDto", check<ToolCallInfoDto>, "", kToolCallFields},
    {"ConnectionKind",
     check<ConnectionKind>,
     "Where the agent behind a connection actually runs:\n"
     "- `embedded`: in-process quillmar library (the default);\n"
     "- `subprocess`: a spawned `quillmar` binary speaking ACP over stdio;\n"
     "- `remote_ws`: a remote quillmar instance speaking ACP over WebSocket.",
     {},
     names<ConnectionKind, 3>},
    {"ConnectionDescriptor", check<ConnectionDescriptor>,
     "What the front end renders for one live connection.", kDescriptorFields},
    {"ServerDto", check<ServerDto>, "", kServerFields},
    {"ModelsDto", check<ModelsDto>,
     "The model catalogue of a connection's agent, providers sorted by name.", kModelsFields},
    {"ProviderModelsDto", check<ProviderModelsDto>, "", kProviderModelsFields},
    {"ToolSummaryDto", check<ToolSummaryDto>, "", kToolSummaryFields},
    {"McpStatusDto", check<McpStatusDto>, "", kMcpStatusFields},
    {"SubagentDto", check<SubagentDto>, "", kSubagentFields},
    {"AppConfigDto", check<AppConfigDto>, "", kGeneralFields},
    {"GeneralSettingsInput", check<GeneralSettingsInput>, "", kGeneralFields},
    {"ProviderDto", check<ProviderDto>, "", kProviderFields},
    {"ProviderInput", check<ProviderInput>, "", kProviderInputFields},
    {"KnownProviderDto", check<KnownProviderDto>, "", kKnownProviderFields},
    {"McpServerDto", check<McpServerDto>, "", kMcpServerFields},
    {"McpServerInput", check<McpServerInput>, "", kMcpServerInputFields},
    {"ProviderKindName",
     check<ProviderKindName>,
     "The engine's provider kind as the bindings see it, with the same wire names; only the\n"
     "declared type of fields that hold one.",
     {},
     names<ProviderKindName, 4>},
    {"ProfileDto", check<ProfileDto>, "", kProfileFields},
    {"ProfileTemplateDto", check<ProfileTemplateDto>, "", kProfileTemplateFields},
    {"ProfileSettings", check<ProfileSettings>,
     "The part of an agent that the user edits: who the agent is and what it can do. Seeded\n"
     "from the agent's template when the agent is created.",
     kProfileSettingsFields},
    {"SharedMemoryStatsDto", check<SharedMemoryStatsDto>, "", kSharedMemoryFields},
    {"ProjectDto", check<ProjectDto>, "", kProjectFields},
    {"OtherAgentDto", check<OtherAgentDto>, "", kOtherAgentFields},
    {"NotificationSettingsDto", check<NotificationSettingsDto>, "", kNotificationFields},
    {"OnboardingStateDto", check<OnboardingStateDto>, "", kOnboardingFields},
    {"ArtifactEntryDto", check<ArtifactEntryDto>, "", kArtifactEntryFields},
    {"ArtifactContentDto", check<ArtifactContentDto>, "", kArtifactContentFields},
    {"PreviewKind",
     check<PreviewKind>,
     "How the Files view previews a file:\n"
     "- `text`: `text` holds it;\n"
     "- `image`: `base64` and `mimeType` hold it;\n"
     "- `binary`;\n"
     "- `too_large`: over the preview size limit.",
     {},
     names<PreviewKind, 4>},
    {"FeedbackKind", check<FeedbackKind>, "", {}, names<FeedbackKind, 3>},
    {"View",
     check<View>,
     "The views whose opening is a usage event (`<view>_opened`). A closed set, so nothing the\n"
     "frontend sends can carry more than the view's name.",
     {},
     names<View, 3>},
};

// Compares names exactly, case included. The pointer refers to an entry of kTypes, so it stays
// valid for the whole run; null means the name is not listed.
const PayloadType* find_type(std::string_view name) {
  for (const auto& type : kTypes) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

// A JSDoc comment: `/** doc */` for one line, else one ` * ` line per line.
void append_doc(std::string& out, std::string_view doc, std::string_view indent) {
  if (doc.empty()) return;
  out += indent;
  if (doc.find('\n') == std::string_view::npos) {
    out += "/** ";
    out += doc;
    out += " */\n";
    return;
  }
  out += "/**\n";
  while (true) {
    // For a doc of two lines, `a` and `b`, the first pass writes ` * a` and cuts that line and its
    // newline off the front. The second finds no newline, so line_end is npos, substr takes all
    // that is left, and the loop stops after ` * b`. The break has to come before remove_prefix:
    // npos + 1 wraps to 0, so nothing would be removed and the loop would not end.
    const auto line_end = doc.find('\n');
    out += indent;
    out += " * ";
    out += doc.substr(0, line_end);
    out += '\n';
    if (line_end == std::string_view::npos) break;
    doc.remove_prefix(line_end + 1);
  }
  out += indent;
  out += " */\n";
}

void append_declaration(std::string& out, const PayloadType& type) {
  append_doc(out, type.doc, "");
  out += "export type ";
  out += type.name;
  out += " =";
  if (type.variants) {
    for (std::string_view name : type.variants()) {
      out += " \"";
      out += name;
      out += "\" |";
    }
    // Each name was added with a space and a bar after it, so the bar is dropped and the space
    // becomes the semicolon: `= "text" | "image" |` turns into `= "text" | "image";`. This counts
    // on at least one name; with none, the equals sign would be removed instead.
    out.pop_back();
    out.back() = ';';
    out += '\n';
    return;
  }
  out += " {\n";
  for (const Field& field : type.fields) {
    append_doc(out, field.doc, "  ");
    out += "  ";
    out += field.key;
    // A missing key and a null value are separate things in TypeScript. These two cases give
    // `key?: T` and Nullable gives `key: T | null`, so no field gets both: `modifiedMs` prints as
    // `modifiedMs: number | null;`.
    const bool may_be_missing =
        field.presence == Presence::LeftOut || field.presence == Presence::MayBeAbsent;
    out += may_be_missing ? "?: " : ": ";
    out += field.type;
    if (field.presence == Presence::Nullable) out += " | null";
    out += ";\n";
  }
  out += "};\n";
}

}  // namespace

// JsonValue is not a payload type by this test: it is declared in the TypeScript output but has no
// entry in the table.
bool is_payload_type(std::string_view type_name) {
  return find_type(type_name) != nullptr;
}

// An empty result means the value was accepted. Otherwise the text is the decoder's message or,
// for an unlisted name, the line about the unknown type, so a caller can treat both as a refusal.
std::optional<std::string> check_payload(std::string_view type_name, const qm::json::Value& value) {
  const PayloadType* type = find_type(type_name);
  // The catalogue only names types of this table; a name outside it is a
  // programming error that must not let an argument through unchecked.
  if (type == nullptr) return "no payload type named `" + std::string(type_name) + "`";
  return type->check(value);
}

// Builds the whole text in memory, with JsonValue written by hand because no C++ type in the table
// stands behind it. A blank line goes before each table entry, and the order of kTypes is the
// order of the output, so moving an entry changes the text but not its meaning.
std::string typescript_payload_declarations() {
  // Any JSON value (the input of a tool call), as tool calls carry it.
  std::string out =
      "export type JsonValue = null | boolean | number | string | JsonValue[] | "
      "{ [key in string]: JsonValue };\n";
  for (const auto& type : kTypes) {
    out += '\n';
    append_declaration(out, type);
  }
  return out;
}

}  // namespace quillmar::app::dto
