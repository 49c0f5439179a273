#include "app/shell/page_drafts.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "page_command.hpp"

namespace quillmar::app::shell {
namespace {

using page_testing::call;
using page_testing::Outcome;

// The arguments of keeping `values` (name, then a text or "null") for `tab`.
std::string keep(const std::string& tab,
                 std::initializer_list<std::pair<std::string, std::string>> values) {
  std::string out = R"({"tab":")" + tab + R"(","values":{)";
  for (const auto& [name, value] : values) {
    if (out.back() != '{') out += ",";
    out += "\"" + name + "\":" + (value == "null" ? value : "\"" + value + "\"");
  }
  return out + "}}";
}

std::string keep(const std::string& tab, const std::string& name, const std::string& value) {
  return keep(tab, {{name, value}});
}

const std::string kNoneRefused = R"({"refused":[]})";

TEST(PageDrafts, KeepsEachTabsValuesApartAndForgetsThem) {
  PageDrafts drafts;
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t1"})").json, "{}");
  EXPECT_EQ(call(drafts, "page:keep_drafts",
                 keep("t1", {{"typed", "hello"}, {"image.1", "data:image/png;base64,AAAA"}}))
                .json,
            kNoneRefused);
  EXPECT_TRUE(call(drafts, "page:keep_drafts", keep("t2", "typed", "other tab")).ok);
  EXPECT_TRUE(call(drafts, "page:keep_drafts", keep("t1", "typed", "hello again")).ok);
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t1"})").json,
            R"({"image.1":"data:image/png;base64,AAAA","typed":"hello again"})");
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t2"})").json, R"({"typed":"other tab"})");
  // A draft moved from one name to another in one call.
  EXPECT_EQ(call(drafts, "page:keep_drafts",
                 keep("t1", {{"typed", "null"}, {"kept.a", "hello again"}, {"image.1", "null"}}))
                .json,
            kNoneRefused);
  EXPECT_TRUE(call(drafts, "page:keep_drafts", keep("t2", "typed", "null")).ok);
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t1"})").json, R"({"kept.a":"hello again"})");
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t2"})").json, "{}");
  EXPECT_EQ(drafts.bytes(), std::string("kept.a").size() + std::string("hello again").size());
  EXPECT_FALSE(call(drafts, "list_profiles", "{}").handled);
}

TEST(PageDrafts, RefusesWhatItCannotRead) {
  const std::string long_name(kMaxDraftNameBytes + 1, 'n');
  const std::string long_tab(kMaxDraftTabBytes + 1, 't');
  const std::string cases[] = {
      R"({"values":{"a":"x"}})",
      R"({"tab":"","values":{"a":"x"}})",
      R"({"tab":")" + long_tab + R"(","values":{"a":"x"}})",
      R"({"tab":"t","values":{"":"x"}})",
      R"({"tab":"t","values":{")" + long_name + R"(":"x"}})",
      R"({"tab":"t","values":{"a":"x","b":7}})",
      R"({"tab":"t","values":["a"]})",
      R"({"tab":"t"})",
  };
  for (const auto& args : cases) {
    PageDrafts drafts;
    Outcome out = call(drafts, "page:keep_drafts", args);
    EXPECT_TRUE(out.handled) << args;
    EXPECT_FALSE(out.ok) << args;
    // Nothing of a call it refuses is kept.
    EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t"})").json, "{}") << args;
  }
  PageDrafts drafts;
  EXPECT_FALSE(call(drafts, "page:drafts", "{}").ok);
  EXPECT_FALSE(call(drafts, "page:drafts", R"({"tab":")" + long_tab + R"("})").ok);
}

TEST(PageDrafts, StaysWithinItsBoundLettingGoOfTabsUsedLongestAgo) {
  PageDrafts drafts(100);
  const std::string forty(40, 'x');
  ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("old", "a", forty)).ok);
  ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("mid", "a", forty)).ok);
  // Read since, so written to longer ago than "mid" but used more lately.
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"old"})").json, R"({"a":")" + forty + "\"}");
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("new", "a", forty)).json, kNoneRefused);
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"mid"})").json, "{}");
  EXPECT_NE(call(drafts, "page:drafts", R"({"tab":"old"})").json, "{}");
  EXPECT_LE(drafts.bytes(), 100u);

  // What cannot fit even alone is refused, and what the name held is gone
  // with it: a reload never finds an older value in its place. What else
  // the call holds is kept.
  ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("new", "b", "short")).ok);
  Outcome refused =
      call(drafts, "page:keep_drafts", keep("new", {{"b", std::string(120, 'y')}, {"c", "fits"}}));
  EXPECT_TRUE(refused.handled && refused.ok);
  EXPECT_EQ(refused.json, R"({"refused":["b"]})");
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"new"})").json,
            R"({"a":")" + forty + R"(","c":"fits"})");
  // Nor did it push out another tab for nothing.
  EXPECT_NE(call(drafts, "page:drafts", R"({"tab":"old"})").json, "{}");
  EXPECT_LE(drafts.bytes(), 100u);
}

}  // namespace
}  // namespace quillmar::app::shell
