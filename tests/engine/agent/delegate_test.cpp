/*
 * Runs the delegate tool end to end against a scripted provider: real subagent loops, fake model
 * replies. A test queues replies on the fixture's provider, builds a tool over the parent's
 * settings, config and registry, and passes it raw JSON arguments. It then checks the returned
 * string, the requests the provider recorded and, where permissions matter, the questions the
 * handler received. Replies have to be queued before the run, which returns once the subagent has
 * ended. The fixture's members are read when the tool or the context is built, so a test that
 * swaps one must do it first.
 */
#include "engine/tools/delegate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/agent.hpp"
#include "engine/core/permission.hpp"
#include "engine/tools/registry.hpp"
#include "test_tools.hpp"
#include "testing/fake_provider.hpp"

namespace quillmar {
namespace {

using qm::testing::fake_reply;
using qm::testing::FakeProvider;
using qm::testing::tool_use;
using ::testing::ElementsAre;

// Leaves model, provider and iteration limit unset. Tests that use such a definition as it is rely
// on it running on the parent's provider, which is the fake one.
SubagentDefinition subagent(std::string name, std::string description = "",
                            std::string prompt = "You are a subagent.") {
  SubagentDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.system_prompt = std::move(prompt);
  return d;
}

class DelegateTest : public ::testing::Test {
 protected:
  DelegateTest() {
    // Provider and model name the config entry below and one of its models, so a subagent that
    // asks for the same pair can be matched with the parent's running provider.
    parent_settings.provider_name = "main";
    parent_settings.model = "m1";
    parent_settings.effort = Effort::High;
    parent_settings.max_iterations = 5;

    ProviderConfig main;
    // No test starts a server here. A run that wrongly built its own client from this entry would
    // miss the scripted reply instead of passing unnoticed.
    main.api_base = "http://127.0.0.1:9";
    main.default_model = "m1";
    main.models = {"m1", "m2"};
    config.default_provider = "main";
    config.providers["main"] = main;

    register_tool(*tools, test::fake_tool("read_file", test::kReadTraits));
    register_tool(*tools, test::fake_tool("write_file", edit_tool_traits()));
  }

  std::shared_ptr<DelegateTool> tool(std::vector<SubagentDefinition> subagents = {}) {
    return std::make_shared<DelegateTool>(parent_settings, std::move(subagents), config, tools,
                                          provider, http_clients);
  }

  // Every context takes its token from the one `cancel` source, so a stop requested there reaches
  // a run already in progress.
  ToolContext context() {
    return ToolContext{cancel.get_token(), handler, "/work", std::filesystem::path("/work"),
                       local_only_file_system()};
  }

  EngineResult<std::string> run(const DelegateTool& t, std::string_view args) {
    return t.execute(args, context());
  }

  ResolvedProvider parent_settings;
  Config config;
  std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<HttpClientCache> http_clients = std::make_shared<HttpClientCache>();
  std::shared_ptr<const PermissionHandler> handler = std::make_shared<test::RecordingHandler>();
  std::stop_source cancel;
};

TEST_F(DelegateTest, DefinitionListsConfiguredSubagents) {
  auto none = tool()->definition();
  EXPECT_EQ(none.name, "delegate_task");
  EXPECT_TRUE(none.description.ends_with(
      "\n\nAvailable subagents:\n(none configured \u2014 define one inline via `system_prompt`)"));
  // With nothing configured the enum is left out altogether, rather than being present and empty.
  EXPECT_FALSE(none.parameters["properties"]["agent"].contains("enum"));
  // Compared as text, so key order counts too: type, properties, required is not alphabetical, and
  // the schema needs a JSON type that keeps insertion order.
  EXPECT_EQ(
      none.parameters.dump(),
      R"({"type":"object","properties":{)"
      R"("agent":{"type":"string","description":"Name of a pre-configured subagent to delegate to. Mutually exclusive with `system_prompt`."},)"
      R"("system_prompt":{"type":"string","description":"System prompt for an ephemeral inline subagent — its persona and instructions. Mutually exclusive with `agent`."},)"
      R"("tools":{"type":"array","items":{"type":"string"},"description":"Inline subagent only: restrict it to this set of tool names. Omitted = it inherits your full tool set."},)"
      R"("model":{"type":"string","description":"Inline subagent only: run it on this model instead of yours."},)"
      R"("provider":{"type":"string","description":"Inline subagent only: provider for `model`. Only used when `model` is also set."},)"
      R"("max_iterations":{"type":"integer","description":"Inline subagent only: cap its agent-loop iterations."},)"
      R"("task":{"type":"string","description":"A complete, self-contained description of the task. Include all context the subagent needs — it cannot see your conversation history."}},)"
      R"("required":["task"]})");
  EXPECT_TRUE(none.description.starts_with(
      "Delegate a self-contained task to a specialized subagent that runs independently"));

  // The second definition has an empty description, which is the case that brings out the
  // placeholder text.
  auto two = tool({subagent("docs", "Writes docs"), subagent("review")})->definition();
  EXPECT_TRUE(two.description.ends_with(
      "Available subagents:\n- `docs`: Writes docs\n- `review`: (no description provided)"));
  EXPECT_EQ(two.parameters["properties"]["agent"]["enum"].dump(), R"(["docs","review"])");
  EXPECT_EQ(tool()->traits(), other_tool_traits());
}

TEST_F(DelegateTest, ArgumentAndChoiceErrors) {
  auto t = tool({subagent("docs"), subagent("review")});
  // The kind tells the stages apart: Parse when the arguments cannot be decoded, ToolExecution
  // when the choice of subagent is invalid, Config when the model cannot be resolved.
  struct Case {
    std::string_view args;
    EngineErrorKind kind;
    std::string_view text;
  };
  // Columns count from 1 and show where parsing stopped. `{"agent":"docs"}` has 16 characters, so
  // the missing task is noticed at the closing brace; in the third case the 2 of -2 is character
  // 31. A null agent or system_prompt counts as absent, and names are case-sensitive, so Docs does
  // not find docs.
  const Case cases[] = {
      {"nope", EngineErrorKind::Parse,
       "failed to parse arguments: expected ident at line 1 column 2"},
      {R"({"agent":"docs"})", EngineErrorKind::Parse,
       "failed to parse arguments: missing field `task` at line 1 column 16"},
      {R"({"task":"t","max_iterations":-2,"system_prompt":"p"})", EngineErrorKind::Parse,
       "failed to parse arguments: invalid value: integer `-2`, expected usize at line 1 column "
       "31"},
      {R"({"task":"t","agent":"docs","system_prompt":"p"})", EngineErrorKind::ToolExecution,
       "Provide either 'agent' (a pre-configured subagent) or 'system_prompt' (an inline one), "
       "not both."},
      {R"({"task":"t","agent":null,"system_prompt":null})", EngineErrorKind::ToolExecution,
       "Missing subagent: provide 'agent' (a pre-configured subagent) or 'system_prompt' (an "
       "inline one)."},
      {R"({"task":"t","agent":"Docs"})", EngineErrorKind::ToolExecution,
       "Unknown subagent 'Docs'. Available subagents: docs, review. Alternatively, define an "
       "inline subagent via 'system_prompt'."},
      {R"({"task":"t","system_prompt":"p","model":"nope"})", EngineErrorKind::Config,
       "Model 'nope' not found in any provider. Check the [providers] section in your config "
       "file."},
  };
  for (const auto& c : cases) {
    auto r = run(*t, c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().kind(), c.kind) << c.args;
    EXPECT_EQ(r.error().text(), c.text) << c.args;
  }
  // All of these errors are found before the subagent's loop starts, so the model is not called
  // once.
  EXPECT_EQ(provider->request_count(), 0u);
  EXPECT_EQ(run(*tool(), R"({"task":"t","agent":"x"})").error().text(),
            "Unknown subagent 'x'. Available subagents: . Alternatively, define an inline "
            "subagent via 'system_prompt'.");
}

TEST_F(DelegateTest, InlineSubagentIsScopedAndCappedByTheParentsLimit) {
  // `handler` has the type of the base interface, so the recorder keeps its own pointer for
  // reading the questions afterwards.
  auto recording = std::make_shared<test::RecordingHandler>();
  handler = recording;
  // Six replies for a limit of five: a loop that ran past its limit would show up as a sixth
  // request. Each reply pairs a call outside the allowed list with one inside it.
  for (int i = 0; i < 6; ++i) {
    provider->push_tool_calls({tool_use("s" + std::to_string(i), "write_file", "{}"),
                               tool_use("r" + std::to_string(i), "read_file", "{}")});
  }
  auto r =
      run(*tool(), R"({"task":"Summarise X","system_prompt":"You summarise.",)"
                   R"("tools":["read_file","delegate_task"],"max_iterations":50,"agent":null})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The smaller limit wins: 50 is asked for, the parent has 5, so 5 applies. The scripted replies
  // hold only tool calls, so the answer before the note is empty and the result begins with the
  // blank line.
  EXPECT_EQ(*r,
            "\n\n[Note: subagent 'inline' reached its iteration limit (5) before finishing \u2014 "
            "this answer may be incomplete.]");
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 5u);
  // The subagent sees its own system prompt and the task, nothing of the parent.
  ASSERT_EQ(requests[0].messages.size(), 2u);
  const auto& system = std::get<TextBlock>(requests[0].messages[0].content.at(0)).text;
  EXPECT_TRUE(system.ends_with("The user has given you the following identity:\n\nYou summarise."));
  EXPECT_EQ(requests[0].messages[1], Message::text(Role::User, "Summarise X"));
  // `delegate_task` was on the requested list but is not in this registry, so only `read_file` is
  // offered. The refusal text below still repeats the list as it was given.
  ASSERT_EQ(requests[0].tools.size(), 1u);
  EXPECT_EQ(requests[0].tools[0].name, "read_file");
  // Its calls outside the list are refused without a question, and its
  // questions carry its name.
  const auto& refused = std::get<ToolResultBlock>(requests[1].messages[3].content.at(0));
  // In the second request, message 0 is the system prompt, 1 the task, 2 the assistant's two calls
  // and 3 the first result, here the refused write.
  EXPECT_EQ(refused.content,
            "Tool 'write_file' is not available to this agent. Available tools: read_file, "
            "delegate_task");
  auto asked = recording->requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].subagent, "inline");
  for (const auto& q : asked) EXPECT_EQ(q.tool_name, "read_file");
}

TEST_F(DelegateTest, InlineProviderWithoutModelAndEmptyToolListUseTheParentsProvider) {
  provider->push_tool_calls({tool_use("s1", "read_file", "{}")});
  provider->push_text("the answer");
  // The provider name is in no config entry, yet the run succeeds, because without a model it is
  // not looked at. An empty tool list means no tools at all, unlike an omitted one, which inherits
  // the parent's.
  auto r = run(*tool(), R"({"task":"t","system_prompt":"p","provider":"elsewhere","tools":[]})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "the answer");
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].tools.empty());
  // The model called a tool it was never offered. The call gets a refusal as its result, with
  // nothing after the colon, and the loop goes on to the final text.
  EXPECT_EQ(std::get<ToolResultBlock>(requests[1].messages[3].content.at(0)).content,
            "Tool 'read_file' is not available to this agent. Available tools: ");
}

TEST_F(DelegateTest, ConfiguredSubagentOnTheParentsModelSharesItsProviderAndEffort) {
  // The provider entry's own effort is "default"; the session runs "high".
  // Only when the parent's effort is carried over do name, model and effort
  // all match, so the shared (fake) provider is used rather than a new client
  // for the unreachable api_base.
  auto def = subagent("docs", "d", "Write docs.");
  def.model = "m1";
  def.provider = "main";
  def.max_iterations = 50;  // a configured subagent is not capped
  provider->push_text("docs written");
  // `tools` and `model` in the call are for inline subagents. `m2` does exist in the config, so an
  // override that was obeyed would resolve and move the run away from the fake provider.
  auto r = run(*tool({def}), R"({"task":"t","agent":"docs","tools":["nothing"],"model":"m2"})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "docs written");
  ASSERT_EQ(provider->request_count(), 1u);
  EXPECT_EQ(provider->requests()[0].tools.size(), 2u);  // the call's `tools` is ignored
}

TEST_F(DelegateTest, UnfinishedRunsCarryANote) {
  struct Case {
    std::function<void(FakeProvider&)> script;
    std::string expected;
  };
  // The expected string is the model's text, a blank line and the note. With empty text the
  // separator stays, so that result starts with two newlines.
  const std::vector<Case> cases = {
      {[](FakeProvider& p) { p.push_text("no", StopReason::refusal()); },
       "no\n\n[Note: subagent 'docs' did not finish normally: the model declined to respond.]"},
      {[](FakeProvider& p) { p.push_text("", StopReason::end_turn()); },
       "\n\n[Note: subagent 'docs' did not finish normally: the model returned an empty "
       "response.]"},
      {[](FakeProvider& p) { p.push_text("half", StopReason::max_tokens()); },
       "half\n\n[Note: subagent 'docs' did not finish normally: the response was cut off at the "
       "output token limit (max_tokens).]"},
  };
  for (const auto& c : cases) {
    // A new fake per case keeps scripts apart. It must be in place before tool() is called, which
    // hands over whatever provider the member holds then.
    provider = std::make_shared<FakeProvider>();
    c.script(*provider);
    auto r = run(*tool({subagent("docs")}), R"({"task":"t","agent":"docs"})");
    // An unfinished run still counts as success for the caller; only the note tells it from a
    // complete answer.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(DelegateTest, SubagentAnswersForAlwaysCoverTheParentsLaterCalls) {
  auto user = std::make_shared<test::RecordingHandler>(
      [](const PermissionRequest&, std::stop_token) { return PermissionDecision::AllowAlways; });
  // The set of always allowed tools is empty, so the write has to be asked about, and the record
  // of decisions starts empty, so the answer can only come from the user.
  auto policy = std::make_shared<PermissionPolicy>(user, std::make_shared<PermissionDecisions>(),
                                                   std::make_shared<AlwaysAllowedTools>(), tools);
  handler = policy;
  provider->push_tool_calls({tool_use("c1", "write_file", R"({"path":"a"})")});
  provider->push_text("done");
  auto r = run(*tool({subagent("reviewer")}), R"({"task":"t","agent":"reviewer"})");
  ASSERT_TRUE(r.has_value());
  auto asked = user->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (PermissionRequest{"c1", "write_file", R"({"path":"a"})", "reviewer"}));
  // The parent's call has other arguments and no subagent name, yet the earlier answer covers it,
  // because a tool that is not the shell is remembered by name alone.
  EXPECT_EQ(policy->request({"p1", "write_file", "{}", std::nullopt}, {}),
            PermissionDecision::AllowAlways);
  EXPECT_EQ(user->requests().size(), 1u);
}

TEST_F(DelegateTest, CancellationEndsTheSubagentWithItsTextSoFar) {
  // The stop is requested from inside the model call, so it always lands in mid-request. The
  // captured copy of the stop source shares its state with `cancel`, and the wait ends only once
  // the stop has reached the token the loop passed down.
  provider->push(
      [source = cancel](const qm::testing::FakeRequest&, const ChunkSender&, std::stop_token stop) {
        source.request_stop();
        test::wait_for_stop(stop);
        return EngineResult<LlmResponse>(qm::Unexpected{EngineError::request("abandoned")});
      });
  auto r = run(*tool({subagent("docs")}), R"({"task":"t","agent":"docs"})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Nothing was streamed before the stop, so the text so far is empty. The result carries neither
  // a note nor the provider's error.
  EXPECT_EQ(*r, "");
}

TEST_F(DelegateTest, PerTurnCopyTakesTheSessionsProviderAndLeavesTheTemplate) {
  auto tmpl = tool({subagent("docs")});
  auto session_provider = std::make_shared<FakeProvider>();
  ResolvedProvider session = parent_settings;
  session.model = "m2";
  // The session differs from the template in both provider and model, so the checks below can tell
  // which of the two objects holds what.
  auto copy = new_delegate_tool(*tmpl, session_provider, session);
  EXPECT_EQ(copy->provider_settings().model, "m2");
  EXPECT_EQ(copy->provider(), session_provider);
  EXPECT_EQ(tmpl->provider_settings().model, "m1");
  EXPECT_EQ(tmpl->provider(), provider);
  // The model must be offered the same tool whichever object ends up running it.
  EXPECT_EQ(copy->definition(), tmpl->definition());

  // Over the registry, the copy takes the registered tool's place.
  auto registry = std::make_shared<ToolRegistry>(*tools);
  register_tool(*registry, tmpl);
  OverlayExecutor turn(registry, copy);
  session_provider->push_text("from the session's model");
  auto r = turn.execute("delegate_task", R"({"task":"t","agent":"docs"})", context());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "from the session's model");
  // Had the registered template run instead of the copy, its request would have gone to the
  // fixture's provider.
  EXPECT_EQ(provider->request_count(), 0u);
}

}  // namespace
}  // namespace quillmar
