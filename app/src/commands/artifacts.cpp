// The Files view's commands: one directory level of a project folder with
// the ignore files of the way down applied, the preview of one file, and
// the deletion of a file or a directory. Nothing outside the folder can be
// listed, read or deleted: a path is checked by name (canonical, inside the
// folder) and then used through descriptors reached from the folder's one
// name at a time without following links, so a link swapped in between the
// two is met, not followed, and the check runs again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "app/commands/projects.hpp"
#include "app/dto/params.hpp"
#include "commands/common.hpp"
#include "support/fs.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace quillmar::app::commands {

namespace {

namespace fs = std::filesystem;
using Context = std::shared_ptr<const ProjectsContext>;
using ipc::CommandCall;
using ipc::CommandReply;
using ipc::Json;

AppError errno_error(int error) {
  return io_error_to_app_error(std::error_code(error, std::system_category()));
}

AppError invalid_path(std::string_view relative) {
  return AppError::invalid(fmt::format("invalid path '{}'", relative));
}

// The components of a relative path as the desktop we mirror parses it:
// "/" and "\" both separate, repeated separators count once, a "." inside
// is dropped. nullopt for anything that is not a plain name: a root, a
// leading ".", a "..", or a NUL (which would end the path early at the
// system call). "C:notes.txt" is a plain name on this system, and a file of
// that name in a project must be as reachable as it is listed.
std::optional<std::vector<std::string_view>> split_relative(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  bool first = true;
  while (at <= relative.size()) {
    const std::size_t end = std::min(relative.find_first_of("/\\", at), relative.size());
    const std::string_view part = relative.substr(at, end - at);
    if (first && end == at && end < relative.size()) return std::nullopt;  // a root
    at = end + 1;
    if (part.empty()) continue;
    if (first) {
      if (part == ".") return std::nullopt;
      first = false;
    } else if (part == ".") {
      continue;
    }
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

fs::path join(const fs::path& folder, const std::vector<std::string_view>& parts) {
  fs::path out = folder;
  for (std::string_view part : parts) out /= part;
  return out;
}

// The canonical form of `joined`, checked to lie inside `folder`.
AppResult<fs::path> inside_folder(const fs::path& folder, const fs::path& joined,
                                  std::string_view relative) {
  auto canonical = canonical_path(joined);
  if (!canonical) return qm::Unexpected{io_error_to_app_error(canonical.error())};
  if (!starts_with_components(canonical.value(), folder))
    return qm::Unexpected{
        AppError::invalid(fmt::format("path '{}' escapes the project folder", relative))};
  return std::move(canonical).value();
}

// The bytes of the regular file open at `fd`, never blocking on anything
// else: the file was opened without waiting for a FIFO's writer and is
// checked by its descriptor, so one swapped in after a check is refused too.
// At most `limit` bytes are read. Fails with not_regular_file for everything
// but a regular file. `before_read`, when set, runs between the
// descriptor's metadata and its first read.
qm::FsResult<std::string> read_regular(int fd, std::size_t limit,
                                       const std::function<void()>& before_read = {}) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return qm::Unexpected{std::error_code(errno, std::system_category())};
  if (!S_ISREG(info.st_mode))
    return qm::Unexpected{qm::make_error_code(qm::FsErrc::not_regular_file)};
  if (before_read) before_read();
  // One byte past the size on record, so the read that finds the end needs
  // no second, larger buffer (and no copy of a file of many megabytes).
  std::string bytes;
  bytes.resize(
      std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, limit));
  std::size_t done = 0;
  while (done < limit) {
    if (done == bytes.size()) bytes.resize(std::min(limit, std::max<std::size_t>(done * 2, 4096)));
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qm::Unexpected{std::error_code(errno, std::system_category())};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// openat(2) relative to `dir`, never following a link at `name`.
int open_at(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int dir, const char* name) {
  struct stat info {};
  return ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The relative path's plain components; none for an empty path where that
// is allowed.
AppResult<std::vector<std::string_view>> parts_of(std::string_view relative, bool allow_empty) {
  if (relative.empty()) {
    if (allow_empty) return std::vector<std::string_view>();
    return qm::Unexpected{AppError::invalid("path must not be empty")};
  }
  auto parts = split_relative(relative);
  if (!parts) return qm::Unexpected{invalid_path(relative)};
  return std::move(*parts);
}

// The names of `canonical` below `folder` (it lies inside).
std::vector<std::string> names_below(const fs::path& canonical, const fs::path& folder) {
  std::vector<std::string> out;
  auto p = canonical.begin();
  for (auto q = folder.begin(); q != folder.end() && p != canonical.end(); ++q) ++p;
  for (; p != canonical.end(); ++p)
    if (!p->empty()) out.push_back(p->native());
  return out;
}

// An entry of the folder as its check by name found it, reached through
// descriptors from the folder's.
struct Reached {
  qm::UniqueFd dir;    // O_PATH: the directory that holds the entry
  std::string name;    // the entry's name there; empty when it is the folder itself
  fs::path canonical;  // where the check found it
};

// The directory that `names` lead to below `root`, opened one name at a
// time, never through a link. nullopt when a link stands at one of the
// names: it was swapped in after the check by name.
AppResult<std::optional<qm::UniqueFd>> walk_below(int root, const std::vector<std::string>& names) {
  qm::UniqueFd dir{open_at(root, ".", O_PATH | O_DIRECTORY)};
  if (!dir) return qm::Unexpected{errno_error(errno)};
  for (const std::string& name : names) {
    qm::UniqueFd next{open_at(dir.get(), name.c_str(), O_PATH | O_DIRECTORY)};
    if (!next) {
      const int error = errno;
      if (is_link_at(dir.get(), name.c_str())) return std::optional<qm::UniqueFd>();
      return qm::Unexpected{errno_error(error)};
    }
    dir = std::move(next);
  }
  return std::optional<qm::UniqueFd>(std::move(dir));
}

// Checks `parts` by name (the canonical path, inside the folder) and then
// reaches that path through descriptors. With `keep_last`, the last part is
// taken as it is named, not resolved, so that a link there stays the link.
// nullopt when the tree changed between the check and the walk.
AppResult<std::optional<Reached>> reach(const FolderHandle& folder,
                                        const std::vector<std::string_view>& parts,
                                        std::string_view relative, bool keep_last) {
  const std::vector<std::string_view> resolved(parts.begin(),
                                               parts.end() - (keep_last && !parts.empty() ? 1 : 0));
  fs::path canonical = folder.path;
  if (!resolved.empty())
    canonical = TRY(inside_folder(folder.path, join(folder.path, resolved), relative));
  std::vector<std::string> names = names_below(canonical, folder.path);
  std::string name;
  if (keep_last && !parts.empty()) {
    name = parts.back();
    canonical /= name;
  } else if (!names.empty()) {
    name = std::move(names.back());
    names.pop_back();
  }
  auto dir = TRY(walk_below(folder.fd.get(), names));
  if (!dir) return std::optional<Reached>();
  return std::optional<Reached>(Reached{std::move(*dir), std::move(name), std::move(canonical)});
}

// Runs `attempt` (a check by name, then its use through descriptors) once
// more when it met a link that its check had not seen. The check of the
// second round decides on what is there now; a second change in a row is
// not chased (ELOOP).
template <class T, class Attempt>
AppResult<T> with_recheck(Attempt attempt) {
  for (int round = 0; round < 2; ++round) {
    std::optional<T> done = TRY(attempt());
    if (done) return std::move(*done);
  }
  return qm::Unexpected{errno_error(ELOOP)};
}

// The regular file that `parts` name inside the folder, opened for reading
// without blocking (a FIFO is not waited on).
AppResult<qm::UniqueFd> open_inside(const FolderHandle& folder,
                                    const std::vector<std::string_view>& parts) {
  return with_recheck<qm::UniqueFd>([&]() -> AppResult<std::optional<qm::UniqueFd>> {
    auto reached = TRY(reach(folder, parts, {}, false));
    if (!reached) return std::nullopt;
    if (reached->name.empty()) return qm::Unexpected{errno_error(EISDIR)};
    qm::UniqueFd fd{
        open_at(reached->dir.get(), reached->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY)};
    if (!fd) {
      const int error = errno;
      if (is_link_at(reached->dir.get(), reached->name.c_str())) return std::nullopt;
      return qm::Unexpected{errno_error(error)};
    }
    return std::optional<qm::UniqueFd>(std::move(fd));
  });
}

// The ignore rules of one directory of the chain: its `.gitignore` then its
// `.ignore`, as one pattern list so that `.ignore`'s rules come later and
// win where both match.
struct IgnoreLevel {
  std::string root;  // relative to the project folder, "/"-joined; "" for the folder
  qm::IgnorePatterns patterns;
};

// `dir` holds the names from the folder down to the level's directory.
std::optional<IgnoreLevel> ignore_level(const FolderHandle& folder,
                                        std::vector<std::string_view> dir, std::string root) {
  std::string text;
  bool found = false;
  dir.emplace_back();
  for (const char* name : {".gitignore", ".ignore"}) {
    dir.back() = name;
    // A link counts as what it points to, as long as that is inside the
    // folder too.
    auto fd = open_inside(folder, dir);
    if (!fd) continue;
    // Kept to a sane size: an ignore file is a few lines, and a huge one
    // would only slow every poll of the view.
    auto bytes = read_regular(fd->get(), std::size_t{16} << 20);
    if (!bytes) continue;  // missing, a directory, a FIFO, unreadable: no rules
    found = true;
    text += bytes.value();
    text += '\n';
  }
  if (!found) return std::nullopt;
  return IgnoreLevel{std::move(root), qm::IgnorePatterns::parse(text)};
}

// Whether the chain ignores `path` (relative to the folder): each level asks
// about the path below its root and then about each parent as a directory,
// up to its root, stopping at the first match; deeper levels decide later.
bool is_ignored(const std::vector<IgnoreLevel>& chain, std::string_view path, bool is_dir) {
  bool ignored = false;
  for (const IgnoreLevel& level : chain) {
    std::string_view below = path;
    if (!level.root.empty()) below.remove_prefix(level.root.size() + 1);
    bool dir = is_dir;
    while (!below.empty()) {
      const auto match = level.patterns.matched(below, dir);
      if (match != qm::IgnorePatterns::Match::kNone) {
        ignored = match == qm::IgnorePatterns::Match::kIgnore;
        break;
      }
      const std::size_t slash = below.rfind('/');
      below = slash == std::string_view::npos ? std::string_view() : below.substr(0, slash);
      dir = true;
    }
  }
  return ignored;
}

std::optional<std::int64_t> modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

std::string relative_text(const fs::path& path, const fs::path& folder) {
  std::string out;
  auto p = path.begin();
  for (auto q = folder.begin(); q != folder.end(); ++q) ++p;
  for (; p != path.end(); ++p) {
    if (!out.empty()) out += '/';
    out += p->native();
  }
  return out;
}

// The MIME type of a name's extension, from the preview table.
std::optional<std::string> mime_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!qm::is_valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"},  {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"}, {"ico", "image/x-icon"}, {"pdf", "application/pdf"},
  };
  for (const auto& [extension, type] : kTypes)
    if (lower == extension) return std::string(type);
  return std::nullopt;
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                          kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = (b[i] << 16) | (rest > 1 ? b[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// Written with the streaming writer: a 10 MiB preview through the JSON
// document would be copied into it and escaped far more slowly.
std::string content_json(dto::PreviewKind kind, std::optional<std::string_view> text,
                         std::optional<std::string_view> raw_for_base64,
                         const std::optional<std::string>& mime, std::uint64_t size) {
  std::string encoded;
  if (raw_for_base64) append_base64(encoded, *raw_for_base64);
  std::string out;
  out.reserve(96 + (text ? text->size() + text->size() / 8 : 0) + encoded.size());
  qm::json::Writer w(out);
  w.begin_object().key("kind").string(dto::wire_name(kind)).key("text");
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
  w.key("base64");
  if (raw_for_base64) {
    w.string(encoded);
  } else {
    w.null();
  }
  w.key("mimeType");
  if (mime) {
    w.string(*mime);
  } else {
    w.null();
  }
  w.key("size").u64(size).end_object();
  return out;
}

}  // namespace

AppResult<FolderHandle> project_folder(const ProjectsContext& ctx,
                                       const std::optional<std::string>& project_id) {
  if (!project_id) return open_folder(TRY(ctx.state->active_profile())->dir / "workspace");
  FolderHandle folder = TRY(open_folder(TRY(project_row(ctx.state->app_db(), *project_id)).path));
  // Checked on what was opened, each time: the folder may have been
  // replaced (by a link into the data folder, say) since it was added.
  TRY(check_data_dir_overlap(folder.path, ctx.state->data_dir()));
  return folder;
}

AppResult<fs::path> resolve_artifact_path(const fs::path& folder, std::string_view relative,
                                          bool allow_empty) {
  const auto parts = TRY(parts_of(relative, allow_empty));
  if (parts.empty()) return folder;
  return inside_folder(folder, join(folder, parts), relative);
}

AppResult<std::vector<dto::ArtifactEntryDto>> list_artifact_entries(const FolderHandle& folder,
                                                                    std::string_view dir) {
  const auto parts = TRY(parts_of(dir, true));
  struct Start {
    qm::UniqueFd fd;
    fs::path canonical;
  };
  Start start = TRY(with_recheck<Start>([&]() -> AppResult<std::optional<Start>> {
    auto reached = TRY(reach(folder, parts, dir, false));
    if (!reached) return std::nullopt;
    const char* name = reached->name.empty() ? "." : reached->name.c_str();
    qm::UniqueFd fd{open_at(reached->dir.get(), name, O_RDONLY | O_DIRECTORY | O_NONBLOCK)};
    if (!fd) {
      const int error = errno;
      if (is_link_at(reached->dir.get(), name)) return std::nullopt;
      if (error == ENOTDIR) return qm::Unexpected{AppError::invalid("not a folder")};
      return qm::Unexpected{errno_error(error)};
    }
    return std::optional<Start>(Start{std::move(fd), std::move(reached->canonical)});
  }));

  const std::string start_rel = relative_text(start.canonical, folder.path);
  std::vector<IgnoreLevel> chain;
  {
    const std::vector<std::string> names = names_below(start.canonical, folder.path);
    std::vector<std::string_view> at;
    std::string rel;
    if (auto level = ignore_level(folder, at, rel)) chain.push_back(std::move(*level));
    for (const std::string& name : names) {
      at.push_back(name);
      if (!rel.empty()) rel += '/';
      rel += name;
      if (auto level = ignore_level(folder, at, rel)) chain.push_back(std::move(*level));
    }
  }

  DIR* stream = ::fdopendir(start.fd.get());
  if (!stream) return qm::Unexpected{errno_error(errno)};
  start.fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  const int fd = ::dirfd(stream);

  std::vector<dto::ArtifactEntryDto> out;
  std::string path;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) return qm::Unexpected{errno_error(errno)};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    // The directory entry's own type, where the file system gives one, lets
    // the ignore rules drop an entry before it costs a stat; links and
    // unknown types are stat'ed first, since their target decides. Only the
    // metadata of what a link points at is shown, wherever it is.
    struct stat info {};
    const bool typed = entry->d_type == DT_DIR || entry->d_type == DT_REG;
    if (!typed && ::fstatat(fd, entry->d_name, &info, 0) != 0) continue;  // a broken link
    const bool is_dir = typed ? entry->d_type == DT_DIR : S_ISDIR(info.st_mode);
    path.assign(start_rel);
    if (!path.empty()) path += '/';
    path += name;
    if (is_ignored(chain, path, is_dir)) continue;
    if (typed && ::fstatat(fd, entry->d_name, &info, 0) != 0) continue;  // a vanished file
    dto::ArtifactEntryDto item;
    item.path = qm::repair_utf8(path);
    std::replace(item.path.begin(), item.path.end(), '\\', '/');
    item.name = qm::repair_utf8(name);
    item.is_dir = is_dir;
    item.size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    item.modified_ms = modified_ms(info);
    out.push_back(std::move(item));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return out;
}

AppResult<std::string> read_artifact_json(const FolderHandle& folder, std::string_view relative,
                                          const std::function<void()>& before_read) {
  const auto parts = TRY(parts_of(relative, false));
  struct Target {
    std::string name;
    struct stat info {};
    qm::UniqueFd file;  // open only for a regular file within the limit
  };
  auto is_a_directory = [&] {
    return qm::Unexpected{AppError::invalid(fmt::format("'{}' is a directory", relative))};
  };
  Target target = TRY(with_recheck<Target>([&]() -> AppResult<std::optional<Target>> {
    auto reached = TRY(reach(folder, parts, relative, false));
    if (!reached) return std::nullopt;
    if (reached->name.empty()) return is_a_directory();  // the folder, named through a link
    Target out;
    out.name = std::move(reached->name);
    const int dir = reached->dir.get();
    if (::fstatat(dir, out.name.c_str(), &out.info, AT_SYMLINK_NOFOLLOW) != 0)
      return qm::Unexpected{errno_error(errno)};
    if (S_ISLNK(out.info.st_mode)) return std::nullopt;
    if (S_ISDIR(out.info.st_mode)) return is_a_directory();
    // A FIFO, socket or device has no content to preview, and opening or
    // reading one can block for as long as its other end likes; a file
    // over the limit is never read.
    if (!S_ISREG(out.info.st_mode) ||
        static_cast<std::uint64_t>(std::max<off_t>(out.info.st_size, 0)) > kPreviewSizeLimit)
      return std::optional<Target>(std::move(out));
    out.file.reset(open_at(dir, out.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!out.file) {
      const int error = errno;
      if (is_link_at(dir, out.name.c_str())) return std::nullopt;
      return qm::Unexpected{errno_error(error)};
    }
    return std::optional<Target>(std::move(out));
  }));

  auto size = static_cast<std::uint64_t>(std::max<off_t>(target.info.st_size, 0));
  const std::optional<std::string> mime = mime_type(target.name);
  if (!S_ISREG(target.info.st_mode))
    return content_json(dto::PreviewKind::Binary, std::nullopt, std::nullopt, mime, size);
  if (size > kPreviewSizeLimit)
    return content_json(dto::PreviewKind::TooLarge, std::nullopt, std::nullopt, mime, size);

  // One byte over the limit tells a file that grew since its metadata.
  auto bytes = read_regular(target.file.get(), kPreviewSizeLimit + 1, before_read);
  if (!bytes) {
    if (bytes.error() == qm::FsErrc::not_regular_file)
      return content_json(dto::PreviewKind::Binary, std::nullopt, std::nullopt, mime, size);
    return qm::Unexpected{io_error_to_app_error(bytes.error())};
  }
  const std::string& content = bytes.value();
  if (content.size() > kPreviewSizeLimit) {
    // Grown past the limit since it was looked at: the size on record would
    // call a file "too large" at a few bytes.
    std::uint64_t now_size = content.size();
    struct stat info {};
    if (::fstat(target.file.get(), &info) == 0)
      now_size = std::max(now_size, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
    return content_json(dto::PreviewKind::TooLarge, std::nullopt, std::nullopt, mime, now_size);
  }
  // What was read is the file as it is shown, also when it changed since.
  size = content.size();
  if (mime && mime->starts_with("image/"))
    return content_json(dto::PreviewKind::Image, std::nullopt, content, mime, size);
  if (qm::is_valid_utf8(content))
    return content_json(dto::PreviewKind::Text, content, std::nullopt, mime, size);
  return content_json(dto::PreviewKind::Binary, std::nullopt, std::nullopt, mime, size);
}

AppResult<void> delete_artifact(const FolderHandle& folder, std::string_view relative) {
  const auto parts = TRY(parts_of(relative, false));
  // The entry itself: its parent resolved, its own name kept, so that a link
  // is removed as a link and never through to what it points at. So the
  // folder itself, which is no entry of a directory inside it, is never
  // removed.
  const Reached entry =
      TRY(with_recheck<Reached>([&] { return reach(folder, parts, relative, true); }));
  // A directory goes after everything in it, however deep a user or an
  // agent made it; links are removed as themselves, never followed.
  if (const auto ec = qm::remove_tree_at(entry.dir.get(), entry.name.c_str()))
    return qm::Unexpected{io_error_to_app_error(ec)};
  return {};
}

qm::Result<void, std::string> add_artifact_handlers(ipc::CommandHandlers& handlers,
                                                    Context context) {
  // The listing and the preview answer with JSON text they write
  // themselves (a preview may carry megabytes of base64).
  TRY(handlers.bind("list_artifacts",
                    [ctx = context](const dto::ListArtifactsParams& params)
                        -> AppResult<ipc::Encoded<std::vector<dto::ArtifactEntryDto>>> {
                      const FolderHandle folder = TRY(project_folder(*ctx, params.project_id));
                      auto entries = TRY(list_artifact_entries(folder, params.dir.value_or("")));
                      std::string out;
                      out.reserve(entries.size() * 112 + 2);
                      qm::json::Writer w(out);
                      w.begin_array();
                      for (const auto& e : entries) {
                        w.begin_object().key("path").string(e.path).key("name").string(e.name);
                        w.key("isDir").boolean(e.is_dir).key("size").u64(e.size).key("modifiedMs");
                        if (e.modified_ms) {
                          w.i64(*e.modified_ms);
                        } else {
                          w.null();
                        }
                        w.end_object();
                      }
                      w.end_array();
                      return ipc::Encoded<std::vector<dto::ArtifactEntryDto>>{std::move(out)};
                    }));
  TRY(handlers.bind("read_artifact",
                    [ctx = context](const dto::ProjectPathParams& params)
                        -> AppResult<ipc::Encoded<dto::ArtifactContentDto>> {
                      const FolderHandle folder = TRY(project_folder(*ctx, params.project_id));
                      return ipc::Encoded<dto::ArtifactContentDto>{
                          TRY(read_artifact_json(folder, params.path))};
                    }));
  TRY(handlers.bind("delete_artifact",
                    [ctx = context](const dto::ProjectPathParams& params) -> AppResult<void> {
                      const FolderHandle folder = TRY(project_folder(*ctx, params.project_id));
                      return delete_artifact(folder, params.path);
                    }));
  return {};
}

}  // namespace quillmar::app::commands
