#include "app/shell/page_drafts.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillmar::app::shell {
namespace {

// {handled, ok, JSON} of one command.
struct Outcome {
  bool handled = false;
  bool ok = false;
  std::string json;
};

Outcome call(PageDrafts& drafts, const std::string& command, const std::string& args) {
  Outcome out;
  auto parsed = IpcArgs::parse(args);
  EXPECT_TRUE(parsed) << args;
  IpcReply reply(command, [&](IpcAnswer a) {
    out.ok = a.ok;
    out.json = std::move(a.json);
  });
  out.handled = drafts.handle(command, *parsed, reply);
  return out;
}

std::string keep(const std::string& tab, const std::string& name, const std::string& value) {
  return R"({"tab":")" + tab + R"(","name":")" + name + R"(","value":)" +
         (value == "null" ? value : "\"" + value + "\"") + "}";
}

TEST(PageDrafts, KeepsEachTabsValuesApartAndForgetsThem) {
  PageDrafts drafts;
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t1"})").json, "{}");
  EXPECT_TRUE(call(drafts, "page:keep_draft", keep("t1", "typed", "hello")).ok);
  EXPECT_TRUE(
      call(drafts, "page:keep_draft", keep("t1", "image.1", "data:image/png;base64,AAAA")).ok);
  EXPECT_TRUE(call(drafts, "page:keep_draft", keep("t2", "typed", "other tab")).ok);
  EXPECT_TRUE(call(drafts, "page:keep_draft", keep("t1", "typed", "hello again")).ok);
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t1"})").json,
            R"({"image.1":"data:image/png;base64,AAAA","typed":"hello again"})");
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t2"})").json, R"({"typed":"other tab"})");
  EXPECT_TRUE(call(drafts, "page:keep_draft", keep("t1", "image.1", "null")).ok);
  EXPECT_TRUE(call(drafts, "page:keep_draft", keep("t2", "typed", "null")).ok);
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t1"})").json, R"({"typed":"hello again"})");
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t2"})").json, "{}");
  EXPECT_EQ(drafts.bytes(), std::string("typed").size() + std::string("hello again").size());
  EXPECT_FALSE(call(drafts, "list_profiles", "{}").handled);
}

TEST(PageDrafts, RefusesWhatItCannotReadOrKeep) {
  // The arguments, and whether the write is taken.
  const struct {
    const char* args;
    bool ok;
  } cases[] = {
      {R"({"name":"a","value":"x"})", false},
      {R"({"tab":"","name":"a","value":"x"})", false},
      {R"({"tab":"t","name":"","value":"x"})", false},
      {R"({"tab":"t","name":"a","value":7})", false},
      {R"({"tab":"t","name":"a"})", false},
      {R"({"tab":"t","name":"a","value":null})", true},
      {R"({"tab":"t","name":"a","value":"x"})", true},
  };
  for (const auto& c : cases) {
    PageDrafts drafts;
    Outcome out = call(drafts, "page:keep_draft", c.args);
    EXPECT_TRUE(out.handled) << c.args;
    EXPECT_EQ(out.ok, c.ok) << c.args << " " << out.json;
  }
  PageDrafts drafts;
  EXPECT_FALSE(call(drafts, "page:drafts", "{}").ok);
  const std::string long_tab(kMaxDraftTabBytes + 1, 't');
  EXPECT_FALSE(call(drafts, "page:drafts", R"({"tab":")" + long_tab + R"("})").ok);
}

TEST(PageDrafts, StaysWithinItsBoundLettingGoOfTabsWrittenLongestAgo) {
  PageDrafts drafts(100);
  const std::string forty(40, 'x');
  ASSERT_TRUE(call(drafts, "page:keep_draft", keep("old", "a", forty)).ok);
  ASSERT_TRUE(call(drafts, "page:keep_draft", keep("mid", "a", forty)).ok);
  // Read since, so written to longer ago than "mid" but used more lately.
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"old"})").json, R"({"a":")" + forty + "\"}");
  ASSERT_TRUE(call(drafts, "page:keep_draft", keep("new", "a", forty)).ok);
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"mid"})").json, "{}");
  EXPECT_NE(call(drafts, "page:drafts", R"({"tab":"old"})").json, "{}");
  EXPECT_LE(drafts.bytes(), 100u);

  // What cannot fit even alone is refused, and what the name held is gone
  // with it: a reload never finds an older value in its place.
  ASSERT_TRUE(call(drafts, "page:keep_draft", keep("new", "b", "short")).ok);
  Outcome refused = call(drafts, "page:keep_draft", keep("new", "b", std::string(120, 'y')));
  EXPECT_TRUE(refused.handled);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"new"})").json, R"({"a":")" + forty + "\"}");
  // Nor did it push out another tab for nothing.
  EXPECT_NE(call(drafts, "page:drafts", R"({"tab":"old"})").json, "{}");
  EXPECT_LE(drafts.bytes(), 100u);
}

}  // namespace
}  // namespace quillmar::app::shell
