/*
 * Runs the read_file tool through execute() with raw JSON arguments and compares the whole
 * returned text, notes included. The fixture makes a temporary directory both the work directory
 * and the current directory, and starts with a file system that reads only from disk. Tests of the
 * client path put a FakeClient into the context before calling. That client records each read
 * request before answering, so a test can check what the tool asked for, or wait until a request
 * is in progress. The cancellation tests run the call on a second thread and stop it through the
 * context's token.
 */
#include "engine/tools/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::write_file;

// The arguments of one read_text_file call. An empty line or limit means the tool passed none,
// which differs from passing 1.
struct ReadRequest {
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> limit;
};

// A client that declared file reading (or not), answering with a fixed text
// or error, or holding the request until the turn is cancelled.
class FakeClient final : public FileSystem {
 public:
  // These settings are tested in the order can_read, hold, failure, and text is returned only when
  // none of them applies. They have no lock, so set them before the call starts; mu_ guards only
  // the recorded requests.
  bool can_read = true;
  std::string text;
  std::optional<EngineError> failure;
  bool hold = false;

  EngineResult<std::optional<std::string>> read_text_file(const std::string& path,
                                                          std::optional<std::uint32_t> line,
                                                          std::optional<std::uint32_t> limit,
                                                          std::stop_token stop) const override {
    {
      // Recorded before any branch, so declined, failed and held requests count too. The inner
      // scope releases the lock before the wait below; otherwise requests() would block while a
      // read is held.
      std::lock_guard lk(mu_);
      requests_.push_back({path, line, limit});
    }
    // Success holding an empty optional says the client cannot read files, which is not an error:
    // the tool then reads from disk.
    if (!can_read) return std::optional<std::string>{};
    if (hold) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is never true and nothing notifies this local variable, so the wait ends
      // only on a stop request or after 10 seconds. The time limit keeps a test from hanging if
      // cancellation does not arrive.
      cv.wait_for(lk, stop, 10s, [] { return false; });
      // The cancellation test expects the tool's own "file read cancelled" message, so this text
      // must not show up in its result.
      return qm::Unexpected{EngineError::other("request dropped")};
    }
    if (failure) return qm::Unexpected{*failure};
    return std::optional<std::string>{text};
  }

  EngineResult<FileWrite> write_text_file(const std::string&, const std::string&,
                                          std::stop_token) const override {
    return FileWrite::NotSupported;
  }

  // Returns a copy made under the lock, so the test thread can inspect it while a call on another
  // thread adds a request.
  std::vector<ReadRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Mutable because read_text_file is const in the interface but has to record its calls.
  mutable std::mutex mu_;
  mutable std::vector<ReadRequest> requests_;
};

class ReadFileTest : public ::testing::Test {
 protected:
  ReadFileTest() {
    ctx.work_dir = dir.path();
    ctx.cwd = dir.path();
    ctx.file_system = local_only_file_system();
  }

  // The result text, or "error: " + the error's display text.
  std::string call(const std::string& arguments) {
    // Folding both outcomes into one string lets a table of cases hold expected texts and expected
    // errors side by side.
    auto r = tool->execute(arguments, ctx);
    return r ? *r : "error: " + r.error().display();
  }

  qm::testing::TempDir dir;
  ToolContext ctx;
  std::shared_ptr<const Tool> tool = make_read_file_tool();
};

TEST_F(ReadFileTest, DefinitionAndTraits) {
  ToolDefinition d = tool->definition();
  EXPECT_EQ(d.name, "read_file");
  EXPECT_EQ(d.description,
            "Read a text file. Returns up to 100 KB; a longer file ends with a note giving the "
            "offset to call again with. Use offset and limit to read a specific range of lines.");
  // The schema is compared as dumped text, so the order of its keys matters as well as their
  // values.
  EXPECT_EQ(
      d.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"The path to the file to read"},)"
      R"("offset":{"type":"integer","minimum":1,"description":"Line number to start reading from (1-based). Defaults to 1."},)"
      R"("limit":{"type":"integer","minimum":1,"description":"Maximum number of lines to read. Defaults to as many as fit in 100 KB."}},)"
      R"("required":["path"]})");
  EXPECT_EQ(tool->traits(), (ToolTraits{true, false, ToolKind::Read}));
}

// A note appears only when lines remain after the window or the offset lies past the end. Offset 3
// with limit 1 reaches the last of three lines, so the result is just that line.
TEST_F(ReadFileTest, WindowsOfSmallFiles) {
  write_file(dir / "abc.txt", "a\nb\nc\n");
  write_file(dir / "empty.txt", "");
  write_file(dir / "open_end.txt", "a\nb");
  write_file(dir / "crlf.txt", "a\r\nb\r\n");
  // Null counts as absent and unknown keys are ignored. Offset 4294967295 is the largest 32-bit
  // value, so arithmetic on it must not wrap round to a small line number. An empty file read from
  // the default offset gives empty text, while offset 10 gives the note.
  const struct {
    std::string arguments;
    std::string expected;
  } cases[] = {
      {R"({"path":"abc.txt"})", "a\nb\nc\n"},
      {R"({"path":"abc.txt","offset":null,"limit":null,"other":1})", "a\nb\nc\n"},
      {R"({"path":"abc.txt","limit":2})",
       "a\nb\n[lines 1\u20132 of 3 shown; call again with offset=3 to read on]"},
      {R"({"path":"abc.txt","offset":2})", "b\nc\n"},
      {R"({"path":"abc.txt","offset":2,"limit":1})",
       "b\n[lines 2\u20132 of 3 shown; call again with offset=3 to read on]"},
      {R"({"path":"abc.txt","offset":3,"limit":1})", "c\n"},
      {R"({"path":"abc.txt","offset":4})",
       "[offset 4 is past the end of the file, which has 3 lines]"},
      {R"({"path":"abc.txt","offset":4294967295})",
       "[offset 4294967295 is past the end of the file, which has 3 lines]"},
      {R"({"path":"empty.txt"})", ""},
      {R"({"path":"empty.txt","offset":10})",
       "[offset 10 is past the end of the file, which has 0 lines]"},
      {R"({"path":"open_end.txt"})", "a\nb"},
      {R"({"path":"open_end.txt","limit":1})",
       "a\n[lines 1\u20131 of 2 shown; call again with offset=2 to read on]"},
      {R"({"path":"open_end.txt","offset":2})", "b"},
      {R"({"path":"crlf.txt"})", "a\r\nb\r\n"},
      {R"({"path":"crlf.txt","limit":1})",
       "a\r\n[lines 1\u20131 of 2 shown; call again with offset=2 to read on]"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.arguments), c.expected) << c.arguments;
}

TEST_F(ReadFileTest, TheCapEndsTheWindowOnWholeLines) {
  std::string many;
  for (int i = 0; i < 300000; ++i) many += "x\n";
  write_file(dir / "many.txt", many);
  // Each line takes 2 bytes, so 102400 bytes hold exactly 51200 lines and reading resumes at
  // 51201. The note comes on top of the cap, and its total covers lines beyond the window.
  EXPECT_EQ(call(R"({"path":"many.txt"})"),
            many.substr(0, 102400) +
                "[lines 1\u201351200 of 300000 shown; call again with offset=51201 to read on]");

  // A short line, then one longer than the room left: the partial line is
  // dropped, not cut.
  write_file(dir / "short_then_long.txt", "ab\n" + std::string(200000, 'x') + "\nz\n");
  // "ab" and its line break use 3 bytes, leaving 102397 for a line of 200000.
  EXPECT_EQ(call(R"({"path":"short_then_long.txt"})"),
            "ab\n[lines 1\u20131 of 3 shown; call again with offset=2 to read on]");

  // A line and its newline that fill the cap exactly still fit.
  write_file(dir / "exact.txt", std::string(102399, 'x') + "\nnext\n");
  EXPECT_EQ(call(R"({"path":"exact.txt"})"),
            std::string(102399, 'x') +
                "\n[lines 1\u20131 of 2 shown; call again with offset=2 to read on]");
}

// A line too long for the cap is cut only when it is the first of the window. Dropping it, as
// happens after a shorter line, would leave nothing to show.
TEST_F(ReadFileTest, AnOverlongLineIsShownCut) {
  write_file(dir / "one_long.txt", std::string(200000, 'x'));
  // No offset is suggested here because the cut line is the last one.
  EXPECT_EQ(call(R"({"path":"one_long.txt"})"),
            std::string(102400, 'x') +
                "\n[line 1 of 1 is longer than 102400 bytes; only its start is shown]");

  write_file(dir / "five.txt", "1\n" + std::string(200000, 'y') + "\n3\n4\n5\n");
  EXPECT_EQ(call(R"({"path":"five.txt","offset":2})"),
            std::string(102400, 'y') +
                "\n[line 2 of 5 is longer than 102400 bytes; only its start is shown; call again "
                "with offset=3 for the lines after it]");

  // The cap falls inside a two-byte character: its first byte goes.
  write_file(dir / "split.txt", std::string(102399, 'x') + "\xC3\xA9" + "tail\n");
  // Byte 102400 is \xC3, the first half of the character. Keeping it would make the result invalid
  // UTF-8, so 102399 bytes remain, though the note still names the cap.
  EXPECT_EQ(call(R"({"path":"split.txt"})"),
            std::string(102399, 'x') +
                "\n[line 1 of 1 is longer than 102400 bytes; only its start is shown]");
}

TEST_F(ReadFileTest, OnlyTheWindowMustBeUtf8) {
  write_file(dir / "bad.txt",
             "good\nb\xFF"
             "d\n");
  EXPECT_EQ(call(R"({"path":"bad.txt"})"),
            "error: Tool execution error: the file is not valid UTF-8 text");
  // The window stops before the bad line, but that line is still counted in the total of 2.
  EXPECT_EQ(call(R"({"path":"bad.txt","limit":1})"),
            "good\n[lines 1\u20131 of 2 shown; call again with offset=2 to read on]");
  // Not a cut at the cap: a short line that ends in half a character fails.
  write_file(dir / "half.txt", "ab\xC3");
  EXPECT_EQ(call(R"({"path":"half.txt"})"),
            "error: Tool execution error: the file is not valid UTF-8 text");
}

TEST_F(ReadFileTest, CountingStopsAtItsBudget) {
  // A sparse rest of 70 MB without a newline: too much to count.
  write_file(dir / "huge.txt", "a\n");
  {
    int fd = ::open((dir / "huge.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 70 * 1024 * 1024), 0);
    ::close(fd);
  }
  EXPECT_EQ(call(R"({"path":"huge.txt","limit":1})"),
            "a\n[lines 1\u20131 shown; call again with offset=2 to read on]");
}

TEST_F(ReadFileTest, ArgumentPathAndFileErrors) {
  // Zero decodes as a number and fails the later range check, whereas -1, 1.5 and 4294967296, one
  // more than 32 bits can hold, already fail while decoding. Hence the two kinds of message.
  write_file(dir / "abc.txt", "a\n");
  fs::create_directory(dir / "sub");
  const struct {
    std::string arguments;
    std::string expected_prefix;
  } cases[] = {
      {R"({"path":"abc.txt","offset":0})",
       "error: Invalid argument: offset and limit must be at least 1"},
      {R"({"path":"abc.txt","limit":0})",
       "error: Invalid argument: offset and limit must be at least 1"},
      // Argument checks come before the path rule.
      {R"({"path":"../x","offset":0})",
       "error: Invalid argument: offset and limit must be at least 1"},
      {R"({"path":"abc.txt","offset":-1})",
       "error: Parse error: failed to parse arguments: invalid value: integer `-1`"},
      {R"({"path":"abc.txt","offset":1.5})",
       "error: Parse error: failed to parse arguments: invalid type: floating point `1.5`"},
      {R"({"path":"abc.txt","limit":4294967296})",
       "error: Parse error: failed to parse arguments: invalid value"},
      {R"({"path":"abc.txt","limit":"2"})",
       "error: Parse error: failed to parse arguments: invalid type: string"},
      {R"({"offset":1})", "error: Parse error: failed to parse arguments: missing field `path`"},
      {R"(not json)", "error: Parse error: failed to parse arguments: "},
      {R"({"path":"../x"})",
       "error: Tool execution error: path '../x' is outside the work directory"},
      {R"({"path":"missing.txt"})", "error: IO error: No such file or directory"},
      {R"({"path":"sub"})", "error: IO error: Is a directory"},
  };
  for (const auto& c : cases) {
    std::string got = call(c.arguments);
    // Only the start is compared, since some messages continue with details. If the result is
    // shorter than the prefix, substr returns all of it and the comparison fails normally.
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix)
        << c.arguments << " -> " << got;
  }
}

TEST_F(ReadFileTest, ClientTextIsWindowedWithoutATotal) {
  // The text on disk differs from the client's, so each result shows which source was used.
  write_file(dir / "abc.txt", "local\n");
  auto client = std::make_shared<FakeClient>();
  ctx.file_system = client;
  // The tool hands the client the resolved path, so the expected value has symbolic links resolved
  // too.
  const std::string resolved = fs::canonical(dir / "abc.txt").string();

  client->text = "from client\n";
  EXPECT_EQ(call(R"({"path":"abc.txt"})"), "from client\n");

  // The client's text is taken to begin at the requested line, so these ten lines are numbered 40
  // to 49. As many lines came back as were asked for, so more may follow and the note offers
  // offset 50.
  std::string ten;
  for (int i = 40; i < 50; ++i) ten += std::to_string(i) + "\n";
  client->text = ten;
  EXPECT_EQ(call(R"({"path":"abc.txt","offset":40,"limit":10})"),
            ten + "[lines 40\u201349 shown; call again with offset=50 to read on]");

  client->text = "";
  EXPECT_EQ(call(R"({"path":"abc.txt","offset":40})"),
            "[nothing at offset 40: the file ends before it]");

  client->text = std::string(200000, 'z');
  // Without a total the tool cannot tell whether this is the last line, so it suggests offset 41
  // anyway, unlike a local read of a single long line.
  EXPECT_EQ(call(R"({"path":"abc.txt","offset":40})"),
            std::string(102400, 'z') +
                "\n[line 40 is longer than 102400 bytes; only its start is shown; call again with "
                "offset=41 for the lines after it]");

  auto requests = client->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, resolved);
  EXPECT_FALSE(requests[0].line.has_value());
  EXPECT_FALSE(requests[0].limit.has_value());
  EXPECT_EQ(requests[1].line, 40u);
  EXPECT_EQ(requests[1].limit, 10u);

  client->failure = EngineError::other("client said no");
  // A client error is returned as it is; the tool does not fall back to the file on disk, which
  // exists here.
  EXPECT_EQ(call(R"({"path":"abc.txt"})"), "error: client said no");

  // A refused path never reaches the client.
  EXPECT_EQ(call(R"({"path":"../elsewhere"})"),
            "error: Tool execution error: path '../elsewhere' is outside the work directory '" +
                dir.path().string() + "'");
  // Four earlier reads plus the failed one; the refused path added none.
  EXPECT_EQ(client->requests().size(), 5u);
}

TEST_F(ReadFileTest, CancellationEndsAPendingClientRead) {
  write_file(dir / "abc.txt", "a\n");
  auto client = std::make_shared<FakeClient>();
  client->hold = true;
  ctx.file_system = client;
  std::stop_source stop;
  ctx.cancel_token = stop.get_token();
  // The call blocks, so it needs its own thread. It captures locals by reference, which works
  // because the future is declared last and its destructor waits for the task.
  auto pending = std::async(std::launch::async, [&] { return call(R"({"path":"abc.txt"})"); });
  // Waiting for the recorded request makes the stop arrive during the client read rather than
  // before it.
  ASSERT_TRUE(qm::testing::eventually([&] { return !client->requests().empty(); }));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: Tool execution error: file read cancelled");
}

// Bytes this process has taken in through read(2) and the like so far.
std::uint64_t bytes_read_by_process() {
  // The rchar counter covers all threads of the process and counts bytes returned by reads even
  // when no disk access was needed, so zeros from a sparse file count too.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // ADD_FAILURE is used because the fatal ASSERT macros cannot be used in a function that returns
  // a value.
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Skipping to a far line reads everything before it; a cancelled turn must
// not keep a thread reading for as long as the file goes on.
TEST_F(ReadFileTest, CancellationStopsALocalReadAtItsNextBlock) {
  // 64 GB of zeros without a newline: line 2 lies past all of them.
  constexpr std::uint64_t kSize = std::uint64_t{64} << 30;
  write_file(dir / "huge.txt", "");
  // Extending the file this way writes no data, so the test does not have to produce 64 GB.
  ASSERT_EQ(::truncate((dir / "huge.txt").c_str(), static_cast<off_t>(kSize)), 0);
  std::stop_source stop;
  ctx.cancel_token = stop.get_token();

  const std::uint64_t before = bytes_read_by_process();
  auto pending =
      std::async(std::launch::async, [&] { return call(R"({"path":"huge.txt","offset":2})"); });
  // Cancelled once the read is under way.
  ASSERT_TRUE(qm::testing::eventually(
      [&] { return bytes_read_by_process() - before > (std::uint64_t{1} << 20); }, 60s));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: Tool execution error: file read cancelled");
  // Far from the whole file, however slowly this machine runs.
  EXPECT_LT(bytes_read_by_process() - before, kSize / 4);
}

TEST_F(ReadFileTest, LocalReadIsUsedWhenTheClientCannotRead) {
  write_file(dir / "abc.txt", "on disk\n");
  auto client = std::make_shared<FakeClient>();
  client->can_read = false;
  ctx.file_system = client;
  EXPECT_EQ(call(R"({"path":"abc.txt"})"), "on disk\n");
  // The client is still asked once; its empty answer is what sends the tool to the disk.
  EXPECT_EQ(client->requests().size(), 1u);
}

}  // namespace
}  // namespace quillmar
