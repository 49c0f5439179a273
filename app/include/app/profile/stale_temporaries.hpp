// The temporary files that durable writes of the settings files leave when
// the program is killed between creating one and renaming it over its
// target.
//
// Blocking file-system work on the caller's thread; safe from any thread.
// Nothing is reported: a file that cannot be looked at or removed stays.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillmar::app {

// Removes, in the folders the program writes its settings files to, the
// temporary files of those writes whose writer is gone: regular files of
// ours named "<file>.<pid>.<uuid>.tmp" (the pattern of write_file_durable)
// where <file> is a file the program writes in that folder:
// - `data_dir`: providers.toml;
// - every folder in `data_dir`/profiles: config.toml, system.md;
// - their agents and skills folders: any "<name>.md".
// The writer is gone when no process has that pid, or when the process
// that has it started after the file was last written (the pid was used
// again). A process that started before the write may be the writer,
// whatever program it runs, and its file stays; so does one whose start
// time cannot be read. Anything else (other
// names, other folders, links, folders, files of other users) is left
// alone. Folders are walked by descriptor, without following links.
void remove_stale_temporary_files(const std::filesystem::path& data_dir);

// The target name of a temporary file of that pattern, and its writer's
// pid; false when `name` does not have the pattern. Pure.
bool parse_temporary_name(std::string_view name, std::string_view& target, long& pid);

}  // namespace quillmar::app
