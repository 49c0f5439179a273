/*
 * Injects file errors by wrapping the system file operations. FullDisk charges writes to a byte
 * budget and fails with ENOSPC when one does not fit, while FailNthCall counts the calls of one
 * chosen operation and fails the nth. Both keep their counters under a mutex and release it before
 * the real call.
 */
#include "testing/file_faults.hpp"

#include <cerrno>

namespace qm::testing {

namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

}  // namespace

FullDisk::FullDisk(std::optional<std::size_t> room)
    : FileOpsWrapper(qm::system_file_ops()), room_(room) {}

void FullDisk::fill(std::size_t room) {
  qm::MutexLock lk(mu_);
  room_ = room;
}

std::size_t FullDisk::failed_writes() const {
  qm::MutexLock lk(mu_);
  return failed_;
}

qm::FsResult<void> FullDisk::write(int fd, std::string_view bytes) {
  std::size_t lands = bytes.size();
  {
    qm::MutexLock lk(mu_);
    // Without a value the disk has no limit, until fill() sets one.
    if (room_) {
      if (bytes.size() <= *room_) {
        *room_ -= bytes.size();
      } else {
        // With 10 bytes left, a 25-byte write lands 10 and then fails. The next non-empty write
        // lands nothing and fails too.
        lands = *room_;
        *room_ = 0;
        ++failed_;
      }
    }
  }
  // The bytes are written outside the lock: the disk may be slow, and other
  // writers need not wait for it.
  if (lands == bytes.size()) return FileOpsWrapper::write(fd, bytes);
  // An error from the real write is returned here and takes the place of ENOSPC.
  TRY(FileOpsWrapper::write(fd, bytes.substr(0, lands)));
  return qm::Unexpected{errno_code(ENOSPC)};
}

const char* to_string(FileOp op) noexcept {
  switch (op) {
    case FileOp::Open:
      return "open";
    case FileOp::Write:
      return "write";
    case FileOp::Sync:
      return "sync";
    case FileOp::Rename:
      return "rename";
  }
  return "?";
}

// An error code with value 0 tests as false and is replaced by EIO, so a strike cannot report
// success.
FailNthCall::FailNthCall(FileOp op, std::size_t n, std::error_code error)
    : FileOpsWrapper(qm::system_file_ops()),
      op_(op),
      n_(n),
      error_(error ? error : errno_code(EIO)) {}

bool FailNthCall::fired() const {
  qm::MutexLock lk(mu_);
  return fired_;
}

bool FailNthCall::strikes(FileOp op) {
  if (op != op_) return false;
  qm::MutexLock lk(mu_);
  // Comparing for equality makes the fault strike once: with n = 2, call 1 passes, call 2 fails
  // and call 3 passes again.
  if (++calls_ != n_) return false;
  fired_ = true;
  return true;
}

qm::FsResult<qm::UniqueFd> FailNthCall::open(const std::filesystem::path& path, int flags,
                                             unsigned mode) {
  if (strikes(FileOp::Open)) return qm::Unexpected{error_};
  return FileOpsWrapper::open(path, flags, mode);
}

qm::FsResult<void> FailNthCall::write(int fd, std::string_view bytes) {
  if (strikes(FileOp::Write)) {
    // Half the bytes, rounded down, reach the file before the error, so the caller meets a torn
    // write: 5 of 11.
    TRY(FileOpsWrapper::write(fd, bytes.substr(0, bytes.size() / 2)));
    return qm::Unexpected{error_};
  }
  return FileOpsWrapper::write(fd, bytes);
}

qm::FsResult<void> FailNthCall::sync(int fd) {
  if (strikes(FileOp::Sync)) return qm::Unexpected{error_};
  return FileOpsWrapper::sync(fd);
}

qm::FsResult<void> FailNthCall::rename(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (strikes(FileOp::Rename)) return qm::Unexpected{error_};
  return FileOpsWrapper::rename(from, to);
}

}  // namespace qm::testing
