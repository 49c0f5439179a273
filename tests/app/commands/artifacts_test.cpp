/*
 * Runs the list, read and delete artifact commands against real folders on disk and compares their
 * JSON answers with expected text. The fixture makes one agent and one project folder, and its
 * helpers add that project's id to a command's arguments, so a test needs to give only paths
 * relative to the folder. Tests put files, links and FIFOs in place first, then call a command,
 * then look at the answer and at what is left on disk. One test calls the reading function
 * directly to change a file halfway through, and another swaps paths from a second thread while
 * the commands run.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "project_fixture.hpp"
#include "testing/deep_tree.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so the folder, the agent and the project id are
// set up afresh and a test may delete or replace root_ without affecting the next.
class Artifacts : public testing::ProjectCommands {
 protected:
  // The order matters: add() takes both the agent's name and root_, and its answer supplies the id
  // that on() sends later.
  Artifacts() {
    add_agent("a1");
    root_ = folder("proj");
    id_ = add("a1", root_)["id"];
  }

  // Takes args by value, so adding the project id leaves the caller's object alone. An empty {}
  // works too: writing the key turns it into an object. Tests that must run without this project
  // use call() instead.
  Answer on(const std::string& command, Json args) {
    args["projectId"] = id_;
    return call(command, args.dump());
  }

  // The names list_artifacts answers for `dir`, in its order.
  std::vector<std::string> names(const std::string& dir = "") {
    Answer answer = on("list_artifacts", {{"dir", dir}});
    EXPECT_TRUE(answer.ok) << answer.json;
    std::vector<std::string> out;
    // EXPECT_TRUE records the failure but doesn't stop, so this return keeps an error answer from
    // being walked as a list of entries. A refused listing therefore fails the test even where an
    // empty list is expected.
    if (!answer.ok) return out;
    for (const Json& entry : Json::parse(answer.json)) out.push_back(entry["name"]);
    return out;
  }

  // Whether git, asked about `path` (relative to the project folder) with
  // no index and no global excludes, ignores it.
  bool git_ignores(const std::string& path) {
    // The folder and the path go to the shell inside single quotes, so names with spaces or '#'
    // arrive whole, but a name holding a single quote can't be asked about.
    const std::string command = "cd '" + root_.string() +
                                "' && git -c core.excludesFile=/dev/null check-ignore -q "
                                "--no-index -- '" +
                                path + "' > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    // check-ignore exits with 0 for an ignored path and 1 for one that isn't. A higher status
    // means git itself failed, which must fail the test and not pass for "not ignored".
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << path;
    return WEXITSTATUS(status) == 0;
  }

  fs::path root_;
  std::string id_;
};

// Pins which paths are refused and with which message. Plain "..", a leading "/" or "\" and a
// leading "./" are invalid by their spelling, while a path through the link "out" is well formed
// and refused because of where it leads.
TEST_F(Artifacts, PathRules) {
  put(root_ / "a.txt", "a");
  fs::create_directory(root_ / "sub");
  const fs::path outside = folder("outside");
  put(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside, root_ / "out");
  fs::create_directory_symlink(".", root_ / "self");

  struct Case {
    std::string command;
    std::string path;
    std::string answer;  // the JSON answer, or a prefix of it ending in '*'
  };
  // The name with a NUL gives its length, 5 + 1 + 4 = 10, since a plain literal would end at
  // "a.txt". A "." is refused at the start but accepted further in: "self/./a.txt" goes through
  // the link back to the project folder and reads a.txt, whereas "sub/./../a.txt" still fails for
  // its "..".
  const Case cases[] = {
      {"read_artifact", "", error_json("invalid", "path must not be empty")},
      {"delete_artifact", "", error_json("invalid", "path must not be empty")},
      {"read_artifact", "..", error_json("invalid", "invalid path '..'")},
      {"read_artifact", "sub/../a.txt", error_json("invalid", "invalid path 'sub/../a.txt'")},
      {"read_artifact", "sub\\..\\..\\x", error_json("invalid", "invalid path 'sub\\..\\..\\x'")},
      {"read_artifact", "/etc/hostname", error_json("invalid", "invalid path '/etc/hostname'")},
      {"read_artifact", "\\a.txt", error_json("invalid", "invalid path '\\a.txt'")},
      {"read_artifact", "./a.txt", error_json("invalid", "invalid path './a.txt'")},
      {"read_artifact", std::string("a.txt\0.png", 10),
       error_json("invalid", "invalid path '" + std::string("a.txt\0.png", 10) + "'")},
      {"read_artifact", "out/secret.txt",
       error_json("invalid", "path 'out/secret.txt' escapes the project folder")},
      {"list_artifacts", "out/", error_json("invalid", "path 'out/' escapes the project folder")},
      {"read_artifact", "missing.txt", error_json("not_found", "No such file or directory")},
      {"read_artifact", "sub", error_json("invalid", "'sub' is a directory")},
      {"read_artifact", "self", error_json("invalid", "'self' is a directory")},
      {"delete_artifact", "self/out/secret.txt",
       error_json("invalid", "path 'self/out/secret.txt' escapes the project folder")},
      {"delete_artifact", "sub/..", error_json("invalid", "invalid path 'sub/..'")},
      {"read_artifact", "sub/./../a.txt", error_json("invalid", "invalid path 'sub/./../a.txt'")},
      {"read_artifact", "sub/.//..\\self/a.txt",
       error_json("invalid", "invalid path 'sub/.//..\\self/a.txt'")},
      {"read_artifact", "self/./a.txt",
       R"({"kind":"text","text":"a","base64":null,"mimeType":null,"size":1})"},
  };
  for (const Case& c : cases) {
    // The path is dumped as JSON so that the NUL and the backslashes show up readably in a failure
    // message.
    SCOPED_TRACE(c.command + " " + Json(c.path).dump());
    // The listing takes its folder under "dir", the other two commands take theirs under "path".
    const char* key = c.command == "list_artifacts" ? "dir" : "path";
    EXPECT_EQ(on(c.command, {{key, c.path}}).json, c.answer);
  }
  // Only the refusal is checked here, not its wording. "out" without a slash is the link itself,
  // which listing must not follow out of the project.
  for (const std::string dir : {"..", "/", "./sub", "out"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(on("list_artifacts", {{"dir", dir}}).ok);
  }
  EXPECT_EQ(on("list_artifacts", {{"dir", "a.txt"}}).json, error_json("invalid", "not a folder"));
  // The table also holds refused deletes, so this confirms that they removed neither the project
  // folder nor the file behind the link.
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

TEST_F(Artifacts, ListingShapeOrderAndLinks) {
  put(root_ / "src" / "lib" / "one.rs", "1");
  put(root_ / "B.txt", "bb");
  put(root_ / "a.txt", "a");
  put(root_ / ".hidden", "");
  fs::create_directory(root_ / ".git");
  fs::create_directory(root_ / "zdir");
  fs::create_directory_symlink(root_ / "zdir", root_ / "dirlink");
  fs::create_symlink(root_ / "nowhere", root_ / "broken");
  ::mkfifo((root_ / "pipe").c_str(), 0600);
  // Directories come first, then the rest, each group in byte order: '.' is 46, 'B' is 66 and 'a'
  // is 97, so ".hidden" precedes "B.txt" and "a.txt". The link to a directory sorts among the
  // directories; .git and the broken link are left out, while the FIFO is listed.
  EXPECT_THAT(names(), ::testing::ElementsAre("dirlink", "src", "zdir", ".hidden", "B.txt", "a.txt",
                                              "pipe"));
  // Leaving "dir" out and passing null must give the same answer.
  EXPECT_EQ(call("list_artifacts", Json{{"projectId", id_}}.dump()).json,
            on("list_artifacts", {{"dir", nullptr}}).json);

  // Three spellings of one folder. The entry's path comes back with forward slashes whichever was
  // asked for.
  for (const std::string dir : {"src/lib", "src\\lib", "src/lib/"}) {
    Answer answer = on("list_artifacts", {{"dir", dir}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json entries = Json::parse(answer.json);
    ASSERT_EQ(entries.size(), 1u);
    const Json& e = entries[0];
    EXPECT_EQ(e["path"], "src/lib/one.rs");
    EXPECT_EQ(e["name"], "one.rs");
    EXPECT_EQ(e["isDir"], false);
    EXPECT_EQ(e["size"], 1);
    struct stat info {};
    ::stat((root_ / "src/lib/one.rs").c_str(), &info);
    // The expected time is in whole milliseconds with the rest cut off: 1,999,999 ns adds 1, not
    // 2.
    EXPECT_EQ(e["modifiedMs"],
              std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000);
    // The first key must be "path". Sorted keys would begin with "isDir", so this checks the order
    // in which the answer writes its fields.
    EXPECT_EQ(Json(e.items().begin().key()), "path");
  }
  const Json top = Json::parse(on("list_artifacts", {}).json);
  EXPECT_EQ(top[0]["isDir"], true);  // a link to a directory counts as one
  // A file dated before 1970 has no time.
  ::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{-5, 0}}.data(), 0);
  for (const Json& e : Json::parse(on("list_artifacts", {}).json)) {
    if (e["name"] == "a.txt") {
      EXPECT_TRUE(e["modifiedMs"].is_null());
    }
  }
}

// Uses git as the judge: for each entry in several folders, being absent from the listing must
// coincide with being ignored by git. No expected result is written down, so a pattern or file can
// be added without working out its outcome by hand.
TEST_F(Artifacts, OneFolderPatternsMatchGit) {
  put(root_ / ".gitignore",
      "*.log\n!keep.log\n/anchored\nbuild/\ndocs/*.md\n\\#lit\n  # comment\nsp\\ ace\n"
      "**/deep\nname-dir/\n[ab]x.c\n*.swp \n");
  for (const char* file :
       {"a.log",          "keep.log",       "anchored",      "x.txt",        "#lit",
        "sp ace",         "ax.c",           "cx.c",          "t.swp",        "name-dir",
        "docs/readme.md", "docs/guide.txt", "docs/anchored", "sub/anchored", "sub/a.log",
        "sub/keep.log",   "sub/deep",       "build/out.o",   "sub/build/x",  "deep/q"}) {
    put(root_ / file, "x");
  }
  // At the top "name-dir" is a plain file, here it is a directory. The pattern "name-dir/" is thus
  // tried on both kinds under the same name.
  fs::create_directory(root_ / "sub" / "name-dir");
  // check-ignore works only inside a repository, so this has to succeed before git_ignores() is
  // called.
  ASSERT_EQ(std::system(("git init -q '" + root_.string() + "'").c_str()), 0);

  // "sub/build" and "deep" are themselves matched by patterns, so these two rounds check that the
  // contents of an ignored folder stay hidden when it is listed by name.
  for (const std::string dir : {"", "docs", "sub", "sub/build", "deep"}) {
    SCOPED_TRACE(dir);
    std::set<std::string> listed;
    for (const std::string& name : names(dir)) listed.insert(name);
    const fs::path at = dir.empty() ? root_ : root_ / dir;
    for (const auto& entry : fs::directory_iterator(at)) {
      const std::string name = entry.path().filename();
      // The listing leaves .git out without any pattern, so it can't be compared with git's
      // answer.
      if (name == ".git") continue;
      const std::string rel = dir.empty() ? name : dir + "/" + name;
      SCOPED_TRACE(rel);
      // Compared both ways: an ignored entry that is listed fails, and so does a missing entry
      // that git wouldn't ignore.
      EXPECT_EQ(listed.count(name) == 0, git_ignores(rel));
    }
  }
}

TEST_F(Artifacts, IgnoreRulesAcrossFolders) {
  put(root_ / "sub" / "keep.txt", "k");
  put(root_ / "sub" / "drop.txt", "d");
  put(root_ / "both.txt", "b");
  put(root_ / "gi.txt", "g");
  put(root_ / "other" / "x.txt", "x");
  put(root_ / "other" / "y.txt", "y");
  put(root_ / "other" / "deeper" / "z.txt", "z");

  struct Case {
    std::map<std::string, std::string> files;  // ignore files relative to the folder
    std::string dir;
    std::vector<std::string> listed;
  };
  // In the case with "!keep.txt", drop.txt and the inner .gitignore stay hidden, as they still
  // inherit the ignoring of "sub/". In the next one "*.txt" hides x.txt and y.txt, then
  // other/.ignore brings back x.txt alone and drops "deeper", leaving itself and x.txt.
  const Case cases[] = {
      // .ignore is read after .gitignore and wins where both match.
      {{{".gitignore", "both.txt\ngi.txt\n"}, {".ignore", "!both.txt\n"}},
       "",
       {"other", "sub", ".gitignore", ".ignore", "both.txt"}},
      // An ignored directory asked for by name lists nothing ...
      {{{".gitignore", "sub/\n"}}, "sub", {}},
      // ... unless a deeper ignore file brings an entry back (git would not).
      {{{".gitignore", "sub/\n"}, {"sub/.gitignore", "!keep.txt\n"}}, "sub", {"keep.txt"}},
      // A deeper matcher decides over a shallower one; entries of an ignored
      // directory below the start are ignored with it.
      {{{".gitignore", "*.txt\n"}, {"other/.ignore", "!x.txt\ndeeper/\n"}},
       "other",
       {".ignore", "x.txt"}},
      {{{".gitignore", "other/deeper/z.txt\n"}}, "other/deeper", {}},
      // Patterns are relative to their own folder.
      {{{"other/.gitignore", "/y.txt\n"}}, "other", {"deeper", ".gitignore", "x.txt"}},
  };
  for (const Case& c : cases) {
    for (const auto& [path, text] : c.files) put(root_ / path, text);
    SCOPED_TRACE(c.files.begin()->second + " in " + c.dir);
    EXPECT_EQ(names(c.dir), c.listed);
    // The ignore files go away after each case; left behind, their patterns would also apply to
    // the cases that follow.
    for (const auto& [path, text] : c.files) fs::remove(root_ / path);
  }

  // An ignore file that is a FIFO (anyone can make one) is passed over, not
  // waited on; one that is a directory too.
  ASSERT_EQ(::mkfifo((root_ / ".gitignore").c_str(), 0600), 0);
  fs::create_directory(root_ / ".ignore");
  // With neither ignore file readable as rules, nothing is hidden. Both still appear as entries:
  // .ignore among the directories and the FIFO .gitignore among the files.
  EXPECT_THAT(names(), ::testing::ElementsAre(".ignore", "other", "sub", ".gitignore", "both.txt",
                                              "gi.txt"));
}

// Covers how a file's name, size and bytes together decide the kind of preview, and which of the
// answer's fields are null for each kind.
TEST_F(Artifacts, Previews) {
  const std::string limit(kPreviewSizeLimit, 'a');
  put(root_ / "empty", "");
  put(root_ / "exact.txt", limit);
  // One byte past the limit. The size expected below, 10485761, ties the limit to 10485760 bytes,
  // so changing the constant means changing that answer too.
  put(root_ / "over.log", limit + "a");
  put(root_ / "pic.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  // The length is given because the bytes include a NUL, at which a plain literal would stop.
  put(root_ / "noise", std::string("\xff\xfe\x00\x01", 4));
  put(root_ / "bom.md", "\xef\xbb\xbfhi");
  // The second line isn't valid UTF-8, so the file is binary although its type is known. Its size
  // is 9 + 4 + 1 = 14.
  put(root_ / "doc.pdf", "%PDF-1.4\n\xe2\xe3\xcf\xd3\n");
  put(root_ / ".png", "plain");
  put(root_ / "x.svg", "<svg/>");
  ::mkfifo((root_ / "pipe.png").c_str(), 0600);

  struct Case {
    std::string path;
    std::string answer;
  };
  // A byte order mark is kept in the text and counted, 3 + 2 = 5. The name ".png" is all stem and
  // no extension, so that file is plain text. As pipe.png is never opened, its type can come only
  // from its name.
  const Case cases[] = {
      {"empty", R"({"kind":"text","text":"","base64":null,"mimeType":null,"size":0})"},
      {"over.log",
       R"({"kind":"too_large","text":null,"base64":null,"mimeType":null,"size":10485761})"},
      {"pic.PNG",
       R"({"kind":"image","text":null,"base64":"iVBORw0KGgo=","mimeType":"image/png","size":8})"},
      {"noise", R"({"kind":"binary","text":null,"base64":null,"mimeType":null,"size":4})"},
      {"bom.md",
       "{\"kind\":\"text\",\"text\":\"\xef\xbb\xbfhi\",\"base64\":null,\"mimeType\":null,\"size\":"
       "5}"},
      {"doc.pdf",
       R"({"kind":"binary","text":null,"base64":null,"mimeType":"application/pdf","size":14})"},
      {".png", R"({"kind":"text","text":"plain","base64":null,"mimeType":null,"size":5})"},
      {"x.svg",
       R"({"kind":"image","text":null,"base64":"PHN2Zy8+","mimeType":"image/svg+xml","size":6})"},
      // Never opened: reading it would wait for a writer forever.
      {"pipe.png",
       R"({"kind":"binary","text":null,"base64":null,"mimeType":"image/png","size":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(on("read_artifact", {{"path", c.path}}).json, c.answer);
  }
  // A file of exactly the limit is still shown. It is checked by kind and length, since its answer
  // carries all 10485760 characters.
  Answer exact = on("read_artifact", {{"path", "exact.txt"}});
  ASSERT_TRUE(exact.ok);
  const Json parsed = Json::parse(exact.json);
  EXPECT_EQ(parsed["kind"], "text");
  EXPECT_EQ(parsed["text"].get<std::string>().size(), kPreviewSizeLimit);
}

// The file changes after its size was read and before its content is: the
// content decides, so a file grown past the limit is never shown cut short.
TEST_F(Artifacts, PreviewOfAFileThatChangesWhileRead) {
  struct Case {
    std::string name;
    std::string before;
    std::function<void(const fs::path&)> change;
    std::string kind;
    std::uint64_t size;
  };
  // Returns a change that adds count bytes. The inner lambda copies count, because it is called
  // long after append() has returned.
  auto append = [](std::size_t count) {
    return [count](const fs::path& path) {
      std::ofstream(path, std::ios::binary | std::ios::app) << std::string(count, 'b');
    };
  };
  const std::string small = "small\n";
  // "small\n" is 6 bytes, so adding the limit less 6 lands exactly on the limit and stays text,
  // and one byte more tips it over. The shrunk file goes from 4096 bytes to 3, and the answer must
  // report the 3 that were really there.
  const std::vector<Case> cases{
      {"grown to the limit", small, append(kPreviewSizeLimit - small.size()), "text",
       kPreviewSizeLimit},
      {"grown one byte past it", small, append(kPreviewSizeLimit - small.size() + 1), "too_large",
       kPreviewSizeLimit + 1},
      {"grown far past it", small, append(2 * kPreviewSizeLimit), "too_large",
       2 * kPreviewSizeLimit + small.size()},
      {"shrunk", std::string(4096, 'a'), [](const fs::path& path) { fs::resize_file(path, 3); },
       "text", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / "changing.txt";
    put(file, c.before);
    int changes = 0;
    auto folder = open_folder(root_);
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    // Calls the reader directly, since a command sent through on() has no place for this callback.
    // The callback is where the file changes under the reader.
    auto json = read_artifact_json(*folder, "changing.txt", [&] {
      ++changes;
      c.change(file);
    });
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // Shows that the change did happen, and only once; without it a case could pass on an
    // unchanged file.
    EXPECT_EQ(changes, 1);
    const Json answer = Json::parse(json.value());
    EXPECT_EQ(answer["kind"], c.kind);
    EXPECT_EQ(answer["size"], c.size);
    if (c.kind == "text") {
      EXPECT_EQ(answer["text"].get<std::string>().size(), c.size);
    } else {
      EXPECT_TRUE(answer["text"].is_null());
    }
  }
}

// Builds links at several depths, to files and folders, inside and outside the project, then
// deletes them one at a time and as part of a tree. After each step the targets must still be
// there.
TEST_F(Artifacts, DeletingLeavesWhatLinksPointAt) {
  const fs::path outside = folder("outside");
  put(outside / "keep.txt", "k");
  put(outside / "sub" / "deep.txt", "d");
  put(root_ / "tree" / "inner" / "f.txt", "f");
  fs::create_directory_symlink(outside, root_ / "tree" / "to-outside");
  fs::create_symlink(outside / "keep.txt", root_ / "tree" / "inner" / "file-link");
  put(root_ / "target.txt", "t");
  fs::create_symlink("target.txt", root_ / "file-link");
  fs::create_directory(root_ / "dir");
  fs::create_directory_symlink("dir", root_ / "dir-link");
  fs::create_directory_symlink(outside, root_ / "out-dir");
  fs::create_symlink(outside / "keep.txt", root_ / "out-file");
  // Leads back to the project folder, so a delete that followed it would take the whole project.
  fs::create_directory_symlink(".", root_ / "self");

  // Links that lead outside are listed, and deleted as links like any other:
  // what they point at stays, and so does the folder a link to it names.
  EXPECT_THAT(names(), ::testing::IsSupersetOf({"out-dir", "out-file", "self"}));
  for (const std::string link : {"out-dir", "out-file", "self"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(on("delete_artifact", {{"path", link}}).json, "null");
    // symlink_status looks at the link itself. Plain exists() would follow it and report on the
    // target, which is meant to remain.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / link)));
  }
  EXPECT_EQ(qm::testing::read_file(outside / "keep.txt"), "k");
  EXPECT_EQ(qm::testing::read_file(outside / "sub" / "deep.txt"), "d");
  EXPECT_TRUE(fs::is_directory(root_));

  // Here the links are met on the way down: "to-outside" and "file-link" must be unlinked as
  // entries of the tree, not entered or followed.
  EXPECT_EQ(on("delete_artifact", {{"path", "tree"}}).json, "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
  EXPECT_EQ(qm::testing::read_file(outside / "keep.txt"), "k");

  // A link is removed as a link; what it points at stays.
  EXPECT_EQ(on("delete_artifact", {{"path", "file-link"}}).json, "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "file-link")));
  EXPECT_EQ(qm::testing::read_file(root_ / "target.txt"), "t");
  EXPECT_EQ(on("delete_artifact", {{"path", "dir-link"}}).json, "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dir-link")));
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));

  EXPECT_EQ(on("delete_artifact", {{"path", "dir"}}).json, "null");
  // The second delete finds nothing, which is reported as an error and not passed over as already
  // done.
  EXPECT_EQ(on("delete_artifact", {{"path", "dir"}}).json,
            error_json("not_found", "No such file or directory"));
  EXPECT_TRUE(fs::is_directory(root_));
}

// A user's or an agent's folder of any depth goes whole, however few
// descriptors the process may still open.
TEST_F(Artifacts, DeletingAFolderDeeperThanTheDescriptorLimit) {
  // The chain is made before the limit is set. With 3000 levels against 64 descriptors, a delete
  // that kept one open per level would run out early on.
  qm::testing::make_folder_chain(root_ / "deep", 3'000);
  Answer deleted;
  {
    // Lives only as long as this block, so the limit object covers the delete and not the checks
    // after it.
    const qm::testing::DescriptorLimit limit(64);
    deleted = on("delete_artifact", {{"path", "deep"}});
  }
  EXPECT_EQ(deleted.json, "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "deep")));
}

// A folder of the project and a link to a folder outside it trade places
// again and again, each time in one atomic step, while the commands work on
// paths under the folder's name: whatever they catch, nothing outside is
// read, listed or deleted.
TEST_F(Artifacts, NothingOutsideIsReachedWhileALinkIsSwappedIn) {
  constexpr int kRounds = 1000;
  const fs::path outside = folder("outside");
  // The two sides differ so that an answer tells which one was reached: f.txt by its content, the
  // listing by only-outside.txt. The numbered files exist on both sides, and each round tries to
  // delete one of them.
  put(root_ / "race" / "f.txt", "inside");
  put(outside / "f.txt", "outside");
  put(outside / "only-outside.txt", "");
  for (int i = 0; i < kRounds; ++i) {
    put(root_ / "race" / "d" / std::to_string(i), "");
    put(outside / "d" / std::to_string(i), "");
  }
  fs::create_directory_symlink(outside, root_ / "race_l");
  const fs::path a = root_ / "race";
  const fs::path b = root_ / "race_l";
  // This first exchange tests for support and also sets the start: "race" is now the link and
  // "race_l" the folder. The skip leaves the test, so it must come before the thread is started.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "no atomic exchange here: " << std::strerror(errno);

  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  // The thread uses this function's locals by reference and must be joined before they go. Until
  // the join, nothing may return early, such as an ASSERT: destroying a joinable std::thread ends
  // the program.
  std::thread swapper([&] {
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int read_outside = 0, read_inside = 0, listed_outside = 0, listed_inside = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Answer read = on("read_artifact", {{"path", "race/f.txt"}});
    // A refusal is a proper outcome when the link is in place, so only successful answers are
    // sorted into inside and outside.
    if (read.ok) {
      const std::string text = Json::parse(read.json)["text"];
      ++(text == "outside" ? read_outside : read_inside);
    }
    const Answer listed = on("list_artifacts", {{"dir", "race"}});
    if (listed.ok) {
      ++(listed.json.find("only-outside.txt") != std::string::npos ? listed_outside
                                                                   : listed_inside);
    }
    // The answer is ignored, because it may rightly be a success or a refusal. What counts is
    // whether the file of the same number outside survives, which is checked once the swapping has
    // stopped.
    on("delete_artifact", {{"path", "race/d/" + std::to_string(i)}});
  }
  done = true;
  swapper.join();

  int deleted_outside = 0;
  for (int i = 0; i < kRounds; ++i)
    if (!fs::exists(outside / "d" / std::to_string(i))) ++deleted_outside;
  EXPECT_EQ(read_outside, 0);
  EXPECT_EQ(listed_outside, 0);
  EXPECT_EQ(deleted_outside, 0);
  // The race was run, and the commands got through it often enough.
  EXPECT_GT(swaps.load(), 0);
  // If each command had been refused, the zeros above would hold without proving anything, so at
  // least one read and one listing must have got through to the real folder.
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(listed_inside, 0);
  EXPECT_EQ(qm::testing::read_file(outside / "f.txt"), "outside");
}

// A drive prefix means nothing here: "C:notes.txt" is a name like any other,
// to be read and deleted as it is listed.
TEST_F(Artifacts, NamesThatLookLikeDrivesArePlainNames) {
  put(root_ / "C:notes.txt", "n");
  put(root_ / "d:" / "x.txt", "x");
  EXPECT_THAT(names(), ::testing::ElementsAre("d:", "C:notes.txt"));
  EXPECT_THAT(names("d:"), ::testing::ElementsAre("x.txt"));
  EXPECT_EQ(on("read_artifact", {{"path", "C:notes.txt"}}).json,
            R"({"kind":"text","text":"n","base64":null,"mimeType":null,"size":1})");
  // The backslash separates folder and file here, so this is x.txt inside the folder "d:".
  EXPECT_EQ(on("read_artifact", {{"path", "d:\\x.txt"}}).json,
            R"({"kind":"text","text":"x","base64":null,"mimeType":null,"size":1})");
  EXPECT_EQ(on("delete_artifact", {{"path", "C:notes.txt"}}).json, "null");
  EXPECT_EQ(on("delete_artifact", {{"path", "d:"}}).json, "null");
  EXPECT_THAT(names(), ::testing::IsEmpty());
}

// The folder rules hold for the folder as it is when a command runs, not
// only as it was added: one replaced by a link into the data folder, or by
// something that is no folder, is refused before anything in it is touched.
TEST_F(Artifacts, AProjectFolderReplacedSinceItWasAddedIsRefused) {
  // Resolved first, because the refusal names the folder that the link really leads to and is
  // compared with this path.
  const fs::path data = fs::canonical(data_dir());
  ASSERT_TRUE(fs::exists(data / "app.db"));
  put(agent_dir("a1") / "workspace" / "w.txt", "w");
  // The three ways to overlap: the data folder itself, a folder inside it, and the parent that
  // contains it.
  for (const fs::path& target : {data, data / "profiles" / "a1", data.parent_path()}) {
    SCOPED_TRACE(target.string());
    // In the first round this removes the real project folder, later it finds nothing. The link
    // has to go at the end of each round so that the next one can be made under the same name.
    fs::remove_all(root_);
    fs::create_directory_symlink(target, root_);
    const std::string refused = error_json(
        "invalid", "'" + target.string() +
                       "' overlaps the app's own data folder, where agents keep their config");
    EXPECT_EQ(on("list_artifacts", {}).json, refused);
    EXPECT_EQ(on("read_artifact", {{"path", "app.db"}}).json, refused);
    // For the agent's folder, "workspace" really exists behind the link, so a delete that got
    // through would destroy w.txt. The checks after the loop would show it.
    EXPECT_EQ(on("delete_artifact", {{"path", "workspace"}}).json, refused);
    fs::remove(root_);
  }
  EXPECT_TRUE(fs::exists(data / "app.db"));
  EXPECT_TRUE(fs::exists(agent_dir("a1") / "workspace" / "w.txt"));

  put(root_, "now a file");
  // The loop has removed the last link, so root_ is now a plain file. That is reported as
  // not_found, unlike the overlap, which is invalid.
  EXPECT_EQ(on("list_artifacts", {}).json,
            error_json("not_found", "can't open '" + root_.string() + "': Not a directory"));
  // The agent's own workspace lies in the data folder by design.
  EXPECT_EQ(call("read_artifact", R"({"path": "w.txt"})").json,
            R"({"kind":"text","text":"w","base64":null,"mimeType":null,"size":1})");
}

// Uses call() without a project id, which makes the commands work in the active agent's workspace.
// An unknown id is an error and doesn't fall back to that workspace.
TEST_F(Artifacts, WithoutAProjectTheActiveAgentsWorkspace) {
  put(agent_dir("a1") / "workspace" / "w.txt", "w");
  EXPECT_EQ(call("list_artifacts", "{}").json.find("\"name\":\"w.txt\"") != std::string::npos,
            true);
  EXPECT_EQ(call("read_artifact", R"({"path": "w.txt"})").json,
            R"({"kind":"text","text":"w","base64":null,"mimeType":null,"size":1})");
  EXPECT_EQ(call("read_artifact", R"({"projectId": "nope", "path": "w.txt"})").json,
            error_json("not_found", "project 'nope' not found"));
  fs::remove_all(root_);
  EXPECT_EQ(
      on("list_artifacts", {}).json,
      error_json("not_found", "can't open '" + root_.string() + "': No such file or directory"));
  // Comes last because the calls above rely on an active agent. Without one there is no workspace
  // to fall back to, and the delete is refused.
  ASSERT_TRUE(state_->set_active_profile_id(std::nullopt).has_value());
  EXPECT_EQ(call("delete_artifact", R"({"path": "w.txt"})").json,
            error_json("not_found", "there's no agent yet"));
}

}  // namespace
}  // namespace quillmar::app::commands
