#include "app/shell/allocator.hpp"

#include <malloc.h>

namespace quillmar::app::shell {

void tune_allocator() {
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
  // A thread that finds every arena busy gets a new one, up to eight per
  // core, and an arena other than the first lives in mappings of at most
  // 64 MiB, which with the trim threshold above it never gives back. Every
  // agent restart brings new threads, and the arenas they landed in kept
  // what they freed: hundreds of MiB after a few hundred restarts. Two
  // arenas are reused by whatever thread comes next; the program's threads
  // mostly wait, so they seldom queue for one.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace quillmar::app::shell
