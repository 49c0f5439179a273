/*
 * Checks the four long-term memory tools as a model meets them: JSON argument text goes in, result
 * or error text comes out. One fixture opens a store in a temporary directory, wraps it in a
 * service and runs a tool by name. A second fixture, derived from it, registers the tools with a
 * runtime, drives real prompt turns against a fake provider and reads the tool results back from
 * the last request. Inside a test the calls build on each other: expected ids, counts and rankings
 * depend on the notes stored, edited and deleted before.
 */
#include "engine/rag/tool.hpp"

#include <cmath>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../agent/test_tools.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/tools/registry.hpp"
#include "rag_test_support.hpp"
#include "testing/fake_provider.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

using nlohmann::ordered_json;
using qm::testing::FakeProvider;
using qm::testing::tool_use;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Counts pieces, not bytes: repeat("é", 4000) is 4000 characters but 8000 bytes in UTF-8. The
// length tests need that difference. With n of 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The dump brings its own quotes and escapes, so callers splice the result straight after
// "content": and must not add quotes around it.
std::string json_text(const std::string& s) {
  return ordered_json(s).dump();
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// no notes, and the first note stored is #1.
class MemoryToolsTest : public ::testing::Test {
 protected:
  // The null embedder makes this a keyword-only service. `top_k` is the count used when a search
  // names none; only the clamping test passes its own.
  std::shared_ptr<MemoryService> keyword_service(std::uint64_t top_k = 5) {
    auto store = open_memory_store(dir_ / "memory.db").value();
    return std::make_shared<MemoryService>(store, nullptr, top_k);
  }
  // Opens the same memory.db path as keyword_service(), but with vectors on. The callback takes a
  // duration and returns true at once, so it adds no waiting to a test whose embedder fails.
  std::shared_ptr<MemoryService> semantic_service(std::shared_ptr<const Embedder> embedder) {
    auto store = open_memory_store(dir_ / "memory.db", VectorUse::Vectors).value();
    return std::make_shared<MemoryService>(
        store, std::move(embedder), 5,
        MemoryServiceOptions{[](std::chrono::nanoseconds, std::stop_token) { return true; }, {}});
  }

  // Runs one tool of the four over `service`.
  static EngineResult<std::string> run(const std::shared_ptr<MemoryService>& service,
                                       std::string_view name, std::string_view arguments) {
    // The tools are asked for again on each run, so a test that calls run() several times carries
    // its notes from one call to the next through `service`.
    for (const auto& tool : memory_tools(service)) {
      if (tool->definition().name == name) return tool->execute(arguments, ToolContext{});
    }
    // An unknown name is recorded as a failure besides being returned as an error; otherwise a
    // misspelt tool could pass for the error a case expects.
    ADD_FAILURE() << "no tool " << name;
    return qm::Unexpected{EngineError::other("no tool")};
  }

  // A base class member, so it is destroyed after the members of MemoryTurnTest: the fixture lets
  // go of its runtime and service before the directory object goes.
  qm::testing::TempDir dir_;
};

// --- Inside real turns ------------------------------------------------------------------

class MemoryTurnTest : public MemoryToolsTest {
 protected:
  // The order matters: the service must exist before its tools can be made, and the registry is
  // filled before the runtime receives it.
  void SetUp() override {
    service_ = keyword_service();
    for (auto& tool : memory_tools(service_)) register_tool(*registry_, std::move(tool));
    Config config = qm::testing::test_runtime_config();
    // Must stay above the number of model replies in the longest script. The first turn test has
    // 14 replies with one tool call each plus a closing text, 15 in all.
    config.max_iterations = 20;
    for (auto& [name, entry] : config.providers) entry.api_key.reset();
    runtime_ = qm::testing::make_test_runtime(dir_ / "agent", provider_, registry_, config);
  }

  // Puts a session straight into the runtime's map, without a client opening one. The mode is the
  // only thing a test chooses; model and directories are the runtime's own.
  std::string add_session(AgentMode mode) {
    SessionState s;
    s.resolved = runtime_->default_resolved;
    s.cwd = runtime_->work_dir;
    s.effective_cwd = runtime_->work_dir;
    s.mode = mode;
    s.id = qm::Uuid::new_v4();
    s.last_used = std::chrono::steady_clock::now();
    // The text form is taken before `s` is moved into the map, because it is needed both for the
    // key and as the return value.
    std::string id = s.id.to_string();
    runtime_->with_sessions(
        [&](SessionMap& sessions) { sessions.insert_or_assign(session_key(id), std::move(s)); });
    return id;
  }

  // Runs one whole turn with the fixed text "go". What the model does comes from the replies
  // queued in `provider_`, so those must be pushed before this call. The last callback drops
  // whatever it is given.
  EngineResult<PromptStopReason> prompt(const std::string& id) {
    return run_prompt_turn(runtime_, id, {TextBlock{"go"}},
                           std::make_shared<test::RecordingHandler>(), local_only_file_system(),
                           [](ordered_json) {});
  }

  // The tool results the model saw by its last request, in order.
  std::vector<std::string> results_seen() const {
    // Each request repeats the conversation so far, so the last one holds the results of all
    // earlier tool calls. After 14 scripted calls it carries 14 results, and nothing has to be
    // collected along the way.
    std::vector<std::string> out;
    const auto requests = provider_->requests();
    // back() on an empty vector is undefined, so a turn that never reached the provider gives an
    // empty list.
    if (requests.empty()) return out;
    for (const auto& m : requests.back().messages) {
      for (const auto& b : m.content) {
        if (const auto* r = std::get_if<ToolResultBlock>(&b)) out.push_back(r->content);
      }
    }
    return out;
  }

  std::shared_ptr<MemoryService> service_;
  // The registry and the provider are created with the fixture, before SetUp() runs, since SetUp()
  // fills the first and hands both to the runtime.
  std::shared_ptr<ToolRegistry> registry_ = std::make_shared<ToolRegistry>();
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  RuntimeHandle runtime_;
};

TEST_F(MemoryTurnTest, TheModelRemembersSearchesEditsAndForgets) {
  // The order is part of the test. Notes #1 and #2 are stored, #1 is reworded and #2 forgotten, so
  // the 4000-character note gets #2 again. The 4001-character one is refused and takes no id, and
  // forgetting #1 and #2 leaves nothing for the last search.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"remember", R"({"content":"  The user prefers tabs over spaces in shell scripts.\n"})"},
      {"search_memory", R"({"query":"tabs"})"},
      {"remember", R"({"content":"Lunch at the Café on Main street"})"},
      {"search_memory", R"({"query":"cafe","top_k":null})"},
      {"edit_memory", R"({"id":1,"content":"The user now prefers spaces."})"},
      {"search_memory", R"({"query":"tabs"})"},
      {"edit_memory", R"({"id":12,"content":"anything"})"},
      {"forget", R"({"id":2})"},
      {"forget", R"({"id":2})"},
      {"remember", "{\"content\":" + json_text(repeat("é", 4000)) + "}"},
      {"remember", "{\"content\":" + json_text(repeat("é", 4001)) + "}"},
      {"forget", R"({"id":1})"},
      {"forget", R"({"id":2})"},
      {"search_memory", R"({"query":"anything at all"})"},
  };
  // One call per reply, so each tool runs only after the model has been sent the result of the one
  // before. Several calls in one reply would not promise that order.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    provider_->push_tool_calls(
        {tool_use("call" + std::to_string(i), calls[i].first, calls[i].second)});
  }
  // A reply without a tool call ends the turn, which gives the EndTurn checked below.
  provider_->push_text("done");
  const auto id = add_session(AgentMode::Code);

  auto result = prompt(id);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, PromptStopReason::EndTurn);
  const auto seen = results_seen();
  // Asserted before the indexing below, which would otherwise read past the end if the turn
  // stopped early.
  ASSERT_EQ(seen.size(), calls.size());
  const std::string date = "[0-9]{4}-[0-9]{2}-[0-9]{2}";
  EXPECT_EQ(seen[0], "Remembered as memory #1.");
  // MatchesRegex must match the whole text, so this also shows the trimming: the spaces and the
  // newline around the remembered note are gone, and the one newline at the end belongs to the
  // listing. Date and rank are left open because they vary.
  EXPECT_THAT(seen[1], MatchesRegex("Found 1 memory/memories:\n\n\\[#1\\] " + date +
                                    " \\(rank [0-9]+\\.[0-9][0-9]\\)\n"
                                    "The user prefers tabs over spaces in shell scripts\\.\n"));
  EXPECT_EQ(seen[2], "Remembered as memory #2.");
  // Two rules in one call: "cafe" finds "Café", and a null `top_k` is accepted like an absent one.
  EXPECT_THAT(seen[3], StartsWith("Found 1 memory/memories:\n\n[#2] "));
  EXPECT_EQ(seen[4], "Updated memory #1.");
  // Note #1 no longer contains "tabs" after the edit, so the old wording must have left the index.
  // Notes still exist here, hence a different sentence from the one for an empty memory at the
  // end.
  EXPECT_EQ(seen[5], "No relevant memories found.");
  EXPECT_EQ(seen[6], "No memory #12 exists; nothing to edit.");
  EXPECT_EQ(seen[7], "Forgot memory #2.");
  EXPECT_EQ(seen[8], "No memory #2 exists; nothing to forget.");
  EXPECT_EQ(seen[9], "Remembered as memory #2.");  // 4000 two-byte characters, 8000 bytes
  // One character over the limit. The refusal reaches the model as an ordinary tool result and the
  // turn goes on to the next call.
  EXPECT_EQ(seen[10],
            "Error: Tool execution error: note is longer than 4000 characters; split it into "
            "smaller notes");
  EXPECT_EQ(seen[11], "Forgot memory #1.");
  EXPECT_EQ(seen[12], "Forgot memory #2.");
  EXPECT_EQ(seen[13], "Long-term memory is empty; nothing has been remembered yet.");
}

// All four tools are in the registry, so the shorter list comes from the session's mode. The model
// is never told of the tools that change notes.
TEST_F(MemoryTurnTest, ArchitectModeOffersOnlySearchMemory) {
  provider_->push_text("looked");
  const auto id = add_session(AgentMode::Architect);
  ASSERT_TRUE(prompt(id).has_value());
  std::vector<std::string> offered;
  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& d : requests[0].tools) offered.push_back(d.name);
  EXPECT_THAT(offered, ElementsAre("search_memory"));
}

// --- Arguments and texts -------------------------------------------------------------------

TEST_F(MemoryToolsTest, ArgumentsAreReadByOneSetOfRules) {
  auto service = keyword_service();
  // Stored first so that the edits of id 1 in the table have a note to change. It also fixes the
  // ids the later cases expect.
  ASSERT_EQ(run(service, "remember", R"({"content":"note seven"})").value(),
            "Remembered as memory #1.");
  struct Case {
    const char* tool;
    std::string arguments;
    std::optional<std::string> result;  // nullopt: a Parse error
    // Left out where only the kind of error and the common prefix are checked.
    std::string error_part = {};
  };
  // The cases run in order on one store, and refused calls take no id: after #1, seven bad
  // `remember` calls fail and the array form still gets #2. Arrays are read by position, so [1,"
  // buy milk \n"] is id then content. Unknown fields are ignored, but a repeated field is refused.
  // An id must be written as an integer that fits 64 signed bits: 1e0 fails, and so does
  // 9223372036854775808, one above the maximum, while -3 is read and merely names no note.
  for (const auto& c : std::vector<Case>{
           {"remember", R"({"content":"  \n "})", std::nullopt,
            "expected non-empty text, got an empty string"},
           {"remember", "{}", std::nullopt, "missing field `content`"},
           {"remember", R"({"content":"a","content":"b"})", std::nullopt,
            "duplicate field `content`"},
           {"remember", R"({"content":5})", std::nullopt},
           {"remember", "not json", std::nullopt},
           {"remember", "", std::nullopt},
           {"remember", R"({"content":"x"} {})", std::nullopt},
           {"remember", R"(["as an array"])", "Remembered as memory #2."},
           {"remember", " \n{\"tags\":[1,{}],\"content\":\"tagged\"}\t",
            "Remembered as memory #3."},
           {"edit_memory", R"({"id":"1","content":"x"})", std::nullopt},
           {"edit_memory", R"({"id":1.5,"content":"x"})", std::nullopt},
           {"edit_memory", R"({"id":1e0,"content":"x"})", std::nullopt},
           {"edit_memory", R"({"id":null,"content":"x"})", std::nullopt},
           {"edit_memory", R"({"id":9223372036854775808,"content":"x"})", std::nullopt},
           {"edit_memory", R"({"content":"x"})", std::nullopt, "missing field `id`"},
           {"edit_memory", R"([1])", std::nullopt},
           {"edit_memory", R"([1,"x","y"])", std::nullopt},
           {"edit_memory", R"({"id":-3,"content":"x"})", "No memory #-3 exists; nothing to edit."},
           {"edit_memory", "[1,\"  buy milk \\n\"]", "Updated memory #1."},
           {"edit_memory", R"({"id":1,"content":"again","other":[null]})", "Updated memory #1."},
           {"forget", R"({"id":12})", "No memory #12 exists; nothing to forget."},
           {"forget", R"([12])", "No memory #12 exists; nothing to forget."},
           {"forget", R"({"id":12,"id":12})", std::nullopt},
           {"search_memory", R"({"query":" "})", std::nullopt,
            "expected non-empty text, got an empty string"},
           {"search_memory", R"({"query":"x","top_k":-1})", std::nullopt},
           {"search_memory", R"({"query":"x","top_k":1.5})", std::nullopt},
           {"search_memory", R"({"query":"x","top_k":"2"})", std::nullopt},
           {"search_memory", R"({"top_k":2})", std::nullopt, "missing field `query`"},
           {"search_memory", R"(["zebra"])", "No relevant memories found."},
           // What the messages call each record.
           {"remember", "5", std::nullopt, "expected struct RememberArgs"},
           {"search_memory", "[]", std::nullopt,
            "expected struct SearchMemoryArgs with 2 elements"},
           {"edit_memory", "true", std::nullopt, "expected struct EditMemoryArgs"},
           {"forget", R"("12")", std::nullopt, "expected struct ForgetArgs"},
       }) {
    auto result = run(service, c.tool, c.arguments);
    if (c.result) {
      // On an unexpected error the comparison shows that error's text in angle brackets instead of
      // stopping at a missing value. The inner condition is needed because value_or's argument is
      // evaluated even on success.
      EXPECT_EQ(result.value_or("<" + (result ? "" : result.error().display()) + ">"), *c.result)
          << c.tool << " " << c.arguments;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.tool << " " << c.arguments;
    EXPECT_EQ(result.error().kind(), EngineErrorKind::Parse) << c.arguments;
    EXPECT_THAT(result.error().display(), StartsWith("Parse error: failed to parse arguments: "));
    EXPECT_THAT(result.error().display(), HasSubstr(c.error_part)) << c.arguments;
  }
  // The trimmed texts are what was stored.
  auto rows = service->store()->list_unindexed(10).value();
  // The service has no embedder, so no note has a vector and this lists all of them. Three rows
  // also prove that no refused call stored anything.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].content, "again");
  EXPECT_EQ(rows[2].content, "tagged");

  // The length rule comes before the service, also for an id that names no note.
  auto long_edit =
      run(service, "edit_memory", "{\"id\":99,\"content\":" + json_text(repeat("ж", 4001)) + "}");
  // A missing id would have been a normal answer, so getting an error shows that the length was
  // judged first.
  ASSERT_FALSE(long_edit.has_value());
  EXPECT_EQ(long_edit.error().kind(), EngineErrorKind::ToolExecution);
  // One character less passes the length rule, and the same call now gets as far as the missing
  // id.
  EXPECT_EQ(
      run(service, "edit_memory", "{\"id\":99,\"content\":" + json_text(repeat("ж", 4000)) + "}")
          .value(),
      "No memory #99 exists; nothing to edit.");
}

TEST_F(MemoryToolsTest, SearchCountsAreClampedButTheDefaultIsNot) {
  // 22 lies above the cap of 20 on purpose; a smaller default could not show whether the cap
  // applies to it.
  auto service = keyword_service(22);
  for (int i = 0; i < 25; ++i) service->remember("alpha note " + std::to_string(i)).value();
  auto count_found = [&](const std::string& args) {
    auto text = run(service, "search_memory", args).value();
    // Each hit has one "[" in its "[#N]" heading and the note texts have none, so counting
    // brackets counts hits.
    return std::count(text.begin(), text.end(), '[');
  };
  // Requested counts are pulled into 1 to 20: 0 becomes 1, 50 becomes 20, and 3 stays. With no
  // `top_k` the configured 22 is used as it is, out of the 25 notes that match.
  EXPECT_EQ(count_found(R"({"query":"alpha","top_k":0})"), 1);
  EXPECT_EQ(count_found(R"({"query":"alpha","top_k":50})"), 20);
  EXPECT_EQ(count_found(R"({"query":"alpha","top_k":3})"), 3);
  EXPECT_EQ(count_found(R"({"query":"alpha"})"), 22);
}

TEST_F(MemoryToolsTest, SemanticResultsShowSimilarityAndTheIndexNotices) {
  // The stored note and the query meet at a cosine of about 0.8125.
  const float c = 0.8125f;
  // The second part makes the length 1: 0.8125² + 0.583² is about 1. The cosine with the query
  // vector {1, 0} is then just the first part, 0.8125.
  const Embedding note_vector{c, std::sqrt(1 - c * c)};
  // The callback holds `note_vector` by reference. That works because the vector is declared
  // before the service and so outlives it.
  auto service = semantic_service(std::make_shared<test::ScriptedEmbedder>(
      "m", [&](const std::vector<std::string>& texts) -> EngineResult<std::vector<Embedding>> {
        std::vector<Embedding> out;
        for (const auto& t : texts) {
          // Fails only for texts that begin with "stuck", so one note can stay without a vector
          // while queries and other notes still get theirs.
          if (t.starts_with("stuck")) return qm::Unexpected{EngineError::http(400, "no")};
          out.push_back(t.starts_with("query") ? Embedding{1, 0} : note_vector);
        }
        return out;
      }));
  EXPECT_EQ(run(service, "remember", R"({"content":"tabs in shell scripts"})").value(),
            "Remembered as memory #1.");
  // 0.8125 lies exactly between two values of three decimals, so the pattern accepts 0.812 and
  // 0.813.
  EXPECT_THAT(
      run(service, "search_memory", R"({"query":"query about editors"})").value(),
      MatchesRegex("Found 1 memory/memories:\n\n\\[#1\\] [0-9-]+ \\(similarity 0\\.81[23]\\)\n"
                   "tabs in shell scripts\n"));

  // Its embedding fails but the note is still stored, which the next search relies on: #2 is found
  // by the word "tabs" and counted in the notice.
  service->remember("stuck note about tabs").value();
  EXPECT_THAT(run(service, "search_memory", R"({"query":"query tabs"})").value(),
              StartsWith("Found 2 memory/memories:\n(1 note(s) aren't in the semantic index yet "
                         "and were searched by keyword only.)\n\n[#2] "));

  // A provider that fails for every text: keyword search and its notice.
  auto broken = std::make_shared<MemoryService>(
      service->store(),
      std::make_shared<test::ScriptedEmbedder>(
          "m",
          [](const std::vector<std::string>&) -> EngineResult<std::vector<Embedding>> {
            return qm::Unexpected{EngineError::http(401, "no key")};
          }),
      5);
  // The same sentence is used in two places: in brackets under the heading when there are hits,
  // and in brackets after the answer when there are none.
  const std::string unavailable =
      "Semantic search is unavailable right now, so this was a keyword search; a note worded "
      "differently may not show up.";
  EXPECT_THAT(run(broken, "search_memory", R"({"query":"tabs"})").value(),
              StartsWith("Found 2 memory/memories:\n(" + unavailable + ")\n\n[#"));
  EXPECT_EQ(run(broken, "search_memory", R"({"query":"zebra"})").value(),
            "No relevant memories found. (" + unavailable + ")");
}

TEST_F(MemoryToolsTest, DefinitionsAndTraits) {
  auto keyword = keyword_service();
  auto tools = memory_tools(keyword);
  // Checked before the tools are indexed. The order is fixed too, since the trait checks below go
  // by position.
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->definition().name);
  EXPECT_THAT(names, ElementsAre("remember", "search_memory", "edit_memory", "forget"));
  EXPECT_EQ(tools[0]->traits(), think_tool_traits());
  EXPECT_EQ(tools[1]->traits(), search_tool_traits());
  EXPECT_EQ(tools[2]->traits(), edit_tool_traits());
  EXPECT_EQ(tools[3]->traits(), delete_tool_traits());

  // The whole JSON text is compared, so a change of wording or of field order fails here and has
  // to be made in both places.
  EXPECT_EQ(to_json(tools[0]->definition()).dump(),
            R"j({"type":"function","function":{"name":"remember","description":"Save a fact, )j"
            R"j(preference, decision, or piece of context to long-term memory so it can be )j"
            R"j(recalled in future sessions with `search_memory`. Use it when the user asks you )j"
            R"j(to remember something, or states something clearly worth keeping. Write one )j"
            R"j(self-contained note per call, in plain prose, including enough context to make )j"
            R"j(sense on its own.","parameters":{"type":"object","properties":{"content":)j"
            R"j({"type":"string","description":"The note to remember (max 4000 characters)"}},)j"
            R"j("required":["content"]}}})j");
  // Common to both kinds of search; only the closing sentence depends on the service.
  const std::string search_head =
      "Search notes previously saved with `remember`. Use it when the user refers to something "
      "from an earlier session, asks what you remember, or when a stored preference or "
      "decision would change your answer. Returns the most relevant notes with their id and "
      "date. ";
  EXPECT_EQ(
      tools[1]->definition().description,
      search_head +
          "Search is keyword-based: use the distinctive words the note is likely to contain.");
  // The bounds 1 and 20 match the clamping of requested counts, and `top_k` is missing from
  // "required" because a search may leave it out.
  EXPECT_EQ(tools[1]->definition().parameters.dump(),
            R"j({"type":"object","properties":{"query":{"type":"string","description":"What to )j"
            R"j(recall"},"top_k":{"type":"integer","description":"Number of notes to return )j"
            R"j((default from config, max 20)","minimum":1,"maximum":20}},"required":["query"]})j");
  // This embedder fails every call, yet the description below still says "semantic": having an
  // embedder decides the wording, not whether it answers.
  auto semantic = semantic_service(std::make_shared<test::ScriptedEmbedder>(
      "m", [](const std::vector<std::string>&) -> EngineResult<std::vector<Embedding>> {
        return qm::Unexpected{EngineError::request("connection failed")};
      }));
  EXPECT_EQ(
      make_search_memory_tool(semantic)->definition().description,
      search_head + "Search is semantic: describe what you're looking for in natural language.");
  // `id` stands before `content`, the same order in which the array form of the arguments is read.
  EXPECT_EQ(to_json(tools[2]->definition()).dump(),
            R"j({"type":"function","function":{"name":"edit_memory","description":"Replace the )j"
            R"j(content of an existing note in long-term memory by its id (the `#N` shown by )j"
            R"j(`search_memory` or returned by `remember`). Use it when a stored fact or )j"
            R"j(preference has changed rather than `forget`-ing it and `remember`-ing a new one. )j"
            R"j(Search first if you don't know the id.","parameters":{"type":"object",)j"
            R"j("properties":{"id":{"type":"integer","description":"Id of the memory to edit"},)j"
            R"j("content":{"type":"string","description":"The note's new content (max 4000 )j"
            R"j(characters)"}},"required":["id","content"]}}})j");
  EXPECT_EQ(to_json(tools[3]->definition()).dump(),
            R"j({"type":"function","function":{"name":"forget","description":"Permanently )j"
            R"j(delete a note from long-term memory by its id (the `#N` shown by `search_memory` )j"
            R"j(or returned by `remember`). Use it when the user asks you to forget something or )j"
            R"j(when a note is outdated and being replaced. Search first if you don't know the )j"
            R"j(id.","parameters":{"type":"object","properties":{"id":{"type":"integer",)j"
            R"j("description":"Id of the memory to delete"}},"required":["id"]}}})j");
}

}  // namespace
}  // namespace quillmar
