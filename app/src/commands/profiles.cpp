// The agents themselves: listing, creating, editing, choosing and deleting
// them, and the switch that gives an agent the memory all agents share.
//
// An agent lives in three places that these commands keep in step: its row
// in `profiles` (with its per-agent keys in `app_state`), its runtime in the
// application state, and its directory under the data directory's
// "profiles".
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/agents/profile_files.hpp"
#include "app/commands/settings.hpp"
#include "app/connection/connection_id.hpp"
#include "app/dto/params.hpp"
#include "app/dto/profile.hpp"
#include "app/profile/config_file.hpp"
#include "app/shell/data_dir_check.hpp"
#include "commands/common.hpp"
#include "engine/rag/memory.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

namespace {

namespace fs = std::filesystem;
using Context = std::shared_ptr<const SettingsContext>;
using ipc::Json;

constexpr std::string_view kProfilesDir = "profiles";
constexpr std::string_view kSharedMemoryKey = "shared_memory";
constexpr std::string_view kActiveProfileKey = "profiles.active";
constexpr std::string_view kActiveServerKey = "servers.active";

std::string profile_key(std::string_view profile_id, std::string_view name) {
  return "profile." + std::string(profile_id) + "." + std::string(name);
}

AppError profile_not_found(std::string_view id) {
  return AppError::not_found("agent profile '" + std::string(id) + "' not found");
}

// ---- the record the front end gets ---------------------------------------------------

AppResult<dto::ProfileDto> build_profile_dto(const AppState& state, ProfileRow row) {
  auto runtime = TRY(state.profile(row.id));
  const std::optional<std::string> active = TRY(state.active_profile_id());
  const auto onboarded =
      TRY(get_app_state(state.app_db(), profile_key(row.id, "onboarding.completed_at")));
  dto::ProfileDto out;
  out.is_active = active && *active == row.id;
  out.onboarded = onboarded.has_value();
  out.embedded_connection_id = ConnectionId::local(runtime->id).str();
  out.dir = detail::path_text(runtime->dir);
  out.shared_memory = runtime->shared_memory_enabled && runtime->shared_memory_enabled->load();
  out.id = std::move(row.id);
  out.name = std::move(row.settings.name);
  out.description = std::move(row.settings.description);
  out.icon = std::move(row.settings.icon);
  out.color = std::move(row.settings.color);
  out.template_id = std::move(row.template_id);
  out.created_at = row.created_at;
  return out;
}

AppResult<dto::ProfileDto> profile_dto_by_id(const AppState& state, std::string_view id) {
  auto rows = TRY(list_profile_rows(state.app_db()));
  for (auto& row : rows) {
    if (row.id == id) return build_profile_dto(state, std::move(row));
  }
  return qm::Unexpected{profile_not_found(id)};
}

AppResult<std::vector<dto::ProfileDto>> list_profiles(const AppState& state) {
  auto rows = TRY(list_profile_rows(state.app_db()));
  std::vector<dto::ProfileDto> list;
  list.reserve(rows.size());
  for (auto& row : rows) list.push_back(TRY(build_profile_dto(state, std::move(row))));
  return list;
}

std::vector<dto::ProfileTemplateDto> list_profile_templates() {
  std::vector<dto::ProfileTemplateDto> list;
  for (const ProfileTemplate* t : {&kGeneralTemplate}) {
    list.push_back(dto::ProfileTemplateDto{std::string(t->id), std::string(t->name),
                                           std::string(t->description), std::string(t->icon)});
  }
  return list;
}

// ---- helpers -----------------------------------------------------------------------------

AppResult<ProfileSettings> validate_profile_settings(const ProfileSettings& settings) {
  ProfileSettings out{std::string(qm::trim_white_space(settings.name)),
                      std::string(qm::trim_white_space(settings.description)),
                      std::string(qm::trim_white_space(settings.icon)),
                      std::string(qm::trim_white_space(settings.color))};
  if (out.name.empty()) return qm::Unexpected{AppError::invalid("the agent needs a name")};
  return out;
}

// A directory left behind by an earlier agent (its removal failed, or the
// user put it there) is never adopted by a new one.
bool profile_id_taken(const std::vector<ProfileRow>& rows, const fs::path& profiles_dir,
                      const std::string& candidate) {
  if (std::any_of(rows.begin(), rows.end(), [&](const ProfileRow& r) { return r.id == candidate; }))
    return true;
  std::error_code ec;
  const auto status = fs::symlink_status(profiles_dir / candidate, ec);
  return !ec && fs::exists(status);
}

// The first `length` characters of the id `id`, without a hyphen at the
// end; ids begin with a letter or digit, so something is left.
std::string cut_id(std::string_view id, std::size_t length) {
  std::string cut(id.substr(0, std::max<std::size_t>(length, 1)));
  while (cut.size() > 1 && cut.back() == '-') cut.pop_back();
  return cut;
}

// The number that tells a clash apart takes the room of the name's end: no
// new id is longer than shell::kLongestNewAgentId.
std::string derive_profile_id(const std::vector<ProfileRow>& rows, const fs::path& profiles_dir,
                              std::string_view name) {
  const std::string base = profile_id_base(name);
  if (!profile_id_taken(rows, profiles_dir, base)) return base;
  for (unsigned long long n = 2;; ++n) {
    const std::string number = "-" + std::to_string(n);
    std::string candidate = cut_id(base, shell::kLongestNewAgentId - number.size()) + number;
    if (!profile_id_taken(rows, profiles_dir, candidate)) return candidate;
  }
}

AppResult<void> store_shared_memory_flag(AppDb& db, std::string_view id, bool on) {
  const std::string key = profile_key(id, kSharedMemoryKey);
  return on ? set_app_state(db, key, "1") : delete_app_state(db, key);
}

AppResult<void> store_active_server(AppState& state, const std::optional<std::string>& server_id) {
  if (server_id)
    TRY(set_app_state(state.app_db(), kActiveServerKey, *server_id));
  else
    TRY(delete_app_state(state.app_db(), kActiveServerKey));
  return state.set_active_server_id(server_id);
}

// The agent's registered connections: its own and those of its open
// projects. Remote connections never match. A poisoned registry gives none.
std::vector<std::shared_ptr<AgentConnection>> profile_connections(const AppState& state,
                                                                  std::string_view id) {
  const std::string own = ConnectionId::local(id).str();
  const std::string project_prefix = ConnectionId::project_prefix(id);
  auto found = state.connections().read([&](const ConnectionMap& map) {
    std::vector<std::shared_ptr<AgentConnection>> out;
    for (const auto& [key, connection] : map) {
      if (connection && (key == own || key.starts_with(project_prefix))) out.push_back(connection);
    }
    return out;
  });
  if (!found) return {};
  return std::move(found).value();
}

// ---- the commands ------------------------------------------------------------------------

AppResult<dto::ProfileDto> create_profile(const SettingsContext& ctx,
                                          const dto::CreateProfileParams& params) {
  AppState& state = *ctx.state;
  const std::string& template_id = params.template_id;
  if (template_id != kGeneralTemplate.id)
    return qm::Unexpected{AppError::invalid("unknown agent template '" + template_id + "'")};
  const ProfileSettings settings = TRY(validate_profile_settings(params.settings));
  // Asking for shared memory when it could not be opened at start-up makes
  // the agent without it rather than failing: the switch can be turned on
  // later, once the store opens.
  const bool shared_memory = params.shared_memory && state.shared_memory() != nullptr;
  std::shared_ptr<ProfileRuntime> provider_source;
  if (const auto& from = params.default_provider_from) provider_source = TRY(state.profile(*from));

  const auto rows = TRY(list_profile_rows(state.app_db()));
  const fs::path profiles_dir = state.data_dir() / kProfilesDir;
  const std::string id = derive_profile_id(rows, profiles_dir, settings.name);
  std::shared_ptr<ProfileRuntime> runtime =
      new_profile_runtime(state.data_dir(), id, state.shared_memory(), shared_memory);
  // Built whole under a staging name, then made an agent by its row and
  // only then given its name: a kill at any point leaves either no agent
  // (a staging folder that the next start removes) or the whole one (a row
  // whose staging folder the next start moves into place). Commands run
  // one at a time, so a staging folder of this id is a failed creation's.
  remove_staged_profiles_of(profiles_dir, id);
  const std::string staging = staging_dir_name(id);
  std::shared_ptr<ProfileRuntime> staged =
      new_profile_runtime(state.data_dir(), id, state.shared_memory(), shared_memory);
  staged->dir = profiles_dir / staging;

  bool row_in = false;
  auto made = [&]() -> AppResult<void> {
    TRY(ensure_profile_files(*staged, ctx.files()));
    if (provider_source) {
      const Config source = TRY(load_profile_config(provider_source->dir));
      Config config = TRY(load_profile_config(staged->dir));
      config.default_provider = source.default_provider;
      TRY(save_profile_config(staged->dir, config));
    }
    if (shared_memory) TRY(set_up_skill(*staged));
    TRY(sync_staged_profile(profiles_dir, staging));
    if (shared_memory) {
      TRY(insert_profile_row(state.app_db(), id, kGeneralTemplate.id, settings,
                             {{profile_key(id, kSharedMemoryKey), "1"}}));
    } else {
      TRY(insert_profile_row(state.app_db(), id, kGeneralTemplate.id, settings));
    }
    row_in = true;
    return place_staged_profile(profiles_dir, staging, id);
  }();
  if (!made) {
    // Undo is best effort: the step's own error is what the user needs.
    if (row_in) (void)delete_profile_rows(state.app_db(), id);
    remove_profile_tree(profiles_dir, staging);
    return qm::Unexpected{std::move(made).error()};
  }
  TRY(state.insert_profile(runtime));

  Json properties = Json::object();
  properties["template"] = std::string(kGeneralTemplate.id);
  properties["shared_memory"] = shared_memory;
  state.analytics()->capture("agent_created", std::move(properties));
  return profile_dto_by_id(state, id);
}

AppResult<dto::ProfileDto> set_active_profile(const SettingsContext& ctx, const std::string& id) {
  AppState& state = *ctx.state;
  auto runtime = TRY(state.profile(id));
  TRY(set_app_state(state.app_db(), kActiveProfileKey, id));
  TRY(state.set_active_profile_id(id));
  // Choosing an agent leaves the remote server it replaces.
  TRY(store_active_server(state, std::nullopt));
  if (ctx.start_profile_agent) ctx.start_profile_agent(runtime);
  return profile_dto_by_id(state, id);
}

AppResult<dto::ProfileDto> update_profile(const SettingsContext& ctx,
                                          const dto::UpdateProfileParams& params) {
  const std::string& id = params.id;
  const ProfileSettings settings = TRY(validate_profile_settings(params.settings));
  if (!TRY(update_profile_row(ctx.state->app_db(), id, settings)))
    return qm::Unexpected{profile_not_found(id)};
  return profile_dto_by_id(*ctx.state, id);
}

AppResult<void> delete_profile(const SettingsContext& ctx, const std::string& id) {
  AppState& state = *ctx.state;
  const std::optional<std::string> active = TRY(state.active_profile_id());
  if (!active) return qm::Unexpected{AppError::not_found("there's no agent yet")};
  if (*active == id)
    return qm::Unexpected{AppError::invalid("switch to another agent before deleting this one")};
  auto runtime = TRY(state.profile(id));
  auto connections = profile_connections(state, id);
  for (const auto& connection : connections) {
    if (!connection->idle_since()) {
      return qm::Unexpected{
          AppError::invalid("this agent has a chat running; try again once it finishes")};
    }
  }

  // The rows go with word that the folder is to go, so that a crash before
  // it has gone leaves it to the next start rather than for good.
  TRY(delete_profile_rows(state.app_db(), id, ProfileFolder::kToRemove));
  TRY(state.remove_profile(id));
  // A start or a restart of this agent still under way (it was just made,
  // or its settings just changed) writes into the folder: it is stopped,
  // and the folder goes only once it has ended. A connection it registered
  // before that goes too.
  TRY(state.connections().write([&](const ConnectionMap&) { runtime->start_rounds.retire(); }));
  runtime->start_rounds.stop_overtaken();
  for (const auto& lock : runtime->all_start_locks()) (void)lock->lock(std::stop_token{});
  runtime->start_rounds.wait_restarts_ended();
  connections = profile_connections(state, id);
  for (const auto& connection : connections)
    remove_connection(state.connections(), connection->id());
  connections.clear();

  // The agent is gone whatever happens to its folder. Its mark stays until
  // the next start, which removes whatever of the folder is there then
  // (nothing, unless a writer still holding the agent made it again) and
  // leaves it alone once a new agent has taken the id. The folder may be
  // as deep as the agent's shell made it: it is only moved aside here, under
  // a name no agent can take, and removed beside the program, so that
  // neither this answer nor the program's end waits for it.
  const fs::path profiles_dir = runtime->dir.parent_path();
  std::string set_aside;
  if (const auto ec = set_deleted_profile_folder_aside(profiles_dir, id, &set_aside)) {
    return qm::Unexpected{AppError::other(fmt::format(
        "the agent was deleted, but its folder '{}' couldn't be removed yet ({}); the next "
        "start removes it",
        runtime->dir.string(), ec.message()))};
  }
  if (ctx.tasks && !set_aside.empty()) {
    remove_profile_folders_set_aside(*ctx.tasks, profiles_dir, {std::move(set_aside)},
                                     ctx.remove_set_aside);
  }
  return {};
}

AppResult<dto::SharedMemoryStatsDto> shared_memory_stats(const SettingsContext& ctx) {
  const auto& service = ctx.state->shared_memory();
  if (!service) return dto::SharedMemoryStatsDto{};
  // The count runs on the service's pool for blocking work.
  auto stats = service->stats();
  if (!stats) return qm::Unexpected{connection_error_to_app_error(stats.error())};
  return dto::SharedMemoryStatsDto{true, stats->notes};
}

AppResult<dto::ProfileDto> set_profile_shared_memory(const SettingsContext& ctx,
                                                     const std::string& id, bool enabled) {
  AppState& state = *ctx.state;
  if (!state.shared_memory())
    return qm::Unexpected{AppError::other("shared memory couldn't be opened; see the app log")};
  auto runtime = TRY(state.profile(id));
  if (enabled) {
    TRY(set_up_skill(*runtime));
  } else {
    // The skill file stays: it may hold the user's edits, and turning the
    // switch on again keeps it.
    Config config = TRY(load_profile_config(runtime->dir));
    auto& skills = config.default_skills;
    const auto removed = std::erase(skills, kSharedMemorySkillName);
    if (removed > 0) TRY(save_profile_config(runtime->dir, config));
  }
  TRY(store_shared_memory_flag(state.app_db(), id, enabled));
  if (runtime->shared_memory_enabled) runtime->shared_memory_enabled->store(enabled);
  // The tools are handed to an agent when its engine is built.
  TRY(ctx.restart_profile_connections(*runtime));
  return profile_dto_by_id(state, id);
}

}  // namespace

std::string profile_id_base(std::string_view name) {
  std::string id;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += c;
    } else if (!id.empty() && id.back() != '-') {
      // Each byte of a multi-byte character lands here; the run collapses
      // into the one hyphen a character would give.
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? std::string("agent") : cut_id(id, shell::kLongestNewAgentId);
}

qm::Result<void, std::string> add_profile_handlers(ipc::CommandHandlers& handlers,
                                                   Context context) {
  TRY(handlers.bind("list_profiles",
                    [ctx = context](const dto::NoParams&) { return list_profiles(*ctx->state); }));
  TRY(handlers.bind("list_profile_templates",
                    [](const dto::NoParams&) { return list_profile_templates(); }));
  TRY(handlers.bind("create_profile", [ctx = context](const dto::CreateProfileParams& params) {
    return create_profile(*ctx, params);
  }));
  TRY(handlers.bind("set_active_profile", [ctx = context](const dto::IdParams& params) {
    return set_active_profile(*ctx, params.id);
  }));
  TRY(handlers.bind("update_profile", [ctx = context](const dto::UpdateProfileParams& params) {
    return update_profile(*ctx, params);
  }));
  TRY(handlers.bind("delete_profile", [ctx = context](const dto::IdParams& params) {
    return delete_profile(*ctx, params.id);
  }));
  TRY(handlers.bind("set_profile_shared_memory",
                    [ctx = context](const dto::IdEnabledParams& params) {
                      return set_profile_shared_memory(*ctx, params.id, params.enabled);
                    }));
  TRY(handlers.bind("get_shared_memory_stats",
                    [ctx = context](const dto::NoParams&) { return shared_memory_stats(*ctx); }));
  return {};
}

}  // namespace quillmar::app::commands
