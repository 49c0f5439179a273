// The usage-analytics switch and feedback messages.
#include <fmt/format.h>

#include "app/analytics.hpp"
#include "app/commands/settings.hpp"
#include "app/dto/params.hpp"
#include "app/dto/settings.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;
using ipc::Json;

constexpr std::size_t kMaxFeedbackChars = 5000;

AppResult<void> set_analytics_enabled(const SettingsContext& ctx, bool enabled) {
  // Stored first: a switch that would come back on after a restart must
  // not look off now.
  TRY(set_app_state(ctx.state->app_db(), kAnalyticsEnabledKey, enabled ? "1" : "0"));
  ctx.state->analytics()->set_enabled(enabled);
  return {};
}

AppResult<void> send_feedback(const SettingsContext& ctx, const dto::FeedbackParams& params,
                              std::stop_token stop) {
  // Nothing can be sent at all comes before what is wrong with this
  // message: the front end asks with an empty message whether to offer
  // feedback, and sends nothing either way.
  if (!ctx.state->analytics()->configured()) {
    return qm::Unexpected{
        AppError::other(fmt::format("Couldn't send feedback: {}", kAnalyticsNotConfiguredMessage))};
  }
  const std::string_view message = qm::trim_white_space(params.message);
  if (message.empty()) return qm::Unexpected{AppError::invalid("Feedback message is empty.")};
  if (qm::utf8_char_count(message) > kMaxFeedbackChars) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("Feedback is too long (max {} characters).", kMaxFeedbackChars))};
  }
  Json email(nullptr);
  if (params.email) {
    std::string_view trimmed = qm::trim_white_space(*params.email);
    if (!trimmed.empty()) email = std::string(trimmed);
  }
  Json properties = Json::object();
  properties["kind"] = std::string(dto::wire_name(params.kind));
  properties["message"] = std::string(message);
  properties["email"] = std::move(email);
  // Sent whatever the switch says: the user asked for this one. Without a
  // configured service that is a failure the user must see, not a silent
  // success.
  auto sent = ctx.state->analytics()->capture_now("feedback_submitted", std::move(properties),
                                                  std::move(stop));
  if (!sent)
    return qm::Unexpected{AppError::other("Couldn't send feedback: " + sent.error().message())};
  return {};
}

}  // namespace

qm::Result<void, std::string> add_analytics_handlers(ipc::CommandHandlers& handlers,
                                                     Context context) {
  TRY(handlers.bind("get_analytics_enabled", [ctx = context](const dto::NoParams&) {
    return ctx->state->analytics()->enabled();
  }));
  TRY(handlers.bind("set_analytics_enabled", [ctx = context](const dto::EnabledParams& params) {
    return set_analytics_enabled(*ctx, params.enabled);
  }));
  TRY(handlers.bind("send_feedback",
                    [ctx = context](const dto::FeedbackParams& params, std::stop_token stop) {
                      return send_feedback(*ctx, params, std::move(stop));
                    }));
  return {};
}

qm::Result<void, std::string> add_settings_handlers(ipc::CommandHandlers& handlers,
                                                    Context context) {
  TRY(add_profile_file_handlers(handlers, context));
  TRY(add_config_handlers(handlers, context));
  TRY(add_provider_handlers(handlers, context));
  TRY(add_mcp_handlers(handlers, context));
  TRY(add_app_settings_handlers(handlers, context));
  TRY(add_analytics_handlers(handlers, context));
  TRY(add_profile_handlers(handlers, context));
  return {};
}

}  // namespace quillmar::app::commands
