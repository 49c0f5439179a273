// TEMPORARY STAND-IN for the payload module (app/src/dto/payload.cpp), which
// is built on another branch; delete this file when that one is merged.
//
// It knows only what the dispatcher and its tests need: the enumerations
// with their names, NotificationSettingsDto's two flags, and every other
// payload type the catalogue names as "any object". It declares no
// TypeScript types.
#include <array>
#include <string_view>

#include "app/dto/payload.hpp"
#include "support/json_decode.hpp"

namespace quillmar::app::dto {

namespace {

// Both members are views into the constant arrays below, so an entry owns nothing and stays valid
// for the whole run.
struct EnumStub {
  std::string_view name;
  std::span<const std::string_view> variants;
};

constexpr std::string_view kSessionMode[] = {"code", "architect"};
constexpr std::string_view kEffortLevel[] = {"default", "low", "medium", "high"};
constexpr std::string_view kDecision[] = {"allow_once", "allow_always", "reject_once",
                                          "reject_always"};
constexpr std::string_view kFeedbackKind[] = {"bug", "idea", "other"};
constexpr std::string_view kView[] = {"settings", "agent_settings", "files"};

// A name listed here as well as in kRecords would count as an enum, since check_payload looks here
// first.
constexpr EnumStub kEnums[] = {
    {"SessionMode", kSessionMode},
    {"EffortLevel", kEffortLevel},
    {"Decision", kDecision},
    {"FeedbackKind", kFeedbackKind},
    {"View", kView},
};

constexpr std::string_view kRecords[] = {
    "ImagePayload",        "GeneralSettingsInput", "ProviderInput",
    "McpServerInput",      "ProfileSettings",      "NotificationSettingsDto",
    "ConversationMetaDto", "ConversationDto",      "NewSessionDto",
    "SessionSettingsDto",  "ConnectionDescriptor", "ServerDto",
    "ModelsDto",           "ToolSummaryDto",       "McpStatusDto",
    "SubagentDto",         "AppConfigDto",         "ProviderDto",
    "KnownProviderDto",    "McpServerDto",         "ProfileDto",
    "ProfileTemplateDto",  "SharedMemoryStatsDto", "ProjectDto",
    "OnboardingStateDto",  "ArtifactEntryDto",     "ArtifactContentDto",
};

// These names serve twice: the record is opened against them, and check_payload then goes through
// them to require a bool under each.
constexpr std::string_view kNotificationFields[] = {"turnFinished", "approvalNeeded"};
constexpr qm::json::RecordSpec kNotificationSpec{"struct NotificationSettingsDto",
                                                 kNotificationFields, 2};

// The pointer leads into kEnums and needs no freeing. Null means that the name is no enum; it may
// still be a record.
const EnumStub* find_enum(std::string_view name) {
  for (const auto& e : kEnums)
    if (e.name == name) return &e;
  return nullptr;
}

bool is_record(std::string_view name) {
  for (auto r : kRecords)
    if (r == name) return true;
  return false;
}

}  // namespace

// Answers from the same two tables as check_payload, so a name accepted here never gets its
// "unknown payload type" message.
bool is_payload_type(std::string_view type_name) {
  return find_enum(type_name) != nullptr || is_record(type_name);
}

// Nothing means that the value fits; otherwise the text tells the first failure. "View" sends the
// value to the enum decoder with three variants, while "ServerDto" asks for no more than an object
// or an array.
std::optional<std::string> check_payload(std::string_view type_name, const qm::json::Value& value) {
  if (const EnumStub* e = find_enum(type_name)) {
    auto decoded = qm::json::decode_unit_enum(value, "enum " + std::string(type_name), e->variants);
    if (!decoded) return decoded.error().message;
    return std::nullopt;
  }
  if (!is_record(type_name)) return "unknown payload type " + std::string(type_name);
  // An array passes too, so for most records a value such as [] is accepted with its contents
  // unread, while a string or a number gets the type error.
  if (!value.is_object() && !value.is_array())
    return value.invalid_type("struct " + std::string(type_name)).message;
  if (type_name == "NotificationSettingsDto") {
    auto record = qm::json::Record::open(value, kNotificationSpec);
    if (!record) return record.error().message;
    for (auto field : kNotificationFields) {
      // The loop stops at the first flag that is missing or no bool, in the order of
      // kNotificationFields.
      auto flag = record.value().required(field, qm::json::decode_bool);
      if (!flag) return flag.error().message;
    }
  }
  return std::nullopt;
}

std::string typescript_payload_declarations() {
  return "";
}

}  // namespace quillmar::app::dto
