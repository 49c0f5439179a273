// An agent's config.toml: where it is, its raw text, and the general
// settings written through the layout-keeping writer.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/commands/settings.hpp"
#include "app/dto/config.hpp"
#include "app/profile/config_file.hpp"
#include "commands/common.hpp"
#include "profile/internal.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;
using ipc::CommandCall;
using ipc::CommandReply;
using ipc::Json;

constexpr std::string_view kConfigFile = "config.toml";
// The largest count a TOML integer (signed 64-bit) holds.
constexpr std::uint64_t kLargestCount = std::numeric_limits<std::int64_t>::max();

AppResult<std::filesystem::path> config_path(const SettingsContext& ctx,
                                             const std::optional<std::string>& profile_id) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  return profile->dir / kConfigFile;
}

AppResult<void> save_config(const SettingsContext& ctx,
                            const std::optional<std::string>& profile_id,
                            std::string_view content) {
  auto path = TRY(config_path(ctx, profile_id));
  // Stored as sent, unparsed, but through the writer's file lock and its
  // durable replace, so a crash or a concurrent settings save never leaves
  // a mix of two texts.
  app::detail::FileLock lock(path);
  return app::detail::write_config_file(path, content, ctx.files());
}

std::vector<std::string> cleaned_tool_names(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    std::string_view trimmed = qm::trim_white_space(name);
    if (trimmed.empty()) continue;
    if (std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

AppResult<void> save_general_settings(const SettingsContext& ctx,
                                      const std::optional<std::string>& profile_id,
                                      const qm::json::Value& settings_arg) {
  // The dispatcher has checked the record; a failure here is a broken check.
  auto decoded = dto::decode<dto::GeneralSettingsInput>(settings_arg);
  if (!decoded) return qm::Unexpected{AppError::invalid(decoded.error().message)};
  const dto::GeneralSettingsInput& settings = decoded.value();
  // Refused before anything is touched: loading the providers may seed
  // providers.toml, and the writer would refuse the count only after that.
  if (settings.max_iterations > kLargestCount) {
    return qm::Unexpected{
        AppError::invalid(fmt::format("`maxIterations` = {} is too large: it may be at most {}",
                                      settings.max_iterations, kLargestCount))};
  }

  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  Config config = TRY(load_profile_config(profile->dir));
  ProviderMap providers = TRY(load_providers(profile->providers_path));
  if (!providers.contains(settings.default_provider)) {
    return qm::Unexpected{
        AppError::invalid("'" + settings.default_provider + "' is not a configured provider")};
  }
  config.default_provider = settings.default_provider;
  config.max_iterations = settings.max_iterations;
  config.allow_shell = settings.allow_shell;
  config.always_allowed_tools = cleaned_tool_names(settings.always_allowed_tools);
  config.default_skills = settings.default_skills;
  return save_profile_config(profile->dir, config, ctx.files());
}

}  // namespace

qm::Result<void, std::string> add_config_handlers(ipc::CommandHandlers& handlers, Context context) {
  TRY(handlers.add("get_config_path", [ctx = context](const CommandCall& call, CommandReply reply) {
    auto path = config_path(*ctx, call.optional_text("profileId"));
    if (!path) return void(reply.fail(std::move(path).error()));
    reply.resolve(Json(detail::path_text(path.value())));
  }));
  TRY(handlers.add("read_config", [ctx = context](const CommandCall& call, CommandReply reply) {
    auto path = config_path(*ctx, call.optional_text("profileId"));
    if (!path) return void(reply.fail(std::move(path).error()));
    auto text = detail::read_user_text(path.value());
    if (!text) return void(reply.fail(std::move(text).error()));
    reply.resolve(Json(std::move(text).value()));
  }));
  TRY(handlers.add("save_config", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(save_config(*ctx, call.optional_text("profileId"), call.text("content")));
  }));
  TRY(handlers.add(
      "save_general_settings", [ctx = context](const CommandCall& call, CommandReply reply) {
        auto settings = call.arg("settings");
        if (!settings) return void(reply.fail(AppError::invalid("settings are missing")));
        reply.finish(save_general_settings(*ctx, call.optional_text("profileId"), *settings));
      }));
  return {};
}

}  // namespace quillmar::app::commands
