#include "support/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return Unexpected{"odd " + std::to_string(n)};
  return n / 2;
}

// TRY inside TRY, and an expression naming things the macro itself names:
// each TRY evaluates its expression once and hands on the first error.
Result<int, std::string> quarter(int n, int& calls) {
  const int name = n;
  auto counted = [&](int v) {
    ++calls;
    return half(v);
  };
  return TRY(counted(TRY(counted(name))));
}

TEST(ResultTry, NestedTryPassesValuesAndTheFirstError) {
  struct Case {
    int in;
    Result<int, std::string> out;
    int calls;
  };
  const Case cases[] = {
      {8, 2, 2},
      {7, Unexpected{std::string("odd 7")}, 1},
      {6, Unexpected{std::string("odd 3")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int calls = 0;
    const auto got = quarter(c.in, calls);
    EXPECT_EQ(calls, c.calls);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got.has_value()) {
      EXPECT_EQ(got.value(), c.out.value());
    } else {
      EXPECT_EQ(got.error(), c.out.error());
    }
  }
}

}  // namespace
}  // namespace qm
