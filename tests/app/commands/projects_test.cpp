/*
 * Sends project commands as JSON through the fixture's dispatcher and compares the answers with
 * exact text or fields. What a call left behind is then looked up in app.db, in the connection
 * registry and in the sent events, so a refusal is also checked for side effects. Projects belong
 * to an agent, so the tests add an agent before they add a folder. Jobs run inline on the calling
 * thread, which means an answer and its effects are complete when the call returns.
 */
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project_fixture.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

class Projects : public testing::ProjectCommands {};

// While alive, the calling thread is held to the folders' modes: root's
// rights to read and search whatever the mode says leave its effective set
// (they stay permitted and come back at the end). A no-op for other users,
// who are held to the modes anyway. The commands run on the caller's thread
// in these fixtures, so they see the modes as any user would.
class HeldToFileModes {
 public:
  // Saves the thread's capability sets, then writes them back with two bits cleared in the
  // effective set only. Version 3 of the interface splits each set over two 32-bit structs, hence
  // the arrays of two; both capabilities have numbers below 32, so their bits lie in the first. If
  // the sets can't be read, nothing is changed and held_ stays false.
  HeldToFileModes() {
    // A pid of 0 means the calling thread, so other threads of the process keep their rights.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  // Puts back the saved sets, but only if they were lowered. The kernel allows it because the
  // permitted set was left whole.
  ~HeldToFileModes() {
    if (held_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the sets a second time, perhaps while another holder still needs them
  // lowered.
  HeldToFileModes(const HeldToFileModes&) = delete;
  HeldToFileModes& operator=(const HeldToFileModes&) = delete;

  // Whether the folders' modes now bind this thread.
  bool held() const { return held_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  // Set only once the kernel has accepted the lowered sets; the destructor relies on it to know
  // whether there is anything to restore.
  bool held_ = false;
};

// Adding and relocating must give the same refusal, so both are tried on each locked folder. The
// readable project exists to give relocate_project a valid id; without it the answer would be
// about the id and not the folder.
TEST_F(Projects, AFolderThatCannotBeReadIsRefusedWithTheReason) {
  add_agent("a1");
  const std::string id = add("a1", folder("readable"), "Readable")["id"];
  struct Case {
    std::string name;
    fs::perms mode;
  };
  // Neither right: nothing can be opened. Read without search: the names
  // show, but nothing in the folder can be reached by them.
  const Case cases[] = {{"no-rights", fs::perms::none}, {"read-only", fs::perms::owner_read}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path locked = folder(c.name);
    // The mode is set after folder() has created and resolved the path, so the expected text holds
    // the canonical name.
    fs::permissions(locked, c.mode);
    const std::string refused =
        error_json("not_found", "can't open '" + locked.string() + "': Permission denied");
    {
      HeldToFileModes held;
      if (!held.held()) GTEST_SKIP() << "the folders' modes can't be made to bind this thread";
      EXPECT_EQ(
          call("add_project", Json{{"profileId", "a1"}, {"path", locked.string()}}.dump()).json,
          refused);
      EXPECT_EQ(call("relocate_project", Json{{"id", id}, {"path", locked.string()}}.dump()).json,
                refused);
    }
    // The owner's rights come back after the calls so that the folder can be opened again, as
    // removing a directory tree requires.
    fs::permissions(locked, fs::perms::owner_all);
  }
  // One row at its first path shows both things at once: the refused adds inserted nothing and the
  // refused relocations moved nothing.
  EXPECT_EQ(sql("SELECT path FROM projects"), folder("readable").string() + "\n");
}

// The cases share one database and run in order. The folder that is accepted comes last, so the
// earlier ones are judged with only 'Taken' in place.
TEST_F(Projects, FolderRules) {
  add_agent("a1");
  const fs::path taken = folder("taken");
  const Json existing = add("a1", taken, "Taken");
  const fs::path file = work_.path() / "notes.txt";
  put(file, "x");
  fs::create_directory_symlink(taken, work_.path() / "link-to-taken");
  // Refusals quote the resolved path, so the expected texts are built from the canonical data
  // folder.
  const fs::path data = fs::canonical(data_dir());

  struct Case {
    std::string path;
    std::string error;  // empty: added
  };
  // Paths are trimmed and resolved before they are judged: the ideographic space U+3000 counts as
  // blank, "/tmp/../" ends up as "/", and the link is reported under its target's name. Overlap
  // with the data folder is refused for the folder itself, for one inside it and for the one that
  // contains it. The explicit length 2 keeps the NUL byte in "\0x"; as a plain literal the string
  // would end before it.
  const Case cases[] = {
      {"", error_json("invalid", "choose a folder for the project")},
      {" \t\u3000", error_json("invalid", "choose a folder for the project")},
      {(work_.path() / "gone").string(),
       error_json("not_found", "can't open '" + (work_.path() / "gone").string() +
                                   "': No such file or directory")},
      {file.string(), error_json("invalid", "'" + file.string() + "' isn't a folder")},
      {"/", error_json("invalid", "a project can't be the whole disk")},
      {"/tmp/../", error_json("invalid", "a project can't be the whole disk")},
      {data.string(),
       error_json("invalid", "'" + data.string() +
                                 "' overlaps the app's own data folder, where agents keep their "
                                 "config")},
      {(data / "profiles").string(),
       error_json("invalid", "'" + (data / "profiles").string() +
                                 "' overlaps the app's own data folder, where agents keep their "
                                 "config")},
      {data.parent_path().string(),
       error_json("invalid", "'" + data.parent_path().string() +
                                 "' overlaps the app's own data folder, where agents keep their "
                                 "config")},
      {taken.string() + "/",
       error_json("invalid", "'" + taken.string() + "' is already the agent's project 'Taken'")},
      {(work_.path() / "link-to-taken").string(),
       error_json("invalid", "'" + taken.string() + "' is already the agent's project 'Taken'")},
      {"relative/folder", error_json("invalid", "'relative/folder' isn't a full path to a folder")},
      {taken.string() + std::string("\0x", 2),
       error_json("invalid", "invalid path '" + taken.string() + std::string("\0x", 2) + "'")},
      {"  " + folder("fresh").string() + "\n", ""},
  };
  for (const Case& c : cases) {
    // Dumped as JSON so that tabs, newlines and the NUL byte show up as escapes in a failure
    // message.
    SCOPED_TRACE(Json(c.path).dump());
    Answer answer = call("add_project", Json{{"profileId", "a1"}, {"path", c.path}}.dump());
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(Json::parse(answer.json)["path"], folder("fresh").string());
    } else {
      EXPECT_EQ(answer.json, c.error);
    }
  }
  // 'Taken' and the fresh folder; every refused case left the table alone.
  EXPECT_EQ(sql("SELECT count(*) FROM projects"), "2\n");
  EXPECT_EQ(call("add_project", Json{{"profileId", "zz"}, {"path", taken.string()}}.dump()).json,
            error_json("not_found", "agent profile 'zz' not found"));
}

TEST_F(Projects, PayloadFieldsAcrossAgents) {
  add_agent("a1");
  // The false leaves a1 as the active agent, which the list_projects call without a profileId
  // depends on below.
  add_agent("a2", false);
  const fs::path shared = folder("shared");
  const Json first = add("a1", shared, "  ");  // a blank name takes the folder's
  // Comparing the dumped text catches a missing or an extra field as well as a wrong value. The id
  // and creation time differ from run to run, so they are taken from the answer itself.
  EXPECT_EQ(first.dump(), Json({{"id", first["id"]},
                                {"profileId", "a1"},
                                {"name", "shared"},
                                {"path", shared.string()},
                                {"createdAt", first["createdAt"]},
                                {"lastOpenedAt", nullptr},
                                {"connectionId", "local:a1/" + first["id"].get<std::string>()},
                                {"isOpen", false},
                                {"alsoUsedBy", Json::array()},
                                {"isHomeDir", false},
                                {"folderMissing", false},
                                {"allowShell", nullptr}})
                              .dump());
  // The shape of a random UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_THAT(first["id"].get<std::string>(),
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The same folder may serve two agents. The answer names the other agent only, not the one that
  // asked.
  const Json second = add("a2", shared, " Other ");
  EXPECT_EQ(second["name"], "Other");
  EXPECT_EQ(second["alsoUsedBy"].dump(), R"([{"id":"a1","name":"a1"}])");

  {
    // The home_dir callback takes mu_ on this same thread when a command runs, so the lock must be
    // released before the next call or the test would block on itself. The trailing "." makes the
    // home path differ as text from the project's path; isHomeDir comes out true only if the two
    // are compared after resolving.
    std::lock_guard lock(mu_);
    home_ = work_.path() / "shared" / ".";
  }
  Json listed = Json::parse(call("list_projects", "{}").json);  // the active agent's
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["alsoUsedBy"].dump(), R"([{"id":"a2","name":"a2"}])");
  EXPECT_EQ(listed[0]["isHomeDir"], true);

  // The folder is both a2's project and the home directory, so removing it tests both fields in
  // one listing.
  fs::remove(shared);
  listed = Json::parse(call("list_projects", R"({"profileId": "a2"})").json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["folderMissing"], true);
  EXPECT_EQ(listed[0]["isHomeDir"], false);  // a home that can't be resolved is none
  // A folder that went away can't open, and nothing is recorded.
  const std::string id = second["id"];
  EXPECT_EQ(call("open_project", Json{{"id", id}}.dump()).json,
            error_json("not_found", "project folder is missing"));
  EXPECT_EQ(sql("SELECT last_opened_at IS NULL FROM projects WHERE id = '" + id + "'"), "1\n");

  // An unknown agent gives an empty list and not an error. So does a null profileId once there is
  // no active agent to fall back on.
  EXPECT_EQ(call("list_projects", R"({"profileId": "nobody"})").json, "[]");
  ASSERT_TRUE(state_->set_active_profile_id(std::nullopt).has_value());
  EXPECT_EQ(call("list_projects", R"({"profileId": null})").json, "[]");
  // The failed open must not have announced project_opened.
  for (const Json& event : sent_events()) EXPECT_EQ(event["event"], "project_added");
}

TEST_F(Projects, RowsListMostRecentlyOpenedFirstThenNewest) {
  add_agent("a1");
  for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) add("a1", folder(name), name);
  // Equal creation times make insertion order decide between p1 and p4. p3 (900) comes before p2
  // (500); the others were never opened, so p4 and p1 follow at 100, the later insert first. p5
  // was inserted last but goes to the end because its creation time is 50.
  sql("UPDATE projects SET created_at = 100;"
      "UPDATE projects SET last_opened_at = 500 WHERE name = 'p2';"
      "UPDATE projects SET last_opened_at = 900 WHERE name = 'p3';"
      "UPDATE projects SET created_at = 50 WHERE name = 'p5'");
  std::vector<std::string> names;
  for (const Json& p : Json::parse(call("list_projects", "{}").json)) names.push_back(p["name"]);
  // Opened ones by time; never-opened ones newest first, then last inserted.
  EXPECT_THAT(names, ::testing::ElementsAre("p3", "p2", "p4", "p1", "p5"));
}

TEST_F(Projects, OpenRecordsTheTimeAndStartsTheConnectionOnce) {
  add_agent("a1");
  const Json added = add("a1", folder("p"));
  const std::string id = added["id"];
  Answer opened = call("open_project", Json{{"id", id}}.dump());
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.json, Json("local:a1/" + id).dump());
  const Json listed = Json::parse(call("list_projects", "{}").json)[0];
  EXPECT_EQ(listed["isOpen"], true);
  EXPECT_TRUE(listed["lastOpenedAt"].is_number_integer());
  EXPECT_EQ(call("open_project", R"({"id": "NOPE"})").json,
            error_json("not_found", "project 'NOPE' not found"));
  // A respelled id is another id.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("open_project", Json{{"id", upper}}.dump()).json,
            error_json("not_found", "project '" + upper + "' not found"));

  // The two opens with unknown ids sent no event.
  std::vector<std::string> events;
  for (const Json& event : sent_events()) events.push_back(event["event"]);
  EXPECT_THAT(events, ::testing::ElementsAre("project_added", "project_opened"));
}

TEST_F(Projects, RenameShellAndRelocate) {
  add_agent("a1");
  const std::string id = add("a1", folder("p"), "P")["id"];
  const std::string other = add("a1", folder("q"), "Q")["id"];

  EXPECT_EQ(call("rename_project", Json{{"id", id}, {"name", " \t"}}.dump()).json,
            error_json("invalid", "the project needs a name"));
  EXPECT_EQ(call("rename_project", R"({"id": "x", "name": "N"})").json,
            error_json("not_found", "project 'x' not found"));
  EXPECT_EQ(
      Json::parse(call("rename_project", Json{{"id", id}, {"name", " New "}}.dump()).json)["name"],
      "New");

  // arg is raw JSON text placed after the id, so that the field can also be left out altogether.
  // stored is the column as sql() prints it, where NULL is an empty string.
  struct Shell {
    std::string arg;
    Json answer;
    std::string stored;
  };
  // The setting has three states: true is stored as 1, false as 0 and null as NULL. Leaving the
  // field out gives the same result as null.
  for (const Shell& s :
       {Shell{R"(, "allowShell": true)", true, "1"}, Shell{R"(, "allowShell": false)", false, "0"},
        Shell{R"(, "allowShell": null)", nullptr, ""}, Shell{"", nullptr, ""}}) {
    SCOPED_TRACE(s.arg);
    Answer answer = call("set_project_allow_shell", R"({"id": ")" + id + "\"" + s.arg + "}");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(Json::parse(answer.json)["allowShell"], s.answer);
    EXPECT_EQ(sql("SELECT allow_shell FROM projects WHERE id = '" + id + "'"), s.stored + "\n");
  }

  // To its own folder is allowed; to another project's folder of the agent is not.
  EXPECT_TRUE(call("relocate_project", Json{{"id", id}, {"path", folder("p").string()}}.dump()).ok);
  EXPECT_EQ(
      call("relocate_project", Json{{"id", id}, {"path", folder("q").string()}}.dump()).json,
      error_json("invalid", "'" + folder("q").string() + "' is already the agent's project 'Q'"));
  Answer moved =
      call("relocate_project", Json{{"id", other}, {"path", folder("r").string()}}.dump());
  ASSERT_TRUE(moved.ok) << moved.json;
  EXPECT_EQ(Json::parse(moved.json)["path"], folder("r").string());
  EXPECT_EQ(call("relocate_project", R"({"id": "x", "path": "/tmp"})").json,
            error_json("not_found", "project 'x' not found"));
}

TEST_F(Projects, ChangesWaitWhileAChatRunsAndStopTheIdleConnection) {
  add_agent("a1");
  const fs::path dir = folder("busy");
  put(dir / "kept.txt", "still here");
  const std::string id = add("a1", dir, "Busy")["id"];
  const std::string connection_id = "local:a1/" + id;
  // Registered by hand instead of through open_project, so that the test keeps the pointer and can
  // turn the connection idle later.
  auto connection = fakes::FakeConnection::make(connection_id);  // busy: no idle instant
  register_connection(state_->connections(), connection);

  const std::string refused =
      error_json("invalid", "'Busy' has a chat running; try again once it finishes");
  EXPECT_EQ(call("remove_project", Json{{"id", id}}.dump()).json, refused);
  EXPECT_EQ(call("set_project_allow_shell", Json{{"id", id}, {"allowShell", true}}.dump()).json,
            refused);
  EXPECT_EQ(
      call("relocate_project", Json{{"id", id}, {"path", folder("elsewhere").string()}}.dump())
          .json,
      refused);
  // None of the three refused commands touched the row, and the busy connection is still
  // registered.
  EXPECT_EQ(sql("SELECT name, path, allow_shell IS NULL FROM projects"),
            "Busy|" + dir.string() + "|1\n");
  EXPECT_NE(find_connection(state_->connections(), connection_id), nullptr);

  // With an idle time set, the same change goes through and takes the connection out of the
  // registry.
  connection->set_idle_since(ConnectionClock::now());
  EXPECT_TRUE(call("set_project_allow_shell", Json{{"id", id}, {"allowShell", true}}.dump()).ok);
  EXPECT_EQ(find_connection(state_->connections(), connection_id), nullptr);
  // The shell change dropped the connection, so it is registered again to show that removal drops
  // it too.
  register_connection(state_->connections(), connection);
  EXPECT_EQ(call("remove_project", Json{{"id", id}}.dump()).json, "null");
  EXPECT_EQ(find_connection(state_->connections(), connection_id), nullptr);
  EXPECT_EQ(sql("SELECT count(*) FROM projects"), "0\n");
  // Removing a project deletes its row, not the user's folder or the files in it.
  EXPECT_EQ(qm::testing::read_file(dir / "kept.txt"), "still here");
  EXPECT_EQ(call("remove_project", Json{{"id", id}}.dump()).json,
            error_json("not_found", "project '" + id + "' not found"));
}

TEST_F(Projects, ARowOfTheWrongShapeFailsTheList) {
  add_agent("a1");
  add("a1", folder("p"));
  // SQLite keeps text that isn't a number even in an integer column, so such a row can exist. It
  // fails the whole list and isn't skipped.
  sql("UPDATE projects SET last_opened_at = 'yesterday'");
  EXPECT_EQ(
      call("list_projects", "{}").json,
      error_json("other", "app database: column 5 (`last_opened_at`) holds text, not an integer"));
}

}  // namespace
}  // namespace quillmar::app::commands
