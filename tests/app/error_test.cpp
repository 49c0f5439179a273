#include "app/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fs.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

TEST(IoErrorToAppError, MissingIsNotFoundAndEverythingElseOther) {
  qm::testing::TempDir dir;
  auto missing = qm::read_text_file(dir / "absent" / "config.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_error_to_app_error(missing.error()),
            AppError::not_found("No such file or directory"));

  auto directory = qm::read_text_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(io_error_to_app_error(directory.error()), AppError::other("Is a directory"));

  EXPECT_EQ(io_error_to_app_error(qm::make_error_code(qm::FsErrc::invalid_utf8)),
            AppError::other("stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace quillmar::app
