#include "app/shell/page_drafts.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_command.hpp"

namespace quillmar::app::shell {
namespace {

using page_testing::call;
using page_testing::Outcome;

// The arguments of keeping `values` (name, then a text or "null") for `tab`.
using Values = std::vector<std::pair<std::string, std::string>>;

std::string keep(const std::string& tab, const Values& values) {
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

// The same, written by a page that read the tab at `epoch`, as its call `seq`.
std::string keep(const std::string& tab, const Values& values, std::uint64_t epoch,
                 std::uint64_t seq) {
  std::string out = keep(tab, values);
  out.pop_back();
  return out + ",\"epoch\":" + std::to_string(epoch) + ",\"seq\":" + std::to_string(seq) + "}";
}

// What a read of `tab` finds: the values, as JSON; the read starts a new epoch.
std::string found(PageDrafts& drafts, const std::string& tab) {
  const Outcome out = call(drafts, "page:drafts", R"({"tab":")" + tab + R"("})");
  EXPECT_TRUE(out.ok) << out.json;
  const auto answer = nlohmann::ordered_json::parse(out.json, nullptr, false);
  if (!answer.is_object() || !answer.contains("values")) return "not an answer: " + out.json;
  return answer["values"].dump();
}

// The epoch a read of `tab` starts.
std::uint64_t read_epoch(PageDrafts& drafts, const std::string& tab) {
  const Outcome out = call(drafts, "page:drafts", R"({"tab":")" + tab + R"("})");
  const auto answer = nlohmann::ordered_json::parse(out.json, nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer.contains("epoch")) << out.json;
  return answer.is_object() ? answer.value("epoch", std::uint64_t{0}) : 0;
}

const std::string kNoneRefused = R"({"refused":[]})";
const std::string kStale = R"({"refused":[],"stale":true})";

TEST(PageDrafts, KeepsEachTabsValuesApartAndForgetsThem) {
  PageDrafts drafts;
  EXPECT_EQ(call(drafts, "page:drafts", R"({"tab":"t1"})").json, R"({"values":{},"epoch":1})");
  EXPECT_EQ(call(drafts, "page:keep_drafts",
                 keep("t1", {{"typed", "hello"}, {"image.1", "data:image/png;base64,AAAA"}}))
                .json,
            kNoneRefused);
  EXPECT_TRUE(call(drafts, "page:keep_drafts", keep("t2", "typed", "other tab")).ok);
  EXPECT_TRUE(call(drafts, "page:keep_drafts", keep("t1", "typed", "hello again")).ok);
  EXPECT_EQ(found(drafts, "t1"),
            R"({"image.1":"data:image/png;base64,AAAA","typed":"hello again"})");
  EXPECT_EQ(found(drafts, "t2"), R"({"typed":"other tab"})");
  // A draft moved from one name to another in one call.
  EXPECT_EQ(call(drafts, "page:keep_drafts",
                 keep("t1", {{"typed", "null"}, {"kept.a", "hello again"}, {"image.1", "null"}}))
                .json,
            kNoneRefused);
  EXPECT_TRUE(call(drafts, "page:keep_drafts", keep("t2", "typed", "null")).ok);
  EXPECT_EQ(found(drafts, "t1"), R"({"kept.a":"hello again"})");
  EXPECT_EQ(found(drafts, "t2"), "{}");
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
      R"({"tab":"t","values":{"a":"x"},"epoch":1})",
      R"({"tab":"t","values":{"a":"x"},"seq":1})",
      R"({"tab":"t","values":{"a":"x"},"epoch":-1,"seq":1})",
      R"({"tab":"t","values":{"a":"x"},"epoch":1,"seq":1.5})",
      R"({"tab":"t","values":{"a":"x"},"epoch":"1","seq":1})",
      R"({"tab":"t","values":{"a":"x"},"epoch":1,"seq":null})",
      R"({"tab":"t","values":{"a":"x"},"epoch":1,"seq":9007199254740992})",
  };
  for (const auto& args : cases) {
    PageDrafts drafts;
    Outcome out = call(drafts, "page:keep_drafts", args);
    EXPECT_TRUE(out.handled) << args;
    EXPECT_FALSE(out.ok) << args;
    // Nothing of a call it refuses is kept.
    EXPECT_EQ(found(drafts, "t"), "{}") << args;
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
  EXPECT_EQ(found(drafts, "old"), R"({"a":")" + forty + "\"}");
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("new", "a", forty)).json, kNoneRefused);
  EXPECT_EQ(found(drafts, "mid"), "{}");
  EXPECT_NE(found(drafts, "old"), "{}");
  EXPECT_LE(drafts.bytes(), 100u);

  // What cannot fit even alone is refused, and what the name held is gone
  // with it: a reload never finds an older value in its place. What else
  // the call holds is kept.
  ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("new", "b", "short")).ok);
  Outcome refused =
      call(drafts, "page:keep_drafts", keep("new", {{"b", std::string(120, 'y')}, {"c", "fits"}}));
  EXPECT_TRUE(refused.handled && refused.ok);
  EXPECT_EQ(refused.json, R"({"refused":["b"]})");
  EXPECT_EQ(found(drafts, "new"), R"({"a":")" + forty + R"(","c":"fits"})");
  // Nor did it push out another tab for nothing.
  EXPECT_NE(found(drafts, "old"), "{}");
  EXPECT_LE(drafts.bytes(), 100u);
}

// Calls of one page load reach the program on several connections, so the
// one sent as the page went may land before the call still on its way.
TEST(PageDrafts, AnEarlierCallOfThePageLandingLateLeavesWhatALaterOneWrote) {
  struct Case {
    const char* what;
    Values later, earlier;
    std::string expected;
  };
  const std::string big(120, 'y');
  const Case cases[] = {
      {"a newer text", {{"typed", "ab"}}, {{"typed", "a"}}, R"({"typed":"ab"})"},
      {"a newer forgetting", {{"typed", "null"}}, {{"typed", "a"}}, "{}"},
      {"an older forgetting", {{"typed", "ab"}}, {{"typed", "null"}}, R"({"typed":"ab"})"},
      {"a refused newer text", {{"typed", big}}, {{"typed", "a"}}, "{}"},
      {"a name the later call left alone",
       {{"typed", "ab"}},
       {{"typed", "a"}, {"kept.x", "moved here"}},
       R"({"kept.x":"moved here","typed":"ab"})"},
      {"a draft moved since",
       {{"kept.x", "null"}, {"typed", "back"}},
       {{"kept.x", "there"}, {"typed", "null"}},
       R"({"typed":"back"})"},
  };
  for (const Case& c : cases) {
    PageDrafts drafts(100);
    ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("t", {{"typed", "first"}})).ok);
    const std::uint64_t epoch = read_epoch(drafts, "t");
    ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("t", c.later, epoch, 7)).ok) << c.what;
    EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", c.earlier, epoch, 6)).json, kNoneRefused)
        << c.what;
    EXPECT_EQ(found(drafts, "t"), c.expected) << c.what;
  }
}

TEST(PageDrafts, AWriteOfAPageThatReadBeforeIsNotAppliedAtAll) {
  PageDrafts drafts;
  // A tab not known is at epoch 0.
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "a"}}, 0, 1)).json, kNoneRefused);
  const std::uint64_t first = read_epoch(drafts, "t");
  EXPECT_GT(first, 0u);
  ASSERT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "ab"}}, first, 1)).json,
            kNoneRefused);
  // Loaded again (or copied into another tab that kept the name): the
  // page that read first still has a call on its way.
  const std::uint64_t second = read_epoch(drafts, "t");
  EXPECT_GT(second, first);
  EXPECT_EQ(call(drafts, "page:keep_drafts",
                 keep("t", {{"typed", "abc"}, {"kept.x", "new"}, {"image.1", "null"}}, first, 9))
                .json,
            kStale);
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "null"}}, first - 1, 9)).json,
            kStale);
  // Nothing of them applied; the page that read last writes on.
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"kept.y", "y"}}, second, 1)).json,
            kNoneRefused);
  EXPECT_EQ(found(drafts, "t"), R"({"kept.y":"y","typed":"ab"})");
}

TEST(PageDrafts, APageWritingUnderALaterEpochAfterARestartIsKeptInItsOrder) {
  // The run started again: nothing is kept, and the page writes all it
  // holds under the epoch it read from the run before.
  PageDrafts drafts;
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "a"}}, 5, 40)).json,
            kNoneRefused);
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "stale"}}, 4, 41)).json, kStale);
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "late"}}, 5, 39)).json,
            kNoneRefused);
  EXPECT_EQ(read_epoch(drafts, "t"), 6u);
  // Raised again, the calls of the epoch before do not stand in the way,
  // whatever their seq.
  ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("t", {{"typed", "null"}}, 6, 100)).ok);
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "again"}}, 8, 1)).json,
            kNoneRefused);
  EXPECT_EQ(found(drafts, "t"), R"({"typed":"again"})");
}

TEST(PageDrafts, WritesWithoutEpochAndSeqApplyAsTheyCome) {
  PageDrafts drafts;
  const std::uint64_t epoch = read_epoch(drafts, "t");
  read_epoch(drafts, "t");
  ASSERT_TRUE(call(drafts, "page:keep_drafts", keep("t", {{"typed", "new"}}, epoch + 1, 5)).ok);
  // A page of the version before, still open after the program's update.
  EXPECT_EQ(call(drafts, "page:keep_drafts", keep("t", {{"typed", "old"}, {"kept.x", "x"}})).json,
            kNoneRefused);
  EXPECT_EQ(found(drafts, "t"), R"({"kept.x":"x","typed":"old"})");
}

TEST(PageDrafts, RemembersABoundedNumberOfForgottenNamesAndTabs) {
  PageDrafts drafts;
  const std::uint64_t epoch = read_epoch(drafts, "t");
  const std::size_t forgotten = kMaxDraftsPerTab + 1;
  for (std::size_t i = 0; i < forgotten; ++i) {
    ASSERT_TRUE(call(drafts, "page:keep_drafts",
                     keep("t", {{"name." + std::to_string(i), "null"}}, epoch, i + 1))
                    .ok);
  }
  EXPECT_LE(drafts.bytes(), kMaxDraftsPerTab * std::string("name.4096").size());
  // The oldest was let go; the others still keep their order.
  ASSERT_TRUE(call(drafts, "page:keep_drafts",
                   keep("t", {{"name.0", "late"}, {"name.1", "late"}}, epoch, 0))
                  .ok);
  EXPECT_EQ(found(drafts, "t"), R"({"name.0":"late"})");

  // Every tab that read is known, up to a bound: the one used longest ago
  // goes first.
  for (std::size_t i = 0; i < kMaxDraftTabs; ++i) read_epoch(drafts, "tab" + std::to_string(i));
  EXPECT_EQ(read_epoch(drafts, "t"), 1u);
  EXPECT_EQ(read_epoch(drafts, "tab" + std::to_string(kMaxDraftTabs - 1)), 2u);
}

}  // namespace
}  // namespace quillmar::app::shell
