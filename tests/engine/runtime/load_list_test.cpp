/*
 * Exercises listing and loading of stored conversations through a runtime built over a temporary
 * directory. A test first puts files in the history directory, either through the store (`save`)
 * or with a chosen name and time (`write_meta_as_is`). It then lists or loads, and checks the
 * answer, the notifications gathered in `sent_` and the live record in the session map. Files,
 * sessions and notifications are shared by the cases of one test, so loops reset what the next
 * case must not see. Above all, a session that is still live keeps its record on a load, and
 * changed metadata on disk would then go unnoticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/conversation_store.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/tools/registry.hpp"
#include "testing/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The canonical spelling, lower case with hyphens. The session map is keyed by it, so
// `is_live(kId)` finds the record even after a load under another spelling.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A tool known to the registry only for its kind.
class KindOnlyTool final : public Tool {
 public:
  KindOnlyTool(std::string name, ToolKind kind) : name_(std::move(name)), kind_(kind) {}
  ToolDefinition definition() const override {
    return new_tool_definition(name_, "test tool", {{"type", "object"}});
  }
  // No test here runs a turn, so this text appears in no expectation.
  EngineResult<std::string> execute(std::string_view, const ToolContext&) const override {
    return std::string("unused");
  }
  // The kind is the trait the replay shows: a stored `read_file` call comes back with
  // "kind":"read", while a call to an unregistered tool comes back without a kind.
  ToolTraits traits() const override { return {true, false, kind_}; }

 private:
  std::string name_;
  ToolKind kind_;
};

// `id` must parse, since the result is unwrapped on the spot. The other fields keep their
// defaults, so loading such a conversation ends on the default provider with model m1.
ConversationMeta meta_for(const std::string& id) {
  ConversationMeta meta;
  meta.id = qm::Uuid::parse(id).value();
  return meta;
}

// Gives the same id for the same `n`, so tests can name a conversation by a small number. `n` goes
// into one byte: values from 0 to 255 give distinct ids, and 256 would repeat 0.
qm::Uuid uuid_of(int n) {
  qm::Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x40;  // version 4
  u.bytes[8] = 0x80;  // RFC variant
  return u;
}

class LoadListTest : public ::testing::Test {
 protected:
  // Registers `read_file` alone; the replay tests count on "mystery" being unknown to this
  // registry.
  LoadListTest() {
    auto registry = std::make_shared<ToolRegistry>();
    registry->insert(std::make_shared<KindOnlyTool>("read_file", ToolKind::Read));
    rt_ = qm::testing::make_test_runtime(dir_.path(), std::make_shared<qm::testing::FakeProvider>(),
                                         registry);
  }

  const fs::path& history() const { return rt_->files.history_dir; }

  // A failed assertion in here ends this helper, not the test that called it; the test still
  // counts as failed.
  void save(ConversationMeta meta, std::vector<Message> messages = {}) {
    ASSERT_TRUE(save_conversation(history(), Conversation{std::move(meta), std::move(messages)})
                    .has_value());
  }

  // Unlike the store's writers, keeps updated_at as given.
  void write_meta_as_is(const ConversationMeta& meta, const std::string& file_name) {
    qm::testing::write_file(history() / file_name, encode_meta_envelope(meta).value());
  }

  // An empty `cwd` stands for the work directory, so an empty path cannot be passed on through
  // this helper. Notifications are appended to `sent_`; a test that loads more than once clears it
  // in between.
  EngineResult<ordered_json> load(const std::string& id, fs::path cwd = {}) {
    if (cwd.empty()) cwd = rt_->work_dir;
    return rt_->load_session(LoadSessionRequest{id, cwd},
                             [this](ordered_json params) { sent_.push_back(std::move(params)); });
  }

  // A listing that fails is recorded as a test failure and gives back no ids, so a test that
  // expects an empty list cannot pass by accident.
  std::vector<std::string> listed_ids(const std::optional<fs::path>& cwd) {
    auto listed = rt_->list_conversations(cwd);
    EXPECT_TRUE(listed.has_value()) << listed.error().display();
    std::vector<std::string> ids;
    if (listed) {
      for (const auto& m : *listed) ids.push_back(m.id.to_string());
    }
    return ids;
  }

  // A copy of the live record (its turn lock is the session's own).
  SessionState record(const std::string& id) {
    // Through the const reference the call gets the read-only `with_session`. The record is copied
    // inside the callback, so the caller can look at it without holding on to the session map; an
    // id that is not live makes `value()` fail.
    const RuntimeState& rt = *rt_;
    return rt.with_session(id, [](const SessionState& s) { return s; }).value();
  }
  void set_last_used(const std::string& id, MonoInstant when) {
    ASSERT_TRUE(rt_->with_session(id, [&](SessionState& s) { s.last_used = when; }).has_value());
  }
  // Looks the id up exactly as given, without normalising it, so pass the canonical spelling.
  bool is_live(const std::string& id) const {
    return rt_->with_sessions([&](const SessionMap& m) { return m.contains(id); });
  }

  // Declared before `rt_`, hence destroyed after it: the directory outlives the fixture's hold on
  // the runtime that works in it.
  qm::testing::TempDir dir_;
  std::shared_ptr<RuntimeState> rt_;
  std::vector<ordered_json> sent_;
};

// Returns a marker rather than failing when the option is absent, so the comparison in the test
// prints what was missing. A reply without configOptions makes `at` throw.
std::string current_value(const ordered_json& reply, const char* option_id) {
  for (const auto& option : reply.at("configOptions")) {
    if (option.at("id") == option_id) return option.at("currentValue").get<std::string>();
  }
  return "<missing>";
}

// --- list ------------------------------------------------------------------------

TEST_F(LoadListTest, ListsNewestFirstAndOnlyConversationMetadataFiles) {
  // Conversations 1, 2 and 3 get the times 100, 300 and 200, so newest first is 2, 3, 1. That is
  // neither the order of writing nor the order of the ids, and neither can pass for a sort by
  // time.
  const int times[] = {100, 300, 200};
  for (int i = 0; i < 3; ++i) {
    ConversationMeta meta;
    meta.id = uuid_of(i + 1);
    meta.updated_at = qm::Timestamp{times[i], 0};
    write_meta_as_is(meta, meta.id.to_string() + ".json");
    // The message file of a conversation is never read as metadata.
    qm::testing::write_file(history() / (meta.id.to_string() + ".jsonl"), "");
  }
  ConversationMeta ignored;
  ignored.id = uuid_of(9);
  // Newer than the 300 of the newest real conversation: if one of the four names below were read
  // as metadata, it would head the list.
  ignored.updated_at = qm::Timestamp{999, 0};
  write_meta_as_is(ignored, ".json");       // no extension
  write_meta_as_is(ignored, "upper.JSON");  // extension is case-sensitive
  write_meta_as_is(ignored, "old.json.bak");
  write_meta_as_is(ignored, "x.lock");
  // Valid JSON that is not metadata, and a file with nothing in it, are passed over. They do not
  // fail the listing as unreadable text does.
  qm::testing::write_file(history() / "notes.json", R"({"note": 1})");
  qm::testing::write_file(history() / "empty.json", "");

  EXPECT_EQ(listed_ids(std::nullopt),
            (std::vector<std::string>{uuid_of(2).to_string(), uuid_of(3).to_string(),
                                      uuid_of(1).to_string()}));
}

TEST_F(LoadListTest, CwdFilterComparesCanonicalPathsByComponent) {
  const fs::path proj = rt_->work_dir / "proj";
  const fs::path link = rt_->work_dir / "link";
  fs::create_directories(proj);
  fs::create_directory_symlink(proj, link);

  struct Stored {
    int n;
    std::optional<fs::path> cwd;
  };
  const Stored stored[] = {
      {1, link},                           // a link to proj
      {2, proj},                           // proj itself
      {3, std::nullopt},                   // no cwd
      {4, rt_->work_dir},                  // a parent of proj
      {5, fs::path("/qm-nowhere/a//b/")},  // cannot be canonicalised
  };
  for (const auto& s : stored) {
    ConversationMeta meta;
    meta.id = uuid_of(s.n);
    // Makes the times fall as the number rises (99 for 1, 95 for 5), so the expected lists below
    // read in ascending order.
    meta.updated_at = qm::Timestamp{100 - s.n, 0};
    meta.cwd = s.cwd;
    write_meta_as_is(meta, meta.id.to_string() + ".json");
    qm::testing::write_file(history() / (meta.id.to_string() + ".jsonl"), "");
  }
  // Turns the small numbers into id strings, so an expectation such as `ids({1, 2})` shows which
  // stored entries matched.
  auto ids = [](std::initializer_list<int> ns) {
    std::vector<std::string> out;
    for (int n : ns) out.push_back(uuid_of(n).to_string());
    return out;
  };

  // 1 and 2 match because link and proj resolve to the same directory. 3 has no cwd to compare,
  // and 4 is left out because a parent directory is not a match.
  EXPECT_EQ(listed_ids(proj), ids({1, 2}));
  EXPECT_EQ(listed_ids(link), ids({1, 2}));
  EXPECT_EQ(listed_ids(proj / "."), ids({1, 2}));
  // Neither side exists, so neither can be resolved; the stored path still matches although it has
  // a doubled and a trailing slash. The next line shows that a leading part of the stored path is
  // not enough.
  EXPECT_EQ(listed_ids(fs::path("/qm-nowhere/a/b")), ids({5}));
  EXPECT_EQ(listed_ids(fs::path("/qm-nowhere/a")), ids({}));
  // Without a filter the conversation that has no cwd is listed too.
  EXPECT_EQ(listed_ids(std::nullopt), ids({1, 2, 3, 4, 5}));
}

TEST_F(LoadListTest, UnreadableMetadataFailsTheWholeListing) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture; they get the history
    // directory as their argument.
    void (*spoil)(const fs::path& history);
  };
  const Case cases[] = {
      // Permission bits do not stop root; a directory cannot be read as text
      // by anyone.
      {"directory named like metadata",
       [](const fs::path& h) { fs::create_directory(h / "x.json"); }},
      {"metadata that is not UTF-8",
       [](const fs::path& h) { qm::testing::write_file(h / "y.json", "{\"meta\": \"\xff\"}"); }},
      {"missing history directory", [](const fs::path& h) { fs::remove_all(h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case spoiled. The last case removes the directory itself, so it has
    // to be created again and not just emptied.
    fs::remove_all(history());
    fs::create_directories(history());
    ConversationMeta good;
    // A readable conversation lies beside the spoiled entry: the listing must report the error,
    // not return the part it could read.
    good.id = uuid_of(1);
    write_meta_as_is(good, good.id.to_string() + ".json");
    c.spoil(history());

    auto listed = rt_->list_conversations(std::nullopt);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), EngineErrorKind::Io) << listed.error().display();
  }
}

// Another caller deletes conversations between the listing's read of the
// folder and its read of a file: what is gone is simply not there, and only
// a file that is there and cannot be read fails the listing.
TEST_F(LoadListTest, AConversationDeletedWhileTheFolderIsListedIsLeftOut) {
  using Hook = std::function<void(const fs::path&)>;
  // Removes the metadata first and then the message file, whose path it derives by swapping the
  // extension.
  auto delete_conversation = [](const fs::path& meta) {
    fs::remove(meta);
    fs::remove(fs::path(meta).replace_extension(".jsonl"));
  };
  struct Case {
    const char* name;
    Hook hook;
    std::size_t count;  // conversations listed
    bool fails;
  };
  // Captured by reference by the hooks, which use it to tell their first call from later ones. It
  // is cleared before each case, or a later hook would take itself for already run.
  std::vector<fs::path> seen;
  const Case cases[] = {
      {"the one about to be read",
       [&](const fs::path& p) {
         // Deletes just the first path it is given: of three conversations, two remain to be
         // listed.
         if (seen.empty()) delete_conversation(p);
         seen.push_back(p);
       },
       2, false},
      {"every one, each just before its read", [&](const fs::path& p) { delete_conversation(p); },
       0, false},
      {"the whole folder's, one at a time",
       [&](const fs::path& p) {
         // On the first call the other two conversations go as well, although the folder has
         // already been read and their names are known. None of the three may be listed, and none
         // may cause an error.
         if (!seen.empty()) return;
         seen.push_back(p);
         for (int n = 1; n <= 3; ++n)
           delete_conversation(history() / (uuid_of(n).to_string() + ".json"));
       },
       0, false},
      // Still there, as a link to nothing: not a deletion.
      {"replaced by a link to nothing",
       [&](const fs::path& p) {
         // Opening a link to nothing gives the same "No such file or directory" as opening a
         // deleted file. The listing therefore has to look at whether the entry itself is still
         // there, and here it is, so this is an error.
         if (!seen.empty()) return;
         seen.push_back(p);
         fs::remove(p);
         fs::create_symlink(p.parent_path() / "nowhere.json", p);
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    fs::remove_all(history());
    fs::create_directories(history());
    for (int n = 1; n <= 3; ++n)
      save(meta_for(uuid_of(n).to_string()), {Message::text(Role::User, "hi")});

    // Calls the store directly because it takes the hook, which runs with the path of a metadata
    // file just before that file is read.
    auto listed = list_conversation_metas(history(), c.hook);
    if (c.fails) {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().kind(), EngineErrorKind::Io);
      EXPECT_NE(listed.error().display().find("No such file or directory"), std::string::npos)
          << listed.error().display();
      continue;
    }
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(listed->size(), c.count);
  }
}

// --- load: replay ----------------------------------------------------------------

TEST_F(LoadListTest, ReplaysEveryShowableBlockInStoredOrder) {
  // Mixes blocks that are shown with blocks that are not. An empty text is replayed for the user
  // but not for the assistant. Empty thinking, redacted thinking, the assistant's image, the
  // user's tool result and the system message leave no trace.
  std::vector<Message> messages = {
      Message::text(Role::System, "system text is never replayed"),
      Message{Role::User,
              {TextBlock{"hello"}, TextBlock{""}, ImageBlock{"aGk=", "image/png"},
               ToolResultBlock{"u1", "read_file", "not replayed for a user", false}}},
      Message{Role::Assistant,
              {TextBlock{""}, ThinkingBlock{"pondering", "sig"}, ThinkingBlock{"", std::nullopt},
               RedactedThinkingBlock{"opaque"}, TextBlock{"answer"},
               ToolUseBlock{"c1", "read_file", R"({"path":"a.txt"})", std::nullopt},
               ToolUseBlock{"c2", "mystery", "not json", std::nullopt},
               ImageBlock{"aGk=", "image/png"}}},
      Message{Role::Tool,
              {ToolResultBlock{"c1", "read_file", "contents", false},
               ToolResultBlock{"c2", "mystery", "boom", true}, TextBlock{"not replayed"}}},
  };
  save(meta_for(kId), messages);

  auto reply = load(kId);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();

  const char* expected[] = {
      R"({"type":"text","text":"hello"})",
      R"({"type":"text","text":""})",
      R"({"type":"image","data":"aGk=","mimeType":"image/png"})",
  };
  // Three notifications come from the user's message and seven from the rest, ten in all. The two
  // tool calls come before their results, as in the stored messages.
  std::vector<ordered_json> want;
  for (const char* content : expected) {
    want.push_back(
        {{"sessionId", kId},
         {"update",
          {{"sessionUpdate", "user_message_chunk"}, {"content", ordered_json::parse(content)}}}});
  }
  for (
      const char* update : {
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"pondering","_meta":{"kind":"thinking"}}})",
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"answer"}})",
          R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read_file","kind":"read","status":"in_progress","rawInput":{"path":"a.txt"}})",
          R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"mystery","status":"in_progress"})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":"contents"})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"failed","rawOutput":"boom"})",
          // Only a tool message's first result answers a call, for the model
          // as for the replay.
          R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"failed","rawOutput":"No result: the turn was interrupted before this tool call finished."})",
      }) {
    want.push_back({{"sessionId", kId}, {"update", ordered_json::parse(update)}});
  }
  ASSERT_EQ(sent_.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Compares the serialised text, and `ordered_json` keeps insertion order, so the order of the
    // keys is checked along with the values.
    EXPECT_EQ(sent_[i].dump(), want[i].dump()) << "notification " << i;
  }

  // The two members are modes and configOptions, which `current_value` reads.
  EXPECT_EQ(reply->size(), 2u);
  EXPECT_EQ(reply->at("modes"), session_mode_state(AgentMode::Code));
  EXPECT_EQ(current_value(*reply, "model"), "m1");
  EXPECT_EQ(current_value(*reply, "effort"), "default");
}

TEST_F(LoadListTest, ACallCutByAKillReplaysAsEndedAsTheModelIsTold) {
  // The process was killed while c1 ran: c2 had ended and was stored, c1
  // never was. Replayed, c2 ends as it did live, and c1 after it, failed,
  // with what the model is told of it; also once the next turn followed.
  const std::vector<Message> cut = {
      Message::text(Role::User, "go"),
      Message{Role::Assistant,
              {ToolUseBlock{"c1", "read_file", "{}", std::nullopt},
               ToolUseBlock{"c2", "read_file", "{}", std::nullopt}}},
      Message{Role::Tool, {ToolResultBlock{"c2", "read_file", "second", false}}},
  };
  // One line per notification: the update's kind, then whichever of toolCallId, status and
  // rawOutput it has, joined by spaces. Message chunks have none of the three and appear as the
  // bare kind.
  const std::vector<std::string> replayed_cut = {
      "user_message_chunk",
      "tool_call c1 in_progress",
      "tool_call c2 in_progress",
      "tool_call_update c2 completed second",
      "tool_call_update c1 failed No result: the turn was interrupted before this tool call "
      "finished.",
  };
  struct Case {
    std::string name;
    std::vector<Message> after;
    std::vector<std::string> replayed_after;
  };
  const Case cases[] = {
      {"the cut turn last", {}, {}},
      {"the next turn after it",
       {Message::text(Role::User, "again"), Message::text(Role::Assistant, "ok")},
       {"user_message_chunk", "agent_message_chunk"}},
  };
  // The session map is not cleared between the cases, so the second case loads a session that is
  // already live; its replay still has to show the messages saved just now.
  for (const auto& c : cases) {
    std::vector<Message> messages = cut;
    messages.insert(messages.end(), c.after.begin(), c.after.end());
    save(meta_for(kId), messages);
    sent_.clear();
    auto reply = load(kId);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
    std::vector<std::string> replayed;
    for (const auto& params : sent_) {
      const ordered_json& u = params.at("update");
      std::string line = u.at("sessionUpdate").get<std::string>();
      for (const char* field : {"toolCallId", "status", "rawOutput"}) {
        if (u.contains(field)) line += " " + u.at(field).get<std::string>();
      }
      replayed.push_back(line);
    }
    std::vector<std::string> expected = replayed_cut;
    expected.insert(expected.end(), c.replayed_after.begin(), c.replayed_after.end());
    EXPECT_EQ(replayed, expected) << c.name;
  }
}

TEST_F(LoadListTest, EverySpellingOfAnIdSharesOneRecord) {
  save(meta_for(kId), {Message::text(Role::User, "hi")});
  // In turn: upper case, braces, no hyphens, the urn form and the canonical text.
  const std::string spellings[] = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5bd9cb469fa16570867728950e",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      kId,
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    sent_.clear();
    ASSERT_TRUE(load(spelling).has_value());
    // The client hears back the id it used.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0]["sessionId"], spelling);
    // Stays at one through all five loads, since the spellings are normalised to one key;
    // otherwise two records could run turns on the same files.
    EXPECT_EQ(rt_->session_count(), 1u);
    EXPECT_TRUE(is_live(kId));
    EXPECT_TRUE(rt_->session_settings(spelling).has_value());
  }
}

TEST_F(LoadListTest, RefusesBadIdsAndMissingConversations) {
  // The format is checked before a conversation is looked for, so a malformed id is an invalid
  // argument and a well-formed unknown one is not found.
  auto bad = load("not-a-uuid");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), EngineErrorKind::InvalidArgument);
  EXPECT_EQ(bad.error().text(), "invalid session id format");

  auto missing = load(kId);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), EngineErrorKind::NotFound);

  // A refused load leaves no half-made record behind and tells the client nothing.
  EXPECT_EQ(rt_->session_count(), 0u);
  EXPECT_TRUE(sent_.empty());
}

// --- load: settings --------------------------------------------------------------

TEST_F(LoadListTest, VanishedProviderFallsBackWithOneWarningBeforeTheReplay) {
  // The warning must be the same whether or not a model was stored beside the vanished provider.
  for (const std::optional<std::string>& model :
       {std::optional<std::string>("g1"), std::optional<std::string>()}) {
    SCOPED_TRACE(model.value_or("<no model>"));
    // Without this the second case would find the session live and would not restore its settings
    // from disk.
    rt_->with_sessions([](SessionMap& m) { m.clear(); });
    sent_.clear();
    ConversationMeta meta = meta_for(kId);
    meta.provider = "gone";
    meta.model = model;
    save(meta, {Message::text(Role::User, "earlier")});

    auto reply = load(kId);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    // The warning, then the one stored message.
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0]["update"]["sessionUpdate"], "agent_message_chunk");
    EXPECT_EQ(sent_[0]["update"]["content"]["text"],
              "[warning] Could not restore this session's provider 'gone' (Config error: "
              "Provider 'gone' not found in config. Available providers: fake, other). "
              "Falling back to the default provider 'fake'.");
    EXPECT_EQ(sent_[1]["update"]["sessionUpdate"], "user_message_chunk");

    const SessionState s = record(kId);
    // The stored model g1 is dropped together with its provider, and the session ends up with the
    // plain defaults and no provider of its own.
    EXPECT_EQ(s.resolved, rt_->default_resolved);
    EXPECT_EQ(s.provider_override, nullptr);
    EXPECT_EQ(current_value(*reply, "model"), "m1");
  }
}

TEST_F(LoadListTest, RestoresStoredProviderModelEffortModeAndSkills) {
  struct Case {
    const char* name;
    std::optional<std::string> provider, model;
    std::optional<Effort> effort;
    std::string want_provider, want_model;
    Effort want_effort;
    // Whether the session gets a provider of its own instead of using the runtime's default one.
    bool own_provider;
  };
  // Provider "other" brings o1 and Medium when the metadata names no model or effort; a stored
  // effort wins, as Low does over Medium. A stored provider, model or effort is each enough to
  // give the session its own provider, and the last case stores none of them.
  const Case cases[] = {
      {"provider and model", "other", "o1", std::nullopt, "other", "o1", Effort::Medium, true},
      {"provider only", "other", std::nullopt, std::nullopt, "other", "o1", Effort::Medium, true},
      // Taken as stored even though no provider lists it.
      {"model only", std::nullopt, "unlisted", std::nullopt, "fake", "unlisted", Effort::Default,
       true},
      {"effort only", std::nullopt, std::nullopt, Effort::High, "fake", "m1", Effort::High, true},
      {"effort overrides provider's", "other", "o1", Effort::Low, "other", "o1", Effort::Low, true},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "fake", "m1", Effort::Default, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_->with_sessions([](SessionMap& m) { m.clear(); });
    ConversationMeta meta = meta_for(kId);
    meta.provider = c.provider;
    meta.model = c.model;
    meta.effort = c.effort;
    meta.mode = AgentMode::Architect;
    // Skill names come back as stored, without a check at load time.
    meta.skills = {"style", "never-validated"};
    save(meta);

    auto reply = load(kId);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const SessionState s = record(kId);
    EXPECT_EQ(s.resolved.provider_name, c.want_provider);
    EXPECT_EQ(s.resolved.model, c.want_model);
    EXPECT_EQ(s.resolved.effort, c.want_effort);
    // `s.effort` is what the session chose, `resolved.effort` what results from it: in the first
    // case the former is empty and the latter is Medium.
    EXPECT_EQ(s.effort, c.effort);
    EXPECT_EQ(s.provider_override != nullptr, c.own_provider);
    EXPECT_EQ(s.mode, AgentMode::Architect);
    EXPECT_EQ(s.skills, meta.skills);
    EXPECT_EQ(s.id, meta.id);
    EXPECT_EQ(current_value(*reply, "model"), c.want_model);
    EXPECT_EQ(current_value(*reply, "effort"), std::string(to_string(c.want_effort)));
    EXPECT_EQ(reply->at("modes")["currentModeId"], "architect");
  }
}

TEST_F(LoadListTest, WorkingDirectoryIsConfinedToTheWorkDirectory) {
  const fs::path inside = rt_->work_dir / "proj";
  fs::create_directories(inside);
  fs::create_directories(dir_ / "outside");
  save(meta_for(kId));
  struct Case {
    // `cwd` is what the client asked for, resolved where possible; `effective` is the directory
    // the session works in.
    fs::path requested, cwd, effective;
  };
  // A directory inside the work directory is used, with the ".." resolved away. One outside is
  // remembered in canonical form, and one that does not exist as it was given; for both the
  // session works in the work directory instead.
  const Case cases[] = {
      {inside / ".." / "proj", fs::canonical(inside), fs::canonical(inside)},
      {dir_ / "outside", fs::canonical(dir_ / "outside"), rt_->work_dir},
      {dir_ / "missing", dir_ / "missing", rt_->work_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.string());
    rt_->with_sessions([](SessionMap& m) { m.clear(); });
    ASSERT_TRUE(load(kId, c.requested).has_value());
    EXPECT_EQ(record(kId).cwd, c.cwd);
    EXPECT_EQ(record(kId).effective_cwd, c.effective);
  }
}

// --- load: live sessions ---------------------------------------------------------

TEST_F(LoadListTest, LoadingALiveIdleSessionKeepsItsRecordAndReplaysAgain) {
  save(meta_for(kId), {Message::text(Role::User, "hi")});
  ASSERT_TRUE(load(kId).has_value());
  // Changes made to the live record alone; the second load must not lose them.
  ASSERT_TRUE(rt_->set_mode(kId, AgentMode::Architect).has_value());
  ASSERT_TRUE(rt_->set_session_effort(kId, Effort::Low).has_value());
  const auto provider_before = record(kId).provider_override;
  const fs::path effective_before = record(kId).effective_cwd;
  // An hour back, so a renewed time shows clearly in the comparison below.
  const auto old = std::chrono::steady_clock::now() - 1h;
  set_last_used(kId, old);

  // The stored metadata now says otherwise; the live record wins.
  ConversationMeta changed = meta_for(kId);
  changed.provider = "other";
  changed.effort = Effort::High;
  ASSERT_TRUE(write_meta_file(history(), changed).has_value());

  sent_.clear();
  // A live session also ignores the directory named by a later load.
  auto reply = load(kId, dir_ / "elsewhere");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(rt_->session_count(), 1u);
  EXPECT_EQ(sent_.size(), 1u);
  const SessionState s = record(kId);
  EXPECT_GT(s.last_used, old);
  // The same pointer as before: the provider was kept, not built again.
  EXPECT_EQ(s.provider_override, provider_before);
  EXPECT_EQ(s.resolved.provider_name, "fake");
  EXPECT_EQ(s.effective_cwd, effective_before);
  EXPECT_EQ(reply->at("modes")["currentModeId"], "architect");
  EXPECT_EQ(current_value(*reply, "effort"), "low");
}

TEST_F(LoadListTest, SessionWithARunningTurnIsBusyAndNotReplayed) {
  save(meta_for(kId), {Message::text(Role::User, "hi")});
  ASSERT_TRUE(load(kId).has_value());
  // `record` returns a copy, but the copy shares the lock with the live session, so holding it
  // here looks to a load like a running turn.
  auto turn = record(kId).turn_lock->try_lock();
  ASSERT_TRUE(turn.has_value());
  const auto old = std::chrono::steady_clock::now() - 1h;
  set_last_used(kId, old);

  sent_.clear();
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  auto busy = load(upper);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), EngineErrorKind::SessionBusy);
  EXPECT_EQ(busy.error().text(), upper);
  EXPECT_TRUE(sent_.empty());
  // Even a refused load counts as use of the session and renews its time.
  EXPECT_GT(record(kId).last_used, old);
  // The load only tried the turn's lock; the turn still holds it.
  EXPECT_FALSE(record(kId).turn_lock->try_lock().has_value());

  turn->unlock();
  EXPECT_TRUE(load(upper).has_value());
}

TEST_F(LoadListTest, LoadPrunesSessionsIdleForMoreThanAWeek) {
  save(meta_for(kId));
  SessionState stale;
  // One hour past the limit, so the entry is stale beyond doubt by the time the load looks at it.
  stale.last_used = std::chrono::steady_clock::now() - kSessionIdleLimit - 1h;
  // Put straight into the map; the pruning goes by the record's last use and needs no stored files
  // for it.
  rt_->with_sessions([&](SessionMap& m) { m.emplace(uuid_of(7).to_string(), std::move(stale)); });

  ASSERT_TRUE(load(kId).has_value());
  EXPECT_FALSE(is_live(uuid_of(7).to_string()));
  EXPECT_TRUE(is_live(kId));
}

}  // namespace
}  // namespace quillmar
