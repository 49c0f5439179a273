// The application's own settings: the notification switches, the active
// agent's onboarding progress, and an agent's system prompt.
#include <chrono>
#include <string>

#include "app/commands/settings.hpp"
#include "app/dto/params.hpp"
#include "app/dto/settings.hpp"
#include "commands/common.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;
using ipc::Json;

// Relative to an agent's own directory. The path, read and save functions below all join it to
// `profile->dir`, so the path handed out is the file that gets read and written.
constexpr std::string_view kSystemPromptFile = "system.md";
// `app_state` keys of the notification switches.
constexpr std::string_view kTurnFinishedKey = "notifications.turn_finished";
constexpr std::string_view kApprovalNeededKey = "notifications.approval_needed";

// Puts an agent's values in the same `app_state` key space as the application-wide switches: id
// `a1` and name `onboarding.step` give `profile.a1.onboarding.step`. Readers, writers and deleters
// must all build keys here, or they would miss each other's rows.
std::string profile_key(std::string_view profile_id, std::string_view name) {
  return "profile." + std::string(profile_id) + "." + std::string(name);
}

// A failed read is returned as an error and is not taken for the default.
AppResult<bool> switch_on(AppDb& db, std::string_view key) {
  auto value = TRY(get_app_state(db, key));
  // Missing means the default, on; anything but "1" is off.
  return !value || *value == "1";
}

AppResult<dto::NotificationSettingsDto> notification_settings(const SettingsContext& ctx) {
  dto::NotificationSettingsDto out;
  out.turn_finished = TRY(switch_on(ctx.state->app_db(), kTurnFinishedKey));
  out.approval_needed = TRY(switch_on(ctx.state->app_db(), kApprovalNeededKey));
  return out;
}

// The stored text must stay exactly "1" for on, because `switch_on` compares with that: a stored
// "true" would read back as off.
AppResult<void> save_notification_settings(const SettingsContext& ctx,
                                           const dto::NotificationSettingsDto& settings) {
  // Both switches in one transaction: the front end restores both on a
  // failure, so the file must not keep one of them changed.
  return set_app_states(ctx.state->app_db(),
                        {{kTurnFinishedKey, settings.turn_finished ? "1" : "0"},
                         {kApprovalNeededKey, settings.approval_needed ? "1" : "0"}});
}

// Only the presence of the key counts; the stored time is never parsed. Undoing completion
// therefore means deleting the key, since even an empty value would still count as completed.
AppResult<bool> is_profile_onboarded(AppDb& db, std::string_view profile_id) {
  auto completed = TRY(get_app_state(db, profile_key(profile_id, "onboarding.completed_at")));
  return completed.has_value();
}

// Goes through the state's runtimes, where `no_other_row_onboarded` goes through the database
// rows. With `profile_id` as the sole agent the loop skips it and the answer is true.
AppResult<bool> no_other_profile_onboarded(const AppState& state, std::string_view profile_id) {
  auto runtimes = TRY(state.profile_runtimes());
  for (const auto& runtime : runtimes) {
    if (runtime->id == profile_id) continue;
    if (TRY(is_profile_onboarded(state.app_db(), runtime->id))) return false;
  }
  return true;
}

// True when no agent besides `active` (by its app.db row) has completed
// onboarding.
AppResult<bool> no_other_row_onboarded(AppDb& db, const std::optional<std::string>& active) {
  auto rows = TRY(list_profile_rows(db));
  for (const ProfileRow& row : rows) {
    // Without an active agent no row is skipped, so one onboarded agent is enough to make the
    // answer false.
    if (active && row.id == *active) continue;
    if (TRY(is_profile_onboarded(db, row.id))) return false;
  }
  return true;
}

AppResult<void> set_onboarding_step(const SettingsContext& ctx, const std::string& step) {
  std::optional<std::string> active = TRY(ctx.state->active_profile_id());
  AppDb& db = ctx.state->app_db();
  // Before there is an agent the step has no key to live under, so it is only reported in the
  // event below and `onboarding_state` won't return it later.
  if (active) TRY(set_app_state(db, profile_key(*active, "onboarding.step"), step));
  // A failure here returns an error although the step is already stored, and no event is captured.
  const bool first_agent = TRY(no_other_row_onboarded(db, active));
  Json properties = Json::object();
  properties["step"] = step;
  properties["first_agent"] = first_agent;
  ctx.state->analytics()->capture("onboarding_step_reached", std::move(properties));
  return {};
}

AppResult<dto::OnboardingStateDto> onboarding_state(const SettingsContext& ctx) {
  std::optional<std::string> active = TRY(ctx.state->active_profile_id());
  dto::OnboardingStateDto out;
  // Having no agent is a normal state for this query and yields the default DTO, whereas
  // completing or resetting goes through `active_id` and fails.
  if (!active) return out;
  out.completed = TRY(is_profile_onboarded(ctx.state->app_db(), *active));
  out.step = TRY(get_app_state(ctx.state->app_db(), profile_key(*active, "onboarding.step")));
  return out;
}

// Turns "no active agent" into a not-found error, for the commands that need an agent to write to.
AppResult<std::string> active_id(const SettingsContext& ctx) {
  std::optional<std::string> active = TRY(ctx.state->active_profile_id());
  if (!active) return qm::Unexpected{AppError::not_found("there's no agent yet")};
  return *active;
}

AppResult<void> complete_onboarding(const SettingsContext& ctx) {
  const std::string id = TRY(active_id(ctx));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Tested on the raw count, before the cast to seconds: the cast truncates toward zero, so half a
  // second before the epoch would become 0 and pass.
  if (since_epoch.count() < 0)
    return qm::Unexpected{AppError::other("the system clock is set before 1970-01-01")};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  AppDb& db = ctx.state->app_db();
  // Completion is stored before the step is removed, as two separate writes. If the second fails,
  // the agent is completed with a leftover step; the reverse order could lose the step without
  // recording completion.
  TRY(set_app_state(db, profile_key(id, "onboarding.completed_at"), std::to_string(seconds)));
  TRY(delete_app_state(db, profile_key(id, "onboarding.step")));
  // This agent's completion is already stored by now, so its id must be passed to be skipped;
  // otherwise the answer would always be false.
  const bool first_agent = TRY(no_other_profile_onboarded(*ctx.state, id));
  Json properties = Json::object();
  properties["first_agent"] = first_agent;
  ctx.state->analytics()->capture("onboarding_completed", std::move(properties));
  return {};
}

AppResult<void> reset_onboarding(const SettingsContext& ctx) {
  const std::string id = TRY(active_id(ctx));
  // If this delete fails, the step is left untouched. If only the next one fails, the agent
  // already counts as not onboarded but keeps its old step.
  TRY(delete_app_state(ctx.state->app_db(), profile_key(id, "onboarding.completed_at")));
  return delete_app_state(ctx.state->app_db(), profile_key(id, "onboarding.step"));
}

AppResult<std::string> system_prompt_path(const SettingsContext& ctx,
                                          const std::optional<std::string>& profile_id) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  return detail::path_text(profile->dir / kSystemPromptFile);
}

AppResult<std::string> read_system_prompt(const SettingsContext& ctx,
                                          const std::optional<std::string>& profile_id) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  auto text = detail::read_user_text(profile->dir / kSystemPromptFile);
  // A missing file means the template's prompt; every other failure (a
  // directory of that name, text that is not UTF-8) is the user's to see.
  if (!text && text.error().kind() == AppErrorKind::NotFound)
    return std::string(profile->profile_template->system_prompt);
  return text;
}

AppResult<void> save_system_prompt(const SettingsContext& ctx,
                                   const dto::ProfileContentParams& params) {
  auto profile = TRY(resolve_profile(*ctx.state, params.profile_id));
  // The content goes on as received, with no trimming or check for emptiness at this point.
  return detail::write_user_text(profile->dir / kSystemPromptFile, params.content, ctx.files());
}

}  // namespace

// Each handler holds its own shared pointer to the context, which keeps it alive as long as the
// handler exists. The first failing `bind` ends the registration with its error, and the handlers
// bound before it are not removed here.
qm::Result<void, std::string> add_app_settings_handlers(ipc::CommandHandlers& handlers,
                                                        Context context) {
  TRY(handlers.bind("get_notification_settings",
                    [ctx = context](const dto::NoParams&) { return notification_settings(*ctx); }));
  TRY(handlers.bind("save_notification_settings",
                    [ctx = context](const dto::NotificationSettingsParams& params) {
                      return save_notification_settings(*ctx, params.settings);
                    }));
  TRY(handlers.bind("get_onboarding_state",
                    [ctx = context](const dto::NoParams&) { return onboarding_state(*ctx); }));
  TRY(handlers.bind("set_onboarding_step", [ctx = context](const dto::StepParams& params) {
    return set_onboarding_step(*ctx, params.step);
  }));
  TRY(handlers.bind("complete_onboarding",
                    [ctx = context](const dto::NoParams&) { return complete_onboarding(*ctx); }));
  TRY(handlers.bind("reset_onboarding",
                    [ctx = context](const dto::NoParams&) { return reset_onboarding(*ctx); }));
  TRY(handlers.bind("get_system_prompt_path", [ctx = context](const dto::ProfileParams& params) {
    return system_prompt_path(*ctx, params.profile_id);
  }));
  TRY(handlers.bind("read_system_prompt", [ctx = context](const dto::ProfileParams& params) {
    return read_system_prompt(*ctx, params.profile_id);
  }));
  TRY(handlers.bind("save_system_prompt", [ctx = context](const dto::ProfileContentParams& params) {
    return save_system_prompt(*ctx, params);
  }));
  // The view is one of a closed set, so the event's name carries nothing
  // else the front end could send.
  TRY(handlers.bind("track_view_opened", [ctx = context](const dto::ViewParams& params) {
    // The event name is built from the view's wire name: `chat` would give `chat_opened`. Changing
    // a wire name therefore also changes the event's name.
    ctx->state->analytics()->capture(std::string(dto::wire_name(params.view)) + "_opened",
                                     Json::object());
  }));
  return {};
}

}  // namespace quillmar::app::commands
