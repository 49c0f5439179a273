// An agent's config.toml: where it is, its raw text, the general settings
// as read, and the general settings written through the layout-keeping
// writer.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/commands/settings.hpp"
#include "app/dto/config.hpp"
#include "app/dto/params.hpp"
#include "app/profile/config_file.hpp"
#include "commands/common.hpp"
#include "profile/internal.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;

constexpr std::string_view kConfigFile = "config.toml";
// The largest count a TOML integer (signed 64-bit) holds.
constexpr std::uint64_t kLargestCount = std::numeric_limits<std::int64_t>::max();

AppResult<std::filesystem::path> config_path(const SettingsContext& ctx,
                                             const std::optional<std::string>& profile_id) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  return profile->dir / kConfigFile;
}

AppResult<std::string> read_config(const SettingsContext& ctx,
                                   const std::optional<std::string>& profile_id) {
  auto path = TRY(config_path(ctx, profile_id));
  return detail::read_user_text(path);
}

// Read afresh on every call: a hand edit shows at once, keys left out with
// the reader's defaults.
AppResult<dto::AppConfigDto> read_config_structured(const SettingsContext& ctx,
                                                    const std::optional<std::string>& profile_id) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  Config config = TRY(load_profile_config(profile->dir));
  dto::AppConfigDto out;
  out.default_provider = std::move(config.default_provider);
  out.max_iterations = config.max_iterations;
  out.allow_shell = config.allow_shell;
  out.always_allowed_tools = std::move(config.always_allowed_tools);
  out.default_skills = std::move(config.default_skills);
  return out;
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
                                      const dto::GeneralSettingsInput& settings) {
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
  TRY(handlers.bind("get_config_path",
                    [ctx = context](const dto::ProfileParams& params) -> AppResult<std::string> {
                      return detail::path_text(TRY(config_path(*ctx, params.profile_id)));
                    }));
  TRY(handlers.bind("read_config", [ctx = context](const dto::ProfileParams& params) {
    return read_config(*ctx, params.profile_id);
  }));
  TRY(handlers.bind("read_config_structured", [ctx = context](const dto::ProfileParams& params) {
    return read_config_structured(*ctx, params.profile_id);
  }));
  TRY(handlers.bind("save_config", [ctx = context](const dto::ProfileContentParams& params) {
    return save_config(*ctx, params.profile_id, params.content);
  }));
  TRY(handlers.bind("save_general_settings",
                    [ctx = context](const dto::GeneralSettingsParams& params) {
                      return save_general_settings(*ctx, params.profile_id, params.settings);
                    }));
  return {};
}

}  // namespace quillmar::app::commands
