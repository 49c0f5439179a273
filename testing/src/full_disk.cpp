/*
 * Makes the disk look full below one directory by installing a write fault hook. The hook finds
 * the path behind each descriptor, ignores those outside the directory and charges the rest to a
 * byte budget. Hook and object share one State, guarded by its mutex, and the destructor replaces
 * the hook with an empty one.
 */
#include "testing/full_disk.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "support/fs.hpp"

namespace qm::testing {

struct FullDisk::State {
  std::string prefix;  // the canonical directory and a separator
  std::mutex mu;
  std::size_t room = 0;
  std::size_t failed = 0;
};

namespace {

// The path the descriptor was opened with, as the kernel knows it.
std::optional<std::string> path_of(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long path without an error, so a completely filled buffer counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

FullDisk::FullDisk(const std::filesystem::path& dir, std::size_t room)
    : state_(std::make_shared<State>()) {
  // The separator at the end keeps /tmp/a from matching /tmp/ab.
  state_->prefix = std::filesystem::weakly_canonical(dir).string() + "/";
  state_->room = room;
  qm::set_write_fault_hook(
      [state = state_](int fd, std::string_view bytes) -> std::optional<qm::WriteFault> {
        auto path = path_of(fd);
        if (!path || !path->starts_with(state->prefix)) return std::nullopt;
        std::lock_guard lk(state->mu);
        if (bytes.size() <= state->room) {
          state->room -= bytes.size();
          return std::nullopt;
        }
        // With 10 bytes of room, a 25-byte write gives a fault carrying 10.
        qm::WriteFault fault{state->room, std::error_code(ENOSPC, std::system_category())};
        state->room = 0;
        ++state->failed;
        return fault;
      });
}

FullDisk::~FullDisk() {
  qm::set_write_fault_hook({});
}

std::size_t FullDisk::failed_writes() const {
  std::lock_guard lk(state_->mu);
  return state_->failed;
}

}  // namespace qm::testing
