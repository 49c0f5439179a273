/*
 * Checks that a status code is turned into its number, a space and its reason phrase, and that 599
 * and 0 keep their number beside a placeholder.
 */
#include "support/http_status.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(HttpStatusText, CodeAndReasonPhrase) {
  struct Case {
    std::uint16_t status;
    const char* text;
  };
  const Case cases[] = {
      {404, "404 Not Found"},
      {200, "200 OK"},
      {100, "100 Continue"},
      {418, "418 I'm a teapot"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace qm
