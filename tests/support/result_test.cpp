#include "support/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Reading the wrong side of a result is a broken invariant: the process
// ends, but first names the line that asked.
TEST(ResultDeathTest, ReadingTheMissingSideNamesTheCaller) {
  Result<int, std::string> failed = Unexpected{std::string("no")};
  Result<int, std::string> ok = 1;
  Result<void, std::string> failed_void = Unexpected{std::string("no")};
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\).*result_test\\.cpp:[0-9]+");
  EXPECT_DEATH((void)ok.error(), "Result::error\\(\\).*result_test\\.cpp:[0-9]+");
  EXPECT_DEATH(failed_void.value(), "Result::value\\(\\).*result_test\\.cpp:[0-9]+");
}

}  // namespace
}  // namespace qm
