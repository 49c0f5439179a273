/*
 * Tests a store that keeps a page's named strings in one JSON document on disk, sending it
 * commands as JSON text and checking both the answer and the file. Each test makes its own
 * temporary directory and points a PageStore at `served-page.json` in it, so no values pass from
 * one test to another. Content reaches the store either through `page:keep_value` or by writing
 * the file before the store is made, which is how documents the command would not produce are
 * tried.
 */
#include "app/shell/page_store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_command.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

using page_testing::call;
using page_testing::Outcome;

TEST(PageStore, KeepsValuesAcrossStartsInAPrivateFile) {
  qm::testing::TempDir dir("qm-page");
  const auto file = dir / "served-page.json";
  {
    PageStore store(file);
    EXPECT_EQ(call(store, "page:kept_values", "{}").json, "{}");
    EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"a","value":"[1,2]"})").ok);
    EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"b","value":"\"x\""})").ok);
    // A null value forgets the name, so "b" must be missing from what the later store reads below.
    EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"b","value":null})").ok);
    EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"c","value":"grüße"})").ok);
    EXPECT_FALSE(call(store, "list_profiles", "{}").handled);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later start reads what the earlier one kept.
  PageStore later(file);
  Outcome read = call(later, "page:kept_values", "{}");
  EXPECT_TRUE(read.handled && read.ok);
  EXPECT_EQ(read.json, R"({"a":"[1,2]","c":"grüße"})");
}

TEST(PageStore, RefusesWhatItCannotKeepAndChangesNothing) {
  qm::testing::TempDir dir("qm-page");
  const auto file = dir / "served-page.json";
  PageStore store(file);
  ASSERT_TRUE(call(store, "page:keep_value", R"({"key":"kept","value":"1"})").ok);
  const std::string before = qm::testing::read_file(file);
  const std::string long_key(kMaxKeptKeyBytes + 1, 'k');
  // The value by itself is already kMaxKeptBytes long, so counting its key as well goes over.
  const std::string big(kMaxKeptBytes, 'v');
  for (const std::string& args :
       {std::string(R"({"value":"1"})"), std::string(R"({"key":"","value":"1"})"),
        std::string(R"({"key":1,"value":"1"})"), std::string(R"({"key":"x"})"),
        std::string(R"({"key":"x","value":1})"), std::string(R"({"key":"x","value":{}})"),
        R"({"key":")" + long_key + R"(","value":"1"})", R"({"key":"x","value":")" + big + R"("})",
        std::string("[]")}) {
    // `{"key":"x"}` is among the refused: a missing value is an error, while an explicit null
    // forgets the name.
    Outcome out = call(store, "page:keep_value", args);
    EXPECT_TRUE(out.handled);
    EXPECT_FALSE(out.ok) << args.substr(0, 60);
    EXPECT_NE(out.json.find(R"("kind":"invalid")"), std::string::npos) << out.json;
  }
  // One key too many.
  for (std::size_t i = 1; i < kMaxKeptKeys; ++i)
    ASSERT_TRUE(
        call(store, "page:keep_value", R"({"key":"k)" + std::to_string(i) + R"(","value":"1"})")
            .ok);
  // "kept" and k1 to k(kMaxKeptKeys - 1) make exactly kMaxKeptKeys names. The last of them would
  // not have fitted if a refused call above had left its name behind.
  const std::string full = qm::testing::read_file(file);
  EXPECT_FALSE(call(store, "page:keep_value", R"({"key":"one more","value":"1"})").ok);
  EXPECT_EQ(qm::testing::read_file(file), full);
  EXPECT_NE(before, full);
  // Forgetting one makes room again.
  EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"k1","value":null})").ok);
  EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"one more","value":"1"})").ok);
}

// A document holding more values than a page may add (written by hand, or
// by another version) is not frozen: a write that adds no value is taken,
// one that adds a value is still refused.
TEST(PageStore, ADocumentOverTheLimitStillTakesWritesThatAddNoValue) {
  qm::testing::TempDir dir("qm-page");
  const auto file = dir / "served-page.json";
  nlohmann::json doc = nlohmann::json::object();
  for (std::size_t i = 0; i < kMaxKeptKeys + 6; ++i) doc["k" + std::to_string(i)] = "1";
  qm::testing::write_file(file, doc.dump());
  PageStore store(file);

  // Six names over the limit become five, still too many, yet the write is taken because it adds
  // none.
  EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"k0","value":null})").ok);
  doc.erase("k0");
  EXPECT_EQ(nlohmann::json::parse(qm::testing::read_file(file)), doc);
  EXPECT_TRUE(call(store, "page:keep_value", R"({"key":"k1","value":"2"})").ok);
  doc["k1"] = "2";
  EXPECT_EQ(nlohmann::json::parse(qm::testing::read_file(file)), doc);

  Outcome added = call(store, "page:keep_value", R"({"key":"new","value":"1"})");
  EXPECT_FALSE(added.ok);
  EXPECT_NE(added.json.find(R"("kind":"invalid")"), std::string::npos) << added.json;
  EXPECT_EQ(nlohmann::json::parse(qm::testing::read_file(file)), doc);
  // `nlohmann::json` sorts the names of an object, so `dump()` gives a fixed text to compare with.
  EXPECT_EQ(call(store, "page:kept_values", "{}").json, doc.dump());
}

// A value that cannot be written is refused, and leaves nothing in the
// data directory: no temporary copy of the document beside it.
TEST(PageStore, AWriteThatFailsLeavesNothingBehind) {
  qm::testing::TempDir dir("qm-page");
  // A directory where the document should be: the write fails at its
  // rename, after the content was written.
  const auto file = dir / "served-page.json";
  // A file cannot be renamed onto a directory, and the one inside keeps it from being empty.
  std::filesystem::create_directories(file / "in the way");
  PageStore store(file);
  // Repeated, so that a failed try must not change how the next one ends.
  for (int i = 0; i < 3; ++i) {
    Outcome out = call(store, "page:keep_value", R"({"key":"a","value":"1"})");
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.json.find("Failed to keep the page's values"), std::string::npos) << out.json;
  }
  std::vector<std::string> names;
  // The iterator does not descend, so "in the way" is not listed.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"served-page.json"});
}

TEST(PageStore, ADocumentItCannotReadCountsAsEmpty) {
  qm::testing::TempDir dir("qm-page");
  const auto file = dir / "served-page.json";
  for (const std::string& junk :
       {std::string("not json"), std::string("[1]"), std::string(R"({"a":1,"b":"kept"})"),
        std::string(kMaxKeptBytes + 1, ' ')}) {
    qm::testing::write_file(file, junk);
    PageStore store(file);
    const std::string got = call(store, "page:kept_values", "{}").json;
    // An object is read value by value: from `{"a":1,"b":"kept"}` the number is dropped and "b"
    // stays. The other three texts give no values at all.
    EXPECT_EQ(got, junk.find("kept") != std::string::npos ? R"({"b":"kept"})" : "{}") << junk;
  }
}

}  // namespace
}  // namespace quillmar::app::shell
