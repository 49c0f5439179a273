/*
 * Covers the commands that keep an agent's subagents and skills as Markdown files, in its agents
 * and skills folders, and the shared-memory skill the application installs itself. A name from the
 * request becomes a file name, so much of the checking is about which names are accepted and that
 * a refusal leaves the files alone. Deleting a skill reaches further than the file: it may also
 * edit default_skills in config.toml and then restart the agent, in that order. Tests compare
 * files() snapshots, exact file text and the restarts recorded by the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/profile/config_file.hpp"
#include "settings_fixture.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

class ProfileFiles : public testing::SettingsCommands {};

// Building the arguments with Json escapes names holding quotes, backslashes or NUL correctly.
std::string args(const Json& object) {
  return object.dump();
}

TEST_F(ProfileFiles, SubagentsAreListedByNameBrokenFilesWithTheirError) {
  add_agent("p1");
  EXPECT_EQ(call("list_subagents", "{}").json, "[]");  // no agents directory yet

  const fs::path agents = agent_dir("p1") / "agents";
  fs::create_directories(agents);
  // The empty tools list has to come back as [] and not as null, which stands for a file that
  // doesn't set tools.
  qm::testing::write_file(agents / "beta.md",
                          "+++\ndescription = \"Reviews\"\nmodel = \"m1\"\nprovider = \"p\"\n"
                          "tools = []\nmax_iterations = 4\n+++\nYou review.\n");
  // Without a front matter block the whole file is the prompt, and this is no error.
  qm::testing::write_file(agents / "Alpha.md", "Just a prompt.\n");
  qm::testing::write_file(agents / "notes.txt", "not a subagent");
  qm::testing::write_file(agents / "gamma.md", "+++\ndescription = \"never closed\"\n");
  // Valid TOML, but the count may not be negative: this reaches the second kind of error, after
  // the block itself was found.
  qm::testing::write_file(agents / "delta.md", "+++\nmax_iterations = -1\n+++\n");

  // Names are the file names without .md, and notes.txt is left out. Broken files stay in the list
  // with empty fields and their error, so one bad file doesn't fail the listing.
  Answer listed = call("list_subagents", R"({"profileId": "p1"})");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json,
            R"([{"name":"Alpha","description":"","model":null,"provider":null,"tools":null,)"
            R"("maxIterations":null,"error":null},)"
            R"({"name":"beta","description":"Reviews","model":"m1","provider":"p","tools":[],)"
            R"("maxIterations":4,"error":null},)"
            R"({"name":"delta","description":"","model":null,"provider":null,"tools":null,)"
            R"("maxIterations":null,"error":"invalid frontmatter: invalid value: integer `-1`, )"
            R"(expected a non-negative integer"},)"
            R"({"name":"gamma","description":"","model":null,"provider":null,"tools":null,)"
            R"("maxIterations":null,"error":"unterminated '+++' frontmatter block"}])");
  // A broken file is still readable whole, to be mended.
  EXPECT_EQ(call("get_subagent_content", R"({"name": "gamma"})").json,
            Json("+++\ndescription = \"never closed\"\n").dump());
}

// A definition the engine would leave out is not saved: the reader's error
// is the answer, and the file on disk stays as it was.
TEST_F(ProfileFiles, ASubagentWhoseFrontMatterDoesNotParseIsNotSaved) {
  add_agent("p1");
  put(agent_dir("p1") / "agents" / "kept.md", "+++\ndescription = \"old\"\n+++\nOld.\n");
  const auto before = files();
  struct Case {
    const char* content;
    const char* error;
  };
  // One case for each stage: a block that never closes, a value of the wrong type, and a string
  // outside the allowed set.
  const Case cases[] = {
      {"+++\ndescription = \"never closed\"\n", "unterminated '+++' frontmatter block"},
      {"+++\ntools = \"read_file\"\n+++\nBody.\n",
       "invalid frontmatter: invalid type for `tools`, expected a sequence of strings"},
      {"+++\neffort = \"max\"\n+++\nBody.\n",
       "invalid frontmatter: unknown variant `max`, expected one of `default`, `low`, `medium`, "
       "`high`"},
  };
  for (const Case& c : cases) {
    // "kept" shows that an existing file is not overwritten, "new" that no file is created.
    for (const char* name : {"kept", "new"}) {
      SCOPED_TRACE(std::string(name) + ": " + c.content);
      EXPECT_EQ(call("save_subagent_content", args({{"name", name}, {"content", c.content}})).json,
                error_json("invalid", c.error));
      EXPECT_EQ(files(), before);
    }
  }
  // Skills have no front matter to check.
  ASSERT_TRUE(call("save_skill_content", args({{"name", "s"}, {"content", cases[0].content}})).ok);
}

TEST_F(ProfileFiles, SavingCreatesTheDirectoryAndReplacesTheWholeFile) {
  add_agent("p1");
  // Subagents and skills must behave alike here, so the same steps run over both pairs of commands
  // and their folders.
  for (auto [save, get, dir] :
       {std::tuple{"save_subagent_content", "get_subagent_content", "agents"},
        std::tuple{"save_skill_content", "get_skill_content", "skills"}}) {
    SCOPED_TRACE(save);
    // Removes the folder, so the first save has to create it.
    fs::remove_all(agent_dir("p1") / dir);
    // This text is longer than the second one, 17 bytes against 7, so a save that wrote over the
    // file without truncating it would leave a visible tail.
    Answer first =
        call(save, args({{"name", "my-skill.review"}, {"content", "a long first text"}}));
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(first.json, "null");
    Answer second = call(
        save, args({{"profileId", "p1"}, {"name", "my-skill.review"}, {"content", "short\r\n"}}));
    ASSERT_TRUE(second.ok) << second.json;
    // .md is appended to the name. Treating ".review" as an extension to replace would give
    // my-skill.md instead. The CR LF is stored as sent.
    EXPECT_EQ(qm::testing::read_file(agent_dir("p1") / dir / "my-skill.review.md"), "short\r\n");
    EXPECT_EQ(call(get, R"({"name": "my-skill.review"})").json, Json("short\r\n").dump());
    EXPECT_EQ(call(get, R"({"name": "absent"})").json,
              error_json("not_found", "No such file or directory"));
  }
}

// Every command that turns a name into a file refuses the same names, and
// touches nothing when it does.
TEST_F(ProfileFiles, NamesThatAreNotOneComponentAreRefusedAndNothingChanges) {
  add_agent("p1");
  // A keep.md in both folders gives the names ending in "keep" something real to hit if they were
  // let through.
  put(agent_dir("p1") / "skills" / "keep.md", "kept");
  put(agent_dir("p1") / "agents" / "keep.md", "kept");
  const auto before = files();
  // "a..b" would be a harmless file name, but any ".." is refused. Backslash and "C:" are refused
  // on every platform, and the NUL needs the explicit length to get into the string.
  const std::string names[] = {"sub/dir",  "..",   "", "a..b", "C:x", std::string("a\0b", 3),
                               "..\\keep", "/keep"};
  const char* commands[] = {"get_subagent_content", "save_subagent_content", "get_skill_content",
                            "save_skill_content", "delete_skill"};
  for (const char* command : commands) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(command) + " " + Json(name).dump());
      // The same arguments serve all five commands; those that take no content still answer with
      // the name error.
      Answer refused = call(command, args({{"name", name}, {"content", "x"}}));
      EXPECT_FALSE(refused.ok);
      EXPECT_EQ(refused.json,
                error_json("invalid", "Invalid name '" + name +
                                          "': must be a single path component without '..'"));
    }
  }
  EXPECT_EQ(files(), before);
  // A refused delete_skill must not restart the agent either.
  EXPECT_THAT(restarted(), ::testing::IsEmpty());
}

TEST_F(ProfileFiles, TheAgentIsTheNamedOneOrTheActiveOne) {
  Answer none = call("get_skill_content", R"({"name": "a"})");
  EXPECT_EQ(none.json, error_json("not_found", "there's no agent yet"));
  add_agent("p1");
  // The false adds p2 without making it the active agent.
  add_agent("p2", false);
  // Naming p2 must win over the active p1, hence the check that p1 got no file.
  ASSERT_TRUE(call("save_skill_content", R"({"profileId": "p2", "name": "s", "content": "2"})").ok);
  EXPECT_TRUE(fs::exists(agent_dir("p2") / "skills" / "s.md"));
  EXPECT_FALSE(fs::exists(agent_dir("p1") / "skills" / "s.md"));
  EXPECT_EQ(call("list_subagents", R"({"profileId": "nobody"})").json,
            error_json("not_found", "agent profile 'nobody' not found"));
}

TEST_F(ProfileFiles, DeletingASkillTakesTheFirstDefaultEntryOutAndRestartsTheAgent) {
  add_agent("p1");
  const fs::path config = agent_dir("p1") / "config.toml";
  // "review" is listed twice to tell removing the first entry from removing every one, and the
  // comments show whether the edit keeps the rest of the file.
  const std::string listed =
      "# my settings\n"
      "default_provider = \"anthropic\"\n"
      "max_iterations = 10\n"
      "default_skills = [\"review\", \"other\", \"review\"]  # keep these\n";
  qm::testing::write_file(config, listed);
  for (const char* skill : {"review", "loose"})
    put(agent_dir("p1") / "skills" / (std::string(skill) + ".md"), "text");

  // Not a default skill: the file goes, config.toml and the connections stay.
  Answer loose = call("delete_skill", R"({"name": "loose"})");
  ASSERT_TRUE(loose.ok) << loose.json;
  EXPECT_FALSE(fs::exists(agent_dir("p1") / "skills" / "loose.md"));
  // Byte for byte the same: the list has no "loose", so there is nothing to edit and no reason to
  // restart.
  EXPECT_EQ(qm::testing::read_file(config), listed);
  EXPECT_THAT(restarted(), ::testing::IsEmpty());

  // No such file: nothing else changes either.
  EXPECT_EQ(call("delete_skill", R"({"name": "absent"})").json,
            error_json("not_found", "No such file or directory"));
  // "absent" fails on the missing file, before the configuration is looked at for a change.
  EXPECT_EQ(qm::testing::read_file(config), listed);

  Answer review = call("delete_skill", R"({"profileId": "p1", "name": "review"})");
  ASSERT_TRUE(review.ok) << review.json;
  // From review, other, review only the first goes, leaving other and review. The changed list is
  // laid out one entry per line, and the comment after it stays.
  EXPECT_EQ(qm::testing::read_file(config),
            "# my settings\n"
            "default_provider = \"anthropic\"\n"
            "max_iterations = 10\n"
            "default_skills = [\n    \"other\",\n    \"review\",\n]  # keep these\n");
  // The restart follows because default_skills changed; the earlier deletions added none to this
  // record.
  EXPECT_EQ(restarted(), std::vector<std::string>{"p1"});
}

TEST_F(ProfileFiles, AFailedRestartIsTheAnswerAndTheConfigurationStaysWritten) {
  add_agent("p1");
  const fs::path config = agent_dir("p1") / "config.toml";
  qm::testing::write_file(config, "default_provider = \"x\"\ndefault_skills = [\"s\"]\n");
  put(agent_dir("p1") / "skills" / "s.md", "text");
  // Makes the restart in the fixture answer this error, in place of an engine that really fails.
  restart_failure_ = AppError::other("engine would not start");
  EXPECT_EQ(call("delete_skill", R"({"name": "s"})").json,
            error_json("other", "engine would not start"));
  // The edit was written before the restart was tried and is not rolled back, so the caller sees
  // an error although the skill is off the list.
  EXPECT_EQ(qm::testing::read_file(config), "default_provider = \"x\"\ndefault_skills = []\n");
}

TEST(SharedMemorySkill, TheTextIsExactWithCrLfLineEnds) {
  const std::string_view text = shared_memory_skill_text();
  // The byte count pins the text as a whole; a change to the wording has to update it, and the
  // line count below if lines are added or removed.
  EXPECT_EQ(text.size(), 2185u);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++lines;
    // Stops the test before text[i - 1] would wrap around at index 0 and read out of bounds.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(text[i - 1], '\r') << "line " << lines;
  }
  EXPECT_EQ(lines, 34u);
  EXPECT_TRUE(text.starts_with("# Shared memory\r\n\r\nYou have a shared memory store"));
  EXPECT_TRUE(text.ends_with("Check before acting on anything costly.\r\n"));
}

TEST_F(ProfileFiles, SettingUpTheSkillKeepsAUsersEditsAndListsItOnce) {
  auto fresh = add_agent("p1");
  ASSERT_TRUE(set_up_skill(*fresh).has_value());
  // The second call must change nothing: the text stays the same and the skill is listed once, not
  // twice.
  ASSERT_TRUE(set_up_skill(*fresh).has_value());
  EXPECT_EQ(qm::testing::read_file(agent_dir("p1") / "skills" / "shared-memory.md"),
            shared_memory_skill_text());
  auto config = load_profile_config(agent_dir("p1"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config.value().default_skills, std::vector<std::string>{"shared-memory"});

  auto edited = add_agent("p2");
  // The file exists before the set-up runs, so its words are kept, yet the skill is still added to
  // default_skills.
  put(agent_dir("p2") / "skills" / "shared-memory.md", "my own words");
  ASSERT_TRUE(set_up_skill(*edited).has_value());
  EXPECT_EQ(qm::testing::read_file(agent_dir("p2") / "skills" / "shared-memory.md"),
            "my own words");
  EXPECT_EQ(load_profile_config(agent_dir("p2")).value().default_skills,
            std::vector<std::string>{"shared-memory"});
}

TEST_F(ProfileFiles, DeletingASubagentTouchesOnlyOneFileOfTheAgentsFolder) {
  add_agent("p1");
  const fs::path agents = agent_dir("p1") / "agents";
  // Besides the file to delete, there is one in a subfolder, which "a/b" would reach, and one
  // beside the agents folder, which "../x" would reach.
  put(agents / "notes.md", "n");
  put(agents / "a" / "b.md", "b");
  put(agent_dir("p1") / "x.md", "x");

  const std::string bad_names[] = {"a/b", "..", "a\\\\b", "C:x", "", ".", "notes\\u0000", "../x"};
  for (const std::string& name : bad_names) {
    SCOPED_TRACE(name);
    Answer answer = call("delete_subagent", R"({"name": ")" + name + "\"}");
    EXPECT_FALSE(answer.ok);
    // The error quotes the decoded name, so the test decodes it the same way before comparing.
    const std::string decoded = Json::parse("\"" + name + "\"").get<std::string>();
    EXPECT_EQ(answer.json,
              error_json("invalid", "Invalid name '" + decoded +
                                        "': must be a single path component without '..'"));
  }
  EXPECT_TRUE(fs::exists(agents / "notes.md"));
  EXPECT_TRUE(fs::exists(agents / "a" / "b.md"));
  EXPECT_TRUE(fs::exists(agent_dir("p1") / "x.md"));

  // A null profileId means the active agent, just as leaving it out does.
  EXPECT_EQ(call("delete_subagent", R"({"profileId": null, "name": "notes"})").json, "null");
  EXPECT_FALSE(fs::exists(agents / "notes.md"));
  // Unlike deleting an unknown MCP server, deleting a missing subagent is an error.
  EXPECT_EQ(call("delete_subagent", R"({"name": "notes"})").json,
            error_json("not_found", "No such file or directory"));
  EXPECT_EQ(call("delete_subagent", R"({"profileId": "p2", "name": "notes"})").json,
            error_json("not_found", "agent profile 'p2' not found"));
}

}  // namespace
}  // namespace quillmar::app::commands
