/*
 * Pins down how chat messages and conversation metadata turn into JSON text and back. Small
 * builders make the expected values, the writers are compared with literal text, and the parsers
 * run over tables of accepted and refused input. Written text is usually fed back to the matching
 * parser, so a change to one side alone shows up as a failed round trip. Refusals are checked
 * through the error kind and its display text, at times down to the column, so rewording a parser
 * error breaks tests here. The cases share only a constant id and the builders, and can run in any
 * order.
 */
#include "engine/core/models.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/utf8.hpp"

namespace quillmar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lowercase and hyphenated, which is the form the writer emits, so the same constant serves both
// as parser input and as expected output.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The result of parse is dereferenced unchecked, so kId has to stay a well-formed UUID.
qm::Uuid test_id() {
  return *qm::Uuid::parse(kId);
}

// Puts blocks under a role without checking that they suit it. The tables below depend on that: a
// tool result under Assistant still has to parse, because the format does not tie block kinds to
// roles.
Message blocks(Role role, std::vector<ContentBlock> content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// --- Names ----------------------------------------------------------------------

TEST(ModelNames, RoundTripExactlyAndCaseSensitively) {
  // A new enumerator has to be added to these lists by hand; nothing here fails if one is left
  // out.
  for (Role r : {Role::System, Role::User, Role::Assistant, Role::Tool}) {
    EXPECT_EQ(role_from_name(to_string(r)), r);
  }
  for (AgentMode m : {AgentMode::Code, AgentMode::Architect}) {
    EXPECT_EQ(agent_mode_from_name(to_string(m)), m);
  }
  for (Effort e : {Effort::Default, Effort::Low, Effort::Medium, Effort::High}) {
    EXPECT_EQ(effort_from_name(to_string(e)), e);
  }
  for (ProviderKind k : {ProviderKind::OpenAi, ProviderKind::Anthropic, ProviderKind::Gemini,
                         ProviderKind::OpenAiCompatible}) {
    EXPECT_EQ(provider_kind_from_name(to_string(k)), k);
  }
  // A round trip would still pass if both directions changed a spelling together, so a few literal
  // names are fixed here. They are part of the stored format, and changing one would make older
  // text unreadable.
  EXPECT_EQ(to_string(Role::Assistant), "assistant");
  EXPECT_EQ(to_string(ProviderKind::OpenAiCompatible), "openai_compatible");
  EXPECT_EQ(to_string(Effort::Default), "default");
  // Lookup neither folds case nor trims, so a capital letter or a leading space gives nullopt
  // rather than a near match.
  EXPECT_EQ(role_from_name("User"), std::nullopt);
  EXPECT_EQ(effort_from_name("Medium"), std::nullopt);
  EXPECT_EQ(provider_kind_from_name(" openai"), std::nullopt);
}

// --- Message lines ----------------------------------------------------------------

TEST(WriteMessage, WritesCompactLines) {
  // Optional parts are left out rather than written as null or false: signature appears only when
  // it is set, and is_error only when it is true. An empty content list is still written as [].
  struct Case {
    Message message;
    // Tool arguments travel as a JSON string, not as a nested object, so their own quotes come out
    // escaped: {"path":"/tmp/a.txt"} is written as "{\"path\":\"/tmp/a.txt\"}".
    std::string line;
  } cases[] = {
      {Message::text(Role::User, "hi"),
       R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {blocks(Role::System, {}), R"({"role":"system","content":[]})"},
      {blocks(Role::Assistant, {ThinkingBlock{"hmm", std::nullopt}}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm"}]})"},
      {blocks(Role::Assistant, {ThinkingBlock{"hmm", "sig=="}}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig=="}]})"},
      {blocks(Role::Assistant, {RedactedThinkingBlock{"opaque"}}),
       R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"opaque"}]})"},
      {blocks(Role::User, {ImageBlock{"iVBORw0KGgo=", "image/png"}}),
       R"({"role":"user","content":[{"type":"image","data":"iVBORw0KGgo=","mime_type":"image/png"}]})"},
      {blocks(Role::Assistant,
              {TextBlock{"Reading."},
               ToolUseBlock{"call_1", "read_file", R"({"path":"/tmp/a.txt"})", std::nullopt}}),
       R"({"role":"assistant","content":[{"type":"text","text":"Reading."},)"
       R"({"type":"tool_use","id":"call_1","name":"read_file","arguments":"{\"path\":\"/tmp/a.txt\"}"}]})"},
      {blocks(Role::Assistant, {ToolUseBlock{"c", "n", "{}", "s"}}),
       R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","arguments":"{}","signature":"s"}]})"},
      {blocks(Role::Tool, {ToolResultBlock{"call_1", "read_file", "line 1\nline 2", false}}),
       R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"call_1","tool_name":"read_file","content":"line 1\nline 2"}]})"},
      {blocks(Role::Tool, {ToolResultBlock{"call_1", "read_file", "no such file", true}}),
       R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"call_1","tool_name":"read_file","content":"no such file","is_error":true}]})"},
      // Escaped are only the quote, the backslash and control bytes.
      {Message::text(Role::User, "\t\n\"\\\x01\x7F/\xC3\xA9"),
       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\\t\\n\\\"\\\\\\u0001\x7F/"
       "\xC3\xA9\"}]}"},
  };
  for (const auto& c : cases) {
    // Exact comparison makes key order and the absence of spaces part of the contract. A newline
    // inside a text is written as \n, so a message always stays on one line.
    EXPECT_EQ(write_message(c.message), c.line);
    auto back = parse_message_line(c.line);
    // ASSERT leaves the test before the dereference below could touch a missing value. The
    // streamed text is evaluated only on failure, so error() is not called on a successful result.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.message) << c.line;
  }
}

// Broken bytes are replaced, not refused, so a tool output cut in the middle of a character can
// still be stored. The price is that such a message does not come back byte for byte.
TEST(WriteMessage, MendsInvalidUtf8SoTheLineStaysValid) {
  // E2 82 is the start of a three-byte character whose last byte is missing, and FF can never
  // occur in UTF-8. The two cover a truncated sequence and a stray byte.
  const std::string bad = "cut \xE2\x82 and \xFF end";
  // The damage sits in the id, the result content and the tool arguments, to show that mending is
  // not limited to one field.
  Message m = blocks(Role::Tool, {ToolResultBlock{"id\xC3", "tool", bad, false},
                                  ToolUseBlock{"c", "n", "{\"a\":\"\xF0\x9F\"}", std::nullopt}});
  const std::string line = write_message(m);
  EXPECT_TRUE(qm::is_valid_utf8(line));
  auto back = parse_message_line(line);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  const auto& result = std::get<ToolResultBlock>(back->content[0]);
  // One U+FFFD (EF BF BD) stands for a whole truncated sequence, not for each of its bytes: E2 82
  // becomes a single replacement, and so does the lone FF.
  EXPECT_EQ(result.content, "cut \xEF\xBF\xBD and \xEF\xBF\xBD end");
  EXPECT_EQ(result.tool_call_id, "id\xEF\xBF\xBD");
  // F0 9F, half of a four-byte character, also shrinks to one replacement. The quotes around it
  // survive, so the arguments are still valid JSON themselves.
  EXPECT_EQ(std::get<ToolUseBlock>(back->content[1]).arguments, "{\"a\":\"\xEF\xBF\xBD\"}");
}

// The reader takes more than the writer produces: keys in any order, unknown keys, free
// whitespace, and arrays in place of objects. Text in these forms is read to the same value as the
// compact line.
TEST(ParseMessageLine, ReadsEveryToleratedForm) {
  const Message hi = Message::text(Role::User, "hi");
  struct Case {
    // Unknown keys are skipped with their whole value and may even repeat, as x and extra do here.
    // In array form a block starts with its type name and its fields follow in order; a trailing
    // signature or is_error may be left off. A null signature counts as absent.
    std::string line;
    Message message;
  } cases[] = {
      {R"({"content":[{"text":"hi","type":"text"}],"role":"user"})", hi},
      {R"({"role":"user","x":{"y":[1,{"role":2}]},"content":[{"type":"text","extra":1,"text":"hi","extra":[2]}],"x":null})",
       hi},
      {" \t{ \"role\" : \"user\" ,\n \"content\" : [ { \"type\" : \"text\" , \"text\" : \"hi\" } ] "
       "} \r\n",
       hi},
      {R"({"role":{"user":null},"content":[{"type":"text","text":"hi"}]})", hi},
      {R"(["user",[{"type":"text","text":"hi"}]])", hi},
      {R"(["user",[["text","hi"]]])", hi},
      {R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":null}]})",
       blocks(Role::Assistant, {ThinkingBlock{"t", std::nullopt}})},
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","arguments":"{}","signature":null}]})",
       blocks(Role::Assistant, {ToolUseBlock{"c", "n", "{}", std::nullopt}})},
      {R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c","tool_name":"n","content":"x","is_error":false}]})",
       blocks(Role::Tool, {ToolResultBlock{"c", "n", "x", false}})},
      {R"(["assistant",[["thinking","t"],["thinking","t","s"],["thinking","t",null],)"
       R"(["redacted_thinking","r"],["image","AAAA","image/jpeg"],["tool_use","c","n","{}"],)"
       R"(["tool_use","c","n","{}","s"],["tool_result","c","n","out"],["tool_result","c","n","out",true]]])",
       blocks(Role::Assistant,
              {ThinkingBlock{"t", std::nullopt}, ThinkingBlock{"t", "s"},
               ThinkingBlock{"t", std::nullopt}, RedactedThinkingBlock{"r"},
               ImageBlock{"AAAA", "image/jpeg"}, ToolUseBlock{"c", "n", "{}", std::nullopt},
               ToolUseBlock{"c", "n", "{}", "s"}, ToolResultBlock{"c", "n", "out", false},
               ToolResultBlock{"c", "n", "out", true}})},
  };
  for (const auto& c : cases) {
    auto m = parse_message_line(c.line);
    ASSERT_TRUE(m.has_value()) << c.line << "\n" << m.error().display();
    EXPECT_EQ(*m, c.message) << c.line;
  }
}

// Returns a marker instead of an error text when the line parses, so the caller's matchers fail
// with a readable message. The kind is checked with EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string message_error(std::string_view line) {
  auto m = parse_message_line(line);
  if (m) return "<no error>";
  EXPECT_TRUE(m.error().is(EngineErrorKind::Json));
  return m.error().display();
}

// Strictness is kept for known keys: they may not repeat, and a wrong type is never converted. A
// null is_error is refused although a null signature is accepted, since a boolean with a default
// is not the same as an optional value.
TEST(ParseMessageLine, RefusesWhatTheFormDoesNotAllow) {
  struct Case {
    // Columns count from 1 and name the last byte read. {"role":"user"} has 15 characters and the
    // missing field is noticed at its closing brace, column 15. A repeated role is refused at
    // column 34, the end of the second key, before its value is read. Empty input gives column 0.
    std::string line;
    // Lengths in array errors leave out the type name: ["tool_use","c","n"] counts as 2. The
    // expected number includes the optional signature, so it says 4 although three fields are
    // enough.
    std::string error;  // the full display text, or the part of it that matters
  } cases[] = {
      {R"({"role":"user"})", "JSON error: missing field `content` at line 1 column 15"},
      {R"({"content":[]})", "missing field `role`"},
      {R"({"role":"user","content":[],"role":"user"})",
       "JSON error: duplicate field `role` at line 1 column 34"},
      {R"({"role":"admin","content":[]})",
       "unknown variant `admin`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":null,"content":[]})", "invalid type: null, expected enum Role"},
      {R"({"role":"user","content":null})", "invalid type: null, expected a sequence"},
      {R"({"role":"user","content":[5]})",
       "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {R"({"role":"user","content":[{"text":"hi"}]})", "missing field `type`"},
      {R"({"role":"user","content":[{"type":"video","text":"hi"}]})",
       "unknown variant `video`, expected one of `text`, `thinking`, `redacted_thinking`, "
       "`image`, `tool_use`, `tool_result`"},
      {R"({"role":"user","content":[{"type":"text","type":"text","text":"hi"}]})",
       "duplicate field `type`"},
      {R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})",
       "duplicate field `text`"},
      {R"({"role":"user","content":[{"type":"text"}]})", "missing field `text`"},
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","arguments":{"path":"a"}}]})",
       "invalid type: map, expected a string"},
      {R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c","tool_name":"n","content":"x","is_error":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c","tool_name":"n","content":["x"]}]})",
       "invalid type: sequence, expected a string"},
      {R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"role":"user","content":[{"type":"image","data":"AAAA"}]})",
       "missing field `mime_type`"},
      {R"({"role":{"user":1},"content":[]})", "invalid type: integer `1`, expected unit variant"},
      {R"("hello")",
       "JSON error: invalid type: string \"hello\", expected struct Message at line 1 column 7"},
      {R"(["user"])",
       "JSON error: invalid length 1, expected struct Message with 2 elements at line 1 column 8"},
      {R"(["user",[],1])", "invalid length 3, expected struct Message with 2 elements"},
      {R"(["user",[["tool_use","c","n"]]])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 4 elements"},
      {R"(["user",[["text"]]])",
       "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"(["user",[[]]])", "invalid length 0, expected internally tagged enum ContentBlock"},
      {R"({"role":"user","content":[]} x)", "JSON error: trailing characters at line 1 column 30"},
      {R"({"role":"user","content":[]}{})", "trailing characters"},
      {R"({"role":"user","content":[{"type":"text","te)", "EOF while parsing a string"},
      {"", "JSON error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(message_error(c.line), HasSubstr(c.error)) << c.line;
    // Many rows list only the inner part of the message, so the prefix is checked separately for
    // all of them.
    EXPECT_THAT(message_error(c.line), StartsWith("JSON error: "));
  }
}

// --- Metadata ---------------------------------------------------------------------

ConversationMeta full_meta() {
  // Fills the eleven fields that the array form of the metadata lists. The title carries quotes to
  // exercise escaping, and updated_at has half a second so that a fraction is written. The turn
  // fields stay at their defaults and therefore do not appear in the expected document.
  ConversationMeta m;
  m.id = test_id();
  m.created_at = {1700000000, 0};
  m.updated_at = {1700000000, 500'000'000};
  m.model = "gpt-4o";
  m.provider = "openai";
  m.title = "Hello \"world\"";
  m.skills = {"rust", "go"};
  m.cwd = "/home/u/proj";
  m.context_usage = Usage{10, 20, 3, 4};
  m.mode = AgentMode::Architect;
  m.effort = Effort::High;
  return m;
}

// Sets just the id and the two times, which are the members a metadata object cannot do without.
// Parsed text that leaves out the rest, or gives null where that is allowed, has to equal this
// value.
ConversationMeta minimal_meta() {
  ConversationMeta m;
  m.id = test_id();
  m.created_at = {1700000000, 0};
  m.updated_at = {1700000000, 0};
  return m;
}

TEST(EncodeMetaEnvelope, WritesTheIndentedDocument) {
  // The whole document is compared, so the two-space indent and the order of members are fixed
  // too. 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z.
  EXPECT_EQ(*encode_meta_envelope(full_meta()),
            R"({
  "meta": {
    "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
    "created_at": "2023-11-14T22:13:20Z",
    "updated_at": "2023-11-14T22:13:20.500Z",
    "model": "gpt-4o",
    "provider": "openai",
    "title": "Hello \"world\"",
    "skills": [
      "rust",
      "go"
    ],
    "cwd": "/home/u/proj",
    "context_usage": {
      "input_tokens": 10,
      "output_tokens": 20,
      "cache_creation_tokens": 3,
      "cache_read_tokens": 4
    },
    "mode": "architect",
    "effort": "high"
  }
})");
  // Unset optional members vanish, but skills is written even when empty.
  EXPECT_EQ(*encode_meta_envelope(minimal_meta()),
            R"({
  "meta": {
    "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
    "created_at": "2023-11-14T22:13:20Z",
    "updated_at": "2023-11-14T22:13:20Z",
    "skills": []
  }
})");
}

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. Half a
// second is therefore .500 and not .5, and 1'000 nanoseconds need six digits: .000001.
TEST(EncodeMetaEnvelope, WritesTimestampsWithTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    std::string text;
  } cases[] = {
      {0, "2023-11-14T22:13:20Z"},
      {500'000'000, "2023-11-14T22:13:20.500Z"},
      {1'000, "2023-11-14T22:13:20.000001Z"},
      {123'456'000, "2023-11-14T22:13:20.123456Z"},
      {1, "2023-11-14T22:13:20.000000001Z"},
  };
  for (const auto& c : cases) {
    ConversationMeta m = minimal_meta();
    m.created_at = {1700000000, c.nanos};
    const std::string text = *encode_meta_envelope(m);
    EXPECT_THAT(text, HasSubstr("\"created_at\": \"" + c.text + "\""));
    // Reading the text back shows that no nanosecond is lost, down to the row with a single one.
    EXPECT_EQ(parse_meta_line(text)->created_at, m.created_at);
  }
}

// A path is the exception to mending: with a replacement character in it, cwd would name a
// different directory, so encoding fails as a whole.
TEST(EncodeMetaEnvelope, RefusesAPathThatIsNotUtf8) {
  ConversationMeta m = full_meta();
  // E9 announces a three-byte character, but nothing follows it, so the path is not valid UTF-8.
  m.cwd = std::filesystem::path("/tmp/caf\xE9");
  auto text = encode_meta_envelope(m);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().is(EngineErrorKind::Json));
  EXPECT_EQ(text.error().display(), "JSON error: path contains invalid UTF-8 characters");

  // Other texts are mended instead.
  m = full_meta();
  // The fresh copy above restores a valid cwd; with the old one, encoding would still stop at the
  // path and never show what happens to the title.
  m.title = "bad \xFF";
  EXPECT_EQ(parse_meta_line(*encode_meta_envelope(m))->title, "bad \xEF\xBF\xBD");
}

// Covers both extremes, with the optional members filled and with them absent, so a member that is
// written but not read back breaks the equality.
TEST(ParseMetaLine, RoundTripsWhatIsWritten) {
  for (const ConversationMeta& m : {full_meta(), minimal_meta()}) {
    auto back = parse_meta_line(*encode_meta_envelope(m));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, m);
  }
}

// What a turn leaves of its end: written only when there is something to
// say, so that other conversations are written as they always were, and
// read back from the object form; a wrong value is refused as any other.
TEST(ParseMetaLine, ReadsBackWhatTurnsLeftOfTheirEnds) {
  // Starting from the minimal form leaves these four members as the only additions to the required
  // ones.
  ConversationMeta m = minimal_meta();
  m.turn_open = true;
  m.cut_turns = {1, 4};
  m.turn_replied = true;
  m.replied_cuts = {4};
  const std::string text = *encode_meta_envelope(m);
  EXPECT_THAT(text, HasSubstr("\"turn_open\": true"));
  // Lists of numbers are broken over lines like any other array, with elements indented by six
  // spaces because they sit three levels deep.
  EXPECT_THAT(text, HasSubstr("\"cut_turns\": [\n      1,\n      4\n    ]"));
  EXPECT_THAT(text, HasSubstr("\"turn_replied\": true"));
  EXPECT_THAT(text, HasSubstr("\"replied_cuts\": [\n      4\n    ]"));
  auto back = parse_meta_line(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, m);

  // Left open on purpose: each use below appends one more member and then }} to close both the
  // metadata and the envelope.
  const std::string base =
      R"({"meta":{"id":")" + std::string(kId) +
      R"(","created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z")";
  EXPECT_THAT(parse_meta_line(base + R"(,"turn_open":"yes"}})").error().display(),
              HasSubstr("expected a boolean"));
  // A negative turn number is refused instead of wrapping round to a huge unsigned one.
  EXPECT_THAT(parse_meta_line(base + R"(,"cut_turns":[-1]}})").error().display(),
              HasSubstr("expected u64"));
  // Neither 1 for true nor "1" for the number 1 is converted; the JSON type has to match.
  EXPECT_THAT(parse_meta_line(base + R"(,"turn_replied":1}})").error().display(),
              HasSubstr("expected a boolean"));
  EXPECT_THAT(parse_meta_line(base + R"(,"replied_cuts":["1"]}})").error().display(),
              HasSubstr("expected u64"));
}

TEST(ParseMetaLine, ReadsEveryToleratedForm) {
  const std::string times =
      R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z")";
  // The extra members go straight after the timestamps, so a non-empty argument has to begin with
  // a comma.
  auto meta = [&](std::string members) {
    return R"({"meta":{"id":")" + std::string(kId) + "\"," + times + members + "}}";
  };

  struct Case {
    // A missing skills list reads as empty. The envelope may be an array of one, and the metadata
    // an array in declaration order that stops early: six elements are accepted here, with the
    // nulls standing for model, provider and title. A fraction of .5 reads as the same 500'000'000
    // nanoseconds that are written as .500.
    std::string text;
    ConversationMeta meta;
  } cases[] = {
      {meta(""), minimal_meta()},
      {meta(
           R"(,"model":null,"provider":null,"title":null,"cwd":null,"context_usage":null,"mode":null,"effort":null,"unknown":[1,2])"),
       minimal_meta()},
      {R"({"x":1,"meta":{"updated_at":"2023-11-14T22:13:20Z","skills":[],"id":")" +
           std::string(kId) + R"(","created_at":"2023-11-14T22:13:20Z"},"x":2})",
       minimal_meta()},
      {R"({"meta":[")" + std::string(kId) +
           R"(","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z",null,null,null]})",
       minimal_meta()},
      {R"([[")" + std::string(kId) +
           R"(","2023-11-14T22:13:20Z","2023-11-14T22:13:20.5Z","gpt-4o","openai","Hello \"world\"",["rust","go"],"/home/u/proj",[10,20,3,4],"architect","high"]])",
       full_meta()},
  };
  for (const auto& c : cases) {
    auto m = parse_meta_line(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << "\n" << m.error().display();
    EXPECT_EQ(*m, c.meta) << c.text;
  }

  // Gives back a default value when parsing fails, so the failure is reported and the comparisons
  // that follow can still run without touching a missing result.
  auto with = [&](std::string members) {
    auto m = parse_meta_line(meta(members));
    EXPECT_TRUE(m.has_value()) << members << "\n" << m.error().display();
    return m ? *m : ConversationMeta{};
  };
  // An enum value may also be given as an object with its name as the only key and null as the
  // value.
  EXPECT_EQ(with(R"(,"mode":{"code":null},"effort":{"low":null})").mode, AgentMode::Code);
  EXPECT_EQ(with(R"(,"mode":{"code":null},"effort":{"low":null})").effort, Effort::Low);
  // The two cache counters may be left out and then count as 0; the input and output counts are
  // required.
  EXPECT_EQ(with(R"(,"context_usage":{"output_tokens":2,"input_tokens":1})").context_usage,
            (Usage{1, 2, 0, 0}));
  EXPECT_EQ(with(R"(,"context_usage":[1,2])").context_usage, (Usage{1, 2, 0, 0}));
  // This is 2^64 - 1, the largest value that fits. It has to be read as an integer, since a double
  // would round it up to 2^64.
  EXPECT_EQ(with(R"(,"context_usage":{"input_tokens":18446744073709551615,"output_tokens":0})")
                .context_usage->input_tokens,
            UINT64_MAX);
}

// Upper case, braces, the urn prefix and a bare run of 32 digits are all accepted. The form is not
// remembered: the id compares equal to the plain one and is written in lowercase with hyphens.
TEST(ParseMetaLine, ReadsEveryUuidFormAndWritesItBackLowercase) {
  const std::string forms[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
  };
  for (const auto& form : forms) {
    auto m = parse_meta_line(
        R"({"meta":{"id":")" + form +
        R"(","created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"}})");
    ASSERT_TRUE(m.has_value()) << form << ": " << m.error().display();
    EXPECT_EQ(m->id, test_id()) << form;
    EXPECT_THAT(*encode_meta_envelope(*m), HasSubstr(std::string("\"id\": \"") + std::string(kId)));
  }
}

// The offset is applied and then dropped: 00:13:20 at +02:00 on the 15th is 22:13:20 UTC on the
// 14th. A space or a lowercase t may separate date and time, and utc may replace Z.
TEST(ParseMetaLine, ConvertsTimestampsToUtc) {
  auto m = parse_meta_line(
      R"({"meta":{"id":")" + std::string(kId) +
      R"(","created_at":"2023-11-15 00:13:20+02:00","updated_at":"2023-11-14t22:13:20.25utc"}})");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->created_at, (qm::Timestamp{1700000000, 0}));
  EXPECT_EQ(m->updated_at, (qm::Timestamp{1700000000, 250'000'000}));
  const std::string text = *encode_meta_envelope(*m);
  EXPECT_THAT(text, HasSubstr(R"("created_at": "2023-11-14T22:13:20Z")"));
  // Two digits went in and three come out, because the fraction is written from the stored
  // 250'000'000 nanoseconds and not from the original text.
  EXPECT_THAT(text, HasSubstr(R"("updated_at": "2023-11-14T22:13:20.250Z")"));
}

TEST(ParseMetaLine, RefusesWhatTheFormDoesNotAllow) {
  // The required members are kept apart so that a row can drop, repeat or replace one of them
  // while the others stay valid.
  const std::string id = R"("id":")" + std::string(kId) + "\"";
  const std::string created = R"("created_at":"2023-11-14T22:13:20Z")";
  const std::string updated = R"("updated_at":"2023-11-14T22:13:20Z")";
  const std::string base = id + "," + created + "," + updated;
  // Takes the complete member list, without a leading comma, unlike the lambda of the same name in
  // ReadsEveryToleratedForm.
  auto meta = [](std::string members) { return R"({"meta":{)" + members + "}}"; };

  struct Case {
    // Null is fine for optional members such as model, but not for skills or the cache counters,
    // which may only be left out. Counters are refused when negative, fractional, or one past the
    // largest u64, 18446744073709551616. Three array elements are too few, although an object
    // needs only those three members. A byte order mark is not skipped.
    std::string text;
    // The text behind the prefix comes partly from the UUID and date readers, so those rows match
    // only its beginning.
    std::string error;
  } cases[] = {
      {meta(updated), "missing field `id`"},  // the first missing one in declaration order
      {meta(id + "," + updated), "missing field `created_at`"},
      {meta(id + "," + created), "missing field `updated_at`"},
      {R"({"other":{}})", "JSON error: missing field `meta` at line 1 column 12"},
      {R"({"meta":{},"meta":{}})", "duplicate field `meta`"},
      {R"("meta")", "invalid type: string \"meta\", expected struct ConversationEnvelope"},
      {R"({"meta":5})", "invalid type: integer `5`, expected struct ConversationMeta"},
      {R"([])", "invalid length 0, expected struct ConversationEnvelope with 1 element"},
      {meta(base + "," + id), "duplicate field `id`"},
      {meta(R"("id":"not-a-uuid",)" + created + "," + updated), "UUID parsing failed: "},
      {meta(R"("id":5,)" + created + "," + updated),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {meta(id + R"(,"created_at":"yesterday",)" + updated), "JSON error: "},
      {meta(id + R"(,"created_at":null,)" + updated),
       "invalid type: null, expected a formatted date and time string"},
      {meta(base + R"(,"skills":null)"), "invalid type: null, expected a sequence"},
      {meta(base + R"(,"skills":[1])"), "invalid type: integer `1`, expected a string"},
      {meta(base + R"(,"model":5)"), "invalid type: integer `5`, expected a string"},
      {meta(base + R"(,"cwd":[])"), "invalid type: sequence, expected path string"},
      {meta(base + R"(,"context_usage":"x")"), "invalid type: string \"x\", expected struct Usage"},
      {meta(base + R"(,"context_usage":{"input_tokens":1})"), "missing field `output_tokens`"},
      {meta(base + R"(,"context_usage":{"input_tokens":-1,"output_tokens":0})"),
       "invalid value: integer `-1`, expected u64"},
      {meta(base + R"(,"context_usage":{"input_tokens":1.5,"output_tokens":0})"),
       "invalid type: floating point `1.5`, expected u64"},
      {meta(base + R"(,"context_usage":{"input_tokens":18446744073709551616,"output_tokens":0})"),
       "expected u64"},
      {meta(base +
            R"(,"context_usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":null})"),
       "invalid type: null, expected u64"},
      {meta(base + R"(,"mode":"Code")"), "unknown variant `Code`, expected `code` or `architect`"},
      {meta(base + R"(,"effort":"max")"),
       "unknown variant `max`, expected one of `default`, `low`, `medium`, `high`"},
      {R"({"meta":[")" + std::string(kId) + R"(","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z"]})",
       "invalid length 3, expected struct ConversationMeta with 11 elements"},
      {meta(base) + "\n}", "trailing characters at line 2 column 1"},
      {"\xEF\xBB\xBF" + meta(base), "JSON error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto m = parse_meta_line(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_TRUE(m.error().is(EngineErrorKind::Json));
    EXPECT_THAT(m.error().display(), HasSubstr(c.error)) << c.text;
    // Errors from nested values, such as a bad UUID or date, have to carry a position as well, not
    // just plain syntax errors.
    EXPECT_THAT(m.error().display(), HasSubstr(" at line ")) << c.text;
  }
}

}  // namespace
}  // namespace quillmar
