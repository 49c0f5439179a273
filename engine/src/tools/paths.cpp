#include "engine/tools/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace quillmar {

namespace fs = std::filesystem;

namespace {

// The components that make a path what it is: an empty name (left by a
// trailing separator) and "." after the first component change nothing.
std::vector<fs::path> meaningful_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    if (c == "." && !out.empty()) continue;
    out.push_back(c);
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return meaningful_components(a) == meaningful_components(b);
}

// Resolves "." and ".." by the names alone; ".." never climbs above the root.
fs::path normalise_lexically(const fs::path& candidate) {
  fs::path out;
  for (const auto& c : candidate) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= c;
  }
  return out;
}

// `path` below `root`, both canonical and `path` within `root`.
fs::path relative_below(const fs::path& path, const fs::path& root) {
  auto skip = meaningful_components(root).size();
  fs::path out;
  for (const auto& c : meaningful_components(path)) {
    if (skip > 0) {
      --skip;
      continue;
    }
    out /= c;
  }
  return out;
}

// A name with a NUL byte cannot be handed to the system: it would be cut
// there and name something else. No query succeeds for it.
bool has_nul(const fs::path& p) {
  return p.native().find('\0') != std::string::npos;
}

bool exists_following_links(const fs::path& p) {
  struct stat st;
  return !has_nul(p) && ::stat(p.c_str(), &st) == 0;
}

bool is_symlink_itself(const fs::path& p) {
  struct stat st;
  return !has_nul(p) && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

EngineResult<fs::path> canonical_or_io(const fs::path& p) {
  if (has_nul(p)) {
    return qm::Unexpected{EngineError::io(std::make_error_code(std::errc::invalid_argument))};
  }
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  return c;
}

EngineError inaccessible(const fs::path& dir) {
  return EngineError::tool_execution("directory '" + dir.string() + "' is inaccessible");
}

// The system sees a path only up to its first NUL byte, so a request such
// as "link\0" would be checked as one path and opened as another. The
// message shows each NUL as "\0" so that the cut is visible in it.
EngineError holds_nul(std::string_view requested) {
  std::string shown;
  for (char c : requested) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return EngineError::tool_execution("path '" + shown + "' contains a NUL byte");
}

EngineError outside(std::string_view requested, const fs::path& work_dir) {
  return EngineError::tool_execution("path '" + std::string(requested) +
                                     "' is outside the work directory '" + work_dir.string() + "'");
}

}  // namespace

bool path_is_within(const fs::path& path, const fs::path& root) {
  auto p = meaningful_components(path);
  auto r = meaningful_components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

EngineResult<ResolvedPath> resolve_tool_target(const ToolContext& ctx, std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) return qm::Unexpected{holds_nul(requested)};
  std::error_code ec;
  const fs::path root = fs::canonical(ctx.work_dir, ec);
  if (ec) return qm::Unexpected{inaccessible(ctx.work_dir)};

  fs::path base = root;
  if (ctx.cwd && !same_path(*ctx.cwd, ctx.work_dir)) {
    base = fs::canonical(*ctx.cwd, ec);
    if (ec) return qm::Unexpected{inaccessible(*ctx.cwd)};
  }

  const fs::path requested_path{std::string(requested)};
  const fs::path candidate = requested_path.is_absolute() ? requested_path : base / requested_path;
  const fs::path normalised = normalise_lexically(candidate);

  if (exists_following_links(normalised)) {
    fs::path canonical = TRY(canonical_or_io(normalised));
    if (!path_is_within(canonical, root)) return qm::Unexpected{outside(requested, ctx.work_dir)};
    ResolvedPath out;
    out.beneath = relative_below(canonical, root);
    out.path = std::move(canonical);
    out.root = root;
    out.existed = true;
    return out;
  }

  if (is_symlink_itself(normalised)) {
    return qm::Unexpected{EngineError::tool_execution("path '" + std::string(requested) +
                                                      "' is a dangling symlink (work directory: '" +
                                                      ctx.work_dir.string() + "')")};
  }

  // Nothing is there yet: the nearest ancestor that exists decides.
  fs::path ancestor = normalised;
  while (ancestor.has_relative_path()) {
    ancestor = ancestor.parent_path();
    if (!exists_following_links(ancestor)) continue;
    fs::path canonical = TRY(canonical_or_io(ancestor));
    if (!path_is_within(canonical, root)) return qm::Unexpected{outside(requested, ctx.work_dir)};
    ResolvedPath out;
    out.beneath = relative_below(canonical, root) / relative_below(normalised, ancestor);
    out.path = normalised;
    out.root = root;
    out.existed = false;
    return out;
  }
  return qm::Unexpected{EngineError::tool_execution(
      "path '" + std::string(requested) + "' has no accessible ancestor within the filesystem")};
}

EngineResult<fs::path> resolve_tool_path(const ToolContext& ctx, std::string_view requested) {
  ResolvedPath r = TRY(resolve_tool_target(ctx, requested));
  return std::move(r.path);
}

namespace {

// A symbolic link stands where the check saw none.
struct LinkSwappedIn {};

template <class T>
using OpenStep = qm::Result<T, std::variant<LinkSwappedIn, std::error_code>>;

std::error_code last_error() {
  return {errno, std::system_category()};
}

bool is_link_at(int dir, const fs::path& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_at(int dir, const fs::path& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

OpenStep<qm::UniqueFd> open_beneath(const ResolvedPath& resolved, OpenIntent intent) {
  using Fail = std::variant<LinkSwappedIn, std::error_code>;
  qm::UniqueFd dir{::open(resolved.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!dir) return qm::Unexpected{Fail{last_error()}};

  std::vector<fs::path> names = meaningful_components(resolved.beneath);
  if (has_nul(resolved.beneath)) {
    return qm::Unexpected{Fail{std::make_error_code(std::errc::invalid_argument)}};
  }
  if (names.empty()) {
    // The work directory itself.
    if (intent != OpenIntent::Directory && intent != OpenIntent::Search) {
      return qm::Unexpected{Fail{std::make_error_code(std::errc::is_a_directory)}};
    }
    qm::UniqueFd fd{open_at(dir.get(), ".", O_RDONLY | O_DIRECTORY)};
    if (!fd) return qm::Unexpected{Fail{last_error()}};
    return fd;
  }

  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const fs::path& name = names[i];
    int fd = open_at(dir.get(), name, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT && intent == OpenIntent::Write) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return qm::Unexpected{Fail{last_error()}};
      }
      fd = open_at(dir.get(), name, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) {
      std::error_code ec = last_error();
      if (is_link_at(dir.get(), name)) return qm::Unexpected{Fail{LinkSwappedIn{}}};
      return qm::Unexpected{Fail{ec}};
    }
    dir.reset(fd);
  }

  const fs::path& last = names.back();
  int flags = 0;
  switch (intent) {
    case OpenIntent::Read:
      // Non-blocking so that a FIFO cannot hold the call forever.
      flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
      break;
    case OpenIntent::Write:
      flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY;
      break;
    case OpenIntent::Directory:
      flags = O_RDONLY | O_DIRECTORY;
      break;
    case OpenIntent::Search:
      // Either kind opens this way; fstat tells which it was.
      flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
      break;
  }
  qm::UniqueFd fd{open_at(dir.get(), last, flags, 0666)};
  if (!fd) {
    std::error_code ec = last_error();
    if (is_link_at(dir.get(), last)) return qm::Unexpected{Fail{LinkSwappedIn{}}};
    return qm::Unexpected{Fail{ec}};
  }
  if (intent == OpenIntent::Directory) return fd;

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return qm::Unexpected{Fail{last_error()}};
  if (S_ISDIR(st.st_mode)) {
    if (intent == OpenIntent::Search) return fd;
    return qm::Unexpected{Fail{std::make_error_code(std::errc::is_a_directory)}};
  }
  if (!S_ISREG(st.st_mode)) {
    return qm::Unexpected{Fail{qm::make_error_code(qm::FsErrc::not_regular_file)}};
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

EngineResult<qm::UniqueFd> open_resolved(const ToolContext& ctx, std::string_view requested,
                                         const ResolvedPath& resolved, OpenIntent intent,
                                         ResolvedPath* opened) {
  auto first = open_beneath(resolved, intent);
  if (first) {
    if (opened) *opened = resolved;
    return std::move(first).value();
  }
  if (auto* ec = std::get_if<std::error_code>(&first.error())) {
    return qm::Unexpected{EngineError::io(*ec)};
  }
  // The tree changed since the check: the rule decides again on what is
  // there now, and a second change in a row is not chased further.
  ResolvedPath again = TRY(resolve_tool_target(ctx, requested));
  auto second = open_beneath(again, intent);
  if (second) {
    if (opened) *opened = std::move(again);
    return std::move(second).value();
  }
  if (auto* ec = std::get_if<std::error_code>(&second.error())) {
    return qm::Unexpected{EngineError::io(*ec)};
  }
  return qm::Unexpected{
      EngineError::io(std::make_error_code(std::errc::too_many_symbolic_link_levels))};
}

}  // namespace quillmar
