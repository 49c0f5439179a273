#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "support/concurrency.hpp"
#include "support/fs.hpp"

namespace qm {

namespace {

class FsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qm.fs"; }
  std::string message(int ev) const override {
    switch (static_cast<FsErrc>(ev)) {
      case FsErrc::invalid_utf8:
        return "stream did not contain valid UTF-8";
      case FsErrc::too_large:
        return "file is larger than allowed";
      case FsErrc::not_regular_file:
        return "not a regular file";
      case FsErrc::not_owned:
        return "not owned by the current user";
      case FsErrc::insecure_permissions:
        return "directory is accessible to other users";
    }
    return "unknown file error";
  }
};

}  // namespace

const std::error_category& fs_category() noexcept {
  static const FsCategory category;
  return category;
}

std::error_code make_error_code(FsErrc e) noexcept {
  return {static_cast<int>(e), fs_category()};
}

void UniqueFd::reset(int fd) noexcept {
  // close() is never retried on EINTR: on Linux the descriptor is already
  // released then, and a retry could close a descriptor another thread just
  // got.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FsResult<void> UniqueFd::close() noexcept {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return Unexpected{std::error_code(errno, std::system_category())};
  }
  return {};
}

FsResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Unexpected{std::error_code(errno, std::system_category())};
  }
}

namespace {

std::atomic<bool> fault_hook_installed{false};
Mutex fault_hook_mu;
std::shared_ptr<const WriteFaultHook> fault_hook QM_GUARDED_BY(fault_hook_mu);

std::optional<WriteFault> injected_fault(int fd, std::string_view bytes) {
  if (!fault_hook_installed.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<const WriteFaultHook> hook;
  {
    MutexLock lk(fault_hook_mu);
    hook = fault_hook;
  }
  // Called without the lock: the hook may take locks of its own, and another
  // thread may install a new hook meanwhile.
  if (!hook) return std::nullopt;
  return (*hook)(fd, bytes);
}

FsResult<void> write_fully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{std::error_code(errno, std::system_category())};
    }
    if (n == 0) {
      // write(2) of a non-empty buffer returning 0 means no progress is
      // possible; report it instead of spinning.
      return Unexpected{std::make_error_code(std::errc::io_error)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void set_write_fault_hook(WriteFaultHook hook) {
  MutexLock lk(fault_hook_mu);
  fault_hook = hook ? std::make_shared<const WriteFaultHook>(std::move(hook)) : nullptr;
  fault_hook_installed.store(fault_hook != nullptr, std::memory_order_release);
}

FsResult<void> write_all(int fd, std::string_view bytes) {
  if (auto fault = injected_fault(fd, bytes)) {
    TRY(write_fully(fd, bytes.substr(0, std::min(fault->lands, bytes.size()))));
    return Unexpected{fault->error};
  }
  return write_fully(fd, bytes);
}

}  // namespace qm
