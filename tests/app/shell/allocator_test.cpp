#include "app/shell/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::app::shell {
namespace {

// The arenas the C library's allocator has made so far.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int count = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1))
    ++count;
  return count;
}

// Agent restarts end threads and start others, many at once. However many
// run together, they share the program's few arenas, so that what ended
// threads freed is reused rather than kept in arenas of their own.
TEST(AllocatorTest, ThreadsRunningTogetherShareAFewArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the C library's allocator";
#endif
  // In a fresh process, as the program sets the allocator up before its
  // first thread: this one's threads may have made arenas already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tune_allocator();
        constexpr int kThreads = 32;
        std::barrier all_hold(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&] {
            std::vector<void*> blocks;
            for (int j = 0; j < 64; ++j) blocks.push_back(std::malloc(4096));
            all_hold.arrive_and_wait();
            for (void* b : blocks) std::free(b);
          });
        }
        for (auto& t : threads) t.join();
        std::fprintf(stderr, "arenas: %d\n", arena_count());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "arenas: [12]\n");
}

}  // namespace
}  // namespace quillmar::app::shell
