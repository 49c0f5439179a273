// How a tree's removal tells the mount a file is on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qm::fs_detail {

// The mount an open file is on: its device, and the mount's own id where the
// kernel gives one (Linux 5.8 on).
struct MountOf {
  dev_t dev = 0;
  std::uint64_t id = 0;
  bool has_id = false;
};

// Whether two files are on one mount. Where both mount ids are known they
// alone decide: a bind mount shares its device with the file system it
// shows, and a btrfs subvolume has a device of its own on its parent's
// mount. Elsewhere the device decides.
bool same_mount(const MountOf& a, const MountOf& b);

// The mount of the file open as `fd`; nullopt (errno set) when it cannot be
// read.
std::optional<MountOf> mount_of(int fd);

}  // namespace qm::fs_detail
