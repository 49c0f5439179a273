/*
 * Pins how JSON text becomes payload structs, down to the exact wording of each error. Text is
 * first parsed by qm::json::read, then goes one of two ways: check_payload picks a reader by type
 * name and reports only the error, while decode<T> yields the value. The failure table uses the
 * first way through check(), and the test of absent and present values uses the second through
 * decoded(). The last test fixes which names count as payload types. Changing a field name, a
 * field's type or an enum's list of names therefore shows up here as a changed message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/dto/chat.hpp"
#include "app/dto/config.hpp"
#include "app/dto/payload.hpp"
#include "app/dto/profile.hpp"
#include "app/dto/settings.hpp"

namespace quillmar::app::dto {
namespace {

// A valid ProviderInput with one member replaced (or, with "", removed).
std::string provider_input(std::string_view key, std::string_view value) {
  // The values are raw JSON text, so a string needs its own quotes: R"("m")" is a string, while
  // null and false stand bare. The array also fixes the order in which the members are written.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"kind", "null"},
      {"apiBase", R"("https://api.example/v1")"},
      {"defaultModel", R"("m")"},
      {"models", R"(["m"])"},
      {"envVar", "null"},
      {"apiKey", "null"},
      {"clearApiKey", "false"},
      {"timeoutSecs", "null"},
      {"maxTokens", "null"},
      {"contextWindow", "null"},
      {"replayThinking", "false"},
      {"effort", R"("default")"}};
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // A key that matches no member changes nothing, so provider_input("", "") gives the complete
    // valid object.
    const std::string_view text = k == key ? value : v;
    // Skipping must come before the comma is written; otherwise a removed member would leave two
    // commas in a row and the text would no longer parse.
    if (text.empty()) continue;
    // A size above 1 means that something already follows the opening brace. This works even when
    // the first member, kind, is the one removed, where testing for the first loop round would
    // write a leading comma.
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
    out += text;
  }
  return out + "}";
}

std::optional<std::string> check(std::string_view type, const std::string& text) {
  auto doc = qm::json::read(text);
  // The prefix keeps parse failures apart from decode failures. No row expects it, so every error
  // in the table, duplicate fields and oversized numbers included, has to come from the decoding
  // step and not from the parser.
  if (!doc) return "unreadable: " + doc.error().to_string();
  // nullopt means that the document decodes as the named type.
  return check_payload(type, doc->root());
}

template <class T>
T decoded(const std::string& text) {
  auto doc = qm::json::read(text);
  EXPECT_TRUE(doc);
  auto value = decode<T>(doc->root());
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // value that decoded.
  EXPECT_TRUE(value) << value.error().to_string();
  // A failed decode is recorded above and a default T is returned, so the calling test runs on and
  // reports its other mismatches too.
  return value ? *value : T{};
}

TEST(PayloadDecode, ArgumentFailuresWithTheReadersWords) {
  struct Case {
    // Looked up by exact spelling. An unknown name is itself an error, even when the JSON would
    // suit a real type: "effortlevel" is refused with "low", a value that EffortLevel accepts.
    std::string_view type;
    // Rows that call insert(1, ...) put extra members straight after the opening brace, hence
    // their trailing comma. The added apiBase thus comes first, and the regular one later in the
    // object is the duplicate that gets reported.
    std::string json;
    // "invalid type" means the wrong kind of JSON value, "invalid value" an integer outside the
    // field's range. So for a u64, -1 is an invalid value, but 1.5 and "30" are invalid types.
    std::optional<std::string_view> error;  // nullopt: decodes
  };
  // Limits are tested on both sides: maxTokens takes 4294967295, the largest u32, and refuses the
  // next integer. 18446744073709551616 is one more than a u64 can hold, so it is read as a
  // floating point number; the message then says "invalid type" and shows the rounded
  // 18446744073709552000.0. Optional members may be missing or null, while a required boolean such
  // as clearApiKey fails on both, with different words. In the ProjectDto row the outer name is
  // present, so the missing `name` is that of the object inside alsoUsedBy.
  const Case cases[] = {
      // McpServerInput: every key may be missing, but a present list or map
      // must be one.
      {"McpServerInput", "{}", std::nullopt},
      {"McpServerInput", R"({"command":null,"url":null,"toolTimeoutSecs":null})", std::nullopt},
      {"McpServerInput", R"({"args":null})", "invalid type: null, expected a sequence"},
      {"McpServerInput", R"({"env":null})", "invalid type: null, expected a map"},
      {"McpServerInput", R"({"headers":["a"]})", "invalid type: sequence, expected a map"},
      {"McpServerInput", R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {"McpServerInput", R"({"env":{"A":"1","A":"2"}})", "duplicate field `A`"},
      {"McpServerInput", R"({"args":["a",2]})", "invalid type: integer `2`, expected a string"},
      {"McpServerInput", R"({"toolTimeoutSecs":-5})", "invalid value: integer `-5`, expected u64"},
      {"McpServerInput", R"([])", "invalid type: sequence, expected struct McpServerInput"},
      {"McpServerInput", "null", "invalid type: null, expected struct McpServerInput"},
      // ProviderInput.
      {"ProviderInput", provider_input("", ""), std::nullopt},
      {"ProviderInput", provider_input("clearApiKey", ""), "missing field `clearApiKey`"},
      {"ProviderInput", provider_input("timeoutSecs", ""), std::nullopt},
      {"ProviderInput", provider_input("kind", ""), std::nullopt},
      {"ProviderInput", provider_input("apiBase", ""), "missing field `apiBase`"},
      {"ProviderInput", provider_input("effort", ""), "missing field `effort`"},
      {"ProviderInput", provider_input("maxTokens", "4294967295"), std::nullopt},
      {"ProviderInput", provider_input("maxTokens", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"ProviderInput", provider_input("timeoutSecs", "-1"),
       "invalid value: integer `-1`, expected u64"},
      {"ProviderInput", provider_input("timeoutSecs", "1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"ProviderInput", provider_input("contextWindow", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"ProviderInput", provider_input("timeoutSecs", R"("30")"),
       "invalid type: string \"30\", expected u64"},
      {"ProviderInput", provider_input("clearApiKey", "null"),
       "invalid type: null, expected a boolean"},
      {"ProviderInput", provider_input("effort", R"("Low")"),
       "unknown variant `Low`, expected one of `default`, `low`, `medium`, `high`"},
      {"ProviderInput", provider_input("effort", "null"),
       "invalid type: null, expected enum EffortLevel"},
      {"ProviderInput", provider_input("kind", R"("OpenAI_Compatible")"),
       "unknown variant `OpenAI_Compatible`, expected one of `openai`, `anthropic`, `gemini`, "
       "`openai_compatible`"},
      {"ProviderInput", provider_input("models", R"("m")"),
       "invalid type: string \"m\", expected a sequence"},
      // Unknown keys are skipped, however often; a known key twice is not.
      {"ProviderInput", provider_input("", "").insert(1, R"("name":1,"name":2,)"), std::nullopt},
      {"ProviderInput", provider_input("", "").insert(1, R"("apiBase":"x",)"),
       "duplicate field `apiBase`"},
      // GeneralSettingsInput: each of the five keys is required.
      {"GeneralSettingsInput",
       R"({"maxIterations":10,"allowShell":false,"alwaysAllowedTools":[],"defaultSkills":[],"extra":1})",
       "missing field `defaultProvider`"},
      {"GeneralSettingsInput",
       R"({"defaultProvider":"a","allowShell":false,"alwaysAllowedTools":[],"defaultSkills":[]})",
       "missing field `maxIterations`"},
      {"GeneralSettingsInput",
       R"({"defaultProvider":"a","maxIterations":10,"alwaysAllowedTools":[],"defaultSkills":[]})",
       "missing field `allowShell`"},
      {"GeneralSettingsInput",
       R"({"defaultProvider":"a","maxIterations":10,"allowShell":false,"defaultSkills":[]})",
       "missing field `alwaysAllowedTools`"},
      {"GeneralSettingsInput",
       R"({"defaultProvider":"a","maxIterations":10,"allowShell":false,"alwaysAllowedTools":[]})",
       "missing field `defaultSkills`"},
      {"GeneralSettingsInput",
       R"({"defaultProvider":"a","maxIterations":10,"allowShell":false,"alwaysAllowedTools":[],"defaultSkills":[],"extra":1})",
       std::nullopt},
      // ProfileSettings and NotificationSettingsDto: all keys required,
      // extra ones ignored.
      {"ProfileSettings", R"({"name":"A","description":"","icon":"star"})",
       "missing field `color`"},
      {"ProfileSettings", R"({"color":"","icon":"star","description":"","name":"A","x":[]})",
       std::nullopt},
      {"NotificationSettingsDto", R"({"turnFinished":true})", "missing field `approvalNeeded`"},
      {"NotificationSettingsDto", R"({"turnFinished":true,"approvalNeeded":false,"sound":"x"})",
       std::nullopt},
      {"NotificationSettingsDto", R"({"turnFinished":1,"approvalNeeded":false})",
       "invalid type: integer `1`, expected a boolean"},
      // ImagePayload: both keys required.
      {"ImagePayload", R"({"data":"AAAA"})", "missing field `mimeType`"},
      {"ImagePayload", R"({"mimeType":"image/png"})", "missing field `data`"},
      {"ImagePayload", R"({"data":5,"mimeType":"image/png"})",
       "invalid type: integer `5`, expected a string"},
      {"ImagePayload", R"(["AAAA","image/png"])",
       "invalid type: sequence, expected struct ImagePayload"},
      {"ImagePayload", R"({"mime_type":"image/png","data":"AAAA"})", "missing field `mimeType`"},
      // Enumerations: only the wire names, in their case.
      {"SessionMode", R"("plan")", "unknown variant `plan`, expected `code` or `architect`"},
      {"SessionMode", R"("Code")", "unknown variant `Code`, expected `code` or `architect`"},
      {"Decision", R"("allow")",
       "unknown variant `allow`, expected one of `allow_once`, `allow_always`, `reject_once`, "
       "`reject_always`"},
      {"Decision", "1", "invalid type: integer `1`, expected enum Decision"},
      {"View", R"("agentSettings")",
       "unknown variant `agentSettings`, expected one of `settings`, `agent_settings`, `files`"},
      {"View", R"("Settings")",
       "unknown variant `Settings`, expected one of `settings`, `agent_settings`, `files`"},
      {"FeedbackKind", R"("Bug")", "unknown variant `Bug`, expected one of `bug`, `idea`, `other`"},
      {"ProviderKindName", R"("OpenAi")",
       "unknown variant `OpenAi`, expected one of `openai`, `anthropic`, `gemini`, "
       "`openai_compatible`"},
      // Records answered by commands decode by the same rules: nested
      // faults carry the inner reader's words.
      {"ConversationDto", R"({"meta":{"id":"s"},"messages":[]})", "missing field `createdAt`"},
      {"ProjectDto",
       R"({"id":"j","profileId":"p","name":"n","path":"/","createdAt":1,"connectionId":"c","isOpen":false,"alsoUsedBy":[{"id":"p2"}],"isHomeDir":false,"folderMissing":false})",
       "missing field `name`"},
      {"ConnectionDescriptor",
       R"({"id":"i","name":"n","kind":"remote","canEditHostConfig":true,"supportsDelete":true,"status":"connected"})",
       "unknown variant `remote`, expected one of `embedded`, `subprocess`, `remote_ws`"},
      {"ServerDto",
       R"({"id":"s","name":"n","url":"u","hasAuthToken":false,"createdAt":"1","isActive":false,"connectionId":"c"})",
       "invalid type: string \"1\", expected i64"},
      // A name that is no payload type lets nothing through.
      {"AppError", "{}", "no payload type named `AppError`"},
      {"effortlevel", R"("low")", "no payload type named `effortlevel`"},
  };
  for (const auto& c : cases) {
    // Rows have no names of their own; the type and the JSON together identify the one that
    // failed.
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    const auto error = check(c.type, c.json);
    if (c.error) {
      // Comparing whole optionals lets a document that decodes by mistake fail as an ordinary
      // mismatch, with nullopt printed, where dereferencing the result would be undefined.
      EXPECT_EQ(error, std::optional<std::string>(*c.error));
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
  }
}

TEST(PayloadDecode, AbsentOptionalValuesDecodeAsNothing) {
  // Every McpServerInput key may be missing, so an empty object must equal a default-built struct.
  // The checks after the comparison spell out what that default is: no command, and empty lists
  // and maps.
  const auto mcp = decoded<McpServerInput>("{}");
  EXPECT_EQ(mcp, McpServerInput{});
  EXPECT_FALSE(mcp.command);
  EXPECT_TRUE(mcp.args.empty() && mcp.env.empty() && mcp.headers.empty());

  const auto with_command = decoded<McpServerInput>(
      R"({"command":"npx","args":["-y"],"env":{"B":"2","A":"1"},"toolTimeoutSecs":0})");
  EXPECT_EQ(with_command.command, "npx");
  EXPECT_EQ(with_command.env, (StringMap{{"A", "1"}, {"B", "2"}}));
  // A present 0 stays a value and is not taken for an absent timeout.
  EXPECT_EQ(with_command.tool_timeout_secs, 0u);

  // The two raw literals are joined into one object. It leaves out envVar, timeoutSecs and
  // contextWindow, which are optional, and gives every required member.
  const auto provider = decoded<ProviderInput>(
      R"({"kind":"openai_compatible","apiBase":"","defaultModel":"m","models":[],"apiKey":"k",)"
      R"("clearApiKey":true,"maxTokens":4294967295,"replayThinking":true,"effort":"high"})");
  EXPECT_EQ(provider.kind, ProviderKindName::OpenAiCompatible);
  EXPECT_EQ(provider.api_base, "");  // content checks are the command's
  EXPECT_EQ(provider.api_key, "k");
  // A new key and the request to clear the key can arrive together; decoding keeps both and does
  // not choose between them.
  EXPECT_TRUE(provider.clear_api_key);
  EXPECT_FALSE(provider.timeout_secs);
  EXPECT_FALSE(provider.env_var);
  // The largest u32 has to arrive unchanged, with no detour through a signed or narrower type.
  EXPECT_EQ(provider.max_tokens, 4294967295u);
  EXPECT_EQ(provider.effort, EffortLevel::High);

  // The map form of an enumeration value, as every enum reader of the
  // system accepts it.
  EXPECT_EQ(decoded<EffortLevel>(R"({"low":null})"), EffortLevel::Low);
}

// Both lists are written by hand, so a new payload type is not covered here until its name is
// added.
TEST(PayloadDecode, EveryPayloadTypeIsKnownByName) {
  for (std::string_view name : {"ConversationMetaDto",
                                "ConversationDto",
                                "NewSessionDto",
                                "SessionSettingsDto",
                                "ImagePayload",
                                "SessionMode",
                                "EffortLevel",
                                "Decision",
                                "MessageDto",
                                "ToolCallInfoDto",
                                "ConnectionKind",
                                "ConnectionDescriptor",
                                "ServerDto",
                                "ModelsDto",
                                "ProviderModelsDto",
                                "ToolSummaryDto",
                                "McpStatusDto",
                                "SubagentDto",
                                "AppConfigDto",
                                "GeneralSettingsInput",
                                "ProviderDto",
                                "ProviderInput",
                                "KnownProviderDto",
                                "McpServerDto",
                                "McpServerInput",
                                "ProviderKindName",
                                "ProfileDto",
                                "ProfileTemplateDto",
                                "ProfileSettings",
                                "SharedMemoryStatsDto",
                                "ProjectDto",
                                "OtherAgentDto",
                                "NotificationSettingsDto",
                                "OnboardingStateDto",
                                "ArtifactEntryDto",
                                "ArtifactContentDto",
                                "PreviewKind",
                                "FeedbackKind",
                                "View"}) {
    EXPECT_TRUE(is_payload_type(name)) << name;
  }
  // Near misses, to show that the whole name is compared exactly: a lower-case first letter, a
  // trailing space and a known name with a letter added are all refused. StringMap is used for a
  // field inside a payload but is not a payload type itself.
  for (std::string_view name : {"", "AppError", "JsonValue", "effortLevel", "ImagePayload ",
                                "ProfileSettingsX", "StringMap"}) {
    // The name is printed because the loop sets no trace; without it a failure would not say which
    // entry was accepted.
    EXPECT_FALSE(is_payload_type(name)) << name;
  }
}

}  // namespace
}  // namespace quillmar::app::dto
