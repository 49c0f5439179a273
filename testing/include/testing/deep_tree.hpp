// Fixtures for walks of trees deeper than a process can hold a descriptor
// or a stack frame for per level.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <functional>

namespace qm::testing {

// Makes the folder `top` (its parent must exist) and below it a chain of
// `depth` folders named "d", the deepest holding a file "f" and a link "l"
// to "/". Holds one descriptor at a time, so any depth can be made; throws
// on failure.
void make_folder_chain(const std::filesystem::path& top, std::size_t depth);

// `base` with folders named "p…" below it (1 to 100 characters each), making
// a path of exactly `length` characters; nothing is made.
std::filesystem::path path_of_length(const std::filesystem::path& base, std::size_t length);

// Runs `body` on a thread whose stack is `stack_bytes` long and waits for it.
// A walk that recurses once per level overflows it and kills the program.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Lowers the process's soft limit of open descriptors to what is open now
// plus `headroom` for as long as it lives, then puts the old limit back.
// Only for a test that opens nothing on other threads meanwhile.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(std::size_t headroom);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// The descriptors this process has open now.
std::size_t open_descriptors();

}  // namespace qm::testing
