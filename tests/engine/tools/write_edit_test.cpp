/*
 * Runs the write_file and edit_file tools through raw JSON arguments and compares the result text
 * exactly or by prefix, then checks what reached the disk or the client. The fixture builds a work
 * directory, a sibling directory outside it and a context that starts with local-only file access;
 * tests that need a client put a FakeClient into that context before calling a tool. The fake
 * records each request before deciding how to answer, so declined, failed and held requests count
 * too. Its flags are plain members set between calls, while the recorded lists are locked because
 * the cancellation tests run a tool on a second thread.
 */
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tools/edit_file.hpp"
#include "engine/tools/write_file.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::read_file;
using qm::testing::write_file;

// A client with the declared capabilities; it keeps what it is asked to
// write instead of touching the disk.
class FakeClient final : public FileSystem {
 public:
  // While false, a read succeeds with no value, and the tool falls back to the local file.
  bool can_read = false;
  bool can_write = false;
  std::string text;  // the answer to reads
  // Has an effect only with can_read set, because the declined answer is given first.
  bool hold_reads = false;
  bool hold_writes = false;
  // Reported only when can_write is set and hold_writes is not.
  std::optional<EngineError> write_failure;
  // Runs inside every write request before it is answered.
  std::function<void()> on_write;

  // The arguments of one read request as received; absent line and limit stay distinguishable from
  // given ones.
  struct Read {
    std::string path;
    std::optional<std::uint32_t> line, limit;
  };

  EngineResult<std::optional<std::string>> read_text_file(const std::string& path,
                                                          std::optional<std::uint32_t> line,
                                                          std::optional<std::uint32_t> limit,
                                                          std::stop_token stop) const override {
    {
      // Recording comes before the can_read check, so a declined read still takes a place in the
      // list. Tests that index or count reads rely on this.
      std::lock_guard lk(mu_);
      reads_.push_back({path, line, limit});
    }
    // An empty optional means "not served here", which differs from an empty file: that would be
    // an optional holding an empty string.
    if (!can_read) return std::optional<std::string>{};
    if (hold_reads) return held(stop);
    return std::optional<std::string>{text};
  }

  EngineResult<FileWrite> write_text_file(const std::string& path, const std::string& content,
                                          std::stop_token stop) const override {
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(path, content);
    }
    // Called after the lock is released, so the callback may itself call writes() without
    // deadlocking on mu_. It also runs for a write that is then declined.
    if (on_write) on_write();
    if (!can_write) return FileWrite::NotSupported;
    // Checked before write_failure, so a test may turn on holding while an earlier failure is
    // still set.
    if (hold_writes) return held(stop);
    if (write_failure) return qm::Unexpected{*write_failure};
    return FileWrite::Written;
  }

  // Returns a copy taken under the lock, so a test can poll it while the tool's thread is still
  // adding requests.
  std::vector<Read> reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  std::vector<std::pair<std::string, std::string>> writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  // Waits for the turn's cancellation (at most a safety bound), then fails
  // as a dropped request does.
  static qm::Unexpected<EngineError> held(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // Nothing notifies this condition and the predicate is false throughout, so only the stop
    // request or the time bound ends the wait. A stop requested before the wait begins ends it at
    // once, so the caller cannot miss it. Both endings give the same error.
    cv.wait_for(lk, stop, 10s, [] { return false; });
    return qm::Unexpected{EngineError::other("request dropped")};
  }

  // Mutable, like the lists below, because the overridden request methods are const yet must
  // record.
  mutable std::mutex mu_;
  mutable std::vector<Read> reads_;
  mutable std::vector<std::pair<std::string, std::string>> writes_;
};

class WriteEditTest : public ::testing::Test {
 protected:
  WriteEditTest() {
    fs::create_directories(work);
    fs::create_directories(outside);
    ctx.work_dir = work;
    ctx.cwd = work;
    ctx.file_system = local_only_file_system();
  }

  // Folds success and failure into one string, the latter marked with "error: ", so a table of
  // cases can hold both kinds in one column.
  std::string call(const Tool& tool, const std::string& arguments) {
    auto r = tool.execute(arguments, ctx);
    return r ? *r : "error: " + r.error().display();
  }
  std::string write(const std::string& arguments) { return call(*write_tool, arguments); }
  std::string edit(const std::string& arguments) { return call(*edit_tool, arguments); }
  // Results name the resolved path, which may differ from the temporary path if a parent is a
  // link. fs::canonical throws for a path that does not exist, so for files not yet created the
  // tests resolve the work directory and append the rest.
  std::string real(const fs::path& p) const { return fs::canonical(p).string(); }

  // Declared before work and outside, whose initializers use it; members are initialized in
  // declaration order.
  qm::testing::TempDir tmp;
  fs::path work = tmp / "work";
  fs::path outside = tmp / "outside";
  ToolContext ctx;
  std::shared_ptr<const Tool> write_tool = make_write_file_tool();
  std::shared_ptr<const Tool> edit_tool = make_edit_file_tool();
};

TEST_F(WriteEditTest, Definitions) {
  ToolDefinition w = write_tool->definition();
  EXPECT_EQ(w.name, "write_file");
  EXPECT_EQ(w.description,
            "Write content to a file at the specified path. Creates the file if it doesn't exist.");
  // The schema is compared as dumped text, so the order of the keys matters as well as their
  // values.
  EXPECT_EQ(
      w.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"The path to the file to write"},)"
      R"("content":{"type":"string","description":"The content to write to the file"}},"required":["path","content"]})");

  ToolDefinition e = edit_tool->definition();
  EXPECT_EQ(e.name, "edit_file");
  EXPECT_EQ(e.description,
            "Edit a file by replacing an exact occurrence of old_string with new_string, without "
            "rewriting the whole file. old_string must match the file's existing content exactly "
            "(including whitespace/indentation) and must be unique in the file unless replace_all "
            "is set. Use write_file instead to create a new file or replace a file's entire "
            "contents.");
  EXPECT_EQ(
      e.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"The path to the file to edit"},)"
      R"("old_string":{"type":"string","description":"The exact text to replace. Must be unique in the file unless replace_all is set."},)"
      R"("new_string":{"type":"string","description":"The text to replace old_string with"},)"
      R"("replace_all":{"type":"boolean","description":"Replace every occurrence of old_string instead of requiring exactly one. Defaults to false."}},)"
      R"("required":["path","old_string","new_string"]})");

  const ToolTraits edit_traits{false, false, ToolKind::Edit};
  EXPECT_EQ(write_tool->traits(), edit_traits);
  EXPECT_EQ(edit_tool->traits(), edit_traits);
}

TEST_F(WriteEditTest, WriteCreatesDirectoriesAndReplacesContent) {
  EXPECT_EQ(write(R"({"path":"new/deeper/file.txt","content":"hello\n"})"),
            "Successfully wrote to " + real(work) + "/new/deeper/file.txt");
  EXPECT_EQ(read_file(work / "new/deeper/file.txt"), "hello\n");

  // Five characters replace 27, so a write that failed to truncate would leave the old tail
  // behind. The empty content after it is a valid write that empties the file.
  write_file(work / "old.txt", "a much longer original text");
  EXPECT_EQ(write(R"({"path":"old.txt","content":"short"})"),
            "Successfully wrote to " + real(work / "old.txt"));
  EXPECT_EQ(read_file(work / "old.txt"), "short");
  EXPECT_EQ(write(R"({"path":"old.txt","content":""})"),
            "Successfully wrote to " + real(work / "old.txt"));
  EXPECT_EQ(read_file(work / "old.txt"), "");
}

TEST_F(WriteEditTest, WriteFailures) {
  fs::create_directory(work / "dir");
  write_file(work / "file", "x");
  // The link's target does not exist, so a write that followed it would create planted.txt outside
  // the work directory.
  fs::create_symlink(outside / "planted.txt", work / "dangling");
  const struct {
    std::string arguments;
    std::string expected_prefix;
  } cases[] = {
      {R"({"path":"dir","content":"x"})", "error: IO error: Is a directory"},
      {R"({"path":"file/below.txt","content":"x"})", "error: IO error: Not a directory"},
      {R"({"path":"../outside/new.txt","content":"x"})",
       "error: Tool execution error: path '../outside/new.txt' is outside the work directory"},
      {R"({"path":"dangling","content":"x"})",
       "error: Tool execution error: path 'dangling' is a dangling symlink"},
      // A NUL byte would cut the name short at the system's door.
      {R"({"path":"evil\u0000.txt","content":"x"})",
       "error: Tool execution error: path 'evil\\0.txt' contains a NUL byte"},
      {R"({"path":"a.txt"})",
       "error: Parse error: failed to parse arguments: missing field `content`"},
      {R"({"path":"a.txt","content":5})",
       "error: Parse error: failed to parse arguments: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    std::string got = write(c.arguments);
    // Only the beginning is compared, leaving room for further detail after it; the full text is
    // printed on a mismatch.
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << got;
  }
  // Covers both the "../outside" path and the dangling link, either of which could have created a
  // file here.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(work / "a.txt"));
  // The name that would remain if the path were cut at its NUL byte.
  EXPECT_FALSE(fs::exists(work / "evil"));
}

TEST_F(WriteEditTest, WriteRefusesALinkSwappedInAfterTheCheck) {
  write_file(work / "target.txt", "mine");
  write_file(outside / "secret.txt", "secret");
  // The client declines, but only after the target was replaced by a link.
  auto client = std::make_shared<FakeClient>();
  // The path is an ordinary file when the tool first resolves it. The swap happens during the
  // client request, and since can_write is false the tool then turns to the local disk, where it
  // must notice that the path now leads outside.
  client->on_write = [&] {
    fs::remove(work / "target.txt");
    fs::create_symlink(outside / "secret.txt", work / "target.txt");
  };
  ctx.file_system = client;
  EXPECT_EQ(write(R"({"path":"target.txt","content":"overwritten"})"),
            "error: Tool execution error: path 'target.txt' is outside the work directory '" +
                work.string() + "'");
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
}

TEST_F(WriteEditTest, WriteThroughTheClient) {
  auto client = std::make_shared<FakeClient>();
  client->can_write = true;
  ctx.file_system = client;
  EXPECT_EQ(write(R"({"path":"sub/new.txt","content":"via client"})"),
            "Successfully wrote to " + real(work) + "/sub/new.txt");
  ASSERT_EQ(client->writes().size(), 1u);
  EXPECT_EQ(client->writes()[0],
            std::make_pair(real(work) + "/sub/new.txt", std::string("via client")));
  // The client owns the write, so the tool must not create even the parent directory locally.
  EXPECT_FALSE(fs::exists(work / "sub"));

  // A failure differs from a declined write: it is passed on as it is, with no fallback to the
  // disk. The missing x.txt at the end confirms this.
  client->write_failure = EngineError::other("editor refused");
  EXPECT_EQ(write(R"({"path":"x.txt","content":"y"})"), "error: editor refused");

  client->hold_writes = true;
  std::stop_source stop;
  // Set before the thread starts, because the tool reads this same context from there.
  ctx.cancel_token = stop.get_token();
  auto pending =
      std::async(std::launch::async, [&] { return write(R"({"path":"x.txt","content":"y"})"); });
  // The third entry is the held write, after the successful and the refused one. Waiting for it
  // ensures that the stop arrives once the request has reached the client. Should this fail, the
  // future's destructor still waits for the task, which the time bound in held() lets finish.
  ASSERT_TRUE(qm::testing::eventually([&] { return client->writes().size() == 3; }));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // The tool reports the cancellation, not the client's "request dropped".
  EXPECT_EQ(pending.get(), "error: Tool execution error: file write cancelled");
  EXPECT_FALSE(fs::exists(work / "x.txt"));
}

// Matches are counted from the left without overlap. In "aaa" the search for "aa" matches at 0 and
// resumes at 2, so there is one match and the result is "ba". In "aaaa" it matches at 0 and 2,
// giving "aa"; the inserted text is not searched again.
TEST_F(WriteEditTest, EditReplacesExactOccurrences) {
  // Matching is by exact bytes: "x\ny" does not match "x\r\ny", and case counts. A byte order mark
  // and CRLF endings around the match survive the edit, but a file with invalid UTF-8 is refused
  // even where old_string occurs. A null replace_all counts as unset.
  const struct {
    std::string content;
    // The column in a parse error counts from 1: the arguments without new_string are 35
    // characters long, so column 35 is their closing brace.
    std::string arguments;
    std::string expected;  // result text, "<path>" standing for the file's path
    std::string after;     // the file afterwards
  } cases[] = {
      {"say foo\n", R"({"path":"f.txt","old_string":"foo","new_string":"bar"})",
       "Successfully edited <path> (1 replacement)", "say bar\n"},
      {"foo foo foo", R"({"path":"f.txt","old_string":"foo","new_string":"bar"})",
       "error: Tool execution error: old_string appears 3 times in the file; provide more "
       "surrounding context to make it unique, or set replace_all to true",
       "foo foo foo"},
      {"foo foo foo",
       R"({"path":"f.txt","old_string":"foo","new_string":"bar","replace_all":null})",
       "error: Tool execution error: old_string appears 3 times in the file; provide more "
       "surrounding context to make it unique, or set replace_all to true",
       "foo foo foo"},
      {"foo foo foo",
       R"({"path":"f.txt","old_string":"foo","new_string":"bar","replace_all":true})",
       "Successfully edited <path> (3 replacements)", "bar bar bar"},
      {"one foo", R"({"path":"f.txt","old_string":"foo","new_string":"","replace_all":true})",
       "Successfully edited <path> (1 replacement)", "one "},
      {"aaa", R"({"path":"f.txt","old_string":"aa","new_string":"b"})",
       "Successfully edited <path> (1 replacement)", "ba"},
      {"aaaa", R"({"path":"f.txt","old_string":"aa","new_string":"a","replace_all":true})",
       "Successfully edited <path> (2 replacements)", "aa"},
      {"x\r\ny\r\n", R"({"path":"f.txt","old_string":"x\ny","new_string":"z"})",
       "error: Tool execution error: old_string not found in file", "x\r\ny\r\n"},
      {"Foo", R"({"path":"f.txt","old_string":"foo","new_string":"bar"})",
       "error: Tool execution error: old_string not found in file", "Foo"},
      {"foo", R"({"path":"f.txt","old_string":"","new_string":"bar"})",
       "error: Tool execution error: old_string must not be empty; use write_file to create a "
       "new file",
       "foo"},
      {"foo", R"({"path":"f.txt","old_string":"foo","new_string":"foo"})",
       "error: Tool execution error: old_string and new_string are identical; nothing to edit",
       "foo"},
      {"\xEF\xBB\xBFkeep\r\n", R"({"path":"f.txt","old_string":"keep","new_string":"kept"})",
       "Successfully edited <path> (1 replacement)", "\xEF\xBB\xBFkept\r\n"},
      {"b\xFF foo", R"({"path":"f.txt","old_string":"foo","new_string":"bar"})",
       "error: Tool execution error: the file is not valid UTF-8 text", "b\xFF foo"},
      {"foo", R"({"path":"f.txt","old_string":"foo"})",
       "error: Parse error: failed to parse arguments: missing field `new_string` at line 1 "
       "column 35",
       "foo"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, since a successful edit changes it; real() below also needs it
    // to exist.
    write_file(work / "f.txt", c.content);
    std::string expected = c.expected;
    // Error texts hold no placeholder and stay as they are; 6 is the length of "<path>".
    if (auto at = expected.find("<path>"); at != std::string::npos) {
      expected.replace(at, 6, real(work / "f.txt"));
    }
    EXPECT_EQ(edit(c.arguments), expected) << c.arguments;
    // Checked after refused edits too, which must leave the file untouched.
    EXPECT_EQ(read_file(work / "f.txt"), c.after) << c.arguments;
  }
}

TEST_F(WriteEditTest, EditReadsTheFileBeforeLookingAtTheStrings) {
  // On a missing file the read error comes first, even for refused strings.
  EXPECT_EQ(edit(R"({"path":"missing.txt","old_string":"","new_string":"x"})"),
            "error: IO error: No such file or directory");
  EXPECT_EQ(edit(R"({"path":"missing.txt","old_string":"x","new_string":"x"})"),
            "error: IO error: No such file or directory");
}

TEST_F(WriteEditTest, EditSizeLimit) {
  // The limit is inclusive: 10485760 letters plus "z" is one byte too many, while 10485759 plus
  // "z" fits exactly. The single "z" at the end is unique, and changing it shows that the file was
  // read to its last byte.
  write_file(work / "big.txt", std::string(10485760, 'a') + "z");
  EXPECT_EQ(edit(R"({"path":"big.txt","old_string":"z","new_string":"y"})"),
            "error: Tool execution error: the file is 10485761 bytes; only files up to 10485760 "
            "bytes can be read whole");
  write_file(work / "exact.txt", std::string(10485759, 'a') + "z");
  EXPECT_EQ(edit(R"({"path":"exact.txt","old_string":"z","new_string":"y"})"),
            "Successfully edited " + real(work / "exact.txt") + " (1 replacement)");
  EXPECT_EQ(read_file(work / "exact.txt").back(), 'y');
}

TEST_F(WriteEditTest, EditThroughTheClient) {
  write_file(work / "f.txt", "local foo");
  auto client = std::make_shared<FakeClient>();
  ctx.file_system = client;
  const std::string path = real(work / "f.txt");

  // Writing declared, reading not: the local text goes to the client.
  client->can_write = true;
  EXPECT_EQ(edit(R"({"path":"f.txt","old_string":"foo","new_string":"bar"})"),
            "Successfully edited " + path + " (1 replacement)");
  ASSERT_EQ(client->writes().size(), 1u);
  EXPECT_EQ(client->writes()[0], std::make_pair(path, std::string("local bar")));
  // The disk keeps the old text because the client accepted the write.
  EXPECT_EQ(read_file(work / "f.txt"), "local foo");

  // Both declared: the whole edit goes through the client.
  client->can_read = true;
  // Holds two matches where the local file has one, so the count of 2 proves which text was
  // edited.
  client->text = "editor foo foo";
  EXPECT_EQ(edit(R"({"path":"f.txt","old_string":"foo","new_string":"baz","replace_all":true})"),
            "Successfully edited " + path + " (2 replacements)");
  auto reads = client->reads();
  // The first entry is the declined read of the previous edit, so the one of interest is at index
  // 1.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].path, path);
  // The edit writes the whole text back, so a read limited to some lines would lose the rest of
  // the file.
  EXPECT_FALSE(reads[1].line.has_value());
  EXPECT_FALSE(reads[1].limit.has_value());
  EXPECT_EQ(client->writes().back(), std::make_pair(path, std::string("editor baz baz")));

  // The size limit also applies to text from the client, and it comes before the count of matches;
  // otherwise the many "a"s would give the "appears" error.
  client->text = std::string(10485761, 'a');
  EXPECT_EQ(edit(R"({"path":"f.txt","old_string":"a","new_string":"b"})"),
            "error: Tool execution error: the file is 10485761 bytes; only files up to 10485760 "
            "bytes can be read whole");

  client->hold_reads = true;
  std::stop_source stop;
  ctx.cancel_token = stop.get_token();
  const std::size_t writes_before = client->writes().size();
  auto pending = std::async(std::launch::async, [&] {
    return edit(R"({"path":"f.txt","old_string":"a","new_string":"b"})");
  });
  // The fourth read is the held one, after the declined, the successful and the oversized reads.
  ASSERT_TRUE(qm::testing::eventually([&] { return client->reads().size() == 4; }));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: Tool execution error: file read cancelled");
  // A cancelled read must end the edit before anything is sent for writing.
  EXPECT_EQ(client->writes().size(), writes_before);
}

}  // namespace
}  // namespace quillmar
