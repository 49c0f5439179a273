/*
 * Drives run_agent_loop through whole turns against a scripted provider and fake tools, and checks
 * the returned result, the reported events, the requests sent and the conversation left behind. A
 * test queues replies, errors or holds on the provider, adjusts the fixture's members and then
 * calls run(), which hands them to the loop and records the events. A hook set beforehand can
 * react to an event while the turn is still going, which is how tests cancel at a chosen moment or
 * let a waiting tool proceed. Calls of one reply run at the same time, so tests fix the order of
 * their results with latches or accept either order.
 */
#include "engine/core/agent.hpp"

#include <algorithm>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/registry.hpp"
#include "test_tools.hpp"
#include "testing/fake_provider.hpp"

namespace quillmar {
namespace {

using qm::testing::fake_reply;
using qm::testing::FakeProvider;
using qm::testing::tool_use;
using ::testing::ElementsAre;

// Turns an event into a short string so that a whole turn can be compared as one list. The last
// branch takes whatever is not named above it and reads v.message.role, so a new event type
// without a message stops this from compiling until it gets a branch of its own.
std::string describe(const AgentEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, agent_event::IterationStarted>) {
          return "iteration " + std::to_string(v.iteration);
        } else if constexpr (std::is_same_v<V, agent_event::ToolCallStarted>) {
          return "call " + v.id;
        } else if constexpr (std::is_same_v<V, agent_event::ToolResult>) {
          return "result " + v.id;
        } else if constexpr (std::is_same_v<V, agent_event::TextDelta>) {
          return "text " + v.text;
        } else if constexpr (std::is_same_v<V, agent_event::ThinkingDelta>) {
          return "thinking " + v.text;
        } else if constexpr (std::is_same_v<V, agent_event::Usage>) {
          return "usage " + std::to_string(v.usage.input_tokens);
        } else if constexpr (std::is_same_v<V, agent_event::ContextTrimmed>) {
          return "trimmed " + std::to_string(v.dropped);
        } else if constexpr (std::is_same_v<V, agent_event::Done>) {
          // Text and iteration count are joined by one space each, so a turn that ends without
          // text reads "done  1", with two spaces.
          return "done " + v.text + " " + std::to_string(v.iterations);
        } else {
          return std::string("appended ") + std::string(to_string(v.message.role));
        }
      },
      e);
}

// Expects a tool result as the first content block: at(0) throws on a message without content and
// std::get throws on another kind of block, which fails the test. The reference points into the
// message, so it lasts only until the conversation is changed.
const ToolResultBlock& tool_result_of(const Message& m) {
  return std::get<ToolResultBlock>(m.content.at(0));
}

// Holds everything one turn needs. Tests replace or fill the members before calling run(), because
// run() reads them at that moment.
class AgentLoopTest : public ::testing::Test {
 protected:
  AgentLoopTest() {
    // High enough that the scripted turns end for their own reasons; tests of the limit lower it.
    settings.max_iterations = 10;
    register_tool(*registry, test::fake_tool("read_file", test::kReadTraits));
    register_tool(*registry, test::fake_tool("write_file", edit_tool_traits()));
  }

  // Runs one turn on the fixture's conversation, which the loop extends in place. Without a prompt
  // the requests carry no system message.
  EngineResult<TurnResult> run(std::optional<PromptInputs> prompt = std::nullopt) {
    // The context is local and gone once run() returns, which the test with the slow tool relies
    // on. The work directory and the current directory differ so that a tool's output shows which
    // of the two it was given.
    ToolContext ctx{cancel.get_token(), handler, "/work", std::filesystem::path("/work/sub"),
                    local_only_file_system()};
    return run_agent_loop(provider, executor ? executor : registry, settings, conversation, ctx,
                          prompt, [this](const AgentEvent& e) {
                            // The event is stored before the hook sees it, and the hook runs
                            // inside the loop's own callback, so a stop requested there takes
                            // effect while the turn is at that event.
                            events.push_back(e);
                            if (hook) hook(e);
                          });
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
  }
  std::vector<agent_event::ToolResult> tool_results() const {
    std::vector<agent_event::ToolResult> out;
    for (const auto& e : events) {
      if (auto* r = std::get_if<agent_event::ToolResult>(&e)) out.push_back(*r);
    }
    return out;
  }

  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<const ToolExecutor> executor;  // the registry when unset
  std::shared_ptr<test::RecordingHandler> handler = std::make_shared<test::RecordingHandler>();
  // A stop cannot be taken back, so a fixture that was cancelled cannot run another turn
  // uncancelled. Copies of the source share the same stop state.
  std::stop_source cancel;
  ResolvedProvider settings;
  std::vector<Message> conversation{Message::text(Role::User, "hi")};
  std::vector<AgentEvent> events;
  std::function<void(const AgentEvent&)> hook;
};

// The result's text joins the two text blocks, "Hel" and "lo", and leaves the thinking out.
TEST_F(AgentLoopTest, TextOnlyTurnStreamsAndCompletes) {
  provider->push_reply(
      fake_reply({ThinkingBlock{"hmm", std::nullopt}, TextBlock{"Hel"}, TextBlock{"lo"}},
                 StopReason::end_turn(), Usage{7, 2, 0, 0}),
      {StreamChunk::thinking_chunk("hmm"), StreamChunk::text_chunk("Hel"),
       StreamChunk::text_chunk("lo")});

  auto r = run(PromptInputs{"Be brief.", {}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, (TurnResult{TurnOutcome::Completed, "Hello", 1, Usage{7, 2, 0, 0}}));
  EXPECT_THAT(event_names(), ElementsAre("iteration 1", "thinking hmm", "text Hel", "text lo",
                                         "appended assistant", "usage 7", "done Hello 1"));
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(conversation[1].role, Role::Assistant);

  // The system message built from the prompt goes into the request only. The conversation holds
  // user and assistant after the turn, while the request held system and user.
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0].role, Role::System);
  EXPECT_EQ(requests[0].messages[1], conversation[0]);
  ASSERT_EQ(requests[0].tools.size(), 2u);
  EXPECT_EQ(requests[0].tools[0].name, "read_file");
}

// Each row scripts the replies of one turn and gives the result expected from it; none of the
// replies asks for a tool.
TEST_F(AgentLoopTest, OutcomesOfRepliesWithoutToolCalls) {
  struct Case {
    std::string name;
    std::function<void(FakeProvider&)> script;
    std::uint64_t max_iterations;
    TurnResult expected;
  };
  const std::vector<Case> cases = {
      {"thinking only",
       [](FakeProvider& p) {
         p.push_reply(fake_reply({ThinkingBlock{"...", std::nullopt}}));
       },
       10,
       {TurnOutcome::EmptyResponse, "", 1, std::nullopt}},
      {"max tokens",
       [](FakeProvider& p) { p.push_text("cut", StopReason::max_tokens()); },
       10,
       {TurnOutcome::OutputTokenLimit, "cut", 1, std::nullopt}},
      {"refusal",
       [](FakeProvider& p) { p.push_text("", StopReason::refusal()); },
       10,
       {TurnOutcome::Refused, "", 1, std::nullopt}},
      {"other stop reason",
       [](FakeProvider& p) { p.push_text("fine", StopReason::other_reason("weird")); },
       10,
       {TurnOutcome::Completed, "fine", 1, std::nullopt}},
      {"no stop reason",
       [](FakeProvider& p) { p.push_reply(fake_reply({TextBlock{"x"}}, std::nullopt)); },
       10,
       {TurnOutcome::Completed, "x", 1, std::nullopt}},
      {"pause then empty",
       [](FakeProvider& p) {
         // The outcome comes from the second reply, which is empty, but the text is still "first":
         // an empty reply does not wipe the text of an earlier one.
         p.push_text("first", StopReason::pause_turn());
         p.push_text("", StopReason::end_turn());
       },
       10,
       {TurnOutcome::EmptyResponse, "first", 2, std::nullopt}},
      {"pause counts towards the limit",
       [](FakeProvider& p) {
         // Two paused replies use up both iterations. The result carries "b", the text of the last
         // reply, and not "ab".
         p.push_text("a", StopReason::pause_turn());
         p.push_text("b", StopReason::pause_turn());
       },
       2,
       {TurnOutcome::IterationLimit, "b", 2, std::nullopt}},
      {"no iterations at all",
       [](FakeProvider&) {},
       0,
       {TurnOutcome::IterationLimit, "", 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    // A new provider for each row keeps one row's unused replies from leaking into the next. The
    // remaining() check below then shows that the loop asked exactly as often as the script
    // foresaw.
    auto p = std::make_shared<FakeProvider>();
    c.script(*p);
    provider = p;
    settings.max_iterations = c.max_iterations;
    events.clear();
    conversation = {Message::text(Role::User, "hi")};
    auto r = run();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_EQ(p->remaining(), 0u) << c.name;
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(describe(events.back()),
              "done " + c.expected.text + " " + std::to_string(c.expected.iterations))
        << c.name;
  }
}

TEST_F(AgentLoopTest, CallsOfOneReplyRunConcurrentlyAndEachResultIsAppendedAsItsCallEnds) {
  // Each call waits until all three are running, so the turn only gets
  // through when they run at the same time. Then they finish in reverse
  // order: c3 first, c2 once c3's result is reported, c1 after c2. Each
  // result is in the conversation before it is reported, and before the
  // calls still running end.
  test::Latch all_running(3);
  // The tool and the hook capture these latches by reference, which works because this turn
  // returns only after all three calls have ended. Tools that outlive their turn need shared
  // ownership instead.
  test::Latch c3_reported(1), c2_reported(1);
  register_tool(*registry, test::fake_tool("gate", other_tool_traits(),
                                           [&](std::string_view args, const ToolContext& ctx) {
                                             // Each call counts itself in before it waits; the
                                             // other way round none would ever open the latch. If
                                             // the wait fails, the text returned differs from the
                                             // result expected for c1 below.
                                             all_running.count_down();
                                             if (!all_running.wait())
                                               return EngineResult<std::string>("not concurrent");
                                             if (args == "{\"n\":1}") c2_reported.wait();
                                             if (args == "{\"n\":2}") c3_reported.wait();
                                             return EngineResult<std::string>(
                                                 std::string(args) + " in " + ctx.cwd->string());
                                           }));
  // Reporting c3 lets c2 return, and reporting c2 lets c1 return, so the results are forced into
  // the order c3, c2, c1. This would stall if results were held back until all calls had ended.
  hook = [&](const AgentEvent& e) {
    if (auto* r = std::get_if<agent_event::ToolResult>(&e)) {
      if (r->id == "c3") c3_reported.count_down();
      if (r->id == "c2") c2_reported.count_down();
    }
  };
  provider->push_tool_calls({tool_use("c1", "gate", "{\"n\":1}"),
                             tool_use("c2", "gate", "{\"n\":2}"),
                             tool_use("c3", "gate", "{\"n\":3}")});
  provider->push_text("all done");

  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, TurnOutcome::Completed);
  EXPECT_EQ(r->iterations, 2u);
  EXPECT_THAT(event_names(), ElementsAre("iteration 1", "appended assistant", "call c1", "call c2",
                                         "call c3", "appended tool", "result c3", "appended tool",
                                         "result c2", "appended tool", "result c1", "iteration 2",
                                         "text all done", "appended assistant", "done all done 2"));
  // User, assistant with the calls, three results and the closing assistant message.
  ASSERT_EQ(conversation.size(), 6u);
  EXPECT_EQ(tool_result_of(conversation[2]).tool_call_id, "c3");
  EXPECT_EQ(tool_result_of(conversation[3]).tool_call_id, "c2");
  EXPECT_EQ(tool_result_of(conversation[4]),
            (ToolResultBlock{"c1", "gate", "{\"n\":1} in /work/sub", false}));

  // Every call was asked about, with the call's own id and no subagent.
  auto asked = handler->requests();
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& q : asked) {
    EXPECT_EQ(q.tool_name, "gate");
    EXPECT_FALSE(q.subagent);
  }
  // The second request carries the three results, in call order again.
  auto second = provider->requests().at(1).messages;
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(tool_result_of(second[2]).tool_call_id, "c1");
  EXPECT_EQ(tool_result_of(second[3]).tool_call_id, "c2");
  EXPECT_EQ(tool_result_of(second[4]).tool_call_id, "c3");
}

TEST_F(AgentLoopTest, DeniedInvalidAndFailingCallsBecomeErrorResults) {
  register_tool(*registry, test::fake_tool("fails", other_tool_traits(), [](auto, auto&) {
    return EngineResult<std::string>(qm::Unexpected{EngineError::tool_execution("boom")});
  }));
  // Replaced before run(), which copies the handler into the context. Only write_file is turned
  // down, so c2 is the one call that is asked about and then not run.
  handler =
      std::make_shared<test::RecordingHandler>([](const PermissionRequest& r, std::stop_token) {
        return r.tool_name == "write_file" ? PermissionDecision::RejectAlways
                                           : PermissionDecision::AllowOnce;
      });
  // The reply stopped at the output token limit but its calls still run.
  provider->push_tool_calls(
      {tool_use("c1", "read_file", R"({"path":"a"})"),
       tool_use("c2", "write_file", R"({"path":"a"})"), tool_use("c3", "read_file", "[1,2]"),
       tool_use("c4", "read_file", "\"text\""), tool_use("c5", "read_file", ""),
       tool_use("c6", "read_file", " \n "), tool_use("c7", "fails", "{}"),
       tool_use("c8", "read_file", R"({"path":)")},
      StopReason::max_tokens());
  provider->push_text("ok");

  auto r = run();
  ASSERT_TRUE(r.has_value());
  // The middle sentence about the output token limit goes with the max_tokens stop reason given
  // above.
  const std::string invalid =
      "Error: the arguments of this call are not a valid JSON object, so it was not run. The "
      "reply reached the output token limit before the call was complete. Make the call again "
      "with smaller arguments, splitting the work across several calls.";
  struct Expect {
    std::string content;
    bool is_error;
  };
  const Expect expected[] = {
      {R"(read_file ran with {"path":"a"})", false},
      {"Permission denied by user.", true},
      {invalid, true},
      {invalid, true},
      {"read_file ran with ", false},
      {"read_file ran with  \n ", false},
      {"Error: Tool execution error: boom", true},
      {invalid, true},
  };
  // Results come in the order the calls end: those that never ran first.
  ASSERT_EQ(conversation.size(), 11u);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& block = tool_result_of(conversation[2 + i]);
    ids.push_back(block.tool_call_id);
    // The number in the id picks the expectation: "c7" gives 7 - 1 = 6, the entry of the failing
    // tool. An id "c0" would wrap around to a huge value, which the next check catches before the
    // array is indexed.
    const std::size_t call = std::stoul(block.tool_call_id.substr(1)) - 1;
    ASSERT_LT(call, 8u);
    EXPECT_EQ(block.content, expected[call].content) << block.tool_call_id;
    EXPECT_EQ(block.is_error, expected[call].is_error) << block.tool_call_id;
  }
  // The four calls that never ran are compared in exact order. The four that ran end in no fixed
  // order, so their ids are sorted first.
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 4),
              ElementsAre("c2", "c3", "c4", "c8"));
  std::sort(ids.begin() + 4, ids.end());
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 4, ids.end()),
              ElementsAre("c1", "c5", "c6", "c7"));
  std::vector<std::string> asked;
  for (const auto& q : handler->requests()) asked.push_back(q.tool_call_id);
  std::sort(asked.begin(), asked.end());
  // The user was asked about c2 although it was then rejected, but not about c3, c4 and c8, whose
  // arguments were already refused.
  EXPECT_THAT(asked, ElementsAre("c1", "c2", "c5", "c6", "c7"));
}

// c4 has both an unknown name and broken arguments and is answered as an unknown tool, so the name
// decides before the arguments do.
TEST_F(AgentLoopTest, CallsOfToolsNotOfferedAreAnsweredWithoutAsking) {
  // The shell tool is off (not registered), another name is made up, and a
  // third is offered but its call's arguments are broken: only the offered
  // call with good arguments is put to the user.
  provider->push_tool_calls({tool_use("c1", "execute_command", R"({"command":"ls"})"),
                             tool_use("c2", "read_file", R"({"path":"a"})"),
                             tool_use("c3", "summon_dragon", "{}"),
                             tool_use("c4", "no_such_tool", "not json")});
  provider->push_text("ok");

  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, TurnOutcome::Completed);
  ASSERT_EQ(handler->requests().size(), 1u);
  EXPECT_EQ(handler->requests()[0].tool_call_id, "c2");
  const ToolResultBlock expected[] = {
      {"c1", "execute_command", "Error: Tool execution error: Unknown tool: execute_command", true},
      {"c2", "read_file", R"(read_file ran with {"path":"a"})", false},
      {"c3", "summon_dragon", "Error: Tool execution error: Unknown tool: summon_dragon", true},
      {"c4", "no_such_tool", "Error: Tool execution error: Unknown tool: no_such_tool", true},
  };
  // Each result is stored as its call ends: the unoffered ones at once, the
  // one that runs after its answer.
  ASSERT_EQ(conversation.size(), 7u);
  for (std::size_t i = 0; i < 4; ++i) {
    const ToolResultBlock& stored = tool_result_of(conversation[2 + i]);
    const auto* want = std::find_if(std::begin(expected), std::end(expected), [&](const auto& e) {
      return e.tool_call_id == stored.tool_call_id;
    });
    // Stops the test before the pointer is dereferenced below when a result has an id that is not
    // in the table.
    ASSERT_NE(want, std::end(expected)) << stored.tool_call_id;
    EXPECT_EQ(stored, *want);
  }
  EXPECT_EQ(tool_result_of(conversation[5]).tool_call_id, "c2");
  // The model is told in the next request of the same turn.
  ASSERT_EQ(provider->requests().size(), 2u);
}

// The first reply pauses, so the turn already has the text "first" when the second one is cut. The
// result keeps that text and counts both iterations, but has nothing of "partial", although that
// piece was reported as an event.
TEST_F(AgentLoopTest, CancellationWhileStreamingDiscardsTheReply) {
  provider->push_text("first", StopReason::pause_turn());
  // Sends one chunk and then stays open, so only the cancellation from the hook can end this
  // reply.
  provider->push_hold({StreamChunk::text_chunk("partial")});
  hook = [&](const AgentEvent& e) {
    if (auto* t = std::get_if<agent_event::TextDelta>(&e); t && t->text == "partial") {
      cancel.request_stop();
    }
  };
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (TurnResult{TurnOutcome::Cancelled, "first", 2, std::nullopt}));
  ASSERT_EQ(conversation.size(), 2u);  // nothing of the second reply
  EXPECT_EQ(describe(events.back()), "done first 2");
}

TEST_F(AgentLoopTest, CancellationWhilePermissionIsAwaitedCancelsEveryCall) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the tool and must stay at zero: a permission granted after the stop
  // may not start a call.
  register_tool(*registry, test::fake_tool("count", other_tool_traits(), [ran](auto, auto&) {
    ++*ran;
    return EngineResult<std::string>("ran");
  }));
  // The user cancels while the questions are open; an answer given after
  // that is not acted on.
  // The handlers run on threads the turn abandons: they hold their own copy
  // of the stop source, never a reference into the test.
  handler = std::make_shared<test::RecordingHandler>(
      [source = cancel](const PermissionRequest&, std::stop_token stop) {
        source.request_stop();
        // Holds the answer back until the stop has reached this request, so AllowAlways is certain
        // to come too late.
        test::wait_for_stop(stop);
        return PermissionDecision::AllowAlways;
      });
  provider->push_tool_calls({tool_use("c1", "count", "{}"), tool_use("c2", "count", "{}")});

  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, TurnOutcome::Cancelled);
  EXPECT_EQ(ran->load(), 0);
  EXPECT_THAT(event_names(),
              ElementsAre("iteration 1", "appended assistant", "call c1", "call c2",
                          "appended tool", "result c1", "appended tool", "result c2", "done  1"));
  // Both calls get a result even though neither ran, so no call in the stored assistant message is
  // left unanswered.
  ASSERT_EQ(conversation.size(), 4u);
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(tool_result_of(conversation[i]).content, "Cancelled by user.");
    EXPECT_TRUE(tool_result_of(conversation[i]).is_error);
  }
}

TEST_F(AgentLoopTest, CancellationWhileToolsRunKeepsFinishedResults) {
  // The slow call ignores the cancellation and goes on after the turn has
  // returned and released its context and conversation; it must still see
  // its own arguments and context intact.
  auto release = std::make_shared<test::Latch>(1);
  auto touched = std::make_shared<test::Latch>(1);
  auto seen = std::make_shared<std::string>();
  register_tool(*registry, test::fake_tool("fast", other_tool_traits()));
  register_tool(
      *registry,
      test::fake_tool("slow", other_tool_traits(),
                      [release, touched, seen](std::string_view args, const ToolContext& ctx) {
                        test::wait_for_stop(ctx.cancel_token);
                        release->wait();
                        *seen = std::string(args) + " " + ctx.work_dir.string() + " " +
                                std::to_string(ctx.cancel_token.stop_requested());
                        // Counted down only after the text is written, so the test reads it once
                        // it is complete.
                        touched->count_down();
                        return EngineResult<std::string>("late");
                      }));
  int results = 0;
  hook = [&](const AgentEvent& e) {
    // The slow call cannot end before the latch is released further down, so the first two results
    // must be those of the fast calls, and c2 is the one that gets cut.
    if (std::holds_alternative<agent_event::ToolResult>(e) && ++results == 2) cancel.request_stop();
  };
  provider->push_tool_calls({tool_use("c1", "fast", "{}"),
                             tool_use("c2", "slow", R"({"big":"args"})"),
                             tool_use("c3", "fast", "{}")});
  {
    auto r = run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome, TurnOutcome::Cancelled);
  }
  // The two that ended, in whichever order they did, then the cut one.
  ASSERT_EQ(conversation.size(), 5u);
  const bool c1_first = tool_result_of(conversation[2]).tool_call_id == "c1";
  EXPECT_EQ(tool_result_of(conversation[c1_first ? 2 : 3]),
            (ToolResultBlock{"c1", "fast", "fast ran with {}", false}));
  EXPECT_EQ(tool_result_of(conversation[c1_first ? 3 : 2]),
            (ToolResultBlock{"c3", "fast", "fast ran with {}", false}));
  EXPECT_EQ(tool_result_of(conversation[4]),
            (ToolResultBlock{"c2", "slow", "Cancelled by user.", true}));
  auto results_seen = tool_results();
  ASSERT_EQ(results_seen.size(), 3u);
  EXPECT_EQ(results_seen[2].id, "c2");

  // Takes away what the slow call might still be pointing into before letting it go on. The text
  // it then builds shows its arguments, the work directory and a 1 for the stop that was
  // requested.
  conversation.clear();
  conversation.shrink_to_fit();
  registry.reset();
  release->count_down();
  ASSERT_TRUE(touched->wait());
  EXPECT_EQ(*seen, R"({"big":"args"} /work 1)");
}

// Three replies are queued but the limit is two, so the third is never asked for. Their input
// tokens are 10 and 11 for the two that are used, and the conversation ends as the user message
// plus two pairs of call and result.
TEST_F(AgentLoopTest, IterationLimitEndsALoopingModel) {
  settings.max_iterations = 2;
  for (int i = 0; i < 3; ++i) {
    provider->push_tool_calls({tool_use("c" + std::to_string(i), "read_file", "{}")},
                              StopReason::tool_use(), Usage{std::uint64_t(10 + i), 0, 0, 0});
  }
  auto r = run();
  ASSERT_TRUE(r.has_value());
  // The usage is the last reply's, not a sum.
  EXPECT_EQ(*r, (TurnResult{TurnOutcome::IterationLimit, "", 2, Usage{11, 0, 0, 0}}));
  EXPECT_EQ(provider->request_count(), 2u);
  EXPECT_EQ(conversation.size(), 5u);
}

// The tool returns 200000 bytes, of which the first 131072 are kept, followed by a note with both
// numbers. The event carries the same cut text as the conversation.
TEST_F(AgentLoopTest, LongToolOutputIsCutBeforeItEntersTheConversation) {
  register_tool(*registry, test::fake_tool("big", other_tool_traits(), [](auto, auto&) {
    return EngineResult<std::string>(std::string(200000, 'z'));
  }));
  provider->push_tool_calls({tool_use("c1", "big", "{}")});
  provider->push_text("ok");
  ASSERT_TRUE(run().has_value());
  const std::string expected =
      std::string(131072, 'z') +
      "\n[tool output truncated: showing the first 131072 of 200000 bytes]";
  EXPECT_EQ(tool_result_of(conversation[2]).content, expected);
  ASSERT_EQ(tool_results().size(), 1u);
  EXPECT_EQ(tool_results()[0].content, expected);
}

// Eight earlier exchanges of 1000 bytes of estimate each and the current
// user message.
std::vector<Message> long_history() {
  // User messages stand at the even indexes, 0 to 16, and 16 is the current one. Dropping 6 or 10
  // messages therefore leaves a user message at the front.
  std::vector<Message> conv;
  for (int i = 0; i < 8; ++i) {
    conv.push_back(Message::text(Role::User, std::string(984, 'u')));
    conv.push_back(Message::text(Role::Assistant, std::string(984, 'a')));
  }
  conv.push_back(Message::text(Role::User, std::string(984, 'q')));
  return conv;
}

TEST_F(AgentLoopTest, ContextOverflowRetriesWithShrinkingLimitThenGivesUp) {
  registry = std::make_shared<ToolRegistry>();  // no tools: only messages count
  conversation = long_history();
  // One error for the first request and one for each of two retries; the third ends the turn.
  for (int i = 0; i < 3; ++i) {
    provider->push_error(EngineError::context_window_exceeded("prompt is too long"));
  }
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::ContextWindowExceeded);
  EXPECT_EQ(r.error().text(),
            "the current turn alone doesn't fit in the model's context window; start a new "
            "session (provider said: prompt is too long)");
  EXPECT_EQ(provider->request_count(), 3u);
  // 17002 bytes at first; 3/4 of that keeps 11 messages; 3/4 of the next
  // keeps 7. Each retry is announced once, no new iteration starts, no Done.
  EXPECT_THAT(event_names(), ElementsAre("iteration 1", "trimmed 6", "trimmed 10"));
  auto requests = provider->requests();
  EXPECT_EQ(requests[0].messages.size(), 17u);
  // 17 messages less the 6 dropped. The note about them is the first block of the first message
  // kept, not a message of its own, so it does not add to the count.
  EXPECT_EQ(requests[1].messages.size(), 11u);
  EXPECT_EQ(std::get<TextBlock>(requests[1].messages[0].content.at(0)).text,
            "[6 earlier messages omitted to fit the context window]");
  EXPECT_EQ(requests[2].messages.size(), 7u);
  // Trimming shapes the requests only; the stored conversation keeps its full history.
  EXPECT_EQ(conversation, long_history());
}

// The conversation is the single message "hi", so there is nothing earlier to drop and no retry is
// made.
TEST_F(AgentLoopTest, ContextOverflowOfTheCurrentTurnAloneFailsAtOnce) {
  provider->push_error(EngineError::context_window_exceeded("too big"));
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Context window exceeded: the current turn alone doesn't fit in the model's context "
            "window; start a new session (provider said: too big)");
  EXPECT_EQ(provider->request_count(), 1u);
}

// The three requests are the full one that fails, the trimmed retry that calls the tool, and the
// one that carries the tool's result.
TEST_F(AgentLoopTest, ContextOverflowRecoveredByTrimmingStaysTrimmed) {
  registry = std::make_shared<ToolRegistry>();
  register_tool(*registry, test::fake_tool("t"));
  conversation = long_history();
  provider->push_error(EngineError::context_window_exceeded("too long"));
  provider->push_tool_calls({tool_use("c1", "t", "{}")});
  provider->push_text("done");
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, TurnOutcome::Completed);
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The limit stays for the rest of the turn: the next iteration's request is
  // trimmed the same way (the count did not change, so it is not announced
  // again).
  EXPECT_EQ(std::get<TextBlock>(requests[2].messages[0].content.at(0)).text,
            "[6 earlier messages omitted to fit the context window]");
  auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "trimmed 6"), 1);
}

// The error comes back as the provider gave it, after a single request, with no Done event and
// nothing added to the conversation.
TEST_F(AgentLoopTest, ProviderErrorsEndTheTurnUnchanged) {
  provider->push_error(EngineError::http(500, "down"));
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::http(500, "down"));
  EXPECT_THAT(event_names(), ElementsAre("iteration 1"));
  EXPECT_EQ(conversation.size(), 1u);
}

TEST_F(AgentLoopTest, ArchitectModeOffersAndRunsOnlyReadOnlyTools) {
  // run() prefers this executor over the registry, so it decides both which tools the request
  // offers and which calls may run.
  executor = std::make_shared<ScopedExecutor>(read_only_tool_names(*registry), registry);
  provider->push_tool_calls(
      {tool_use("c1", "write_file", "{}"), tool_use("c2", "read_file", "{}")});
  provider->push_text("planned");
  auto r = run();
  ASSERT_TRUE(r.has_value());
  auto tools = provider->requests().at(0).tools;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "read_file");
  // A tool kept from this turn is one the model was not offered: nobody is
  // asked about it. The two ran together and are stored in the order they
  // ended.
  ASSERT_EQ(conversation.size(), 5u);
  const bool c1_first = tool_result_of(conversation[2]).tool_call_id == "c1";
  // Here the scoped executor's own text is the result and is not marked as an error, unlike a call
  // to a tool that the plain registry does not know.
  EXPECT_EQ(tool_result_of(conversation[c1_first ? 2 : 3]),
            (ToolResultBlock{"c1", "write_file",
                             "Tool 'write_file' is not available to this agent. Available tools: "
                             "read_file",
                             false}));
  EXPECT_EQ(tool_result_of(conversation[c1_first ? 3 : 2]).content, "read_file ran with {}");
  ASSERT_EQ(handler->requests().size(), 1u);
  EXPECT_EQ(handler->requests()[0].tool_call_id, "c2");
}

}  // namespace
}  // namespace quillmar
