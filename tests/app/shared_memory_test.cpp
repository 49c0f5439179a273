/*
 * Drives the four shared-memory tools end to end: JSON argument text goes into a tool's execute(),
 * through a keyword memory service over a database in a temporary folder, and the answer comes
 * back as text to compare. The fixture opens a store for each test and hands the tests both the
 * tools and the service, so they can check what a call really stored as well as what it said. Ids
 * such as #1 are expected literally, so the order in which a test saves its notes matters. The
 * last test covers the source that offers the tools according to a profile runtime's switch.
 */
#include "app/shared_memory.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "engine/rag/memory.hpp"
#include "engine/tools/tool.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

using nlohmann::ordered_json;

class SharedMemoryTools : public ::testing::Test {
 protected:
  // ASSERT_ macros can't be used in a constructor, so a store that fails to open is reported by
  // throwing, before the service or tools are built on it.
  SharedMemoryTools() {
    auto store = open_memory_store(dir_.path() / "memory.db");
    if (!store) throw std::runtime_error(store.error().display());
    service_ = new_keyword_memory_service(std::move(store).value());
    for (const auto& tool : shared_memory_tools(service_)) tools_[tool->definition().name] = tool;
  }

  // The tool's answer, or "ERR " and the error's display text.
  std::string run(const std::string& tool, const std::string& arguments) {
    // at() throws for a misspelt tool name, where operator[] would insert a null pointer and then
    // dereference it.
    auto result = tools_.at(tool)->execute(arguments, ToolContext{});
    return result ? result.value() : "ERR " + result.error().display();
  }

  // Works in UTC, so the date expected in a search answer doesn't depend on the machine's time
  // zone.
  static std::string utc_date(std::int64_t secs) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
    return out;
  }

  // Declared first and so destroyed last: tools_ and then service_ drop their references before
  // the folder holding memory.db goes.
  qm::testing::TempDir dir_;
  std::shared_ptr<MemoryService> service_;
  std::map<std::string, std::shared_ptr<const Tool>> tools_;
};

TEST_F(SharedMemoryTools, ComeInOrderWithTheirTraitsAndSchemas) {
  const auto tools = shared_memory_tools(service_);
  const std::tuple<std::string, ToolTraits> expected[] = {
      {"remember_shared", ToolTraits{false, false, ToolKind::Think}},
      {"search_shared_memory", ToolTraits{true, false, ToolKind::Search}},
      {"edit_shared_memory", ToolTraits{false, false, ToolKind::Edit}},
      {"forget_shared", ToolTraits{false, false, ToolKind::Delete}},
  };
  // Fatal on purpose: the loop indexes expected by i, and a longer list would read past its end.
  ASSERT_EQ(tools.size(), std::size(expected));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->definition().name, std::get<0>(expected[i]));
    EXPECT_EQ(tools[i]->traits(), std::get<1>(expected[i])) << std::get<0>(expected[i]);
  }
  // Compared as dumped text, so the order of the keys counts too.
  EXPECT_EQ(tools[1]->definition().parameters.dump(),
            R"j({"type":"object","properties":{"query":{"type":"string","description":)j"
            R"j("What to recall"},"top_k":{"type":"integer","description":)j"
            R"j("Number of notes to return (default 5, max 20)","minimum":1,"maximum":20}},)j"
            R"j("required":["query"]})j");
  EXPECT_EQ(tools[2]->definition().parameters.dump(),
            R"j({"type":"object","properties":{"id":{"type":"integer","description":)j"
            R"j("The shared note's id"},"content":{"type":"string","description":)j"
            R"j("The note's new text (max 4000 characters)"}},"required":["id","content"]})j");
  EXPECT_EQ(tools[0]->definition().parameters.at("properties").at("content").at("description"),
            "The note to share (max 4000 characters)");
  // A new list of new objects on every call.
  EXPECT_NE(shared_memory_tools(service_)[0], tools[0]);
}

TEST_F(SharedMemoryTools, SaveFindEditAndDeleteANote) {
  EXPECT_EQ(run("search_shared_memory", R"({"query":"staging"})"),
            "No relevant shared memories found.");
  // The note is sent with leading spaces and a trailing newline (a JSON escape inside the raw
  // string); the search below expects it without them.
  EXPECT_EQ(run("remember_shared", R"({"content":"  The staging database is db-7.\n"})"),
            "Saved to shared memory as shared #1.");
  EXPECT_EQ(run("remember_shared", R"({"content":"Deploys happen on staging first."})"),
            "Saved to shared memory as shared #2.");

  // Ranking and creation times aren't fixed by the test, so both are taken from the service and
  // the expected answer is built from them.
  const auto hits = service_->search("staging", std::nullopt).value().hits;
  ASSERT_EQ(hits.size(), 2u);
  std::string expected = "Found 2 shared memory/memories:\n";
  for (const auto& hit : hits) {
    expected += "\n[shared #" + std::to_string(hit.record.id) + "] " +
                utc_date(hit.record.created_at.secs) + "\n" +
                (hit.record.id == 1 ? "The staging database is db-7."
                                    : "Deploys happen on staging first.") +
                "\n";
  }
  EXPECT_EQ(run("search_shared_memory", R"({"query":"staging"})"), expected);

  EXPECT_EQ(run("edit_shared_memory", R"({"id":1,"content":"The staging database is db-9."})"),
            "Updated shared #1.");
  // Only note 1 contains "db", so the first hit must be the edited one.
  EXPECT_EQ(service_->search("db", 5).value().hits.at(0).record.content,
            "The staging database is db-9.");
  EXPECT_EQ(run("forget_shared", R"({"id":2})"), "Deleted shared #2.");
  EXPECT_EQ(service_->stats().value().notes, 1u);

  // An id that names no note is a failure the model sees, not a quiet no-op.
  const auto missing = [](const std::string& id) {
    return "ERR Invalid argument: there's no shared #" + id +
           "; search with search_shared_memory to find the note";
  };
  EXPECT_EQ(run("forget_shared", R"({"id":2})"), missing("2"));
  // A negative id passes argument parsing and gets the same answer as a deleted one.
  EXPECT_EQ(run("edit_shared_memory", R"({"id":-4,"content":"x"})"), missing("-4"));
}

TEST_F(SharedMemoryTools, SearchBringsTheCountWithinOneToTwenty) {
  // 25 notes are more than the maximum of 20, so the cap shows in the answer and not a shortage of
  // notes.
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(service_->remember("note about deploys " + std::to_string(i)).has_value());
  // A null top_k counts as left out and gives the default 5; 0 is raised to 1 and 500 lowered to
  // 20.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"query":"deploys"})", "Found 5 "},
      {R"({"query":"deploys","top_k":null})", "Found 5 "},
      {R"({"query":"deploys","top_k":0})", "Found 1 "},
      {R"({"query":"deploys","top_k":3})", "Found 3 "},
      {R"({"query":"deploys","top_k":500})", "Found 20 "},
  };
  // rfind() from position 0 is a starts-with check. The space that ends each prefix keeps "Found 1
  // " from matching "Found 10 ".
  for (const auto& [args, prefix] : cases)
    EXPECT_EQ(run("search_shared_memory", args).rfind(prefix, 0), 0u) << args;
}

TEST_F(SharedMemoryTools, RefuseBadArgumentsAndStoreNothing) {
  // A top_k of -1 is refused here, though 0 is merely raised to 1; an id given as a string isn't
  // converted.
  const std::pair<std::string, std::string> cases[] = {
      {"search_shared_memory", R"({"query":"  "})"},
      {"search_shared_memory", R"({"query":"x","top_k":-1})"},
      {"search_shared_memory", R"({"query":"x","top_k":1.5})"},
      {"remember_shared", R"({"content":""})"},
      {"remember_shared", R"({"text":"wrong key"})"},
      {"edit_shared_memory", R"({"id":"1","content":"x"})"},
      {"forget_shared", "not json"},
  };
  for (const auto& [tool, args] : cases) {
    EXPECT_EQ(run(tool, args).rfind("ERR Parse error: failed to parse arguments: ", 0), 0u)
        << tool << " " << args << ": " << run(tool, args);
  }
  // The messages name these tools' own argument records, not the agent
  // memory's.
  const std::pair<std::string, std::string> records[] = {
      {"remember_shared", "expected struct RememberArgs"},
      {"search_shared_memory", "expected struct SearchArgs"},
      {"edit_shared_memory", "expected struct EditArgs"},
      {"forget_shared", "expected struct ForgetArgs"},
  };
  for (const auto& [tool, record] : records) {
    EXPECT_EQ(run(tool, "5"),
              "ERR Parse error: failed to parse arguments: invalid type: integer "
              "`5`, " +
                  record + " at line 1 column 1")
        << tool;
    // An empty array fails with other wording, so only the record's name and the word after it are
    // checked.
    EXPECT_NE(run(tool, "[]").find(record + " with "), std::string::npos) << tool;
  }
  const std::string long_note = R"({"content":")" + std::string(4001, 'x') + R"("})";
  const std::string too_long =
      "ERR Tool execution error: note is longer than 4000 characters; split it into smaller "
      "notes";
  EXPECT_EQ(run("remember_shared", long_note), too_long);
  // Covers every refused call above, the bad arguments as well as the overlong note.
  EXPECT_EQ(service_->stats().value().notes, 0u);
  // Exactly 4000 characters is accepted, and the note gets #1: the refused ones used up no id.
  EXPECT_EQ(run("remember_shared", R"({"content":")" + std::string(4000, 'x') + R"("})"),
            "Saved to shared memory as shared #1.");
  EXPECT_EQ(run("edit_shared_memory", R"({"id":1,"content":")" + std::string(4001, 'y') + R"("})"),
            too_long);
  // The old text is still found, so the refused edit left the note as it was.
  EXPECT_EQ(service_->search(std::string(4000, 'x'), 1).value().hits.size(), 1u);
}

TEST_F(SharedMemoryTools, TheSourceFollowsTheSwitchAtEachCall) {
  auto runtime = new_profile_runtime(dir_.path(), "p1", service_, false);
  // Made once while the switch is off, then called after each change: the same source must read
  // the switch anew every time.
  const ExtraToolsSource source = shared_memory_tool_source(*runtime);
  EXPECT_TRUE(source().empty());
  runtime->shared_memory_enabled->store(true);
  const auto tools = source();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[3]->definition().name, "forget_shared");
  runtime->shared_memory_enabled->store(false);
  EXPECT_TRUE(source().empty());

  // Without the shared store there is nothing to offer, whatever the switch.
  auto storeless = new_profile_runtime(dir_.path(), "p2", nullptr, true);
  // The switch is on here, so the empty list can only come from the null service.
  EXPECT_TRUE(shared_memory_tool_source(*storeless)().empty());
}

}  // namespace
}  // namespace quillmar::app
