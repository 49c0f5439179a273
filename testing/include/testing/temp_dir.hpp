// A fresh, private directory for one test, removed with everything in it when
// the fixture goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace qm::testing {

class TempDir {
 public:
  // Creates a new 0700 directory under the system temp directory. Aborts the
  // test program when that is impossible: no test can run without it.
  explicit TempDir(std::string_view prefix = "qm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace qm::testing
