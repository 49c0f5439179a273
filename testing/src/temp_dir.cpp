#include "testing/temp_dir.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/fs.hpp"

namespace qm::testing {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests may leave read-only or odd entries behind; give every directory its
  // owner's permissions back so that removal does not stop half-way.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
  // A tree deeper than the descriptor limit, which remove_all cannot take.
  if (ec) (void)qm::remove_tree_at(AT_FDCWD, path_.c_str());
}

}  // namespace qm::testing
