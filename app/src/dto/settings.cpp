/*
 * Translates the notification settings, the onboarding state and two enums between their C++ types
 * and JSON. Decoding opens the value as a record against a field list and reads it field by field,
 * and the first failure ends it through TRY. Encoding writes the same keys back, so a key has to
 * be changed in the field list, in decode and in encode together.
 */
#include "app/dto/settings.hpp"

#include "codec_impl.hpp"

namespace quillmar::app::dto {

using detail::or_null;
using detail::record;
namespace json = qm::json;

namespace {

constexpr std::string_view kNotificationFields[] = {"turnFinished", "approvalNeeded"};
constexpr auto kNotificationSpec = record("struct NotificationSettingsDto", kNotificationFields);

constexpr std::string_view kOnboardingFields[] = {"completed", "step"};
constexpr auto kOnboardingSpec = record("struct OnboardingStateDto", kOnboardingFields);

// The position carries the meaning: wire_name indexes with the enumerator's numeric value, so
// value 1 gives "idea", and decode_enum receives the same table. A new enumerator needs its name
// at the matching index, since the lookup has no bounds check.
constexpr std::string_view kFeedbackNames[] = {"bug", "idea", "other"};
constexpr std::string_view kViewNames[] = {"settings", "agent_settings", "files"};

}  // namespace

std::string_view wire_name(FeedbackKind kind) noexcept {
  return kFeedbackNames[static_cast<std::size_t>(kind)];
}
std::string_view wire_name(View view) noexcept {
  return kViewNames[static_cast<std::size_t>(view)];
}

template <>
json::Decoded<NotificationSettingsDto> decode<NotificationSettingsDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kNotificationSpec));
  NotificationSettingsDto out;
  out.turn_finished = TRY(r.required("turnFinished", json::decode_bool));
  out.approval_needed = TRY(r.required("approvalNeeded", json::decode_bool));
  return out;
}

template <>
json::Decoded<OnboardingStateDto> decode<OnboardingStateDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kOnboardingSpec));
  OnboardingStateDto out;
  out.completed = TRY(r.required("completed", json::decode_bool));
  out.step = TRY(r.optional("step", json::decode_string));
  return out;
}

template <>
json::Decoded<FeedbackKind> decode<FeedbackKind>(json::Value v) {
  return json::decode_enum<FeedbackKind>(v, "enum FeedbackKind", kFeedbackNames);
}

template <>
json::Decoded<View> decode<View>(json::Value v) {
  return json::decode_enum<View>(v, "enum View", kViewNames);
}

Json encode(const NotificationSettingsDto& settings) {
  Json out = Json::object();
  out["turnFinished"] = settings.turn_finished;
  out["approvalNeeded"] = settings.approval_needed;
  return out;
}

Json encode(const OnboardingStateDto& state) {
  Json out = Json::object();
  out["completed"] = state.completed;
  // An unset step is still written, as null, so the object has both keys either way.
  out["step"] = or_null(state.step);
  return out;
}

Json encode(FeedbackKind kind) {
  return Json(wire_name(kind));
}

Json encode(View view) {
  return Json(wire_name(view));
}

}  // namespace quillmar::app::dto
