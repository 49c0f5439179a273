// The message file never grows past what a read takes in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/conversation_store.hpp"
#include "engine/file_read.hpp"
#include "support/fs.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

using ::testing::HasSubstr;

// Makes the message file `size` bytes long, ending in a line feed: holes
// before it, so no disk space is taken. Only the append is tried on it.
void make_sparse_messages_file(const std::filesystem::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, "\n", 1, size - 1), 1);
  ::close(fd);
}

struct FileEnd {
  off_t size = 0;
  char last = 0;
};

FileEnd file_end(const std::filesystem::path& path) {
  FileEnd end;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return end;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    end.size = st.st_size;
    if (::pread(fd, &end.last, 1, st.st_size - 1) != 1) end.last = 0;
  }
  ::close(fd);
  return end;
}

// A history one line short of the read limit takes a line that fits exactly
// and refuses one byte more, writing nothing of it: a file past the limit
// would make every later read of the conversation fail.
TEST(ConversationFileLimit, AppendsStopAtTheSizeAReadTakesIn) {
  qm::testing::TempDir dir("qm-conversation-limit");
  const qm::Uuid id = qm::Uuid::new_v4();
  const auto path = messages_path(dir.path(), id);
  const Message reply{Role::Assistant, {TextBlock{std::string(100, 'x')}}};
  const off_t line = static_cast<off_t>(write_message(reply).size() + 1);
  const off_t limit = static_cast<off_t>(kMaxMessagesFileBytes);

  make_sparse_messages_file(path, limit - line + 1);
  auto refused = append_message(dir.path(), id, reply);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineErrorKind::Io);
  EXPECT_EQ(refused.error().io_code(), qm::make_error_code(qm::FsErrc::too_large));
  EXPECT_THAT(refused.error().display(), HasSubstr("1 GiB"));
  EXPECT_THAT(refused.error().display(), HasSubstr("start a new session"));
  EXPECT_EQ(file_end(path).size, limit - line + 1);
  EXPECT_EQ(file_end(path).last, '\n');

  make_sparse_messages_file(path, limit - line);
  auto taken = append_message(dir.path(), id, reply);
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_EQ(file_end(path).size, limit);
  EXPECT_EQ(file_end(path).last, '\n');
}

}  // namespace
}  // namespace quillmar
