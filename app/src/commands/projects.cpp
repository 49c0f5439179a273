// The project commands: the folder rules, the project payloads, and the
// stop of a project's connection before its row changes.
#include "app/commands/projects.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <utility>

#include "app/connection/connection_id.hpp"
#include "app/dto/params.hpp"
#include "commands/common.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace quillmar::app::commands {

namespace {

namespace fs = std::filesystem;
using Context = std::shared_ptr<const ProjectsContext>;
using ipc::Json;

// Used both when a lookup finds no row and when an update matches none, so a project that has gone
// gives the same message at either point.
AppError project_not_found(std::string_view id) {
  return AppError::not_found(fmt::format("project '{}' not found", id));
}

// stat follows links, so a link to a folder counts as one. Any failure gives false, not just a
// missing path: a folder the process can't reach looks the same as one that was deleted.
bool is_existing_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads the row afresh, so the commands that end here answer with what the database now holds, not
// with what they were asked to store.
AppResult<dto::ProjectDto> project_dto_by_id(const ProjectsContext& ctx, std::string_view id) {
  ProjectRow row = TRY(project_row(ctx.state->app_db(), id));
  // The other agents' projects on the same folder, for `alsoUsedBy`.
  auto same_folder = TRY(list_project_rows_at(ctx.state->app_db(), row.path));
  // One row goes in and build_project_dtos gives one payload per row, so front() below always has
  // an element.
  auto dtos = TRY(build_project_dtos(ctx, {row}, same_folder));
  return std::move(dtos.front());
}

// A given id wins over the active agent. With neither, the answer is an empty list, not an error,
// and an id that no project belongs to gives an empty list as well.
AppResult<std::vector<dto::ProjectDto>> list_projects(const ProjectsContext& ctx,
                                                      const std::optional<std::string>& id) {
  std::optional<std::string> active = TRY(ctx.state->active_profile_id());
  const std::optional<std::string>& chosen = id ? id : active;
  if (!chosen) return std::vector<dto::ProjectDto>{};
  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  std::vector<ProjectRow> kept;
  for (const ProjectRow& row : rows)
    if (row.profile_id == *chosen) kept.push_back(row);
  // `kept` decides what is listed, while the unfiltered `rows` serve as the pool for also_used_by.
  // If agents a and b both have a project on /work/site, listing a's projects gives one entry, and
  // b's row in the pool puts b into it.
  return build_project_dtos(ctx, kept, rows);
}

// The path stored is the one validate_project_path returns, not the text the user typed; later
// comparisons of project folders rely on that.
AppResult<dto::ProjectDto> add_project(const ProjectsContext& ctx,
                                       const dto::AddProjectParams& params) {
  auto profile = TRY(ctx.state->profile(params.profile_id));
  // The empty last argument exempts no row: a new project has none yet, so any project this agent
  // already has on the folder refuses it.
  const fs::path folder = TRY(validate_project_path(ctx, profile->id, params.path, {}));
  const std::string stored = detail::path_text(folder);

  std::string name;
  // The name falls back in steps: the given name trimmed, then the folder's last component, then
  // the whole path. With "  " given for /work/site, trimming leaves nothing and the project is
  // called "site".
  if (const auto& given = params.name) name = std::string(qm::trim_white_space(*given));
  if (name.empty()) name = detail::path_text(folder.filename());
  if (name.empty()) name = stored;

  const std::string id = qm::Uuid::new_v4().to_string();
  TRY(insert_project_row(ctx.state->app_db(), id, profile->id, name, stored));
  ctx.state->analytics()->capture("project_added", Json::object());
  return project_dto_by_id(ctx, id);
}

// The connection isn't stopped, as its id is made of the agent's and the project's ids and stays
// the same under a new name.
AppResult<dto::ProjectDto> rename_project(const ProjectsContext& ctx, const std::string& id,
                                          std::string_view raw_name) {
  const std::string_view name = qm::trim_white_space(raw_name);
  if (name.empty()) return qm::Unexpected{AppError::invalid("the project needs a name")};
  // A false result means that no row had this id, for instance because the project was removed in
  // the meantime.
  if (!TRY(rename_project_row(ctx.state->app_db(), id, name)))
    return qm::Unexpected{project_not_found(id)};
  return project_dto_by_id(ctx, id);
}

// The stop comes first because it can refuse: while a chat runs, the command fails with the row
// still in place. Nothing here touches the folder itself.
AppResult<void> remove_project(const ProjectsContext& ctx, const std::string& id) {
  ProjectRow row = TRY(project_row(ctx.state->app_db(), id));
  TRY(stop_project_connection(*ctx.state, row));
  return delete_project_row(ctx.state->app_db(), id);
}

// An empty `allow` is a value of its own and is passed on to the row as it is. The connection is
// closed beforehand, so the next open_project goes through ensure_project_connection with the
// changed row.
AppResult<dto::ProjectDto> set_allow_shell(const ProjectsContext& ctx, const std::string& id,
                                           std::optional<bool> allow) {
  ProjectRow row = TRY(project_row(ctx.state->app_db(), id));
  TRY(stop_project_connection(*ctx.state, row));
  if (!TRY(set_project_allow_shell_row(ctx.state->app_db(), id, allow)))
    return qm::Unexpected{project_not_found(id)};
  return project_dto_by_id(ctx, id);
}

// The new folder is validated before the connection is stopped, so a refused path leaves an open
// project open.
AppResult<dto::ProjectDto> relocate_project(const ProjectsContext& ctx, const std::string& id,
                                            std::string_view raw_path) {
  ProjectRow row = TRY(project_row(ctx.state->app_db(), id));
  // The project's own id is left out of the duplicate check, so choosing the folder it already has
  // is accepted; another project of the same agent on that folder still refuses it.
  const fs::path folder = TRY(validate_project_path(ctx, row.profile_id, raw_path, row.id));
  TRY(stop_project_connection(*ctx.state, row));
  if (!TRY(set_project_path_row(ctx.state->app_db(), id, detail::path_text(folder))))
    return qm::Unexpected{project_not_found(id)};
  return project_dto_by_id(ctx, id);
}

AppResult<std::string> open_project(const ProjectsContext& ctx, const std::string& id,
                                    std::stop_token stop) {
  ProjectRow row = TRY(project_row(ctx.state->app_db(), id));
  auto profile = TRY(ctx.state->profile(row.profile_id));
  std::string connection_id = TRY(ctx.ensure_project_connection(profile, row, std::move(stop)));
  // Stamped only once the connection is there, so an attempt that failed or was stopped with an
  // error doesn't count as an opening.
  TRY(stamp_project_opened(ctx.state->app_db(), id));
  ctx.state->analytics()->capture("project_opened", Json::object());
  return connection_id;
}

}  // namespace

// Opening aside, this is the one place that gives the id under which a project's connection is
// looked up. The stop and the is_open flag both depend on it.
std::string project_connection_id(const ProjectRow& row) {
  return ConnectionId::project(row.profile_id, row.id).str();
}

// Turns "no such row" into an error, so callers can use the row without testing for it.
AppResult<ProjectRow> project_row(AppDb& db, std::string_view id) {
  auto row = TRY(find_project_row(db, id));
  if (!row) return qm::Unexpected{project_not_found(id)};
  return std::move(*row);
}

// Gives back the canonical folder, which callers must store in place of `raw`. The tests on the
// text come first, then those on the disk, and the database is asked last. `leave_out` is the id
// of a project that may already hold the folder.
AppResult<fs::path> validate_project_path(const ProjectsContext& ctx, std::string_view profile_id,
                                          std::string_view raw,
                                          std::optional<std::string_view> leave_out) {
  const std::string_view trimmed = qm::trim_white_space(raw);
  if (trimmed.empty()) return qm::Unexpected{AppError::invalid("choose a folder for the project")};
  // A NUL would end the path at the system call and name another folder.
  if (trimmed.find('\0') != std::string_view::npos)
    return qm::Unexpected{AppError::invalid(fmt::format("invalid path '{}'", trimmed))};
  // A relative path would resolve against wherever the process happens to
  // run, not a folder the user chose.
  if (!fs::path(trimmed).is_absolute())
    return qm::Unexpected{
        AppError::invalid(fmt::format("'{}' isn't a full path to a folder", trimmed))};

  // The checks below work on this result and not on the typed text, so two spellings that resolve
  // to the same folder are treated as one.
  auto canonical = canonical_path(fs::path(trimmed));
  if (!canonical)
    return qm::Unexpected{AppError::not_found(
        fmt::format("can't open '{}': {}", trimmed, canonical.error().message()))};
  const fs::path& folder = canonical.value();
  // More than a text for messages: it is also the key for the duplicate lookup. add_project and
  // relocate_project store the path through the same detail::path_text, and the lookup would miss
  // their rows if the two conversions differed.
  const std::string shown = detail::path_text(folder);
  if (!is_existing_folder(folder))
    return qm::Unexpected{AppError::invalid(fmt::format("'{}' isn't a folder", shown))};
  if (folder == folder.root_path())
    return qm::Unexpected{AppError::invalid("a project can't be the whole disk")};

  TRY(check_data_dir_overlap(folder, ctx.state->data_dir()));
  TRY(check_folder_readable(folder));

  // At most one row: a profile has one project per folder.
  auto taken = TRY(find_project_row_at(ctx.state->app_db(), profile_id, shown));
  if (taken && !(leave_out && taken->id == *leave_out)) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("'{}' is already the agent's project '{}'", shown, taken->name))};
  }
  return folder;
}

// Having no connection counts as success, so callers needn't ask whether the project is open. They
// call this before changing the row, and an error here means that nothing has been changed.
AppResult<void> stop_project_connection(AppState& state, const ProjectRow& row) {
  const std::string id = project_connection_id(row);
  auto connection = find_connection(state.connections(), id);
  if (!connection) return {};
  // An empty idle_since means that the connection is at work. It is refused, not interrupted, and
  // stays registered.
  if (!connection->idle_since())
    return qm::Unexpected{AppError::invalid(
        fmt::format("'{}' has a chat running; try again once it finishes", row.name))};
  // Let go of ours first, so the registry's is the last and the connection
  // ends with the removal unless a command still uses it.
  connection.reset();
  remove_connection(state.connections(), id);
  return {};
}

// Gives one payload for each of `rows`, in their order. `pool` is only searched for other agents
// on the same folder, so it must hold their rows too; passing just the listed agent's rows would
// leave also_used_by empty.
AppResult<std::vector<dto::ProjectDto>> build_project_dtos(const ProjectsContext& ctx,
                                                           const std::vector<ProjectRow>& rows,
                                                           const std::vector<ProjectRow>& pool) {
  auto agents = TRY(list_profile_rows(ctx.state->app_db()));
  const std::optional<fs::path> home = ctx.home_dir();
  std::vector<dto::ProjectDto> out;
  out.reserve(rows.size());
  for (const ProjectRow& row : rows) {
    dto::ProjectDto dto;
    dto.id = row.id;
    dto.profile_id = row.profile_id;
    dto.name = row.name;
    dto.path = row.path;
    dto.created_at = row.created_at;
    dto.last_opened_at = row.last_opened_at;
    dto.connection_id = project_connection_id(row);
    for (const ProjectRow& other : pool) {
      // Skipping rows of the same agent also skips the row itself, which both callers include in
      // the pool.
      if (other.path != row.path || other.profile_id == row.profile_id) continue;
      for (const ProfileRow& agent : agents) {
        // The agents are searched for the display name. A pool row whose agent isn't among them
        // adds no entry.
        if (agent.id != other.profile_id) continue;
        dto.also_used_by.push_back({agent.id, agent.settings.name});
        break;
      }
    }
    // Tells whether a connection is registered at this moment; last_opened_at says nothing about
    // that.
    dto.is_open = find_connection(ctx.state->connections(), dto.connection_id) != nullptr;
    // Looked up on disk for every payload and not stored, so a folder that comes back, say on a
    // drive plugged in again, stops being marked as missing.
    dto.folder_missing = !is_existing_folder(fs::path(row.path));
    if (home && !home->empty()) {
      // Project paths are stored in canonical form, so the home folder has to be brought into it
      // as well. If /home/u is a link to /data/u, the row says /data/u and a comparison with the
      // plain home path would fail. When home can't be resolved the flag is false.
      auto canonical_home = canonical_path(*home);
      dto.is_home_dir = canonical_home && canonical_home.value() == fs::path(row.path);
    }
    dto.allow_shell = row.allow_shell;
    out.push_back(std::move(dto));
  }
  return out;
}

// As each handler keeps a copy of the shared pointer, the context outlives this call. A bind that
// fails ends the registration with its error.
qm::Result<void, std::string> add_project_handlers(ipc::CommandHandlers& handlers,
                                                   Context context) {
  TRY(handlers.bind("list_projects", [ctx = context](const dto::ProfileParams& params) {
    return list_projects(*ctx, params.profile_id);
  }));
  TRY(handlers.bind("add_project", [ctx = context](const dto::AddProjectParams& params) {
    return add_project(*ctx, params);
  }));
  TRY(handlers.bind("rename_project", [ctx = context](const dto::IdNameParams& params) {
    return rename_project(*ctx, params.id, params.name);
  }));
  TRY(handlers.bind("remove_project", [ctx = context](const dto::IdParams& params) {
    return remove_project(*ctx, params.id);
  }));
  // The one project command here that takes a stop token: it is handed down to
  // ensure_project_connection, so that a wait for the connection can be called off.
  TRY(handlers.bind("open_project",
                    [ctx = context](const dto::IdParams& params, std::stop_token stop) {
                      return open_project(*ctx, params.id, std::move(stop));
                    }));
  TRY(handlers.bind("set_project_allow_shell",
                    [ctx = context](const dto::ProjectAllowShellParams& params) {
                      return set_allow_shell(*ctx, params.id, params.allow_shell);
                    }));
  TRY(handlers.bind("relocate_project", [ctx = context](const dto::IdPathParams& params) {
    return relocate_project(*ctx, params.id, params.path);
  }));
  return {};
}

}  // namespace quillmar::app::commands
