/*
 * Checks in two stages how a path requested of a file tool is confined to the work directory.
 * Resolution turns the requested text into a path or an error, judging where links lead; the open
 * then takes that ResolvedPath and must notice when the disk has changed in between. ToolPathsTest
 * builds the directory layout and covers the first stage, along with the tools' refusal of NUL
 * bytes; ConfinedOpenTest inherits the layout and covers the second. Its swap tests depend on
 * their order: resolve, change the disk, then open.
 */
#include "engine/tools/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/tools/edit_file.hpp"
#include "engine/tools/list_dir.hpp"
#include "engine/tools/read_file.hpp"
#include "engine/tools/search.hpp"
#include "engine/tools/write_file.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::write_file;

// work/ with a.txt, sub/b.txt and links; outside/ beside it with secret.txt;
// work2/ beside it, whose name starts with the work directory's.
class ToolPathsTest : public ::testing::Test {
 protected:
  ToolPathsTest() {
    fs::create_directories(work / "sub");
    fs::create_directories(outside);
    fs::create_directories(tmp / "work2");
    write_file(work / "a.txt", "a");
    write_file(work / "sub" / "b.txt", "b");
    write_file(outside / "secret.txt", "secret");
    // The links out use absolute targets and the links in use relative ones, so both forms of
    // target get resolved.
    fs::create_symlink(outside / "secret.txt", work / "link_out_file");
    fs::create_symlink(outside, work / "link_out_dir");
    fs::create_symlink("a.txt", work / "link_in");
    fs::create_symlink("sub", work / "link_in_dir");
    // The target is never created, which makes this link dangling for the whole test.
    fs::create_symlink("missing-target", work / "dangling");
    ctx.work_dir = work;
    ctx.cwd = work;
  }

  // The resolved path, or "error: " + the error's display text.
  std::string resolve(std::string_view requested) const {
    auto r = resolve_tool_path(ctx, requested);
    if (!r) return "error: " + r.error().display();
    return r->string();
  }

  // fs::canonical throws when the path does not exist, so expectations for new files take real()
  // of an existing directory and append the rest. Canonical paths are needed because the temporary
  // directory may itself be reached through a link.
  std::string real(const fs::path& p) const { return fs::canonical(p).string(); }
  // Quotes the request exactly as written and the work directory as configured, not in canonical
  // form.
  std::string outside_error(std::string_view requested) const {
    return "error: Tool execution error: path '" + std::string(requested) +
           "' is outside the work directory '" + work.string() + "'";
  }

  // Must stay ahead of work and outside: members are initialised in declaration order, and both
  // paths are built from tmp.
  qm::testing::TempDir tmp;
  fs::path work = tmp / "work";
  fs::path outside = tmp / "outside";
  ToolContext ctx;
};

TEST_F(ToolPathsTest, ResolvesInsideAndRefusesOutside) {
  const std::string canonical_work = real(work);
  // Dots are removed from the text before links are followed: "a/./b/../c.txt" drops "." and then
  // "b/..", leaving a/c.txt under the work directory although neither a nor b exists. The
  // "../work2" cases would slip through a bare string prefix test, since ".../work2" begins with
  // ".../work". An outside path gets the same error whether or not it exists.
  const struct {
    std::string requested;
    std::string expected;
  } cases[] = {
      {".", canonical_work},
      {"", canonical_work},
      {"a.txt", real(work / "a.txt")},
      {"a/./b/../c.txt", canonical_work + "/a/c.txt"},
      {"sub/./x/../b.txt", real(work / "sub/b.txt")},
      {"new/deeper/file.txt", canonical_work + "/new/deeper/file.txt"},
      {"~/notes", canonical_work + "/~/notes"},
      // A name under a regular file passes; the tool's own operation fails.
      {"a.txt/below", canonical_work + "/a.txt/below"},
      {(work / "a.txt").string(), real(work / "a.txt")},
      {work.string(), canonical_work},
      {(work / "sub" / "..").string() + "/", canonical_work},
      {"../outside/secret.txt", outside_error("../outside/secret.txt")},
      {"../outside/not-there.txt", outside_error("../outside/not-there.txt")},
      {"../work2", outside_error("../work2")},
      {"../work2/new.txt", outside_error("../work2/new.txt")},
      {"..", outside_error("..")},
      {"../../../../../../..", outside_error("../../../../../../..")},
      {"/etc/passwd", outside_error("/etc/passwd")},
      {"/no-such-top-level-dir/x", outside_error("/no-such-top-level-dir/x")},
      {"link_out_file", outside_error("link_out_file")},
      {"link_out_dir", outside_error("link_out_dir")},
      {"link_out_dir/secret.txt", outside_error("link_out_dir/secret.txt")},
      {"link_out_dir/new.txt", outside_error("link_out_dir/new.txt")},
      {"link_in", real(work / "a.txt")},
      {"link_in_dir/b.txt", real(work / "sub/b.txt")},
      // ".." after a link is the directory holding the link.
      {"link_in_dir/../a.txt", real(work / "a.txt")},
      {"link_out_dir/../a.txt", real(work / "a.txt")},
      {"dangling",
       "error: Tool execution error: path 'dangling' is a dangling symlink "
       "(work directory: '" +
           work.string() + "')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.requested), c.expected) << "requested: " << c.requested;
  }
}

TEST_F(ToolPathsTest, RelativePathsStartAtTheCurrentDirectory) {
  // The current directory is only the base for relative paths; the limit remains the work
  // directory. So "../a.txt" may climb out of sub, while "../../outside/secret.txt" goes one level
  // too far.
  ctx.cwd = work / "sub";
  EXPECT_EQ(resolve("b.txt"), real(work / "sub/b.txt"));
  EXPECT_EQ(resolve("new.txt"), real(work / "sub") + "/new.txt");
  EXPECT_EQ(resolve("../a.txt"), real(work / "a.txt"));
  EXPECT_EQ(resolve("../../outside/secret.txt"), outside_error("../../outside/secret.txt"));

  // Without a current directory the work directory is the base.
  ctx.cwd.reset();
  EXPECT_EQ(resolve("a.txt"), real(work / "a.txt"));

  // The same directory written differently counts as the work directory.
  ctx.cwd = fs::path(work.string() + "/");
  EXPECT_EQ(resolve("a.txt"), real(work / "a.txt"));

  // This directory was never created. The request fails even though a.txt exists in the work
  // directory, so there is no fallback from a current directory that is set but unusable.
  ctx.cwd = work / "gone";
  EXPECT_EQ(resolve("a.txt"), "error: Tool execution error: directory '" +
                                  (work / "gone").string() + "' is inaccessible");
}

// Both spellings of the work directory must count as inside: the configured one through the link
// and the canonical one behind it. An existing file comes back in canonical form.
TEST_F(ToolPathsTest, WorkDirectoryReachedThroughALinkIsCanonicalised) {
  fs::create_symlink(work, tmp / "work_link");
  ctx.work_dir = tmp / "work_link";
  ctx.cwd = tmp / "work_link";
  EXPECT_EQ(resolve("a.txt"), real(work / "a.txt"));
  EXPECT_EQ(resolve((tmp / "work_link" / "a.txt").string()), real(work / "a.txt"));
  // A new file keeps the prefix the model wrote.
  EXPECT_EQ(resolve((tmp / "work_link" / "new.txt").string()),
            (tmp / "work_link" / "new.txt").string());
  // Messages quote the work directory as configured.
  EXPECT_EQ(resolve("../outside"),
            "error: Tool execution error: path '../outside' is outside "
            "the work directory '" +
                (tmp / "work_link").string() + "'");
}

// With the work directory gone there is nothing to measure a path against, so even requests that
// lead outside report the inaccessible directory and not the usual outside error.
TEST_F(ToolPathsTest, MissingWorkDirectoryFailsEveryRequest) {
  fs::remove_all(work);
  for (std::string_view requested : {".", "a.txt", "/etc/passwd", "../outside/secret.txt"}) {
    EXPECT_EQ(resolve(requested),
              "error: Tool execution error: directory '" + work.string() + "' is inaccessible")
        << requested;
  }
}

// A client that declared both file capabilities and would serve anything:
// it records every path it is asked for.
class RecordingClient final : public FileSystem {
 public:
  EngineResult<std::optional<std::string>> read_text_file(const std::string& path,
                                                          std::optional<std::uint32_t>,
                                                          std::optional<std::uint32_t>,
                                                          std::stop_token) const override {
    // Answers with content for whatever path it gets, so a tool that passed a bad path on would
    // succeed and fail the test.
    record(path);
    return std::optional<std::string>{"served"};
  }
  EngineResult<FileWrite> write_text_file(const std::string& path, const std::string&,
                                          std::stop_token) const override {
    // Claims success without touching the disk; the recorded path is the only trace of the call.
    record(path);
    return FileWrite::Written;
  }
  std::vector<std::string> paths() const {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  // Const because the overridden methods that call it are const, which is why the mutex and the
  // list are mutable.
  void record(const std::string& path) const {
    std::lock_guard lk(mu_);
    paths_.push_back(path);
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> paths_;
};

// The system would see "link_out_file\0" as "link_out_file" and follow the
// link, while the name with the NUL byte exists nowhere and so passed on its
// ancestor. Every file tool refuses it before looking at anything, locally
// and through a client that could serve it.
TEST_F(ToolPathsTest, EveryFileToolRefusesAPathHoldingANulByte) {
  using nlohmann::json;
  // Built by count, because a "\0" literal converted to std::string would end at its first byte
  // and give an empty string.
  const std::string nul(1, '\0');
  const struct {
    std::string requested;
    std::string shown;
  } paths[] = {
      {"link_out_file" + nul, "link_out_file\\0"},
      {"link_out_dir" + nul, "link_out_dir\\0"},
      {"a.txt" + nul + "/../link_out_file", "a.txt\\0/../link_out_file"},
      {nul, "\\0"},
  };
  // The other arguments are complete for each tool, so the path is the one thing left to refuse.
  // The edit looks for "secret", the very content of outside/secret.txt, and would therefore
  // change that file if it followed the link.
  const struct {
    std::shared_ptr<const Tool> tool;
    json args;  // without the path
  } tools[] = {
      {make_read_file_tool(), json::object()},
      {make_write_file_tool(), {{"content", "overwritten"}}},
      {make_edit_file_tool(), {{"old_string", "secret"}, {"new_string", "edited"}}},
      {make_list_dir_tool(), json::object()},
      {make_search_tool(), {{"pattern", "."}}},
  };
  auto client = std::make_shared<RecordingClient>();
  for (bool through_client : {false, true}) {
    ctx.file_system =
        through_client ? std::shared_ptr<const FileSystem>(client) : local_only_file_system();
    for (const auto& t : tools) {
      for (const auto& p : paths) {
        json args = t.args;
        args["path"] = p.requested;
        SCOPED_TRACE(t.tool->definition().name + " " + args.dump() +
                     (through_client ? " through the client" : " locally"));
        auto r = t.tool->execute(args.dump(), ctx);
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().kind(), EngineErrorKind::ToolExecution);
        EXPECT_EQ(r.error().text(), "path '" + p.shown + "' contains a NUL byte");
      }
    }
  }
  // The client was in place for the second round, so an empty record shows that the refusal came
  // before any request to it.
  EXPECT_EQ(client->paths(), std::vector<std::string>{});
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
}

// The confined open: a symbolic link swapped in between the check and the
// operation cannot lead it out of the work directory.
class ConfinedOpenTest : public ToolPathsTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns one. After a failed resolution the test goes on with an empty ResolvedPath.
  ResolvedPath must_resolve(std::string_view requested) {
    auto r = resolve_tool_target(ctx, requested);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? std::move(r).value() : ResolvedPath{};
  }

  // Success becomes the text "opened", so an open that should have failed shows up as a plain
  // mismatch.
  std::string open_error(std::string_view requested, const ResolvedPath& resolved,
                         OpenIntent intent) {
    auto fd = open_resolved(ctx, requested, resolved, intent);
    return fd ? std::string("opened") : fd.error().display();
  }

  // One read of at most 256 bytes is enough for the tiny files used here. A failed read gives an
  // empty string, just as an empty file does.
  static std::string read_all(int fd) {
    std::string out(256, '\0');
    ssize_t n = ::read(fd, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

TEST_F(ConfinedOpenTest, OpensWhatWasResolved) {
  auto a = open_resolved(ctx, "a.txt", must_resolve("a.txt"), OpenIntent::Read);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(read_all(a->get()), "a");

  auto root = open_resolved(ctx, ".", must_resolve("."), OpenIntent::Directory);
  EXPECT_TRUE(root.has_value());
  EXPECT_EQ(open_error(".", must_resolve("."), OpenIntent::Read), "IO error: Is a directory");
  EXPECT_EQ(open_error("a.txt", must_resolve("a.txt"), OpenIntent::Directory),
            "IO error: Not a directory");

  // A search root may be either kind.
  auto dir = open_resolved(ctx, "sub", must_resolve("sub"), OpenIntent::Search);
  ASSERT_TRUE(dir.has_value()) << dir.error().display();
  struct stat st;
  ASSERT_EQ(::fstat(dir->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  auto file = open_resolved(ctx, "link_in", must_resolve("link_in"), OpenIntent::Search);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(read_all(file->get()), "a");
  EXPECT_TRUE(open_resolved(ctx, ".", must_resolve("."), OpenIntent::Search).has_value());

  // Opening for writing creates the missing directories new and new/deeper as well as the file,
  // before any content is written.
  auto created =
      open_resolved(ctx, "new/deeper/c.txt", must_resolve("new/deeper/c.txt"), OpenIntent::Write);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::is_regular_file(work / "new/deeper/c.txt"));
}

TEST_F(ConfinedOpenTest, LinkSwappedInForTheTargetIsRefused) {
  write_file(work / "victim.txt", "mine");
  for (OpenIntent intent : {OpenIntent::Read, OpenIntent::Write}) {
    // Resolved while victim.txt is still a regular file; resolving after the swap would already
    // fail and never reach the open.
    ResolvedPath resolved = must_resolve("victim.txt");
    fs::remove(work / "victim.txt");
    fs::create_symlink(outside / "secret.txt", work / "victim.txt");
    EXPECT_EQ(open_error("victim.txt", resolved, intent),
              "Tool execution error: path 'victim.txt' is outside the work directory '" +
                  work.string() + "'");
    // Puts the regular file back for the next intent, since must_resolve would refuse the link
    // left by this round.
    fs::remove(work / "victim.txt");
    write_file(work / "victim.txt", "mine");
  }
  // Opening for writing could already have truncated the target, so the refusal alone does not
  // prove the file untouched.
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
}

TEST_F(ConfinedOpenTest, LinkSwappedInForADirectoryIsRefused) {
  // Gives outside a file with the same name as sub/b.txt, so that following the swapped directory
  // link would find something to open.
  write_file(outside / "b.txt", "outside b");
  ResolvedPath existing = must_resolve("sub/b.txt");
  // Neither fresh nor new.txt exists yet. The link named fresh appears only after this, where the
  // open would otherwise have made a directory.
  ResolvedPath created = must_resolve("fresh/new.txt");
  ResolvedPath directory = must_resolve("sub");
  fs::rename(work / "sub", tmp / "sub-moved");
  fs::create_symlink(outside, work / "sub");
  fs::create_symlink(outside, work / "fresh");

  EXPECT_EQ(open_error("sub/b.txt", existing, OpenIntent::Write),
            "Tool execution error: path 'sub/b.txt' is outside the work directory '" +
                work.string() + "'");
  EXPECT_EQ(open_error("fresh/new.txt", created, OpenIntent::Write),
            "Tool execution error: path 'fresh/new.txt' is outside the work directory '" +
                work.string() + "'");
  EXPECT_EQ(
      open_error("sub", directory, OpenIntent::Search),
      "Tool execution error: path 'sub' is outside the work directory '" + work.string() + "'");
  EXPECT_EQ(open_error("sub/b.txt", existing, OpenIntent::Search),
            "Tool execution error: path 'sub/b.txt' is outside the work directory '" +
                work.string() + "'");
  EXPECT_EQ(read_file(outside / "b.txt"), "outside b");
  // Following the fresh link would have created the file here.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST_F(ConfinedOpenTest, LinkSwappedInThatStaysInsideIsFollowedAfterACheck) {
  write_file(work / "victim.txt", "mine");
  ResolvedPath resolved = must_resolve("victim.txt");
  fs::remove(work / "victim.txt");
  fs::create_symlink("sub/b.txt", work / "victim.txt");
  // Filled in by the open. The request and the earlier resolution both name victim.txt, so only
  // this tells the caller that sub/b.txt was reached.
  ResolvedPath opened;
  auto fd = open_resolved(ctx, "victim.txt", resolved, OpenIntent::Read, &opened);
  ASSERT_TRUE(fd.has_value()) << fd.error().display();
  EXPECT_EQ(read_all(fd->get()), "b");
  // The caller learns what it has opened.
  EXPECT_EQ(opened.path, fs::canonical(work / "sub/b.txt"));
}

// Nothing holds the other end of the pipe, so an ordinary blocking open would wait forever. A
// non-blocking open for writing fails with "No such device or address" when there is no reader,
// while one for reading succeeds and leaves the refusal to a check of the file type; hence the two
// accepted messages.
TEST_F(ConfinedOpenTest, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  for (OpenIntent intent : {OpenIntent::Read, OpenIntent::Write}) {
    std::string error = open_error("pipe", must_resolve("pipe"), intent);
    EXPECT_TRUE(error == "IO error: not a regular file" ||
                error == "IO error: No such device or address")
        << error;
  }
}

}  // namespace
}  // namespace quillmar
