/*
 * Checks how a conversation is made ready for a model request: the system prompt put in front,
 * tool results matched to their calls, old turns dropped to fit a byte budget, and long tool
 * output cut. Small builders make the messages, and the cases compare exact message lists, texts
 * and byte counts, so a change to wording or to the size formula shows up here. Most of the
 * conversation cases go through `prepare_turn_context`, which settles results, trims and adds the
 * prompt in one call; the estimates and limits it works with are pinned separately.
 */
#include "engine/core/context.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quillmar {
namespace {

Message user(std::string text) {
  return Message::text(Role::User, std::move(text));
}
Message assistant(std::string text) {
  return Message::text(Role::Assistant, std::move(text));
}
// Takes a vector of pairs rather than a map because both order and repeated ids matter: later
// cases call x, y, x and expect three separate calls in that order.
Message calls(std::vector<std::pair<std::string, std::string>> id_names) {
  Message m{Role::Assistant, {}};
  for (auto& [id, name] : id_names) m.content.emplace_back(ToolUseBlock{id, name, "{}", {}});
  return m;
}
// The default name "t" differs from the "ta" and "tb" used for calls, so a name seen on a
// generated answer can only have come from the call.
Message result(std::string id, std::string name = "t") {
  Message m{Role::Tool, {}};
  m.content.emplace_back(ToolResultBlock{std::move(id), std::move(name), "ok", false});
  return m;
}
// Both `at` and `std::get` throw when the message is empty or does not start with text, so a wrong
// shape fails the test instead of reading out of bounds.
std::string first_text(const Message& m) {
  return std::get<TextBlock>(m.content.at(0)).text;
}

TEST(SystemPromptTest, BuildsSectionsOnlyWhenThereIsSomethingToSay) {
  std::vector<Message> conv{user("hi")};

  // A missing, empty or whitespace-only identity counts as nothing to say, and U+3000 shows that
  // the blank check covers more than ASCII spaces. With no skills either, no system message is
  // added, not even the fixed opening line.
  for (std::optional<std::string> none :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{" \n\t\u3000"}}) {
    auto out = prepend_system_prompt(PromptInputs{none, {}}, conv);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], conv[0]);
  }

  // Trimming only decides whether the identity is blank. The text itself goes in untouched, so the
  // two spaces on each side must survive.
  auto with_identity = prepend_system_prompt(PromptInputs{"  Be terse.  ", {}}, conv);
  ASSERT_EQ(with_identity.size(), 2u);
  EXPECT_EQ(with_identity[0].role, Role::System);
  EXPECT_EQ(first_text(with_identity[0]),
            "You are a general purpose multiprovider LLM agent.\n\n---\n\n"
            "The user has given you the following identity:\n\n  Be terse.  ");

  // The same "---" separator stands between sections and between skills, while the skills heading
  // appears once, before the first skill. An empty conversation still yields the system message on
  // its own.
  auto both = prepend_system_prompt(
      PromptInputs{"Me", {{"rust", "Write Rust."}, {"sql", "Write SQL."}}}, {});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(first_text(both[0]),
            "You are a general purpose multiprovider LLM agent.\n\n---\n\n"
            "The user has given you the following identity:\n\nMe\n\n---\n\n"
            "These are the skills you have mastered:\n\n### rust\n\nWrite Rust.\n\n---\n\n"
            "### sql\n\nWrite SQL.");

  auto skills_only = prepend_system_prompt(PromptInputs{std::nullopt, {{"a", "b"}}}, {});
  EXPECT_EQ(first_text(skills_only[0]),
            "You are a general purpose multiprovider LLM agent.\n\n---\n\n"
            "These are the skills you have mastered:\n\n### a\n\nb");
}

TEST(SizeEstimateTest, CountsEachBlockKind) {
  // Counted by hand: 16 for the message itself, text 5, thinking 3 + 3 with its signature and 3
  // without, redacted 2, tool use 2 + 4 + 2 + 1, tool result 2 + 2 + 3. The image adds a flat
  // 6000, not its 100000 characters of data.
  Message m{Role::Assistant,
            {TextBlock{"12345"}, ThinkingBlock{"abc", "sig"}, ThinkingBlock{"abc", std::nullopt},
             RedactedThinkingBlock{"zz"}, ImageBlock{std::string(100000, 'A'), "image/png"},
             ToolUseBlock{"id", "name", "{}", "s"}, ToolResultBlock{"id", "nm", "out", true}}};
  EXPECT_EQ(estimate_message_bytes(m), 16u + 5 + 6 + 3 + 2 + 6000 + 9 + 7);
  EXPECT_EQ(estimate_message_bytes(Message{Role::User, {}}), 16u);

  // Fixed bytes are the estimate of the fixed messages (16 + 3 here) plus the length of the tools
  // serialized as JSON. The exact string matters, since its length is the expected value.
  std::vector<ToolDefinition> tools{new_tool_definition("a", "d", {{"type", "object"}})};
  std::vector<Message> fixed{Message::text(Role::System, "sys")};
  auto budget = measure_request(1000, fixed, tools);
  const std::string json =
      R"([{"type":"function","function":{"name":"a","description":"d","parameters":{"type":"object"}}}])";
  EXPECT_EQ(budget.fixed_bytes, 16u + 3 + json.size());
  EXPECT_EQ(budget.context_window, 1000u);
  EXPECT_FALSE(budget.byte_limit);
  EXPECT_EQ(budget.bytes_per_token, 4.0);
  EXPECT_EQ(measure_request(std::nullopt, {}, {}).fixed_bytes, 2u);  // "[]"
}

TEST(SaturatingTest, ConvertsWithoutUndefinedBehaviour) {
  struct Case {
    double in;
    std::uint64_t out;
  };
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Casting a double that does not fit to an integer is undefined in C++, hence the clamping:
  // negatives and NaN give 0, too large gives the maximum. 18446744073709551616 is 2^64, the first
  // value past the range, and 2^53 must come through exactly.
  const Case cases[] = {{3.99, 3},
                        {0.0, 0},
                        {-5.0, 0},
                        {std::nan(""), 0},
                        {18446744073709551616.0, max},
                        {1e300, max},
                        {std::numeric_limits<double>::infinity(), max},
                        {9007199254740992.0, 9007199254740992ull}};
  for (const auto& c : cases) EXPECT_EQ(saturating_u64(c.in), c.out) << c.in;

  // The largest window times 8 bytes per token exceeds 64 bits, so the limit has to saturate
  // instead of wrapping to a small number.
  ContextBudget huge{std::numeric_limits<std::uint64_t>::max(), std::nullopt, 0, 8.0};
  EXPECT_EQ(budget_limit(huge), max);
  // With both limits set the smaller one wins: 1000 tokens at 4 bytes give 3600, which is 90% of
  // 4000, and the byte limit of 100 is below that. With neither set there is no limit at all.
  ContextBudget both{1000, 100, 0, 4.0};
  EXPECT_EQ(budget_limit(both), 100u);
  EXPECT_EQ(budget_limit(ContextBudget{1000, std::nullopt, 0, 4.0}), 3600u);
  EXPECT_EQ(budget_limit(ContextBudget{std::nullopt, 7, 0, 4.0}), 7u);
  EXPECT_EQ(budget_limit(ContextBudget{}), std::nullopt);
}

TEST(DanglingCallsTest, AnswersEveryUnansweredCallWhereTheAnswersStop) {
  const std::string no_result(kInterruptedToolCallText);
  // Without a limit nothing is trimmed, and without prompt inputs no system message shifts the
  // indexes, so any difference in the output comes from settling the results.
  ContextBudget unlimited;

  {  // Two calls, only the first answered, then the user spoke again.
    std::vector<Message> conv{user("go"), calls({{"a", "ta"}, {"b", "tb"}}), result("a"),
                              user("next")};
    auto out = prepare_turn_context(unlimited, conv, std::nullopt).messages;
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2], conv[2]);
    EXPECT_EQ(out[3].role, Role::Tool);
    // The generated answer takes id and name from the call, "b" and "tb", and is marked as an
    // error.
    EXPECT_EQ(std::get<ToolResultBlock>(out[3].content.at(0)),
              (ToolResultBlock{"b", "tb", no_result, true}));
    EXPECT_EQ(out[4], conv[3]);
  }
  {  // Calls as the last message: one answer per call, in call order.
    std::vector<Message> conv{user("go"), calls({{"a", "ta"}, {"b", "tb"}})};
    auto out = prepare_turn_context(unlimited, conv, std::nullopt).messages;
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::get<ToolResultBlock>(out[2].content.at(0)).tool_call_id, "a");
    EXPECT_EQ(std::get<ToolResultBlock>(out[3].content.at(0)).tool_call_id, "b");
  }
  {  // A result for another id does not answer the call; nor does a second
     // result block of one message (only the first counts).
    Message two{Role::Tool,
                {ToolResultBlock{"x", "t", "", false}, ToolResultBlock{"a", "t", "", false}}};
    std::vector<Message> conv{user("go"), calls({{"a", "ta"}}), two, calls({{"c", "tc"}}),
                              result("c")};
    auto out = prepare_turn_context(unlimited, conv, std::nullopt).messages;
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(std::get<ToolResultBlock>(out[3].content.at(0)).tool_call_id, "a");
    EXPECT_EQ(out[4], conv[3]);
    EXPECT_EQ(out[5], conv[4]);
  }
  {  // Nothing missing: unchanged.
    std::vector<Message> conv{user("go"), calls({{"a", "ta"}}), result("a"), assistant("done")};
    EXPECT_EQ(prepare_turn_context(unlimited, conv, std::nullopt).messages, conv);
  }
}

TEST(DanglingCallsTest, EachReplysResultsGoInTheOrderOfItsCalls) {
  // Results are stored as their calls end; a request gives them in call
  // order, each with its own content. "-" marks a result made for a call
  // that none answers.
  auto answered = [](std::string id, std::string content) {
    Message m{Role::Tool, {}};
    m.content.emplace_back(ToolResultBlock{id, "t", std::move(content), false});
    return m;
  };
  struct Case {
    std::string name;
    std::vector<Message> conversation;
    std::vector<std::string> expected;  // "id=content" of the tool messages, in order
  };
  const std::vector<Case> cases = {
      {"reverse",
       {user("go"), calls({{"a", "t"}, {"b", "t"}}), answered("b", "B"), answered("a", "A"),
        assistant("done")},
       {"a=A", "b=B"}},
      {"shuffled, one missing",
       {user("go"), calls({{"a", "t"}, {"b", "t"}, {"c", "t"}}), answered("c", "C"),
        answered("a", "A"), user("next")},
       {"a=A", "b=-", "c=C"}},
      {"calls that share an id take their results in the order stored",
       {user("go"), calls({{"x", "t"}, {"y", "t"}, {"x", "t"}}), answered("y", "Y"),
        answered("x", "X1"), answered("x", "X2")},
       {"x=X1", "y=Y", "x=X2"}},
      {"a result that answers no call goes first",
       {user("go"), calls({{"a", "t"}, {"b", "t"}}), answered("b", "B"), answered("zz", "Z"),
        answered("a", "A")},
       {"zz=Z", "a=A", "b=B"}},
      {"each reply on its own",
       {user("go"), calls({{"a", "t"}, {"b", "t"}}), answered("b", "B"), answered("a", "A"),
        calls({{"a", "t"}, {"b", "t"}}), answered("b", "B2"), answered("a", "A2")},
       {"a=A", "b=B", "a=A2", "b=B2"}},
  };
  for (const auto& c : cases) {
    for (const bool trimmed : {false, true}) {
      // Trimmed, the first turn is left out and the settled run must still
      // be whole and in order after the note.
      std::vector<Message> conv = c.conversation;
      // These two messages are estimated at 1016 + 19 = 1035 bytes, over the limit of 900 on their
      // own, while the rest of each case is far below it. The cut therefore lands on "go" and
      // drops exactly 2.
      if (trimmed) conv.insert(conv.begin(), {user(std::string(1000, 'u')), assistant("old")});
      const ContextBudget budget{
          std::nullopt, trimmed ? std::optional<std::uint64_t>(900) : std::nullopt, 0, 4.0};
      auto prepared = prepare_turn_context(budget, conv, PromptInputs{"me", {}});
      EXPECT_EQ(prepared.dropped, trimmed ? 2u : 0u) << c.name;
      std::vector<std::string> got;
      for (const Message& m : prepared.messages) {
        if (m.role != Role::Tool) continue;
        const auto& r = std::get<ToolResultBlock>(m.content.at(0));
        // Generated answers are recognised by their fixed text and written as "-", so one string
        // per message shows both the order and which answers were made up.
        got.push_back(r.tool_call_id + "=" +
                      (r.content == kInterruptedToolCallText ? "-" : r.content));
      }
      EXPECT_EQ(got, c.expected) << c.name << (trimmed ? ", trimmed" : "");
      EXPECT_EQ(prepared.messages.at(0).role, Role::System) << c.name;
      if (trimmed) {
        EXPECT_EQ(first_text(prepared.messages.at(1)),
                  "[2 earlier messages omitted to fit the context window]");
      }
      // Settling must be stable: run again on its own output, it finds nothing to change and
      // returns nullopt.
      EXPECT_EQ(settle_tool_results(prepared.messages), std::nullopt) << c.name;
    }
  }
}

// A conversation of user messages at 0, 4 and 9, every message `size` bytes
// of estimate (16 overhead + text).
std::vector<Message> turns_at_0_4_9(std::size_t size) {
  std::vector<Message> conv;
  for (std::size_t i = 0; i < 12; ++i) {
    Role role = (i == 0 || i == 4 || i == 9) ? Role::User : Role::Assistant;
    // `size` must be at least 16, as the subtraction is unsigned and would wrap to a huge length
    // below that.
    conv.push_back(Message::text(role, std::string(size - 16, 'x')));
  }
  return conv;
}

TEST(TrimmingTest, DropsWholeTurnsFromTheFrontWithANote) {
  auto conv = turns_at_0_4_9(100);  // total 1200
  const std::string note4 = "[4 earlier messages omitted to fit the context window]";
  const std::string note9 = "[9 earlier messages omitted to fit the context window]";

  ContextBudget no_limit;
  auto all = prepare_turn_context(no_limit, conv, std::nullopt);
  EXPECT_EQ(all.dropped, 0u);
  EXPECT_FALSE(all.current_turn_only);
  EXPECT_EQ(all.estimated_bytes, 1200u);
  EXPECT_EQ(all.messages.size(), 12u);

  // The cut at 4 fits: 800 bytes kept plus its note.
  ContextBudget fits4{std::nullopt, 800 + note4.size(), 0, 4.0};
  auto at4 = prepare_turn_context(fits4, conv, std::nullopt);
  EXPECT_EQ(at4.dropped, 4u);
  EXPECT_FALSE(at4.current_turn_only);
  ASSERT_EQ(at4.messages.size(), 8u);
  EXPECT_EQ(first_text(at4.messages[0]), note4);
  // The note is an extra text block at the front of the first kept user message, not a message of
  // its own, so it adds no further 16 bytes of overhead.
  EXPECT_EQ(at4.messages[0].content.size(), 2u);
  EXPECT_EQ(at4.estimated_bytes, 800 + note4.size());

  // One byte less: the cut at 9 is taken whether or not it fits.
  ContextBudget tight{std::nullopt, 800 + note4.size() - 1, 0, 4.0};
  auto at9 = prepare_turn_context(tight, conv, PromptInputs{"me", {}});
  EXPECT_EQ(at9.dropped, 9u);
  EXPECT_TRUE(at9.current_turn_only);
  ASSERT_EQ(at9.messages.size(), 4u);  // system + 3 kept
  EXPECT_EQ(at9.messages[0].role, Role::System);
  EXPECT_EQ(first_text(at9.messages[1]), note9);
  // 300 + 54 = 354 bytes. The system message is in the list but not in this estimate; its size
  // belongs in the budget's `fixed_bytes`.
  EXPECT_EQ(at9.estimated_bytes, 300 + note9.size());

  // Even a limit of 0 keeps the last user message and what follows it, so a request is never
  // emptied by trimming.
  ContextBudget nothing_fits{std::nullopt, 0, 0, 4.0};
  EXPECT_EQ(prepare_turn_context(nothing_fits, conv, std::nullopt).dropped, 9u);

  // The stored conversation itself is never touched.
  EXPECT_EQ(conv, turns_at_0_4_9(100));
}

TEST(TrimmingTest, NeverCutsWhenTheOnlyUserMessageIsFirst) {
  // The estimate is 2 × 5016 = 10032 bytes, far over the limit, yet the only place to cut is index
  // 0, which would drop nothing. The conversation goes out whole and without a note.
  std::vector<Message> conv{user(std::string(5000, 'u')), assistant(std::string(5000, 'a'))};
  // Context window 1000 tokens with the initial ratio: 3600 bytes.
  ContextBudget b{1000, std::nullopt, 0, 4.0};
  auto out = prepare_turn_context(b, conv, std::nullopt);
  EXPECT_EQ(out.dropped, 0u);
  EXPECT_TRUE(out.current_turn_only);
  EXPECT_EQ(out.messages, conv);

  // At 17 bytes this fits easily and the flag is still true: it says that no earlier turn is left
  // to drop, not that the limit was exceeded.
  std::vector<Message> no_user{assistant("a")};
  EXPECT_TRUE(prepare_turn_context(b, no_user, std::nullopt).current_turn_only);
}

TEST(TruncateToolOutputTest, CutsOnACharacterBoundaryWithANote) {
  // Output of exactly the limit is returned as it is; the note appears only from one byte more.
  std::string exact(kMaxToolOutputBytes, 'a');
  EXPECT_EQ(truncate_tool_output(exact), exact);

  // 131070 ASCII bytes, then a 3-byte character straddling the limit.
  std::string straddle = std::string(131070, 'a') + "\xE2\x82\xAC";
  ASSERT_EQ(straddle.size(), 131073u);
  EXPECT_EQ(truncate_tool_output(straddle),
            std::string(131070, 'a') +
                "\n[tool output truncated: showing the first 131070 of 131073 bytes]");

  std::string big(200000, 'b');
  EXPECT_EQ(truncate_tool_output(big),
            std::string(131072, 'b') +
                "\n[tool output truncated: showing the first 131072 of 200000 bytes]");

  // Not UTF-8 at all: cut at the limit rather than walking back without end.
  std::string junk(140000, '\x80');
  auto cut = truncate_tool_output(junk);
  EXPECT_EQ(cut.substr(131072),
            "\n[tool output truncated: showing the first 131072 of 140000 bytes]");
}

}  // namespace
}  // namespace quillmar
