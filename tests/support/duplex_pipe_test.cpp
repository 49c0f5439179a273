/*
 * Checks a connected pair of pipe ends, where bytes written to one are read from the other, in
 * both directions. Closing or destroying an end lets the peer read what is buffered and then gives
 * end of file, while a stop or a local close turns a pending call into an error.
 */
#include "support/duplex_pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qm {
namespace {

std::string read_to_end(PipeEnd& end) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = end.read(buf, {});
    // Zero bytes is end of file. An error ends the loop too, so it shows up only as text missing
    // from the comparison.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(DuplexPipe, CarriesBytesBothWaysAndEndsWithEndOfFile) {
  auto [a, b] = make_duplex_pipe();
  ASSERT_TRUE(a.write("ping", {}));
  ASSERT_TRUE(b.write("pong", {}));
  a.close_write();
  b.close_write();
  EXPECT_EQ(read_to_end(b), "ping");
  EXPECT_EQ(read_to_end(a), "pong");
}

TEST(DuplexPipe, DestroyingAnEndGivesEndOfFileAndFailsWrites) {
  auto [a, b] = make_duplex_pipe();
  ASSERT_TRUE(b.write("last words", {}));
  b = PipeEnd();  // destroyed: its buffered bytes are still readable
  EXPECT_EQ(read_to_end(a), "last words");
  auto w = a.write("anyone?", {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), PipeError::kClosed);
}

TEST(DuplexPipe, ClosedEndRefusesItsOwnCalls) {
  auto [a, b] = make_duplex_pipe();
  a.close();
  EXPECT_FALSE(a.is_open());
  char c;
  ASSERT_FALSE(a.read({&c, 1}, {}));
  EXPECT_EQ(a.read({&c, 1}, {}).error(), PipeError::kClosed);
  EXPECT_EQ(a.write("x", {}).error(), PipeError::kClosed);
  EXPECT_TRUE(b.is_open());
}

TEST(DuplexPipe, StopEndsWaitsForDataAndForRoom) {
  auto [a, b] = make_duplex_pipe(16);
  std::stop_source stop;
  stop.request_stop();
  char c;
  auto r = a.read({&c, 1}, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PipeError::kStopped);

  // Fills the capacity of 16, so the next byte has to wait for room.
  ASSERT_TRUE(a.write(std::string(16, 'x'), {}));  // exactly full
  auto w = a.write("y", stop.get_token());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), PipeError::kStopped);
}

TEST(DuplexPipe, CloseFromAnotherThreadWakesABlockedReader) {
  auto [a, b] = make_duplex_pipe();
  // Starts as a success, so the check below passes only if the reader stored an error.
  Result<std::size_t, PipeError> r = std::size_t{99};
  std::thread reader([&, &a = a] {
    char c;
    r = a.read({&c, 1}, {});
  });
  // May run before or after the read begins to wait; both orders must end in kClosed.
  a.close();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PipeError::kClosed);
}

TEST(DuplexPipe, WritesFarBeyondCapacityArriveWholeAndInOrder) {
  auto [a, b] = make_duplex_pipe(1024);
  std::string data;
  // The pattern shifts every 26 bytes, so misplaced blocks show: i = 0 gives 'a', i = 26 gives
  // 'b'.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>('a' + i % 26 + i / 26 % 3));
  std::thread writer([&, &a = a] {
    EXPECT_TRUE(a.write(data, {}));
    a.close_write();
  });
  std::string got = read_to_end(b);
  writer.join();
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace qm
