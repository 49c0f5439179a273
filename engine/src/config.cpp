// Locating and loading config.toml.
#include "engine/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_read.hpp"
#include "support/fs.hpp"

namespace quillmar {
namespace {

// $HOME when set and not empty, else the home directory of the password
// database entry of the real user.
std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    break;
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// The components of a path as compared for "the same path": repeated and
// trailing separators and "." components (except a leading one) drop out;
// ".." stays, as resolving it would need the disk (symbolic links).
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (!part.empty() && (part != "." || (i == 0 && out.empty()))) out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace

EngineResult<std::filesystem::path> config_dir() {
  std::optional<std::filesystem::path> home = home_directory();
  if (!home) return qm::Unexpected{EngineError::config("Could not determine home directory")};
  return *home / ".quillmar";
}

EngineResult<std::filesystem::path> config_path() {
  return TRY(config_dir()) / "config.toml";
}

EngineResult<Config> load_config() {
  return load_agent_config(TRY(config_path()));
}

EngineResult<Config> load_agent_config(const std::filesystem::path& path) {
  auto text = read_bounded_text_file(path, kMaxSettingsFileBytes);
  if (!text) {
    if (text.error().io_code() != std::errc::no_such_file_or_directory) {
      return qm::Unexpected{std::move(text).error()};
    }
    // The hint to create the file fits only the file that init creates. A
    // failing second look-up of the home directory just drops the hint.
    std::string hint;
    if (auto def = config_path(); def && same_path(*def, path)) {
      hint = " Run `quillmar init` to create one.";
    }
    return qm::Unexpected{
        EngineError::config("Config file not found at " + path.string() + "." + hint)};
  }
  // Unknown keys are no concern of a load: they were skipped while parsing.
  return std::move(TRY(parse_config(*text)).config);
}

}  // namespace quillmar
