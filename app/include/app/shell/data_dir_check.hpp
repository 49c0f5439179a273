// Whether the data folder is this user's alone to use, checked at the start
// before anything is read from it or written to it, as it is opened and
// made.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs.hpp"
#include "support/result.hpp"

namespace quillmar::app::shell {

// Called with each missing part of the data folder's path just before it is
// made; for tests, which make it in the meantime as another user would.
using BeforeMakingPart = std::function<void(const std::filesystem::path& part)>;
// Called with each part just after it was made (or found made by someone
// else), before it is opened; for tests, which remove it meanwhile.
using AfterMakingPart = std::function<void(const std::filesystem::path& part)>;

// SQLite opens no database whose path, links resolved, is longer than this:
// its file layer takes names of 512 bytes, and keeps room for the
// "-journal" it adds.
inline constexpr std::size_t kLongestDatabasePath = 504;
// The longest id a new agent gets. Ids are made from the agents' names and
// cut to this, so that an agent's store fits in any data folder the program
// starts on (agents stored with longer ids keep theirs).
inline constexpr std::size_t kLongestNewAgentId = 32;
// The longest path, with the separator before it, that the program opens as
// a database inside the data folder: an agent's store,
// "profiles/<id>/memory.db". The program's own stores ("app.db",
// "shared/memory.db") are shorter.
inline constexpr std::size_t kLongestDatabaseInside = std::string_view("/profiles/").size() +
                                                      kLongestNewAgentId +
                                                      std::string_view("/memory.db").size();
// The longest data folder path, links resolved, that the program starts on.
inline constexpr std::size_t kLongestDataDirPath = kLongestDatabasePath - kLongestDatabaseInside;

// The data folder `dir` (absolute), opened, with whatever of its path is
// missing made (0700), or why the program does not start on it: a one-line
// reason naming the part at fault and its owner, or what failed.
//
// A folder of another user is refused: this program would take that user's
// agents (their providers, the tools they allow) for its own and write this
// user's files where that user reads them. So is one whose path another
// user could change while the program runs: a folder or a symbolic link on
// it, the links' targets followed, that belongs to a user other than root
// and this one, or a folder others may write to without the sticky bit
// (group write only when the group is this user's own, as user private
// groups are), by its mode or by its access ACL; and a data folder others
// may write to at all.
//
// Each part is opened from the one before it without following links (a
// link's target is walked the same way), made there when missing, and
// judged by what its descriptor shows. Whatever another user made or swapped
// in at a name meanwhile is thus judged itself, not the name as it was; a
// part removed between its making and its opening is made again, a few
// times at most.
//
// Once a folder is accepted, no one but root and this user can change what
// its path names (every folder on the way is theirs and closed to others or
// sticky, every link theirs), nor put anything in it: later opens by path
// inside it reach what was checked here.
//
// A folder whose path, links resolved, is longer than kLongestDataDirPath
// is refused before any part of it is made: the program's databases could
// not be opened in it.
//
// Any part that can be neither opened nor made (a file in the way, no room,
// no permission) is an error naming it and why: no data folder is used
// that was not checked. On success the descriptor is open (O_PATH), for
// opens inside the folder.
qm::Result<qm::UniqueFd, std::string> open_data_dir(const std::filesystem::path& dir,
                                                    const BeforeMakingPart& before_making = {},
                                                    const AfterMakingPart& after_making = {});

// Who besides root and this user may write to the file or folder `fd` (any
// descriptor, O_PATH included), which `st` describes, said for a message
// ("mode 0777", "an access ACL that lets gid 20 write"), or nullopt. Writes
// for others by the mode; for a group, by the mode's group bits or the
// access ACL's entries (its mask applied), only when that group is not this
// user's private group (the user's primary group, named as the user and
// listing no one else), which is the user; for a named user, one other than
// root and this one. The rule the data folder is judged by, for whatever
// else the program must trust as its user's own. Its owner is the caller's
// to judge.
std::optional<std::string> others_who_may_write(int fd, const struct stat& st);

}  // namespace quillmar::app::shell
