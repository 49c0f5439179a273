/*
 * Pins the exact results of the session helpers: mode listing, pruning of the session map,
 * confinement of working directories, skill lookup and JSON text parsing. The pruning tests pass
 * in their own time points, so ages are exact and nothing has to sleep. The path tests build real
 * directories and symlinks under a temporary directory, because the results depend on what the
 * file system resolves. Where JSON is compared through dump(), member order is part of the
 * expectation.
 */
#include "engine/core/runtime/session_helpers.hpp"

#include <gtest/gtest.h>

#include "testing/deep_json.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SessionModes, ArchitectStateStillListsCodeFirst) {
  EXPECT_EQ(
      session_mode_state(AgentMode::Architect).dump(),
      R"({"currentModeId":"architect","availableModes":[)"
      R"({"id":"code","name":"Code","description":"Full tool access; tool calls request permission."},)"
      R"({"id":"architect","name":"Architect","description":"Read-only: inspects and plans without editing or executing."}]})");
  EXPECT_EQ(session_mode_state(AgentMode::Code)["currentModeId"], "code");
}

// Builds a map of `n` sessions; session i was last used i seconds after `base`.
SessionMap make_sessions(std::size_t n, MonoInstant base) {
  SessionMap m;
  for (std::size_t i = 0; i < n; ++i) {
    SessionState s;
    // Last use rises with the index, so s0 is the oldest and the sessions expected to be evicted
    // first are the lowest numbers.
    s.last_used = base + std::chrono::seconds(i);
    m.emplace("s" + std::to_string(i), std::move(s));
  }
  return m;
}

TEST(PruneSessions, IdleLimitIsExclusiveAndSparesRunningTurns) {
  const MonoInstant now = std::chrono::steady_clock::now();
  SessionMap m;
  // An age equal to the limit is kept; one nanosecond more is enough to be pruned.
  m["exact"].last_used = now - kSessionIdleLimit;
  m["older"].last_used = now - kSessionIdleLimit - 1ns;
  m["busy"].last_used = now - kSessionIdleLimit - 1h;
  // A last use after now gives a negative age, which must count as recent rather than expired.
  m["future"].last_used = now + 1h;
  // Holding the turn lock is what marks the session as running. The guard has to outlive the prune
  // call, or "busy" would be dropped for being an hour past the limit.
  auto guard = m["busy"].turn_lock->try_lock();
  ASSERT_TRUE(guard.has_value());

  prune_sessions(m, now);

  EXPECT_TRUE(m.contains("exact"));
  EXPECT_FALSE(m.contains("older"));
  EXPECT_TRUE(m.contains("busy"));
  EXPECT_TRUE(m.contains("future"));
  // The free sessions' locks were only tried, not kept.
  EXPECT_TRUE(m["exact"].turn_lock->try_lock().has_value());
}

TEST(PruneSessions, SizePassEvictsOldestFreeSessions) {
  struct Case {
    std::size_t total, running, remaining;
  };
  // 513 free: the oldest goes. 600 with 100 running: 88 free ones go.
  // 520 with 515 running: all 5 free ones go and the map stays above 512.
  for (const Case c : {Case{513, 0, 512}, Case{600, 100, 512}, Case{520, 515, 515}}) {
    const MonoInstant base = std::chrono::steady_clock::now() - 1h;
    SessionMap m = make_sessions(c.total, base);
    // Declared after the map, so the guards are destroyed first and release their locks before the
    // map goes away.
    std::vector<qm::TurnLock::Guard> guards;
    // The newest sessions run turns, so eviction must pick only older free ones.
    for (std::size_t i = c.total - c.running; i < c.total; ++i) {
      guards.push_back(*m.at("s" + std::to_string(i)).turn_lock->try_lock());
    }
    // At this time the sessions are about two hours old at most. The expected counts therefore
    // need an idle limit that does not expire them, leaving the size pass as the only reason to
    // evict.
    prune_sessions(m, base + 2h);
    EXPECT_EQ(m.size(), c.remaining) << c.total << "/" << c.running;
    const std::size_t evicted = c.total - c.remaining;
    for (std::size_t i = 0; i < c.total; ++i) {
      // Survivors must be a suffix of the indexes. For 600 sessions with 100 running, 88 are
      // evicted, so s0 to s87 are gone and s88 onwards remain.
      EXPECT_EQ(m.contains("s" + std::to_string(i)), i >= evicted) << "s" << i;
    }
  }
}

class ConfineCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "sub" / "deeper");
    fs::create_directories(dir_.path() / "rootling");  // shares the root's name as a prefix
    fs::create_directories(dir_.path() / "outside");
    qm::testing::write_file(root() / "file.txt", "x");
    // The link's own path lies under the root but its target does not, so only a check made after
    // resolving links can reject it.
    fs::create_directory_symlink(dir_.path() / "outside", root() / "link-out");
  }
  fs::path root() const { return dir_.path() / "root"; }
  qm::testing::TempDir dir_;
};

TEST_F(ConfineCwd, AcceptsDirectoriesInsideTheRootOnly) {
  // The temporary directory may itself be reached through a link, so accepted paths are compared
  // with the resolved root, not with root().
  const fs::path canonical_root = fs::canonical(root());
  EXPECT_EQ(confine_cwd(root() / "sub" / "." / "deeper", root()),
            canonical_root / "sub" / "deeper");
  EXPECT_EQ(confine_cwd(root(), root()), canonical_root);
  // Everything else falls back to the root exactly as given.
  const fs::path given = root() / "sub" / "..";
  for (const fs::path& bad :
       {root() / "file.txt", root() / "missing", dir_.path() / "outside",
        root() / "sub" / ".." / ".." / "outside", dir_.path() / "rootling", root() / "link-out"}) {
    // Path equality compares the components as written, so a fallback that tidied "sub/.." away
    // would fail here.
    EXPECT_EQ(confine_cwd(bad, given), given) << bad;
  }
  // A root that does not exist cannot be resolved, so it comes back unchanged even though the
  // requested directory is real.
  EXPECT_EQ(confine_cwd(root() / "sub", dir_.path() / "nope"), dir_.path() / "nope");
}

TEST(SkillNames, RejectsAnythingButOnePlainComponent) {
  // The last entry needs its explicit length: built from the literal alone, the view would end at
  // the NUL and hold just "a".
  const std::string_view bads[] = {"a/b", "a\\b",   "..",   ".", "a..b",
                                   "C:",  "c:evil", "/abs", "",  std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    auto r = is_single_path_component(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), "Invalid skill name '" + std::string(bad) +
                                       "': must be a single path component without '..'");
    EXPECT_EQ(r.error().kind(), EngineErrorKind::NotFound);
  }
  // Dots, spaces and one trailing slash still leave a single component; two adjacent dots, as in
  // "a..b" above, do not pass.
  for (std::string_view good : {std::string_view("review"), std::string_view("my-skill.v2"),
                                std::string_view("with space"), std::string_view("trailing/")}) {
    EXPECT_TRUE(is_single_path_component(good).has_value()) << good;
  }
}

TEST(LoadSkill, ReadsInsideAndRefusesLinksOut) {
  qm::testing::TempDir dir;
  fs::create_directory(dir / "skills");
  qm::testing::write_file(dir / "skills" / "review.md", "# Review\nbe kind");
  qm::testing::write_file(dir / "secret.md", "secret");
  fs::create_symlink(dir / "secret.md", dir / "skills" / "escape.md");

  auto ok = load_skill(dir / "skills", "review");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "# Review\nbe kind");

  auto missing = load_skill(dir / "skills", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Skill 'nope' not found at " + (dir / "skills" / "nope.md").string());

  auto escaped = load_skill(dir / "skills", "escape");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().display(), "Skill 'escape' resolves outside the skills directory");

  // The joined path would reach the existing secret.md, so this failure cannot be put down to a
  // missing file.
  EXPECT_FALSE(load_skill(dir / "skills", "../secret").has_value());
}

TEST(SessionUpdates, ThinkingIsMarkedTextContent) {
  EXPECT_EQ(thought_chunk_update("hmm").dump(),
            R"({"type":"text","text":"hmm","_meta":{"kind":"thinking"}})");
}

TEST(ParseJsonText, OneValueOrNothing) {
  // Surrounding blanks are accepted, and "b" stays before "a" because members keep their input
  // order.
  auto v = parse_json_text(R"( {"b":1,"a":[true,null]} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"b":1,"a":[true,null]})");
  for (std::string_view bad : {"", "1 2", R"({"a":1,})", "{"}) {
    EXPECT_FALSE(parse_json_text(bad).has_value()) << bad;
  }
}

// The value goes on to a client inside a message that must stay readable as
// a whole; far deeper text must not exhaust the stack on the way.
TEST(ParseJsonText, NestingBeyondWhatAMessageCanCarryGivesNothing) {
  using qm::testing::nested_arrays;
  using qm::testing::nested_objects;
  // The depths 125 and 126 below are written out as literals, so a change of the constant stops
  // the test here first.
  ASSERT_EQ(kMaxEmbeddedJsonDepth, 125u);
  for (const std::string& deepest : {nested_arrays(125), nested_objects(125)}) {
    auto v = parse_json_text(deepest);
    ASSERT_TRUE(v.has_value());
    // Compared inside EXPECT_TRUE so that a failure does not print the whole nested text.
    EXPECT_TRUE(v->dump() == deepest);
  }
  // 126 is the first depth refused; the 200,000 level texts would overflow the stack of a parser
  // that recursed without a limit.
  for (const std::string& too_deep :
       {nested_arrays(126), nested_objects(126), nested_arrays(200'000), nested_objects(200'000)}) {
    EXPECT_FALSE(parse_json_text(too_deep).has_value()) << too_deep.size() << " bytes";
  }
}

}  // namespace
}  // namespace quillmar
