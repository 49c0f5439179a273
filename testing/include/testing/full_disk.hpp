// A full disk without filling one: the write fault of support/fs.hpp aimed at
// the files under one directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace qm::testing {

// While it lives, every qm::write_all to a file under `dir` fails with ENOSPC
// once `room` more bytes have landed there; the write that crosses the limit
// lands in part, as on a real disk. Writes elsewhere, and operations that
// need no new space (rename, unlink, truncate, time stamps), go through. One
// per process at a time; its destructor removes the fault.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& dir, std::size_t room = 0);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // How many writes failed so far: a test checks that the fault was met.
  std::size_t failed_writes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm::testing
