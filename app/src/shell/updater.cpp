#include "app/shell/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <system_error>
#include <vector>

#include "app/shell/minisign.hpp"
#include "support/fs.hpp"
#include "support/json_reader.hpp"
#include "support/subprocess.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;

struct Version {
  std::vector<std::uint64_t> core;
  std::vector<std::string_view> pre;
};

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version v;
  const auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      const auto dot = pre.find('.');
      if (pre.substr(0, dot).empty()) return std::nullopt;
      v.pre.push_back(pre.substr(0, dot));
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  while (true) {
    const auto dot = core.find('.');
    std::uint64_t n = 0;
    if (!parse_number(core.substr(0, dot), n)) return std::nullopt;
    v.core.push_back(n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (v.core.size() != 3) return std::nullopt;
  return v;
}

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // A release ranks above any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    std::uint64_t na = 0;
    std::uint64_t nb = 0;
    const bool da = parse_number(a[i], na);
    const bool db = parse_number(b[i], nb);
    if (da && db) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (da != db) {
      return da ? -1 : 1;
    } else if (const int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

AppError refused_url(std::string_view url) {
  return AppError::invalid(fmt::format(
      "refusing to fetch '{}': updates come over HTTPS only (plain HTTP only from 127.0.0.1)",
      url));
}

// "N minutes", "N seconds" or "N ms", whichever is whole.
std::string duration_text(std::chrono::milliseconds limit) {
  const auto n = limit.count();
  if (n > 0 && n % 60000 == 0) return fmt::format("{} minute{}", n / 60000, n == 60000 ? "" : "s");
  if (n > 0 && n % 1000 == 0) return fmt::format("{} second{}", n / 1000, n == 1000 ? "" : "s");
  return fmt::format("{} ms", n);
}

// One GET of the updater: the client's settings and the words of its
// errors.
struct Transfer {
  qm::HttpClientOptions http;
  std::string_view failed;  // what every error's text starts with
  std::string too_long;     // the whole text when http.total_timeout runs out

  AppError error(const qm::HttpError& e) const {
    if (e.kind() == qm::HttpErrorKind::kTotalTimeout && !too_long.empty())
      return AppError::other(too_long);
    return AppError::other(fmt::format("{}: {}", failed, e.display()));
  }
};

AppResult<qm::HttpResponse> open_get(const Transfer& transfer, const std::string& url,
                                     std::stop_token stop) {
  if (!is_allowed_update_url(url)) return qm::Unexpected{refused_url(url)};
  auto client = qm::HttpClient::create(transfer.http);
  if (!client.has_value()) {
    return qm::Unexpected{
        AppError::other(fmt::format("{}: {}", transfer.failed, client.error().display()))};
  }
  auto response = client.value()->get(url, {}, stop);
  if (!response.has_value()) return qm::Unexpected{transfer.error(response.error())};
  return std::move(response).value();
}

// Hands the body to `sink` piece by piece as it arrives, at most `limit`
// bytes in all; only one piece is held at a time.
AppResult<void> read_body(const Transfer& transfer, qm::HttpResponse& response, std::size_t limit,
                          std::stop_token stop,
                          const std::function<AppResult<void>(std::string_view)>& sink) {
  std::size_t total = 0;
  std::string piece;
  while (true) {
    piece.clear();
    auto more = response.read_into(piece, stop);
    if (!more.has_value()) return qm::Unexpected{transfer.error(more.error())};
    if (!more.value()) return {};
    total += piece.size();
    if (total > limit) {
      return qm::Unexpected{AppError::other(
          fmt::format("{}: the answer is larger than {} bytes", transfer.failed, limit))};
    }
    TRY(sink(piece));
  }
}

// The installed tree of `settings`, when it is one.
AppResult<fs::path> installed_tree(const UpdaterSettings& settings, std::string_view failed) {
  const fs::path target = settings.install_dir.lexically_normal();
  std::error_code ec;
  if (!target.is_absolute() || !target.has_filename() || !fs::is_directory(target, ec)) {
    return qm::Unexpected{
        AppError::other(fmt::format("{}: '{}' is not an installed tree", failed, target.string()))};
  }
  return target;
}

AppError step_failed(std::string_view failed, std::string_view step, std::error_code error) {
  return AppError::other(fmt::format("{}: {}: {}", failed, step, error.message()));
}

// Staging directories are named "." + the tree's name + ".update-" and six
// characters of mkdtemp's, beside the tree.
std::string staging_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".update-";
}
constexpr std::size_t kStagingSuffixLength = 6;

bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kStagingSuffixLength || !name.starts_with(prefix))
    return false;
  const std::string_view suffix = name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A fresh directory beside the tree, so that what is staged there is on the
// tree's file system and moves in by rename. It is held under an exclusive
// lock for as long as it is in use: the tidying at start
// (remove_leftover_update_staging) of another program installed in the same
// tree takes only what nobody holds.
struct StagingDir {
  fs::path path;
  qm::UniqueFd lock;
};

AppResult<StagingDir> make_staging_dir(const fs::path& target, std::string_view failed) {
  std::string pattern =
      (target.parent_path() / (staging_prefix(target) + std::string(kStagingSuffixLength, 'X')))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return qm::Unexpected{step_failed(failed, "creating the staging directory",
                                      std::error_code(errno, std::generic_category()))};
  }
  qm::UniqueFd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const std::error_code error(errno, std::generic_category());
    ::rmdir(pattern.c_str());
    return qm::Unexpected{step_failed(failed, "creating the staging directory", error)};
  }
  return StagingDir{fs::path(pattern), std::move(lock)};
}

// Checks the staged file itself, mapped rather than read, so that an
// archive of any size is never copied into memory.
AppResult<void> verify_file(const fs::path& file, std::string_view signature,
                            const MinisignPublicKey& key) {
  constexpr std::string_view kFailed = "cannot check the downloaded update";
  auto fd = qm::open_fd(file, O_RDONLY);
  if (!fd.has_value()) return qm::Unexpected{step_failed(kFailed, "opening it", fd.error())};
  struct stat st {};
  if (::fstat(fd.value().get(), &st) != 0) {
    return qm::Unexpected{
        step_failed(kFailed, "reading it", std::error_code(errno, std::generic_category()))};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return verify_minisign({}, signature, key);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.value().get(), 0);
  if (map == MAP_FAILED) {
    return qm::Unexpected{
        step_failed(kFailed, "reading it", std::error_code(errno, std::generic_category()))};
  }
  ::madvise(map, size, MADV_SEQUENTIAL);
  auto verified =
      verify_minisign(std::string_view(static_cast<const char*>(map), size), signature, key);
  ::munmap(map, size);
  return verified;
}

std::optional<std::string> string_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

AppError bad_manifest(std::string_view why) {
  return AppError::other(fmt::format("the update manifest {}", why));
}

// Where an install keeps, in its staging directory, the paths (below the
// tree, each ended by a NUL) of what it carries from the old tree into the
// new one: a run killed between carrying them and the swap left them in the
// unpacked tree, and the tidying at the next start puts them back before it
// removes anything.
constexpr const char* kKeptList = "kept";

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// What the tree `from` holds that the tree `to` does not (the user's data
// folder kept beside the program, a file of their own), by its path below
// the trees: whatever the update installs is in `to`, the rest is the
// user's. Only folders that both trees have are looked into; links are not
// followed. A folder of `from` that `to` has something else in place of
// would be lost with what it holds, and the data folder `data` (when it is
// in `from`) must not get what `to` has there: both are refused, naming the
// place in `shown` (the tree as the user knows it).
AppResult<std::vector<fs::path>> kept_in_tree(const fs::path& from, const fs::path& to,
                                              const fs::path& shown,
                                              const std::optional<FileId>& data,
                                              std::string_view failed) {
  std::vector<fs::path> kept;
  std::vector<fs::path> folders{fs::path()};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(from / folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return qm::Unexpected{step_failed(failed, "reading the installed tree", ec)};
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path rel = folder / name;
      struct stat old_st {};
      struct stat new_st {};
      if (::lstat((from / rel).c_str(), &old_st) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile: nothing to keep
        return qm::Unexpected{step_failed(failed, "reading the installed tree",
                                          std::error_code(errno, std::generic_category()))};
      }
      if (::lstat((to / rel).c_str(), &new_st) != 0) {
        if (errno != ENOENT) {
          return qm::Unexpected{step_failed(failed, "reading the unpacked update",
                                            std::error_code(errno, std::generic_category()))};
        }
        kept.push_back(rel);
        continue;
      }
      if (!S_ISDIR(old_st.st_mode)) continue;  // the update installs it anew
      if (data && data->dev == old_st.st_dev && data->ino == old_st.st_ino) {
        return qm::Unexpected{AppError::other(fmt::format(
            "{}: the update installs {} where the data folder is; nothing was changed. Start "
            "Quillmar Studio with a data folder outside its installed tree, then install again",
            failed, (shown / rel).string()))};
      }
      if (!S_ISDIR(new_st.st_mode)) {
        return qm::Unexpected{AppError::other(fmt::format(
            "{}: the update puts a file in place of the folder {}, which would be removed with "
            "whatever is in it; nothing was changed",
            failed, (shown / rel).string()))};
      }
      folders.push_back(rel);
    }
  }
  return kept;
}

// Moves `path` of the tree `from` to the same place in `to`, never over
// anything.
bool move_one(const fs::path& from, const fs::path& to, const fs::path& path) {
  return ::renameat2(AT_FDCWD, (from / path).c_str(), AT_FDCWD, (to / path).c_str(),
                     RENAME_NOREPLACE) == 0;
}

// Moves the first `count` of `paths` back from `to` to `from`, last first.
void move_back(const fs::path& from, const fs::path& to, const std::vector<fs::path>& paths,
               std::size_t count) {
  while (count-- > 0) (void)move_one(to, from, paths[count]);
}

// Moves each of `paths` from the tree `from` to the same place in `to`,
// never over anything. On a failure what was moved goes back, and the
// error names the step.
AppResult<void> move_kept(const fs::path& from, const fs::path& to,
                          const std::vector<fs::path>& paths, std::string_view failed) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!move_one(from, to, paths[i])) {
      const std::error_code error(errno, std::generic_category());
      move_back(from, to, paths, i);
      return qm::Unexpected{step_failed(
          failed, fmt::format("moving {} into the new tree", (from / paths[i]).string()), error)};
    }
  }
  return {};
}

// Writes the list of `paths` to the staging directory `dir` (see
// kKeptList), on disk before anything is moved.
AppResult<void> write_kept_list(const fs::path& dir, const std::vector<fs::path>& paths,
                                std::string_view failed) {
  std::string list;
  for (const fs::path& path : paths) {
    list += path.string();
    list += '\0';
  }
  auto fd = qm::open_fd(dir / kKeptList, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.has_value())
    return qm::Unexpected{step_failed(failed, "noting what it keeps", fd.error())};
  if (auto written = qm::write_all(fd.value().get(), list); !written.has_value()) {
    return qm::Unexpected{step_failed(failed, "noting what it keeps", written.error())};
  }
  if (::fsync(fd.value().get()) != 0) {
    return qm::Unexpected{step_failed(failed, "noting what it keeps",
                                      std::error_code(errno, std::generic_category()))};
  }
  return {};
}

// Puts back into the installed tree `target` what the install that left the
// staging directory `dir` behind had carried into the tree it unpacked
// there, when the tree lacks it (the run was killed before the swap).
void put_back_kept(const fs::path& dir, const fs::path& target) {
  auto list = qm::read_file(dir / kKeptList, std::size_t{1} << 24);
  if (!list.has_value()) return;
  std::string_view rest = list.value();
  std::vector<fs::path> paths;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) break;
    paths.emplace_back(std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }
  for (const fs::path& path : paths) {
    if (!path.empty() && path.is_relative()) (void)move_one(dir / "tree", target, path);
  }
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

bool is_allowed_update_url(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (url.substr(0, kHttps.size()) == kHttps) return url.size() > kHttps.size();
  if (url.substr(0, kLoopback.size()) != kLoopback) return false;
  // The authority must end right after the address or its port: no
  // "http://127.0.0.1.example.com" nor "http://127.0.0.1@elsewhere".
  const std::string_view rest = url.substr(kLoopback.size());
  if (rest.empty() || rest[0] == '/') return true;
  if (rest[0] != ':') return false;
  const auto end = rest.find('/');
  const std::string_view port = rest.substr(1, end == std::string_view::npos ? rest.npos : end - 1);
  return !port.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AppResult<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings,
                                                      std::stop_token stop) {
  if (settings.endpoint.empty()) return std::optional<UpdateInfo>{};
  std::string url = replace_all(settings.endpoint, "{{target}}", settings.target);
  url = replace_all(std::move(url), "{{arch}}", settings.arch);
  url = replace_all(std::move(url), "{{current_version}}", settings.current_version);
  const Transfer transfer{settings.http, "update check failed", {}};
  auto response = TRY(open_get(transfer, url, stop));
  std::string body;
  TRY(read_body(transfer, response, kMaxManifestBytes, stop, [&](std::string_view piece) {
    body += piece;
    return AppResult<void>{};
  }));
  const std::uint16_t status = response.status();
  if (status == 204) return std::optional<UpdateInfo>{};
  if (status < 200 || status > 299) {
    return qm::Unexpected{
        AppError::other(fmt::format("update check failed: the server answered HTTP {}", status))};
  }
  auto parsed = qm::json::read(body);
  if (!parsed.has_value()) {
    return qm::Unexpected{bad_manifest("is not valid JSON: " + parsed.error().to_string())};
  }
  const Json manifest = parsed.value().root().to_ordered_json();
  if (!manifest.is_object()) return qm::Unexpected{bad_manifest("is not a JSON object")};

  UpdateInfo info;
  info.current_version = settings.current_version;
  info.raw_json = manifest;
  auto version = string_member(manifest, "version");
  if (!version) return qm::Unexpected{bad_manifest("has no version")};
  const auto order = compare_versions(*version, settings.current_version);
  if (!order) {
    return qm::Unexpected{bad_manifest(fmt::format("names no valid version: '{}'", *version))};
  }
  if (*order <= 0) return std::optional<UpdateInfo>{};
  info.version = *version;
  if (!info.version.empty() && (info.version[0] == 'v' || info.version[0] == 'V')) {
    info.version.erase(0, 1);
  }
  info.date = string_member(manifest, "pub_date");
  info.notes = string_member(manifest, "notes");

  const Json* entry = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    const std::string key = settings.target + "-" + settings.arch;
    if (!platforms->is_object() || !platforms->contains(key)) {
      return qm::Unexpected{bad_manifest(fmt::format("has no update for {}", key))};
    }
    entry = &(*platforms)[key];
    if (!entry->is_object()) return qm::Unexpected{bad_manifest(fmt::format("'{}' is wrong", key))};
  }
  auto update_url = string_member(*entry, "url");
  auto signature = string_member(*entry, "signature");
  if (!update_url || !signature) return qm::Unexpected{bad_manifest("lacks url or signature")};
  info.url = std::move(*update_url);
  info.signature = std::move(*signature);
  return std::optional<UpdateInfo>{std::move(info)};
}

StagedUpdate::StagedUpdate(fs::path dir, qm::UniqueFd lock)
    : dir_(std::move(dir)), archive_(dir_ / "update.tar.gz"), lock_(std::move(lock)) {}

StagedUpdate::StagedUpdate(StagedUpdate&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      archive_(std::exchange(other.archive_, {})),
      lock_(std::move(other.lock_)) {}

StagedUpdate& StagedUpdate::operator=(StagedUpdate&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    archive_ = std::exchange(other.archive_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

StagedUpdate::~StagedUpdate() {
  remove();
}

void StagedUpdate::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  dir_.clear();
  lock_.reset();
}

void remove_leftover_update_staging(const UpdaterSettings& settings) {
  const fs::path target = settings.install_dir.lexically_normal();
  if (!target.is_absolute() || !target.has_filename()) return;
  const std::string prefix = staging_prefix(target);
  qm::UniqueFd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  std::vector<std::string> leftovers;
  {
    const int listing = ::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (is_staging_name(entry->d_name, prefix)) leftovers.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : leftovers) {
    // Only a directory, as mkdtemp made it, and only one that nobody holds:
    // a download or an install of another run of this tree is still in it.
    qm::UniqueFd held(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    put_back_kept(target.parent_path() / name, target);
    (void)qm::remove_tree_at(parent.get(), name.c_str());
  }
}

AppResult<StagedUpdate> download_update(const UpdaterSettings& settings, const UpdateInfo& update,
                                        std::stop_token stop) {
  constexpr std::string_view kCannotStage = "cannot stage the update";
  // The key is checked first: without a usable one nothing is downloaded.
  const auto key = TRY(parse_minisign_public_key(settings.public_key));
  if (!is_allowed_update_url(update.url)) return qm::Unexpected{refused_url(update.url)};
  const fs::path target = TRY(installed_tree(settings, kCannotStage));
  // Removed again on every way out but the last.
  StagingDir dir = TRY(make_staging_dir(target, kCannotStage));
  StagedUpdate staged(std::move(dir.path), std::move(dir.lock));

  Transfer transfer{settings.http, "update download failed",
                    fmt::format("update download took longer than {}",
                                duration_text(settings.download_time_limit))};
  transfer.http.total_timeout = settings.download_time_limit;
  auto response = TRY(open_get(transfer, update.url, stop));
  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) {
    return qm::Unexpected{AppError::other(
        fmt::format("update download failed: the server answered HTTP {}", status))};
  }
  auto file = qm::open_fd(staged.archive(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file.has_value()) {
    return qm::Unexpected{step_failed(kCannotStage, "creating the archive file", file.error())};
  }
  TRY(read_body(transfer, response, kMaxArchiveBytes, stop, [&](std::string_view piece) {
    if (auto written = qm::write_all(file.value().get(), piece); !written.has_value())
      return AppResult<void>{
          qm::Unexpected{step_failed(kCannotStage, "writing the archive", written.error())}};
    return AppResult<void>{};
  }));
  if (auto closed = file.value().close(); !closed.has_value()) {
    return qm::Unexpected{step_failed(kCannotStage, "writing the archive", closed.error())};
  }
  // What is checked is the file as staged, the very bytes install reads.
  TRY(verify_file(staged.archive(), update.signature, key));
  return staged;
}

AppResult<void> install_update(const UpdaterSettings& settings, const fs::path& archive) {
  constexpr std::string_view kCannotInstall = "cannot install the update";
  const fs::path target = TRY(installed_tree(settings, kCannotInstall));
  std::error_code ec;
  const auto fail = [&](std::string_view step, std::error_code error) {
    return qm::Unexpected{step_failed(kCannotInstall, step, error)};
  };

  // Unpacked beside the tree, so that the swap is a rename on one file system.
  StagingDir held = TRY(make_staging_dir(target, kCannotInstall));
  const fs::path staging = held.path;
  struct Cleanup {
    StagingDir dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir.path, ignored);
    }
  } cleanup{std::move(held)};

  const fs::path tree = staging / "tree";
  if (!fs::create_directory(tree, ec)) return fail("creating the staging directory", ec);
  fs::permissions(tree, fs::status(target).permissions(), ec);

  qm::SpawnOptions tar;
  tar.argv = {"tar",         "--extract",   "--gzip",         "--file", archive.string(),
              "--directory", tree.string(), "--no-same-owner"};
  tar.pipe_stdout = false;
  auto child = qm::Subprocess::spawn(tar);
  if (!child.has_value()) return fail("running tar", child.error());
  std::string errors;
  if (auto err = child.value().take_stderr()) {
    // tar reports little; read it all before waiting so it never blocks.
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(err.get(), buf, sizeof buf)) > 0) {
      if (errors.size() < 4096) errors.append(buf, static_cast<std::size_t>(n));
    }
  }
  auto status = child.value().wait();
  if (!status.has_value() || !status.value().success()) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
    return qm::Unexpected{AppError::other(
        fmt::format("cannot install the update: the archive could not be unpacked{}{}",
                    errors.empty() ? "" : ": ", errors))};
  }

  // What the user keeps in the tree (a data folder beside the program,
  // files of their own) goes into the new tree first: the old one is
  // removed once swapped out. Whatever cannot go refuses the update here,
  // with the old tree as it was.
  const std::optional<FileId> data = file_id(settings.data_dir);
  const std::vector<fs::path> kept = TRY(kept_in_tree(target, tree, target, data, kCannotInstall));
  TRY(write_kept_list(staging, kept, kCannotInstall));
  TRY(move_kept(target, tree, kept, kCannotInstall));
  const auto undo_keep = [&] { move_back(target, tree, kept, kept.size()); };

  // One atomic exchange: the tree is never missing, even for a moment.
  fs::path swapped_out = tree;
  if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) {
      undo_keep();
      return fail("swapping in the new tree", std::error_code(err, std::generic_category()));
    }
    // A file system without the exchange: two renames, undone on failure.
    swapped_out = staging / "old";
    fs::rename(target, swapped_out, ec);
    if (ec) {
      undo_keep();
      return fail("moving the old tree aside", ec);
    }
    fs::rename(tree, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::rename(swapped_out, target, ignored);
      undo_keep();
      return fail("moving the new tree in", ec);
    }
  }
  // What the running program made in the old tree while it was being
  // carried goes too, as far as it can.
  if (auto late = kept_in_tree(swapped_out, target, target, data, kCannotInstall)) {
    (void)move_kept(swapped_out, target, late.value(), kCannotInstall);
  }
  return {};
}

}  // namespace quillmar::app::shell
