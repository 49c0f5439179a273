// How the settings commands write their files: whole or not at all, never
// larger than the readers take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/file_read.hpp"
#include "settings_fixture.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

class SettingsWrites : public testing::SettingsCommands {
 protected:
  fs::path skills() const { return agent_dir("p1") / "skills"; }
  fs::path agents() const { return agent_dir("p1") / "agents"; }
};

struct Save {
  const char* command;
  const char* name;  // the "name" argument; null: none
  std::string file;  // relative to the agent's folder
};

const Save kSaves[] = {
    {"save_system_prompt", nullptr, "system.md"},
    {"save_config", nullptr, "config.toml"},
    {"save_skill_content", "old", "skills/old.md"},
    {"save_skill_content", "new", "skills/new.md"},
    {"save_subagent_content", "old", "agents/old.md"},
    {"save_subagent_content", "new", "agents/new.md"},
};

Json save_args(const Save& save, const std::string& content) {
  Json args{{"content", content}};
  if (save.name) args["name"] = save.name;
  return args;
}

// A disk that fills up part-way through the write: the old text stays whole,
// a new file does not appear (nor a listed skill or subagent), and nothing
// is left beside the file.
TEST_F(SettingsWrites, AWriteThatFailsPartWayLeavesTheOldFileAndNothingNew) {
  add_agent("p1");
  put(skills() / "old.md", "old skill");
  put(agents() / "old.md", "old subagent");
  put(agent_dir("p1") / "system.md", "old prompt");
  disk_.fail_writes_to([](const fs::path&) { return true; });
  const auto before = files();
  for (const Save& save : kSaves) {
    SCOPED_TRACE(save.file);
    Answer failed = call(save.command, save_args(save, std::string(10'000, 'x')).dump());
    EXPECT_EQ(failed.json, error_json("other", "No space left on device"));
    EXPECT_EQ(files(), before);
  }
  EXPECT_EQ(call("read_system_prompt", "{}").json, Json("old prompt").dump());
  const Json listed = Json::parse(call("list_subagents", "{}").json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name"), "old");

  // The first skill of an agent: its folder goes again with the failed save.
  fs::remove_all(skills());
  EXPECT_FALSE(call("save_skill_content", R"({"name": "first", "content": "text"})").ok);
  EXPECT_FALSE(fs::exists(skills()));

  disk_.fail_writes_to(nullptr);
  ASSERT_TRUE(call("save_skill_content", R"({"name": "first", "content": "text"})").ok);
  EXPECT_EQ(qm::testing::read_file(skills() / "first.md"), "text");
}

TEST_F(SettingsWrites, ASavedFileKeepsItsMode) {
  add_agent("p1");
  const fs::path prompt = agent_dir("p1") / "system.md";
  fs::permissions(prompt, fs::perms(0640));
  ASSERT_TRUE(call("save_system_prompt", R"({"content": "new"})").ok);
  EXPECT_EQ(qm::testing::read_file(prompt), "new");
  EXPECT_EQ(fs::status(prompt).permissions(), fs::perms(0640));
}

// What a later read would refuse for its size is refused by the save.
TEST_F(SettingsWrites, TextsLargerThanTheReadersTakeAreRefused) {
  add_agent("p1");
  put(skills() / "old.md", "old skill");
  put(agents() / "old.md", "old subagent");
  const std::size_t limit = kMaxSettingsFileBytes;
  const auto before = files();
  for (const Save& save : kSaves) {
    SCOPED_TRACE(save.file);
    const std::string name = fs::path(save.file).filename().string();
    Answer refused = call(save.command, save_args(save, std::string(limit + 1, '#')).dump());
    EXPECT_EQ(refused.json, error_json("invalid", name + " would be 4194305 bytes, more than the "
                                                         "4194304 bytes (4 MiB) that a settings "
                                                         "file may hold; nothing was saved"));
    EXPECT_EQ(files(), before);
  }
  // Up to the bound is saved, and read back.
  const std::string largest(limit, '#');
  ASSERT_TRUE(call("save_system_prompt", Json{{"content", largest}}.dump()).ok);
  EXPECT_EQ(Json::parse(call("read_system_prompt", "{}").json), largest);
}

}  // namespace
}  // namespace quillmar::app::commands
