// Whole-file helpers for test fixtures; they throw on failure, which fails
// the calling test.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qm::testing {

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// Creates a FIFO (mode 0600) at `p`.
void make_fifo(const std::filesystem::path& p);
// Opens the FIFO at `p` for writing without waiting and closes it again: a
// reader blocked opening it, or reading it, then sees the end of its input.
// False when no reader had it open.
bool pass_writer_through(const std::filesystem::path& p);
// Prints `why` and aborts the test program.
[[noreturn]] void give_up(const std::string& why);

// Runs `read`, a call that reads the FIFO at `fifo` (directly or through a
// link), on a thread of its own and gives its result. A reader that waits
// for a writer would hang the test; after `limit` the FIFO is given writers
// that leave at once until the call returns, and `in_time` tells the test
// that this was needed.
template <class F>
std::invoke_result_t<F&> read_fifo_bounded(const std::filesystem::path& fifo, F read, bool& in_time,
                                           std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, std::move(read));
  in_time = done.wait_for(limit) == std::future_status::ready;
  for (int tries = 0; done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++tries) {
    // Stuck somewhere no writer can reach: end the run rather than hang it.
    if (tries == 200) give_up("the read of " + fifo.string() + " never returned");
    pass_writer_through(fifo);
  }
  return done.get();
}

}  // namespace qm::testing
