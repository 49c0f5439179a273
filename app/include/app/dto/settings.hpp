// The payload types of the application's own settings and usage reports:
// the desktop-notification switches (an answer and an argument), the
// active agent's onboarding state, and the two closed sets the front end
// sends to usage analytics: a feedback kind and an opened view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

// Which events raise a desktop notification; both keys required when read.
struct NotificationSettingsDto {
  bool turn_finished = true;
  bool approval_needed = true;
  friend bool operator==(const NotificationSettingsDto&, const NotificationSettingsDto&) = default;
};

// How far the active agent has come through onboarding.
struct OnboardingStateDto {
  bool completed = false;
  std::optional<std::string> step;  // none before the first step change
  friend bool operator==(const OnboardingStateDto&, const OnboardingStateDto&) = default;
};

// The kind of a feedback message. Wire names "bug", "idea", "other".
enum class FeedbackKind { Bug, Idea, Other };

// The views whose opening is a usage event ("<view>_opened"). A closed set,
// so nothing the front end sends can carry more than the view's name. Wire
// names "settings", "agent_settings", "files".
enum class View { Settings, AgentSettings, Files };

std::string_view wire_name(FeedbackKind kind) noexcept;
std::string_view wire_name(View view) noexcept;

template <>
qm::json::Decoded<NotificationSettingsDto> decode<NotificationSettingsDto>(qm::json::Value v);
template <>
qm::json::Decoded<OnboardingStateDto> decode<OnboardingStateDto>(qm::json::Value v);
template <>
qm::json::Decoded<FeedbackKind> decode<FeedbackKind>(qm::json::Value v);
template <>
qm::json::Decoded<View> decode<View>(qm::json::Value v);

Json encode(const NotificationSettingsDto& settings);
Json encode(const OnboardingStateDto& state);
Json encode(FeedbackKind kind);
Json encode(View view);

}  // namespace quillmar::app::dto
