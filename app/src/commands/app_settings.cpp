// The application's own settings: the notification switches, the active
// agent's onboarding progress, and an agent's system prompt.
#include <chrono>
#include <string>

#include "app/commands/settings.hpp"
#include "app/dto/settings.hpp"
#include "app/ipc/in_dispatcher.hpp"
#include "commands/common.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;
using ipc::CommandCall;
using ipc::CommandReply;
using ipc::Json;

constexpr std::string_view kSystemPromptFile = "system.md";

std::string profile_key(std::string_view profile_id, std::string_view name) {
  return "profile." + std::string(profile_id) + "." + std::string(name);
}

AppResult<bool> switch_on(AppDb& db, std::string_view key) {
  auto value = TRY(get_app_state(db, key));
  // Missing means the default, on; anything but "1" is off.
  return !value || *value == "1";
}

AppResult<dto::NotificationSettingsDto> notification_settings(const SettingsContext& ctx) {
  dto::NotificationSettingsDto out;
  out.turn_finished = TRY(switch_on(ctx.state->app_db(), ipc::kTurnFinishedKey));
  out.approval_needed = TRY(switch_on(ctx.state->app_db(), ipc::kApprovalNeededKey));
  return out;
}

AppResult<bool> is_profile_onboarded(AppDb& db, std::string_view profile_id) {
  auto completed = TRY(get_app_state(db, profile_key(profile_id, "onboarding.completed_at")));
  return completed.has_value();
}

AppResult<bool> no_other_profile_onboarded(const AppState& state, std::string_view profile_id) {
  auto runtimes = TRY(state.profile_runtimes());
  for (const auto& runtime : runtimes) {
    if (runtime->id == profile_id) continue;
    if (TRY(is_profile_onboarded(state.app_db(), runtime->id))) return false;
  }
  return true;
}

AppResult<dto::OnboardingStateDto> onboarding_state(const SettingsContext& ctx) {
  std::optional<std::string> active = TRY(ctx.state->active_profile_id());
  dto::OnboardingStateDto out;
  if (!active) return out;
  out.completed = TRY(is_profile_onboarded(ctx.state->app_db(), *active));
  out.step = TRY(get_app_state(ctx.state->app_db(), profile_key(*active, "onboarding.step")));
  return out;
}

AppResult<std::string> active_id(const SettingsContext& ctx) {
  std::optional<std::string> active = TRY(ctx.state->active_profile_id());
  if (!active) return qm::Unexpected{AppError::not_found("there's no agent yet")};
  return *active;
}

AppResult<void> complete_onboarding(const SettingsContext& ctx) {
  const std::string id = TRY(active_id(ctx));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return qm::Unexpected{AppError::other("the system clock is set before 1970-01-01")};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  AppDb& db = ctx.state->app_db();
  TRY(set_app_state(db, profile_key(id, "onboarding.completed_at"), std::to_string(seconds)));
  TRY(delete_app_state(db, profile_key(id, "onboarding.step")));
  const bool first_agent = TRY(no_other_profile_onboarded(*ctx.state, id));
  Json properties = Json::object();
  properties["first_agent"] = first_agent;
  ctx.state->analytics()->capture("onboarding_completed", std::move(properties));
  return {};
}

AppResult<void> reset_onboarding(const SettingsContext& ctx) {
  const std::string id = TRY(active_id(ctx));
  TRY(delete_app_state(ctx.state->app_db(), profile_key(id, "onboarding.completed_at")));
  return delete_app_state(ctx.state->app_db(), profile_key(id, "onboarding.step"));
}

AppResult<std::shared_ptr<ProfileRuntime>> prompt_profile(const SettingsContext& ctx,
                                                          const CommandCall& call) {
  return resolve_profile(*ctx.state, call.optional_text("profileId"));
}

AppResult<std::string> read_system_prompt(const SettingsContext& ctx, const CommandCall& call) {
  auto profile = TRY(prompt_profile(ctx, call));
  auto text = detail::read_user_text(profile->dir / kSystemPromptFile);
  // A missing file means the template's prompt; every other failure (a
  // directory of that name, text that is not UTF-8) is the user's to see.
  if (!text && text.error().kind() == AppErrorKind::NotFound)
    return std::string(profile->profile_template->system_prompt);
  return text;
}

AppResult<void> save_system_prompt(const SettingsContext& ctx, const CommandCall& call) {
  auto profile = TRY(prompt_profile(ctx, call));
  return detail::write_user_text(profile->dir / kSystemPromptFile, call.text("content"),
                                 ctx.files());
}

template <class T>
void answer(CommandReply& reply, AppResult<T> result) {
  if (!result) return void(reply.fail(std::move(result).error()));
  if constexpr (std::is_same_v<T, std::string>)
    reply.resolve(Json(result.value()));
  else
    reply.resolve(dto::encode(result.value()));
}

}  // namespace

qm::Result<void, std::string> add_app_settings_handlers(ipc::CommandHandlers& handlers,
                                                        Context context) {
  TRY(handlers.add("get_notification_settings",
                   [ctx = context](const CommandCall&, CommandReply reply) {
                     answer(reply, notification_settings(*ctx));
                   }));
  TRY(handlers.add("get_onboarding_state", [ctx = context](const CommandCall&, CommandReply reply) {
    answer(reply, onboarding_state(*ctx));
  }));
  TRY(handlers.add("complete_onboarding", [ctx = context](const CommandCall&, CommandReply reply) {
    reply.finish(complete_onboarding(*ctx));
  }));
  TRY(handlers.add("reset_onboarding", [ctx = context](const CommandCall&, CommandReply reply) {
    reply.finish(reset_onboarding(*ctx));
  }));
  TRY(handlers.add(
      "get_system_prompt_path", [ctx = context](const CommandCall& call, CommandReply reply) {
        auto profile = prompt_profile(*ctx, call);
        if (!profile) return void(reply.fail(std::move(profile).error()));
        reply.resolve(Json(detail::path_text(profile.value()->dir / kSystemPromptFile)));
      }));
  TRY(handlers.add("read_system_prompt",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     answer(reply, read_system_prompt(*ctx, call));
                   }));
  TRY(handlers.add("save_system_prompt",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(save_system_prompt(*ctx, call));
                   }));
  return {};
}

}  // namespace quillmar::app::commands
