// The project commands: the folder rules, the project payloads, and the
// stop of a project's connection before its row changes.
#include "app/commands/projects.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <utility>

#include "app/connection/connection_id.hpp"
#include "commands/common.hpp"
#include "commands/folders.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace quillmar::app::commands {

namespace {

namespace fs = std::filesystem;
using Context = std::shared_ptr<const ProjectsContext>;
using ipc::CommandCall;
using ipc::CommandReply;
using ipc::Json;

AppError project_not_found(std::string_view id) {
  return AppError::not_found(fmt::format("project '{}' not found", id));
}

bool is_existing_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One statement under the database lock; the number of rows it changed.
AppResult<std::int64_t> execute(AppDb& db, std::string_view sql,
                                std::initializer_list<DbValue> params) {
  auto lock = TRY(lock_db(db));
  auto changed = db_execute(lock.conn(), sql, params);
  if (!changed) return qm::Unexpected{db_error(std::move(changed).error())};
  return *changed;
}

AppResult<dto::ProjectDto> project_dto_by_id(const ProjectsContext& ctx, std::string_view id) {
  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  ProjectRow row = TRY(find_project_row(rows, id));
  auto dtos = TRY(build_project_dtos(ctx, {row}, rows));
  return std::move(dtos.front());
}

Json encode_list(const std::vector<dto::ProjectDto>& dtos) {
  Json list = Json::array();
  for (const auto& dto : dtos) list.push_back(dto::encode(dto));
  return list;
}

AppResult<Json> list_projects(const ProjectsContext& ctx, const std::optional<std::string>& id) {
  std::optional<std::string> active = TRY(ctx.state->active_profile_id());
  const std::optional<std::string>& chosen = id ? id : active;
  if (!chosen) return Json::array();
  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  std::vector<ProjectRow> kept;
  for (const ProjectRow& row : rows)
    if (row.profile_id == *chosen) kept.push_back(row);
  return encode_list(TRY(build_project_dtos(ctx, kept, rows)));
}

AppResult<dto::ProjectDto> add_project(const ProjectsContext& ctx, const CommandCall& call) {
  auto profile = TRY(ctx.state->profile(call.text("profileId")));
  const fs::path folder = TRY(validate_project_path(ctx, profile->id, call.text("path"), {}));
  const std::string stored = detail::path_text(folder);

  std::string name;
  if (auto given = call.optional_text("name")) name = std::string(qm::trim_white_space(*given));
  if (name.empty()) name = detail::path_text(folder.filename());
  if (name.empty()) name = stored;

  const std::string id = qm::Uuid::new_v4().to_string();
  TRY(insert_project_row(ctx.state->app_db(), id, profile->id, name, stored));
  ctx.state->analytics()->capture("project_added", Json::object());
  return project_dto_by_id(ctx, id);
}

AppResult<dto::ProjectDto> rename_project(const ProjectsContext& ctx, const std::string& id,
                                          std::string_view raw_name) {
  const std::string_view name = qm::trim_white_space(raw_name);
  if (name.empty()) return qm::Unexpected{AppError::invalid("the project needs a name")};
  if (TRY(execute(ctx.state->app_db(), "UPDATE projects SET name = ?2 WHERE id = ?1",
                  {id, name})) == 0)
    return qm::Unexpected{project_not_found(id)};
  return project_dto_by_id(ctx, id);
}

AppResult<void> remove_project(const ProjectsContext& ctx, const std::string& id) {
  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  ProjectRow row = TRY(find_project_row(rows, id));
  TRY(stop_project_connection(*ctx.state, row));
  TRY(execute(ctx.state->app_db(), "DELETE FROM projects WHERE id = ?1", {id}));
  return {};
}

AppResult<dto::ProjectDto> set_allow_shell(const ProjectsContext& ctx, const std::string& id,
                                           std::optional<bool> allow) {
  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  ProjectRow row = TRY(find_project_row(rows, id));
  TRY(stop_project_connection(*ctx.state, row));
  const DbValue value = allow ? DbValue(*allow ? 1 : 0) : DbValue(nullptr);
  if (TRY(execute(ctx.state->app_db(), "UPDATE projects SET allow_shell = ?2 WHERE id = ?1",
                  {id, value})) == 0)
    return qm::Unexpected{project_not_found(id)};
  return project_dto_by_id(ctx, id);
}

AppResult<dto::ProjectDto> relocate_project(const ProjectsContext& ctx, const std::string& id,
                                            std::string_view raw_path) {
  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  ProjectRow row = TRY(find_project_row(rows, id));
  const fs::path folder = TRY(validate_project_path(ctx, row.profile_id, raw_path, row.id));
  TRY(stop_project_connection(*ctx.state, row));
  if (TRY(execute(ctx.state->app_db(), "UPDATE projects SET path = ?2 WHERE id = ?1",
                  {id, detail::path_text(folder)})) == 0)
    return qm::Unexpected{project_not_found(id)};
  return project_dto_by_id(ctx, id);
}

AppResult<std::string> open_project(const ProjectsContext& ctx, const std::string& id,
                                    std::stop_token stop) {
  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  ProjectRow row = TRY(find_project_row(rows, id));
  auto profile = TRY(ctx.state->profile(row.profile_id));
  std::string connection_id = TRY(ctx.ensure_project_connection(profile, row, std::move(stop)));
  TRY(execute(ctx.state->app_db(), "UPDATE projects SET last_opened_at = unixepoch() WHERE id = ?1",
              {id}));
  ctx.state->analytics()->capture("project_opened", Json::object());
  return connection_id;
}

void answer(CommandReply& reply, AppResult<dto::ProjectDto> result) {
  reply.finish(std::move(result), [](const dto::ProjectDto& dto) { return dto::encode(dto); });
}

}  // namespace

std::string project_connection_id(const ProjectRow& row) {
  return ConnectionId::project(row.profile_id, row.id).str();
}

AppResult<ProjectRow> find_project_row(const std::vector<ProjectRow>& rows, std::string_view id) {
  for (const ProjectRow& row : rows)
    if (row.id == id) return row;
  return qm::Unexpected{project_not_found(id)};
}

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

  auto canonical = detail::canonical_path(fs::path(trimmed));
  if (!canonical)
    return qm::Unexpected{AppError::not_found(
        fmt::format("can't open '{}': {}", trimmed, canonical.error().message()))};
  const fs::path& folder = canonical.value();
  const std::string shown = detail::path_text(folder);
  if (!is_existing_folder(folder))
    return qm::Unexpected{AppError::invalid(fmt::format("'{}' isn't a folder", shown))};
  if (folder == folder.root_path())
    return qm::Unexpected{AppError::invalid("a project can't be the whole disk")};

  TRY(detail::check_data_dir_overlap(folder, ctx.state->data_dir()));

  auto rows = TRY(commands::list_project_rows(ctx.state->app_db()));
  for (const ProjectRow& row : rows) {
    if (row.profile_id != profile_id || row.path != shown) continue;
    if (leave_out && row.id == *leave_out) continue;
    return qm::Unexpected{AppError::invalid(
        fmt::format("'{}' is already the agent's project '{}'", shown, row.name))};
  }
  return folder;
}

AppResult<void> stop_project_connection(AppState& state, const ProjectRow& row) {
  const std::string id = project_connection_id(row);
  auto connection = find_connection(state.connections(), id);
  if (!connection) return {};
  if (!connection->idle_since())
    return qm::Unexpected{AppError::invalid(
        fmt::format("'{}' has a chat running; try again once it finishes", row.name))};
  // Let go of ours first, so the registry's is the last and the connection
  // ends with the removal unless a command still uses it.
  connection.reset();
  remove_connection(state.connections(), id);
  return {};
}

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
      if (other.path != row.path || other.profile_id == row.profile_id) continue;
      for (const ProfileRow& agent : agents) {
        if (agent.id != other.profile_id) continue;
        dto.also_used_by.push_back({agent.id, agent.settings.name});
        break;
      }
    }
    dto.is_open = find_connection(ctx.state->connections(), dto.connection_id) != nullptr;
    dto.folder_missing = !is_existing_folder(fs::path(row.path));
    if (home && !home->empty()) {
      auto canonical_home = detail::canonical_path(*home);
      dto.is_home_dir = canonical_home && canonical_home.value() == fs::path(row.path);
    }
    dto.allow_shell = row.allow_shell;
    out.push_back(std::move(dto));
  }
  return out;
}

qm::Result<void, std::string> add_project_handlers(ipc::CommandHandlers& handlers,
                                                   Context context) {
  TRY(handlers.add("list_projects", [ctx = context](const CommandCall& call, CommandReply reply) {
    auto list = list_projects(*ctx, call.optional_text("profileId"));
    if (!list) return void(reply.fail(std::move(list).error()));
    reply.resolve(list.value());
  }));
  TRY(handlers.add("add_project", [ctx = context](const CommandCall& call, CommandReply reply) {
    answer(reply, add_project(*ctx, call));
  }));
  TRY(handlers.add("rename_project", [ctx = context](const CommandCall& call, CommandReply reply) {
    answer(reply, rename_project(*ctx, call.text("id"), call.text("name")));
  }));
  TRY(handlers.add("remove_project", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(remove_project(*ctx, call.text("id")));
  }));
  TRY(handlers.add("open_project", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(open_project(*ctx, call.text("id"), call.stop()),
                 [](const std::string& id) { return Json(id); });
  }));
  TRY(handlers.add("set_project_allow_shell",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     std::optional<bool> allow;
                     if (auto value = call.arg("allowShell")) allow = value->as_bool();
                     answer(reply, set_allow_shell(*ctx, call.text("id"), allow));
                   }));
  TRY(handlers.add("relocate_project",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     answer(reply, relocate_project(*ctx, call.text("id"), call.text("path")));
                   }));
  return {};
}

}  // namespace quillmar::app::commands
