#include "app/shell/allocator.hpp"

#include <malloc.h>

namespace quillmar::app::shell {

void tune_allocator() {
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
}

}  // namespace quillmar::app::shell
