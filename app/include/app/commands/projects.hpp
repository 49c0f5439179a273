// Projects (folders an agent works in, rows of app.db's `projects`) and the
// files inside them: the project commands, the folder rules, the project
// payloads, and the Files view's listing, preview and deletion.
//
// Threads: list_projects, add_project, rename_project, remove_project,
// set_project_allow_shell, relocate_project, read_artifact and
// delete_artifact run on the event-loop thread; open_project and
// list_artifacts on a task thread of their own. Each holds the database
// lock for one statement at a time and never across file-system work, the
// connection registry or a connection start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/dto/project.hpp"
#include "app/error.hpp"
#include "app/folders.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state.hpp"
#include "support/fs.hpp"

namespace quillmar::app::commands {

// Project rows are the application database's (app/app_db.hpp).
using ::quillmar::app::list_project_rows;
using ::quillmar::app::ProjectRow;

// "local:" + profile id + "/" + project id, whether or not it runs.
std::string project_connection_id(const ProjectRow& row);

// A copy of the row whose id is `id` byte for byte; NotFound "project '<id>'
// not found".
AppResult<ProjectRow> project_row(AppDb& db, std::string_view id);

struct ProjectsContext {
  // Never null.
  std::shared_ptr<AppState> state;
  // The user's home folder; none when it cannot be determined. Called on the
  // command's thread; must not block beyond reading the environment. Never
  // empty.
  std::function<std::optional<std::filesystem::path>()> home_dir;
  // Answers the id of the project's registered connection, first starting it
  // (working in the project's folder, with its allow_shell, announcing
  // `embedded:ready`) when it is not registered. Fails NotFound when the
  // folder is missing, or with the start's error. Called on a task thread;
  // blocks until the connection is up or `stop` is requested; holds no lock
  // of the state while it waits. Never empty.
  std::function<AppResult<std::string>(const std::shared_ptr<ProfileRuntime>& profile,
                                       const ProjectRow& project, std::stop_token stop)>
      ensure_project_connection;
};

// The folder rules of a project's folder, for agent `profile_id`: the
// canonical path of `raw` (trimmed of white space), or the rule it breaks
// (Invalid; NotFound when the folder cannot be opened). `leave_out` is the
// project whose own row does not count as a duplicate. Blocks on the file
// system and the database.
AppResult<std::filesystem::path> validate_project_path(const ProjectsContext& ctx,
                                                       std::string_view profile_id,
                                                       std::string_view raw,
                                                       std::optional<std::string_view> leave_out);

// Takes the project's connection out of the registry unless it is busy:
// Invalid "'<name>' has a chat running; try again once it finishes" then, and
// the connection stays. A project without a registered connection passes.
AppResult<void> stop_project_connection(AppState& state, const ProjectRow& row);

// The payload of each of `rows`, in their order; `pool` is every row, for
// `alsoUsedBy`. Reads the agent rows and each folder's metadata.
AppResult<std::vector<dto::ProjectDto>> build_project_dtos(const ProjectsContext& ctx,
                                                           const std::vector<ProjectRow>& rows,
                                                           const std::vector<ProjectRow>& pool);

// The folder the files commands work in: the project's (by id), or the
// active agent's `workspace` when no id is given; opened anew on each call,
// and a project's checked there against the data folder, since it may have
// been replaced (by a link) since it was added. NotFound "project '<id>' not
// found", "there's no agent yet", or "can't open '<folder>': <error>";
// Invalid "'<folder>' overlaps the app's own data folder, where agents keep
// their config".
AppResult<FolderHandle> project_folder(const ProjectsContext& ctx,
                                       const std::optional<std::string>& project_id);

// The canonical path named by `relative` inside `folder` (canonical itself),
// found by name: the check that comes before a use through descriptors.
// Both "/" and "\" separate; a "." inside the path is dropped. Invalid "path
// must not be empty" (unless `allow_empty`, which gives the folder), "invalid
// path '<relative>'" for a root, a leading ".", a ".." or a NUL, and "path
// '<relative>' escapes the project folder" when the canonical path leaves
// the folder (through a link). A drive prefix such as "C:" is part of a
// plain name here. A path that does not exist fails through
// io_error_to_app_error.
AppResult<std::filesystem::path> resolve_artifact_path(const std::filesystem::path& folder,
                                                       std::string_view relative, bool allow_empty);

// The preview size limit: a file of exactly this many bytes is still read.
inline constexpr std::uint64_t kPreviewSizeLimit = 10 * 1024 * 1024;

// list_artifacts's work for one directory of the folder (`dir` empty for the
// top level): its entries that no ignore file of the way down ignores,
// directories first, then by name bytes. The directory is read through a
// descriptor reached from `folder`'s; an entry's metadata follows its link,
// whatever it points at. Blocks on the file system.
AppResult<std::vector<dto::ArtifactEntryDto>> list_artifact_entries(const FolderHandle& folder,
                                                                    std::string_view dir);

// read_artifact's answer as JSON text, for `relative` inside `folder`. Only
// regular files are read, at most one byte over the limit; a FIFO, socket or
// device previews as "binary" without being opened. The size on record only
// sizes the first buffer: a file that grew past the limit since is
// "too_large" however small it was when looked at. `before_read`, when set,
// runs once the opened file's metadata is read and before its content is
// (tests change the file there); the command leaves it empty.
AppResult<std::string> read_artifact_json(const FolderHandle& folder, std::string_view relative,
                                          const std::function<void()>& before_read = {});

// Deletes `relative` inside `folder`: a directory with everything in it, a
// link as the link itself (never what it points to, inside the folder or
// not), anything else as a file. A directory is emptied through
// descriptors, and no link inside it is followed.
AppResult<void> delete_artifact(const FolderHandle& folder, std::string_view relative);

// list_projects, add_project, rename_project, remove_project, open_project,
// set_project_allow_shell, relocate_project.
qm::Result<void, std::string> add_project_handlers(ipc::CommandHandlers& handlers,
                                                   std::shared_ptr<const ProjectsContext> context);

// list_artifacts, read_artifact, delete_artifact.
qm::Result<void, std::string> add_artifact_handlers(ipc::CommandHandlers& handlers,
                                                    std::shared_ptr<const ProjectsContext> context);

}  // namespace quillmar::app::commands
