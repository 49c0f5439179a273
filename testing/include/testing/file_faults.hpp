// File-system faults without a broken disk: wrappers of qm::FileOps that a
// test hands to the code under test in place of the system's calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "support/concurrency.hpp"
#include "support/fs.hpp"

namespace qm::testing {

// A disk that fills up: writes land until `room` more bytes have landed; the
// write that crosses the limit lands in part and fails with ENOSPC, as on a
// real disk, and later writes land nothing. Opens, syncs and renames need no
// new space and go through. Without a room it has no limit until fill().
// Thread-safe.
class FullDisk final : public qm::FileOpsWrapper {
 public:
  explicit FullDisk(std::optional<std::size_t> room = std::nullopt);

  // From now on only `room` more bytes land.
  void fill(std::size_t room);
  // How many writes failed so far: a test checks that the fault was met.
  std::size_t failed_writes() const;

  qm::FsResult<void> write(int fd, std::string_view bytes) override;

 private:
  mutable qm::Mutex mu_;
  std::optional<std::size_t> room_ QM_GUARDED_BY(mu_);
  std::size_t failed_ QM_GUARDED_BY(mu_) = 0;
};

enum class FileOp { Open, Write, Sync, Rename };
const char* to_string(FileOp op) noexcept;

// Makes the n-th call (from 1) of one operation fail with `error` (EIO when
// not given); every other call goes through. A failing write first lands
// half of its bytes, so that what a cut-off write leaves behind is seen.
// Thread-safe.
class FailNthCall final : public qm::FileOpsWrapper {
 public:
  FailNthCall(FileOp op, std::size_t n, std::error_code error = {});

  // Whether the fault was met: a test that expects an error checks it came
  // from here.
  bool fired() const;

  qm::FsResult<qm::UniqueFd> open(const std::filesystem::path& path, int flags,
                                  unsigned mode) override;
  qm::FsResult<void> write(int fd, std::string_view bytes) override;
  qm::FsResult<void> sync(int fd) override;
  qm::FsResult<void> rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) override;

 private:
  // Counts a call of `op`; true when it is the one to fail.
  bool strikes(FileOp op);

  const FileOp op_;
  const std::size_t n_;
  const std::error_code error_;
  mutable qm::Mutex mu_;
  std::size_t calls_ QM_GUARDED_BY(mu_) = 0;
  bool fired_ QM_GUARDED_BY(mu_) = false;
};

}  // namespace qm::testing
