// The ignore-aware directory walk.
//
// Each directory is read whole (getdents64) before any of its entries is
// judged, because the ignore files it holds apply to its own entries. Its
// descriptor stays open while the walk is below it, so every entry is opened
// with openat() relative to its directory: no path is resolved twice and no
// symbolic link below the starting path is ever followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/walk.hpp"
#include "walk/internal.hpp"

namespace qm {

namespace walk_detail {

std::optional<std::string> read_regular_file(int dir_fd, const char* name, std::size_t max_bytes) {
  int raw = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return std::nullopt;
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (out.size() > max_bytes) return std::nullopt;  // it grew meanwhile
      out.resize(out.size() * 2);
    }
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return out;
}

}  // namespace walk_detail

namespace {

using walk_detail::read_regular_file;

struct Entry {
  std::uint32_t name_offset;
  std::uint32_t name_length;
  unsigned char type;  // DT_*
};

// What a directory's listing says about the files that steer the walk.
struct Markers {
  bool ignore = false;
  bool gitignore = false;
  bool jj = false;
  unsigned char git = DT_UNKNOWN;  // the type of its ".git" entry, when it has one
  bool has_git_entry = false;
};

struct Level {
  // Where the paths relative to this directory start in the path text.
  std::size_t rel_start = 0;
  std::optional<IgnorePatterns> ignore;
  std::optional<IgnorePatterns> gitignore;
  std::optional<IgnorePatterns> exclude;
  bool has_git = false;
};

// The directories of the branch that keep their descriptor open: the
// innermost ones. One further out is closed, and opened again from its
// child ("..") when the walk climbs back to it.
constexpr std::size_t kOpenFrames = 8;

struct Frame {
  UniqueFd fd;  // closed while kOpenFrames deeper frames are open
  dev_t dev = 0;
  ino_t ino = 0;
  std::string names;  // each name followed by a NUL
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::size_t path_length = 0;  // this directory's path in the path text
  Markers markers;
};

std::optional<IgnorePatterns> parse_if_any(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto patterns = IgnorePatterns::parse(*text);
  if (patterns.empty()) return std::nullopt;
  return patterns;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The info/exclude file of the repository whose ".git" entry lives in the
// directory `dir_fd` / `dir_path`: inside ".git" when that is a directory; when
// it is a file (a linked worktree or a submodule), inside the directory its
// "gitdir:" line names, or that directory's common directory.
std::optional<IgnorePatterns> read_exclude(int dir_fd, const std::string& dir_path,
                                           unsigned char git_type) {
  if (git_type == DT_DIR) return parse_if_any(read_regular_file(dir_fd, ".git/info/exclude"));
  auto text = read_regular_file(dir_fd, ".git", 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view line = trim_line(std::string_view(*text).substr(0, text->find('\n')));
  if (!line.starts_with("gitdir:")) return std::nullopt;
  std::filesystem::path gitdir(std::string(trim_line(line.substr(7))));
  if (gitdir.is_relative()) gitdir = std::filesystem::path(dir_path) / gitdir;
  std::filesystem::path common = gitdir;
  if (auto c = read_regular_file(AT_FDCWD, (gitdir / "commondir").c_str(), 64 * 1024)) {
    std::filesystem::path p(std::string(trim_line(*c)));
    common = p.is_relative() ? gitdir / p : p;
  }
  return parse_if_any(read_regular_file(AT_FDCWD, (common / "info" / "exclude").c_str()));
}

WalkKind kind_of(unsigned char type) noexcept {
  switch (type) {
    case DT_REG:
      return WalkKind::kFile;
    case DT_DIR:
      return WalkKind::kDirectory;
    case DT_LNK:
      return WalkKind::kSymlink;
    default:
      return WalkKind::kOther;
  }
}

unsigned char type_from_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

class Walk {
 public:
  Walk(const WalkOptions& options, const WalkVisitor& visit) : options_(options), visit_(visit) {}

  void run(const std::filesystem::path& root);
  void run_at(int dir, const std::filesystem::path& path);

 private:
  // Reads the whole listing of `fd` into `frame`.
  std::error_code read_listing(int fd, Frame& frame);
  Level make_level(int fd, const std::string& dir_path, std::size_t rel_start,
                   const Markers& markers);
  void push_level(Level level);
  void pop_level();
  void push_parent_levels();
  bool is_ignored(bool is_dir);
  const IgnorePatterns* global_patterns();
  // Opens the directory `name` of `parent_fd` (the path text already names
  // it) and pushes its frame; reports an error item when that fails.
  // Returns false when the visitor asked to stop.
  bool enter(int parent_fd, const char* name, std::size_t depth);
  bool report_error(std::size_t depth, int dir_fd, std::string_view name, std::error_code ec);
  // Opens the innermost frame's directory again, as the ".." of `child`
  // (the frame just left), checked to be the directory that was entered.
  std::error_code reopen_innermost(int child);
  // Sets the path text to `root` made absolute and normal.
  void set_root_path(const std::filesystem::path& root);
  // Walks everything below the starting directory, `start_name` of
  // `start_dir`, once it has been reported.
  void walk_from(int start_dir, const char* start_name);

  const WalkOptions& options_;
  const WalkVisitor& visit_;
  std::string path_;
  std::vector<Level> levels_;  // outermost first; the innermost is the current directory's
  std::size_t git_levels_ = 0;
  std::vector<Frame> frames_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  bool global_loaded_ = false;
  std::optional<IgnorePatterns> global_;
};

std::error_code Walk::read_listing(int fd, Frame& frame) {
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer_.data() + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (name.front() == '.') {
        // Hidden entries are never visited; only the ones that steer the
        // walk are remembered.
        if (name == ".gitignore") {
          frame.markers.gitignore = true;
        } else if (name == ".ignore") {
          frame.markers.ignore = true;
        } else if (name == ".git") {
          frame.markers.has_git_entry = true;
          frame.markers.git = d->d_type;
        } else if (name == ".jj") {
          frame.markers.jj = true;
        }
        continue;
      }
      frame.entries.push_back({static_cast<std::uint32_t>(frame.names.size()),
                               static_cast<std::uint32_t>(name.size()), d->d_type});
      frame.names.append(name);
      frame.names.push_back('\0');
    }
  }
}

Level Walk::make_level(int fd, const std::string& dir_path, std::size_t rel_start,
                       const Markers& markers) {
  Level level;
  level.rel_start = rel_start;
  level.has_git = markers.has_git_entry || markers.jj;
  if (markers.ignore) level.ignore = parse_if_any(read_regular_file(fd, ".ignore"));
  // A .gitignore only counts inside a repository: at or below a directory
  // that has one.
  if (level.has_git || git_levels_ > 0) {
    if (markers.gitignore) level.gitignore = parse_if_any(read_regular_file(fd, ".gitignore"));
  }
  if (markers.has_git_entry) {
    unsigned char type = markers.git;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) type = type_from_mode(st.st_mode);
    }
    level.exclude = read_exclude(fd, dir_path, type);
  }
  return level;
}

void Walk::push_level(Level level) {
  if (level.has_git) ++git_levels_;
  levels_.push_back(std::move(level));
}

void Walk::pop_level() {
  if (levels_.back().has_git) --git_levels_;
  levels_.pop_back();
}

// The ignore files of every ancestor of the starting directory, from "/"
// down. Their paths are prefixes of the starting path, so the relative path
// of any entry below it is a suffix of the entry's path text.
void Walk::push_parent_levels() {
  std::vector<std::size_t> ends;  // lengths of the ancestors' path texts
  for (std::size_t i = 1; i < path_.size(); ++i) {
    if (path_[i] == '/') ends.push_back(i);
  }
  std::string dir;
  auto add = [&](std::size_t length) {
    dir = length == 0 ? std::string("/") : path_.substr(0, length);
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) {
      push_level(Level{length == 0 ? 1 : length + 1});
      return;
    }
    UniqueFd fd(raw);
    Markers m;
    struct stat st {};
    m.ignore = true;  // read_regular_file tells whether they exist
    m.gitignore = true;
    if (::fstatat(fd.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      m.has_git_entry = true;
      m.git = type_from_mode(st.st_mode);
    }
    m.jj = ::fstatat(fd.get(), ".jj", &st, AT_SYMLINK_NOFOLLOW) == 0;
    push_level(make_level(fd.get(), dir, length == 0 ? 1 : length + 1, m));
  };
  add(0);
  for (std::size_t end : ends) add(end);
}

const IgnorePatterns* Walk::global_patterns() {
  if (!global_loaded_) {
    global_loaded_ = true;
    if (options_.git_global_excludes) {
      global_ = parse_if_any(read_regular_file(AT_FDCWD, options_.git_global_excludes->c_str()));
    }
  }
  return global_ ? &*global_ : nullptr;
}

bool Walk::is_ignored(bool is_dir) {
  using M = IgnorePatterns::Match;
  const std::string_view path(path_);
  auto rel = [&](const Level& l) { return path.substr(l.rel_start); };

  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (!it->ignore) continue;
    M m = it->ignore->matched(rel(*it), is_dir);
    if (m != M::kNone) return m == M::kIgnore;
  }
  if (git_levels_ == 0) return false;

  M gi = M::kNone, ex = M::kNone;
  const Level* repo = nullptr;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (gi == M::kNone && it->gitignore) gi = it->gitignore->matched(rel(*it), is_dir);
    if (ex == M::kNone && it->exclude) ex = it->exclude->matched(rel(*it), is_dir);
    if (it->has_git) {
      repo = &*it;
      break;  // ignore files above the repository's root do not count
    }
  }
  if (gi != M::kNone) return gi == M::kIgnore;
  if (ex != M::kNone) return ex == M::kIgnore;
  if (repo) {
    // Patterns of the global file are relative to the repository's root.
    if (const IgnorePatterns* global = global_patterns()) {
      return global->matched(rel(*repo), is_dir) == M::kIgnore;
    }
  }
  return false;
}

bool Walk::report_error(std::size_t depth, int dir_fd, std::string_view name, std::error_code ec) {
  WalkItem item;
  item.kind = WalkKind::kError;
  item.path = path_;
  item.depth = depth;
  item.dir_fd = dir_fd;
  item.name = name;
  item.error = ec;
  return visit_(item) != WalkStep::kStop;
}

bool Walk::enter(int parent_fd, const char* name, std::size_t depth) {
  int raw = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    return report_error(depth, parent_fd, name, {errno, std::system_category()});
  }
  Frame frame;
  frame.fd = UniqueFd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0)
    return report_error(depth, parent_fd, name, {errno, std::system_category()});
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  if (auto ec = read_listing(raw, frame)) return report_error(depth, parent_fd, name, ec);
  frame.path_length = path_.size();
  std::size_t rel_start = path_.size() == 1 ? 1 : path_.size() + 1;
  push_level(make_level(raw, path_, rel_start, frame.markers));
  frames_.push_back(std::move(frame));
  // However deep the tree, the walk holds only a few descriptors.
  if (frames_.size() > kOpenFrames) frames_[frames_.size() - kOpenFrames - 1].fd.reset();
  return true;
}

std::error_code Walk::reopen_innermost(int child) {
  Frame& frame = frames_.back();
  UniqueFd up(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!up) return {errno, std::system_category()};
  struct stat st {};
  if (::fstat(up.get(), &st) != 0) return {errno, std::system_category()};
  // Moved elsewhere since it was entered: its ".." is no longer the
  // directory the walk came down from, which is out of reach now.
  if (st.st_dev != frame.dev || st.st_ino != frame.ino) return make_error_code(FsErrc::tree_moved);
  frame.fd = std::move(up);
  return {};
}

void Walk::set_root_path(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path abs = root.is_absolute() ? root : std::filesystem::absolute(root, ec);
  if (ec) abs = root;
  path_ = abs.lexically_normal().string();
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

void Walk::run(const std::filesystem::path& root) {
  set_root_path(root);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    report_error(0, AT_FDCWD, path_, {errno, std::system_category()});
    return;
  }
  WalkItem root_item;
  root_item.kind = kind_of(type_from_mode(st.st_mode));
  root_item.path = path_;
  root_item.depth = 0;
  root_item.dir_fd = AT_FDCWD;
  root_item.name = path_;
  WalkStep step = visit_(root_item);
  if (root_item.kind != WalkKind::kDirectory || step != WalkStep::kContinue) return;
  walk_from(AT_FDCWD, path_.c_str());
}

void Walk::run_at(int dir, const std::filesystem::path& path) {
  set_root_path(path);
  struct stat st {};
  int err = ::fstat(dir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) {
    report_error(0, dir, ".", {err, std::system_category()});
    return;
  }
  WalkItem root_item;
  root_item.kind = WalkKind::kDirectory;
  root_item.path = path_;
  root_item.depth = 0;
  root_item.dir_fd = dir;
  root_item.name = ".";
  if (visit_(root_item) != WalkStep::kContinue) return;
  walk_from(dir, ".");
}

void Walk::walk_from(int start_dir, const char* start_name) {
  if (path_.size() > 1 && path_.front() == '/') push_parent_levels();
  if (!enter(start_dir, start_name, 0)) return;

  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    if (frame.next == frame.entries.size()) {
      const UniqueFd child = std::move(frame.fd);
      pop_level();
      frames_.pop_back();
      if (frames_.empty()) break;
      path_.resize(frames_.back().path_length);
      if (!frames_.back().fd) {
        if (auto ec = reopen_innermost(child.get())) {
          // Nothing further out can be reached from here: the walk ends.
          report_error(frames_.size() - 1, -1, ".", ec);
          return;
        }
      }
      continue;
    }
    const Entry entry = frame.entries[frame.next++];
    const int dir_fd = frame.fd.get();
    const char* name = frame.names.data() + entry.name_offset;
    const std::size_t depth = frames_.size();

    path_.resize(frame.path_length);
    if (path_.size() != 1) path_.push_back('/');
    path_.append(name, entry.name_length);

    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(dir_fd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!report_error(depth, dir_fd, {name, entry.name_length},
                          {errno, std::system_category()}))
          return;
        continue;
      }
      type = type_from_mode(est.st_mode);
    }
    const bool is_dir = type == DT_DIR;
    if (is_ignored(is_dir)) continue;

    WalkItem item;
    item.kind = kind_of(type);
    item.path = path_;
    item.depth = depth;
    item.dir_fd = dir_fd;
    item.name = std::string_view(name, entry.name_length);
    const WalkStep step = visit_(item);
    if (step == WalkStep::kStop) return;
    if (is_dir && step == WalkStep::kContinue) {
      if (!enter(dir_fd, name, depth)) return;
    }
  }
}

}  // namespace

void walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const WalkVisitor& visit) {
  Walk(options, visit).run(root);
}

void walk_directory(int dir, const std::filesystem::path& path, const WalkOptions& options,
                    const WalkVisitor& visit) {
  Walk(options, visit).run_at(dir, path);
}

FsResult<UniqueFd> open_walk_item(const WalkItem& item) {
  // The starting path is followed as given; everything below it is not.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (item.depth > 0) flags |= O_NOFOLLOW;
  for (;;) {
    int fd = ::openat(item.dir_fd, item.name.data(), flags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Unexpected{std::error_code(errno, std::system_category())};
  }
}

}  // namespace qm
