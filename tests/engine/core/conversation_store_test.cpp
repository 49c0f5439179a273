/*
 * Exercises the storage of a conversation as two files in one directory: a metadata file holding
 * one JSON object and a message file with one encoded message per line. The fixture gives each
 * test a temporary directory and a fixed id; the tests put bytes or messages on disk, call save,
 * append, read or load, and compare raw bytes or decoded values. Two rules run through them: a
 * damaged last line is dropped while damage further up fails the read, and a save succeeds only if
 * the messages on disk are a prefix of those in memory.
 */
#include "engine/core/conversation_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/utf8.hpp"
#include "testing/child_process.hpp"
#include "testing/file_faults.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::write_file;
using ::testing::HasSubstr;

// Child job for the cross-process tests: append one assistant message.
class StoreChildJobs : public ::testing::Environment {
 public:
  // Runs before the first test in every process started from this binary. An ordinary run returns
  // at once; a child told to append does so and leaves through _exit, so none of the tests run a
  // second time there and no exit handlers or static destructors run either.
  void SetUp() override {
    if (qm::testing::child_action() != "store-append") return;
    auto id = qm::Uuid::parse(qm::testing::child_env("QM_CHILD_ID"));
    // Exit code 3 keeps an unreadable id apart from a failed append, which gives 1: the waiting
    // parent has just the number to go by.
    if (!id) ::_exit(3);
    Message m{Role::Assistant, {TextBlock{qm::testing::child_env("QM_CHILD_TEXT")}}};
    auto appended = append_message(qm::testing::child_env("QM_CHILD_DIR"), *id, m);
    ::_exit(appended ? 0 : 1);
  }
};
// The initialiser of this global runs before main, so the environment is registered by the time
// the tests start. GoogleTest takes ownership of the pointer, which is why nothing here deletes
// it.
[[maybe_unused]] ::testing::Environment* const kStoreChildJobs =
    ::testing::AddGlobalTestEnvironment(new StoreChildJobs);

Message user(std::string text) {
  return Message{Role::User, {TextBlock{std::move(text)}}};
}
Message assistant(std::string text) {
  return Message{Role::Assistant, {TextBlock{std::move(text)}}};
}

// One message with every kind of block, so round trips cover them all.
Message rich_message() {
  // The tab, quotes, backslash and line feed inside the texts have to come out escaped: a raw line
  // feed would split the message over two lines of the file.
  return Message{
      Role::Assistant,
      {ThinkingBlock{"let me think", std::string("sig-1")}, RedactedThinkingBlock{"opaque"},
       ImageBlock{"aGVsbG8=", "image/png"}, TextBlock{"tab\there \"quoted\" back\\slash"},
       ToolUseBlock{"call-1", "read_file", R"({"path":"a.txt"})", std::nullopt},
       ToolResultBlock{"call-1", "read_file", "line 1\nline 2", true}}};
}

// GoogleTest builds a new fixture object for each test, so the directory starts empty every time
// and the fixed id cannot clash between tests.
class ConversationStoreTest : public ::testing::Test {
 protected:
  // The title is left unset, so a title seen later was taken from a message. Both times lie well
  // in the past, so a refreshed updated_at can be told from the one given here.
  ConversationMeta meta() const {
    ConversationMeta m;
    m.id = id_;
    m.created_at = qm::Timestamp{1'700'000'000, 0};
    m.updated_at = qm::Timestamp{1'700'000'001, 500'000'000};
    m.model = "model-x";
    m.skills = {"review"};
    m.context_usage = Usage{10, 20, 3, 4};
    m.mode = AgentMode::Architect;
    return m;
  }
  Conversation conversation(std::vector<Message> messages) const {
    return Conversation{meta(), std::move(messages)};
  }
  fs::path meta_file() const { return meta_path(dir_.path(), id_); }
  fs::path messages_file() const { return messages_path(dir_.path(), id_); }
  // Expected content of a message file. It is built with write_message itself, so a comparison
  // against it pins the line layout and the order of messages, not the encoding of a single
  // message.
  static std::string lines(const std::vector<Message>& messages) {
    std::string out;
    for (const auto& m : messages) out += write_message(m) + "\n";
    return out;
  }
  // Throws if the file does not parse, which fails the running test, so callers need no check of
  // their own.
  ConversationMeta stored_meta() const { return parse_meta_line(read_file(meta_file())).value(); }

  qm::testing::TempDir dir_;
  qm::Uuid id_ = qm::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
};

TEST_F(ConversationStoreTest, SaveThenLoadRoundTripsBothFiles) {
  Conversation c = conversation({user("hello"), rich_message(), Message{Role::Tool, {}}});
  // Taken ahead of the save, as a lower bound for the time the save stamps into the metadata.
  qm::Timestamp before = qm::Timestamp::now();
  ASSERT_TRUE(save_conversation(dir_.path(), c).has_value());

  EXPECT_EQ(read_file(messages_file()), lines(c.messages));
  std::string meta_text = read_file(meta_file());
  // The metadata is indented JSON with the id as its first field, and it ends without a line feed,
  // unlike the message file.
  EXPECT_TRUE(meta_text.starts_with("{\n  \"meta\": {\n    \"id\": \"" + id_.to_string() + "\""));
  EXPECT_NE(meta_text.back(), '\n');

  auto loaded = load_conversation(dir_.path(), id_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->messages, c.messages);
  EXPECT_EQ(loaded->meta.title, "hello");
  EXPECT_GE(loaded->meta.updated_at, before);  // the time of the write
  // Title and updated_at are the two fields a save may fill in; every other field has to come back
  // as it was given.
  ConversationMeta expected = c.meta;
  expected.title = "hello";
  expected.updated_at = loaded->meta.updated_at;
  EXPECT_EQ(loaded->meta, expected);
  // The caller's value is never changed.
  EXPECT_EQ(c.meta, meta());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()),
            2);  // no .tmp left
}

TEST_F(ConversationStoreTest, MetadataWithoutMessageFileLoadsEmptyAndSaveWritesBoth) {
  ASSERT_TRUE(write_meta_file(dir_.path(), meta()).has_value());
  auto loaded = load_conversation(dir_.path(), id_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->messages.empty());
  EXPECT_FALSE(fs::exists(messages_file()));

  // Saving an empty history still creates the message file, with zero bytes in it.
  ASSERT_TRUE(save_conversation(dir_.path(), *loaded).has_value());
  EXPECT_EQ(read_file(messages_file()), "");
  EXPECT_TRUE(fs::exists(meta_file()));
}

// The metadata file decides whether a conversation exists: messages without it are reported as not
// found, while metadata without messages loads as an empty history.
TEST_F(ConversationStoreTest, MissingMetadataIsNotFoundEvenWithMessages) {
  write_file(messages_file(), lines({user("hi")}));
  auto loaded = load_conversation(dir_.path(), id_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), EngineErrorKind::NotFound);
  EXPECT_EQ(loaded.error().display(),
            "Conversation " + id_.to_string() + " not found at " + meta_file().string());
}

// Bytes that are not UTF-8 count as a read failure (Io), whereas valid text that is not exactly
// one metadata object counts as a decoding failure (Json).
TEST_F(ConversationStoreTest, BadMetadataFileFailsLoad) {
  struct Case {
    std::string content;
    EngineErrorKind kind;
  };
  std::string good = encode_meta_envelope(meta()).value();
  for (const auto& c : std::vector<Case>{{"{\"meta\": \xff}", EngineErrorKind::Io},
                                         {"not json", EngineErrorKind::Json},
                                         {good + " x", EngineErrorKind::Json},
                                         {"{}", EngineErrorKind::Json}}) {
    write_file(meta_file(), c.content);
    auto loaded = load_conversation(dir_.path(), id_);
    ASSERT_FALSE(loaded.has_value()) << c.content;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.content;
  }
  // White space after the object is accepted, in contrast to the stray "x" in the cases above.
  write_file(meta_file(), good + " \n\t");
  EXPECT_TRUE(load_conversation(dir_.path(), id_).has_value());
}

TEST_F(ConversationStoreTest, ReadMessagesLineRules) {
  const std::string a = write_message(user("A"));
  const std::string b = write_message(assistant("B \xC3\xA9"));
  // Half of the encoded text is an unclosed JSON object, so it cannot decode by itself.
  const std::string cut = b.substr(0, b.size() / 2);
  // Cut inside the two-byte letter: the unterminated tail is not UTF-8.
  const std::string cut_in_char = b.substr(0, b.find("\xC3\xA9") + 1);
  // count is the number of messages the read must return; kind matters just for the rows where
  // count is nullopt.
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::size_t> count;  // nullopt: fails
    EngineErrorKind kind = EngineErrorKind::Json;
  };
  // What makes a bad line forgivable is its place: with nothing but blank lines after it, it is
  // dropped, and with a message after it, the whole read fails. The blank-line row includes
  // U+3000, a three-byte space, so blank is meant in the Unicode sense and not just ASCII.
  const std::vector<Case> cases = {
      {"line feeds", a + "\n" + b + "\n", 2},
      {"carriage returns", a + "\r\n" + b + "\r\n", 2},
      {"blank and white-space lines", "\n  \n" + a + "\n\t \r\n\xE3\x80\x80\n" + b + "\n\n", 2},
      {"complete last line without line feed", a + "\n" + b, 2},
      {"cut-off last line", a + "\n" + cut, 1},
      {"cut-off last line with line feed", a + "\n" + cut + "\n", 1},
      {"cut-off last line then blank lines", a + "\n" + cut + "\n  \n", 1},
      {"cut inside a character", a + "\n" + cut_in_char, 1},
      {"only a cut-off line", cut, 0},
      {"empty file", "", 0},
      {"cut-off line before another", a + "\n" + cut + "\n" + b + "\n", std::nullopt},
      {"trailing garbage on a line", a + " x\n" + b + "\n", std::nullopt},
      {"invalid UTF-8 in a finished line", a + "\xff\n" + b + "\n", std::nullopt,
       EngineErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(messages_file(), c.file);
    auto messages = read_messages(dir_.path(), id_);
    if (c.count) {
      ASSERT_TRUE(messages.has_value()) << messages.error().display();
      // This has to be an ASSERT: the indexing below would run past the end of a shorter vector.
      ASSERT_EQ(messages->size(), *c.count);
      if (*c.count >= 1) {
        EXPECT_EQ((*messages)[0], user("A"));
      }
      if (*c.count >= 2) {
        EXPECT_EQ((*messages)[1], assistant("B \xC3\xA9"));
      }
    } else {
      ASSERT_FALSE(messages.has_value());
      EXPECT_EQ(messages.error().kind(), c.kind);
    }
  }
  // A missing message file reads like an empty one, not as an error.
  fs::remove(messages_file());
  EXPECT_TRUE(read_messages(dir_.path(), id_).value().empty());
}

// Reads after the first decode only what was appended since; whatever else
// happened to the file in between must still show.
TEST_F(ConversationStoreTest, RereadsSeeEveryChangeOfTheFile) {
  // Puts bytes on the end of the file without going through append_message, so they land exactly
  // as given, broken lines included. The stream closes when the lambda returns, so the next read
  // sees them.
  auto append_raw = [&](std::string_view bytes) {
    std::ofstream out(messages_file(), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto read = [&] { return read_messages(dir_.path(), id_); };
  // Longer than the bytes compared at the end of what was read before.
  const Message big = user(std::string(10000, 'a'));

  write_file(messages_file(), lines({big, assistant("B")}));
  ASSERT_EQ(read().value(), (std::vector<Message>{big, assistant("B")}));

  ASSERT_TRUE(append_message(dir_.path(), id_, user("C")).has_value());
  // The extra line feed leaves a blank line at the end, which must not count as a message.
  append_raw(lines({assistant("D")}) + "\n");
  EXPECT_EQ(read().value(), (std::vector<Message>{big, assistant("B"), user("C"), assistant("D")}));

  // Rewritten in place, the same file and no shorter, with other messages.
  write_file(messages_file(), lines({big, assistant("X"), user("C"), assistant("Y"), user("Z")}));
  // X and Y encode to as many bytes as B and D did, so the old lines keep their offsets and the
  // file has not shrunk. Neither size nor file identity gives the change away; the content has to
  // be looked at.
  EXPECT_EQ(read().value(),
            (std::vector<Message>{big, assistant("X"), user("C"), assistant("Y"), user("Z")}));

  // Cut short, then replaced by another file.
  ASSERT_EQ(::truncate(messages_file().c_str(), lines({big}).size()), 0);
  EXPECT_EQ(read().value(), std::vector<Message>{big});
  // This save is accepted because the truncated file, holding just big, is a prefix of the new
  // history. A save renames a temporary copy into place, so the next read meets a different file
  // under the same name.
  ASSERT_TRUE(save_conversation(dir_.path(), conversation({big, assistant("R")})).has_value());
  EXPECT_EQ(read().value(), (std::vector<Message>{big, assistant("R")}));

  // A last line that did not decode counts as cut off only while it is the
  // last: once another line follows, the file is broken, as on a first read.
  const std::string cut = write_message(assistant("lost")).substr(0, 10);
  append_raw(cut + "\n");
  EXPECT_EQ(read().value(), (std::vector<Message>{big, assistant("R")}));
  append_raw(lines({user("after")}));
  auto broken = read();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), EngineErrorKind::Json);

  // An unterminated last line is read but not taken as settled: more bytes
  // may still come on that line.
  write_file(messages_file(), lines({big}) + write_message(assistant("T")));
  EXPECT_EQ(read().value(), (std::vector<Message>{big, assistant("T")}));
  // The bytes join the line that held T, which then no longer decodes. As the last line it is
  // dropped, so a message returned by the previous read disappears again.
  append_raw("x\n");
  EXPECT_EQ(read().value(), std::vector<Message>{big});
}

TEST_F(ConversationStoreTest, SaveRefusesWhenTheFileIsNotAPrefixOfMemory) {
  const Message a = user("A"), b = assistant("B"), c = user("C"), d = assistant("D"),
                x = assistant("X");
  // These two differ in nothing but the error flag, so the prefix check has to compare whole
  // messages and not just their text.
  Message tool_ok{Role::Tool, {ToolResultBlock{"1", "t", "out", false}}};
  Message tool_err{Role::Tool, {ToolResultBlock{"1", "t", "out", true}}};
  struct Case {
    const char* name;
    std::optional<std::vector<Message>> file;  // nullopt: no message file
    std::vector<Message> memory;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"file behind memory", std::vector{a, b}, {a, b, c}, false},
      {"file equal to memory", std::vector{a, b, c}, {a, b, c}, false},
      {"empty file", std::vector<Message>{}, {a, b, c}, false},
      {"no file", std::nullopt, {a, b, c}, false},
      {"file ahead of memory", std::vector{a, b, c, d}, {a, b, c}, true},
      {"file diverges", std::vector{a, x}, {a, b, c}, true},
      {"only is_error differs", std::vector{a, tool_err}, {a, tool_ok}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both files must go before each row: an accepted save leaves metadata behind, which would
    // break the check below that a refused save wrote none.
    fs::remove(messages_file());
    fs::remove(meta_file());
    if (tc.file) write_file(messages_file(), lines(*tc.file));
    std::string before = tc.file ? lines(*tc.file) : "";

    auto saved = save_conversation(dir_.path(), conversation(tc.memory));
    if (tc.refused) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind(), EngineErrorKind::ConversationModified);
      EXPECT_EQ(saved.error().display(), "conversation " + id_.to_string() +
                                             " was modified by another process since it was "
                                             "loaded");
      // A refusal comes before anything is written: the message file keeps its bytes and no
      // metadata appears.
      EXPECT_EQ(read_file(messages_file()), before);
      EXPECT_FALSE(fs::exists(meta_file()));
    } else {
      ASSERT_TRUE(saved.has_value()) << saved.error().display();
      EXPECT_EQ(read_file(messages_file()), lines(tc.memory));
    }
  }
}

// Another process appends after we loaded: our save must not drop its line.
TEST_F(ConversationStoreTest, SaveRefusesAfterAnotherProcessAppended) {
  ASSERT_TRUE(save_conversation(dir_.path(), conversation({user("A"), assistant("B")})));
  Conversation mine = load_conversation(dir_.path(), id_).value();

  // Starts this same test binary again with these variables set; StoreChildJobs sees them and does
  // the append in that process.
  auto child = qm::testing::ChildProcess::spawn_self({
      {qm::testing::kChildActionVar, "store-append"},
      {"QM_CHILD_DIR", dir_.path().string()},
      {"QM_CHILD_ID", id_.to_string()},
      {"QM_CHILD_TEXT", "from the other process"},
  });
  // Waiting for exit code 0 makes sure the other line is on disk before our save, so the outcome
  // does not depend on timing.
  ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0);

  // Memory is now A, B, D while the file holds A, B and the child's message. Both have three
  // entries, so comparing counts would miss the conflict; the third message shows it.
  mine.messages.push_back(assistant("D"));
  auto saved = save_conversation(dir_.path(), mine);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), EngineErrorKind::ConversationModified);
  EXPECT_EQ(read_messages(dir_.path(), id_).value(),
            (std::vector{user("A"), assistant("B"), assistant("from the other process")}));
}

TEST_F(ConversationStoreTest, AppendAddsOneLineAndRefreshesMetadata) {
  ConversationMeta m = meta();
  // With a title already present, the appended user message "one" must not replace it.
  m.title = "kept title";
  ASSERT_TRUE(write_meta_file(dir_.path(), m).has_value());
  ConversationMeta first = stored_meta();

  ASSERT_TRUE(append_message(dir_.path(), id_, user("one")).has_value());
  ASSERT_TRUE(append_message(dir_.path(), id_, rich_message()).has_value());
  EXPECT_EQ(read_file(messages_file()), lines({user("one"), rich_message()}));

  ConversationMeta after = stored_meta();
  EXPECT_GE(after.updated_at, first.updated_at);
  // Levelling the one field that may move lets a single comparison cover all the others.
  after.updated_at = first.updated_at;
  EXPECT_EQ(after, first);  // title, context_usage and the rest written back as read
}

// The message matters more than the metadata here: an append succeeds when the metadata is absent
// or unreadable, and neither creates nor overwrites that file.
TEST_F(ConversationStoreTest, AppendWithoutUsableMetadataStillSucceeds) {
  ASSERT_TRUE(append_message(dir_.path(), id_, user("hi")).has_value());
  EXPECT_FALSE(fs::exists(meta_file()));
  EXPECT_EQ(read_file(messages_file()), lines({user("hi")}));

  write_file(meta_file(), "garbage");
  ASSERT_TRUE(append_message(dir_.path(), id_, user("again")).has_value());
  EXPECT_EQ(read_file(meta_file()), "garbage");
  EXPECT_EQ(read_messages(dir_.path(), id_).value().size(), 2u);
}

TEST_F(ConversationStoreTest, TitleComesFromTheFirstUserMessageWithText) {
  Message image_only{Role::User, {ImageBlock{"aGk=", "image/png"}}};
  Conversation c = conversation({image_only, assistant("answer"), user("second")});
  ASSERT_TRUE(save_conversation(dir_.path(), c).has_value());
  // The first user message holds just an image, so a save leaves the title unset rather than
  // moving on to "second".
  EXPECT_FALSE(stored_meta().title.has_value());  // later user messages are not consulted

  ASSERT_TRUE(append_message(dir_.path(), id_, assistant("not a title")).has_value());
  EXPECT_FALSE(stored_meta().title.has_value());
  // An append looks at the message being added: with no title stored yet, the first appended user
  // message that has text supplies it, even though "second" stands earlier in the history.
  ASSERT_TRUE(append_message(dir_.path(), id_, user("the title")).has_value());
  EXPECT_EQ(stored_meta().title, "the title");
  ASSERT_TRUE(append_message(dir_.path(), id_, user("too late")).has_value());
  EXPECT_EQ(stored_meta().title, "the title");
}

// The limit counts characters, not bytes: 80 euro signs take 240 bytes and are kept whole, and the
// 81st is dropped without cutting a character.
TEST(TitleFromFirstMessage, TakesEightyCharactersOfTheJoinedText) {
  const std::string three_byte = "\xE2\x82\xAC";  // the euro sign
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    Message message;
    std::optional<std::string> title;
  };
  // In the last row the input is 1 bad byte and 100 letters; the bad byte becomes one U+FFFD,
  // which leaves room for 79 letters.
  const std::vector<Case> cases = {
      {"two text blocks, others skipped",
       Message{Role::User,
               {TextBlock{"Fix the "}, ImageBlock{"aGk=", "image/png"}, TextBlock{"build\nnow"}}},
       "Fix the build\nnow"},
      {"100 ASCII characters", user(std::string(100, 'a')), std::string(80, 'a')},
      {"80 three-byte characters", user(repeat(three_byte, 80)), repeat(three_byte, 80)},
      {"81 three-byte characters", user(repeat(three_byte, 81)), repeat(three_byte, 80)},
      {"white space kept", user("  padded  "), "  padded  "},
      {"empty text", user(""), std::nullopt},
      {"assistant message", assistant("no"), std::nullopt},
      {"invalid UTF-8 counts as one character", user("\xff" + std::string(100, 'b')),
       "\xEF\xBF\xBD" + std::string(79, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationMeta m;
    title_from_first_message(m, c.message);
    EXPECT_EQ(m.title, c.title);
  }
  ConversationMeta titled;
  titled.title = "existing";
  title_from_first_message(titled, user("new"));
  EXPECT_EQ(titled.title, "existing");
}

// A crash or a full disk can leave the message file ending in part of a line.
// The next append must not glue its line onto that fragment, or every later
// load fails on a bad line in the middle of the file.
TEST_F(ConversationStoreTest, AppendCutsAwayAnUnfinishedLastLine) {
  const std::string a = write_message(user("A"));
  const std::string b = write_message(assistant("B \xC3\xA9"));
  struct Case {
    const char* name;
    std::string file;
    std::vector<Message> before_new;  // what must precede the new message
  };
  // An unfinished tail is removed only if it is no message: the row lacking just its line feed
  // keeps B, since its text is complete and needs nothing but the line end.
  const std::vector<Case> cases = {
      {"fragment after finished lines", a + "\n" + b.substr(0, 9), {user("A")}},
      {"fragment cut inside a character",
       a + "\n" + b.substr(0, b.find("\xC3\xA9") + 1),
       {user("A")}},
      {"only a fragment", b.substr(0, 5), {}},
      {"complete message lacking its line feed",
       a + "\n" + b,
       {user("A"), assistant("B \xC3\xA9")}},
      {"white space after the last line", a + "\n   ", {user("A")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(messages_file(), c.file);
    ASSERT_TRUE(append_message(dir_.path(), id_, user("new")).has_value());
    std::vector<Message> expected = c.before_new;
    expected.push_back(user("new"));
    auto messages = read_messages(dir_.path(), id_);
    ASSERT_TRUE(messages.has_value()) << messages.error().display();
    EXPECT_EQ(*messages, expected);
    std::string text = read_file(messages_file());
    EXPECT_TRUE(text.ends_with(write_message(user("new")) + "\n"));
    // Fails if the first byte of the split two-byte letter were left in the file, even where the
    // read still succeeded.
    EXPECT_TRUE(qm::is_valid_utf8(text));
    // Later appends keep the history loadable.
    ASSERT_TRUE(append_message(dir_.path(), id_, assistant("later")).has_value());
    EXPECT_EQ(read_messages(dir_.path(), id_).value().size(), expected.size() + 1);
  }
}

TEST_F(ConversationStoreTest, InvalidUtf8InAMessageIsStoredAsValidLines) {
  // Three kinds of bad input: bytes that cannot occur in UTF-8, a lead byte without its
  // continuation, and an encoded surrogate half. They sit in the text, the call id and the tool
  // output, so each string field has to be repaired.
  Message bad{Role::Assistant,
              {TextBlock{"ok \xff\xfe end"},
               ToolResultBlock{"c\xc3", "tool", "out \xed\xa0\x80 put", false}}};
  ASSERT_TRUE(append_message(dir_.path(), id_, bad).has_value());
  ASSERT_TRUE(append_message(dir_.path(), id_, user("after")).has_value());
  std::string text = read_file(messages_file());
  EXPECT_TRUE(qm::is_valid_utf8(text));
  auto messages = read_messages(dir_.path(), id_);
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  ASSERT_EQ(messages->size(), 2u);
  const auto& text_block = std::get<TextBlock>((*messages)[0].content[0]);
  // How many replacement characters stand for the two bad bytes is left open; what is fixed is
  // that one follows "ok " and that the text after them survives.
  EXPECT_THAT(text_block.text, HasSubstr("ok \xEF\xBF\xBD"));
  EXPECT_THAT(text_block.text, HasSubstr(" end"));
  EXPECT_EQ((*messages)[1], user("after"));
}

// Eight threads add 40 messages each, so 320 must be read back. A lost line would lower the count,
// and two lines run together in the middle would make the read fail.
TEST_F(ConversationStoreTest, ConcurrentAppendsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Bodies grow from 1000 to 2443 bytes (1000 + 37 * 39), so lines of different length meet
        // in the file.
        std::string body(1000 + 37 * i, static_cast<char>('a' + t));
        if (!append_message(dir_.path(), id_, user(body))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto messages = read_messages(dir_.path(), id_);
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  EXPECT_EQ(messages->size(), static_cast<std::size_t>(kThreads * kEach));
}

// A file call that fails part-way through a save or an append: the error is
// reported, each file holds its old content or its new content whole (the
// message file is replaced before the metadata; a cut-off appended line is
// taken back), no temporary file stays behind, and the conversation still
// loads.
TEST_F(ConversationStoreTest, AFailingFileCallLeavesEachFileWhole) {
  using qm::testing::FileOp;
  // n counts calls of the given kind from 1, and messages_changed says which history the message
  // file must hold after the failure.
  struct Case {
    bool append;  // append_message of a third message, else save_conversation of three
    FileOp op;
    std::size_t n;
    bool messages_changed;
  };
  // The counts follow the order of work. In a save the first write and rename belong to the
  // messages and the second to the metadata. An append writes its line in place without a rename,
  // so there the first rename is already that of the metadata.
  const Case cases[] = {
      // The message file: its temporary copy, its sync, the rename.
      {false, FileOp::Open, 1, false},
      {false, FileOp::Write, 1, false},
      {false, FileOp::Sync, 1, false},
      {false, FileOp::Rename, 1, false},
      // The metadata file, after the messages are in place.
      {false, FileOp::Write, 2, true},
      {false, FileOp::Rename, 2, true},
      // An append: the line itself, then the metadata.
      {true, FileOp::Open, 1, false},
      {true, FileOp::Write, 1, false},
      {true, FileOp::Write, 2, true},
      {true, FileOp::Rename, 1, true},
  };
  const std::vector<Message> before = {user("one"), Message::text(Role::Assistant, "two")};
  std::vector<Message> after = before;
  after.push_back(user("three"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.append ? "append" : "save") + ": " + qm::testing::to_string(c.op) +
                 " #" + std::to_string(c.n));
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    ASSERT_TRUE(save_conversation(dir_.path(), conversation(before)).has_value());
    const std::string meta_before = read_file(meta_file());

    // Created after the setup save, which does not use it, so the counting covers just the call
    // under test.
    qm::testing::FailNthCall fault(c.op, c.n);
    auto written = c.append ? append_message(dir_.path(), id_, after.back(), fault)
                            : save_conversation(dir_.path(), conversation(after), fault);
    ASSERT_FALSE(written.has_value());
    // Shows that the nth call was really reached; otherwise the error could have come from
    // somewhere else.
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(written.error().kind(), EngineErrorKind::Io) << written.error().display();
    EXPECT_EQ(read_file(messages_file()), lines(c.messages_changed ? after : before));
    // The old metadata stays in every row, because even the failures after the message change hit
    // before the new metadata is in place.
    EXPECT_EQ(read_file(meta_file()), meta_before);
    // No temporary copy is left beside them.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(meta_file().filename().string(),
                                                       messages_file().filename().string()));
    // Messages one step ahead of their metadata are a valid state, so the conversation must load
    // with the new message included.
    auto loaded = load_conversation(dir_.path(), id_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->messages, c.messages_changed ? after : before);
  }
}

TEST_F(ConversationStoreTest, MetadataWithUnrepresentableCwdWritesNothing) {
  ConversationMeta m = meta();
  // POSIX allows these bytes in a file name, but a JSON string cannot hold them, so the encoding
  // fails.
  m.cwd = fs::path("/tmp/\xff\xfe");
  auto written = write_meta_file(dir_.path(), m);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), EngineErrorKind::Json);
  EXPECT_THAT(written.error().display(), HasSubstr("path contains invalid UTF-8 characters"));
  // The encoding error comes before any file is opened for good: not even a temporary copy is
  // left.
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  auto saved = save_conversation(dir_.path(), Conversation{m, {user("A")}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), EngineErrorKind::Json);
  EXPECT_FALSE(fs::exists(meta_file()));
}

}  // namespace
}  // namespace quillmar
