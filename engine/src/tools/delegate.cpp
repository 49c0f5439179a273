/*
 * Runs a task in a separate agent loop and hands only the final text back to the calling agent. A
 * call is decoded, matched to a configured subagent or turned into an inline one, and given
 * settings derived from the parent's; those settings decide whether the parent's provider can be
 * reused. The loop starts from the task alone, so nothing of the parent's conversation reaches it.
 * Permission questions go through the parent's handler, or are refused if it has none. The
 * subagent list and configuration are immutable and shared between copies of the tool.
 */
#include "engine/tools/delegate.hpp"

#include <algorithm>

#include "engine/core/agent.hpp"
#include "engine/core/llm/factory.hpp"
#include "engine/core/permission.hpp"
#include "engine/tools/registry.hpp"

namespace quillmar {

namespace {

// Holds a call as decoded, before its fields are checked against each other. That exactly one of
// agent and system_prompt is set is enforced by choose_subagent, and the optional fields after
// system_prompt take effect only for an inline subagent.
struct DelegateArgs {
  std::string task;
  std::optional<std::string> agent;
  std::optional<std::string> system_prompt;
  // Unset means the parent's tools are inherited; an empty list is still a restriction.
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::uint64_t> max_iterations;
};

// Only task has to be present. Fields are read in order and the first one of the wrong type ends
// decoding with its error.
qm::json::Decoded<DelegateArgs> decode_delegate_args(qm::json::Value v) {
  static constexpr std::string_view kFields[] = {"task",  "agent",    "system_prompt", "tools",
                                                 "model", "provider", "max_iterations"};
  static constexpr qm::json::RecordSpec kSpec{"struct DelegateArgs", kFields, 1};
  auto r = TRY(qm::json::Record::open(v, kSpec));
  DelegateArgs a;
  a.task = TRY(r.required("task", qm::json::decode_string));
  a.agent = TRY(r.optional("agent", qm::json::decode_string));
  a.system_prompt = TRY(r.optional("system_prompt", qm::json::decode_string));
  a.tools = TRY(r.optional("tools", qm::json::seq_of(qm::json::decode_string)));
  a.model = TRY(r.optional("model", qm::json::decode_string));
  a.provider = TRY(r.optional("provider", qm::json::decode_string));
  a.max_iterations = TRY(r.optional("max_iterations", decode_usize));
  return a;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Begins with a blank line so the note stands apart from whatever answer the subagent did produce.
std::string unfinished(const std::string& name, std::string_view reason) {
  return "\n\n[Note: subagent '" + name + "' did not finish normally: " + std::string(reason) +
         ".]";
}

// A permission handler that refuses everything: what a subagent gets when its
// parent's context has no handler, so a missing handler never means "allow".
class RefuseAll final : public PermissionHandler {
 public:
  // Answers at once without looking at the request, so there is no wait for the stop token to
  // interrupt.
  PermissionDecision request(const PermissionRequest&, std::stop_token) const override {
    return PermissionDecision::RejectOnce;
  }
};

}  // namespace

// The subagents and the configuration are moved into shared constant objects, which lets
// new_delegate_tool reuse them without copying their contents.
DelegateTool::DelegateTool(ResolvedProvider provider_settings,
                           std::vector<SubagentDefinition> subagents, Config config,
                           std::shared_ptr<const ToolExecutor> tools,
                           std::shared_ptr<const LlmProvider> provider,
                           std::shared_ptr<HttpClientCache> http_clients)
    : provider_settings_(std::move(provider_settings)),
      subagents_(std::make_shared<const std::vector<SubagentDefinition>>(std::move(subagents))),
      config_(std::make_shared<const Config>(std::move(config))),
      tools_(std::move(tools)),
      provider_(std::move(provider)),
      http_clients_(std::move(http_clients)) {}

// Makes a tool for another provider while sharing the template's subagents, configuration,
// executor and HTTP client cache; the template is left unchanged. The provider and
// provider_settings passed in must describe the same model and effort, because execute compares
// against the settings to decide whether that provider can serve a subagent.
std::shared_ptr<DelegateTool> new_delegate_tool(const DelegateTool& tmpl,
                                                std::shared_ptr<const LlmProvider> provider,
                                                ResolvedProvider provider_settings) {
  std::shared_ptr<DelegateTool> copy(new DelegateTool());
  copy->provider_settings_ = std::move(provider_settings);
  copy->subagents_ = tmpl.subagents_;
  copy->config_ = tmpl.config_;
  copy->tools_ = tmpl.tools_;
  copy->provider_ = std::move(provider);
  copy->http_clients_ = tmpl.http_clients_;
  return copy;
}

// The description and the enum are both generated from the list that choose_subagent searches, so
// the names offered to the model are the ones a call can use.
ToolDefinition DelegateTool::definition() const {
  std::string description =
      "Delegate a self-contained task to a specialized subagent that runs independently with its "
      "own context, persona, and (optionally) its own model or restricted tool set. The subagent "
      "CANNOT see this conversation, so `task` must be a complete, standalone brief containing "
      "every detail it needs. Only its final answer is returned to you \u2014 its intermediate "
      "steps are not visible.\n\n"
      "Pick a pre-configured subagent by `agent` name, OR define an ephemeral one inline by "
      "providing `system_prompt` (with optional `tools`, `model`, `provider`, `max_iterations`). "
      "Inline subagents exist only for this one call and are not saved. Exactly one of `agent` "
      "or `system_prompt` is required.\n\n"
      "Available subagents:";
  if (subagents_->empty()) {
    description += "\n(none configured \u2014 define one inline via `system_prompt`)";
  }
  for (const auto& s : *subagents_) {
    description += "\n- `" + s.name + "`: ";
    description += s.description.empty() ? "(no description provided)" : s.description;
  }

  using J = nlohmann::ordered_json;
  J agent = J::object();
  agent["type"] = "string";
  agent["description"] =
      "Name of a pre-configured subagent to delegate to. Mutually exclusive with "
      "`system_prompt`.";
  // Left out when nothing is configured: an empty enum would allow no value at all.
  if (!subagents_->empty()) {
    J names = J::array();
    for (const auto& s : *subagents_) names.push_back(s.name);
    agent["enum"] = std::move(names);
  }
  auto string_property = [](std::string_view text) {
    J p = J::object();
    p["type"] = "string";
    p["description"] = text;
    return p;
  };
  J tools = J::object();
  tools["type"] = "array";
  // A braced list holding one pair that starts with a string is read by nlohmann as an object,
  // here {"type": "string"}, and not as an array.
  tools["items"] = J{{"type", "string"}};
  tools["description"] =
      "Inline subagent only: restrict it to this set of tool names. Omitted = it inherits your "
      "full tool set.";
  J max_iterations = J::object();
  max_iterations["type"] = "integer";
  max_iterations["description"] = "Inline subagent only: cap its agent-loop iterations.";

  // Insertion order is kept in the output, so the choice of subagent comes first and task last.
  J properties = J::object();
  properties["agent"] = std::move(agent);
  properties["system_prompt"] = string_property(
      "System prompt for an ephemeral inline subagent \u2014 its persona and instructions. "
      "Mutually exclusive with `agent`.");
  properties["tools"] = std::move(tools);
  properties["model"] =
      string_property("Inline subagent only: run it on this model instead of yours.");
  properties["provider"] = string_property(
      "Inline subagent only: provider for `model`. Only used when `model` is also set.");
  properties["max_iterations"] = std::move(max_iterations);
  properties["task"] = string_property(
      "A complete, self-contained description of the task. Include all context the subagent "
      "needs \u2014 it cannot see your conversation history.");

  J parameters = J::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  // Only task is required here. The either-or rule for agent and system_prompt is told in the
  // descriptions and enforced when the call runs.
  parameters["required"] = J::array({"task"});
  return new_tool_definition(std::string(kDelegateToolName), std::move(description),
                             std::move(parameters));
}

namespace {

// The subagent a call names (one of `subagents`) or defines inline; an
// inline one may not run more iterations than `parent_max_iterations`.
EngineResult<SubagentDefinition> choose_subagent(DelegateArgs& args,
                                                 const std::vector<SubagentDefinition>& subagents,
                                                 std::uint64_t parent_max_iterations) {
  if (args.agent && args.system_prompt) {
    return qm::Unexpected{EngineError::tool_execution(
        "Provide either 'agent' (a pre-configured subagent) or 'system_prompt' (an inline one), "
        "not both.")};
  }
  if (!args.agent && !args.system_prompt) {
    return qm::Unexpected{EngineError::tool_execution(
        "Missing subagent: provide 'agent' (a pre-configured subagent) or 'system_prompt' (an "
        "inline one).")};
  }
  // For a named subagent the call's own tools, model, provider and max_iterations are ignored; the
  // stored definition decides. The unknown-name error lists the valid names so the model can
  // correct itself on the next call.
  if (args.agent) {
    auto it = std::find_if(subagents.begin(), subagents.end(),
                           [&](const SubagentDefinition& s) { return s.name == *args.agent; });
    if (it == subagents.end()) {
      std::vector<std::string> names;
      for (const auto& s : subagents) names.push_back(s.name);
      return qm::Unexpected{EngineError::tool_execution(
          "Unknown subagent '" + *args.agent + "'. Available subagents: " + join(names) +
          ". Alternatively, define an inline subagent via 'system_prompt'.")};
    }
    // Returns a copy, so the list shared with other copies of the tool stays untouched. A limit
    // set in the stored definition is not capped by the parent's.
    return *it;
  }
  SubagentDefinition def;
  // This fixed name is what permission questions and the notes on unfinished answers will show.
  def.name = "inline";
  // The fields are moved out of args, which must not be read for them afterwards. The task is left
  // in place because execute still needs it.
  def.system_prompt = std::move(*args.system_prompt);
  def.model = std::move(args.model);
  def.provider = std::move(args.provider);
  def.tools = std::move(args.tools);
  if (args.max_iterations) {
    // With a parent limit of 20, a request for 50 gives 20 and a request for 5 gives 5. When none
    // is requested the field stays unset and the limit from the resolved settings applies.
    def.max_iterations = std::min(*args.max_iterations, parent_max_iterations);
  }
  return def;
}

// The subagent's settings: its own model when it names one, else the
// parent's; the parent's effort carries over only to the same model.
EngineResult<ResolvedProvider> subagent_settings(const SubagentDefinition& def,
                                                 const ResolvedProvider& parent,
                                                 const Config& config) {
  // Starting from a copy of the parent's settings means a definition without a model runs on the
  // parent's. A provider given without a model matches neither branch below and has no effect.
  ResolvedProvider settings = parent;
  if (def.model && def.provider) {
    settings = TRY(resolve_provider_with_model(config, *def.provider, *def.model));
  } else if (def.model) {
    settings = TRY(resolve_model(config, std::string_view(*def.model)));
  }
  // An effort set in the definition wins. Otherwise the parent's is restored when resolution led
  // back to the same provider and model, and a different model keeps the effort that resolution
  // gave it.
  if (def.effort) {
    settings.effort = *def.effort;
  } else if (settings.provider_name == parent.provider_name && settings.model == parent.model) {
    settings.effort = parent.effort;
  }
  // Applied last, since resolving a model replaces the whole settings object and would discard an
  // earlier value.
  if (def.max_iterations) settings.max_iterations = *def.max_iterations;
  return settings;
}

// The parent's context with a permission handler that names the subagent in
// its questions; a parent without a handler makes the subagent refuse every
// call, never allow it.
ToolContext subagent_context(const ToolContext& ctx, const std::string& name) {
  // Works on a copy, so the parent's own context keeps its original handler.
  ToolContext sub_ctx = ctx;
  std::shared_ptr<const PermissionHandler> parent = ctx.permission_handler;
  if (!parent) parent = std::make_shared<RefuseAll>();
  sub_ctx.permission_handler = std::make_shared<SubagentPermissionHandler>(name, parent);
  return sub_ctx;
}

// The subagent's answer, with a note for the parent when it did not finish
// normally.
std::string answer_with_note(TurnResult result, const std::string& name,
                             std::uint64_t max_iterations) {
  // Only the text is moved out; outcome is still valid for the switch below.
  std::string text = std::move(result.text);
  // Having no default case lets the compiler warn when a new TurnOutcome is added without being
  // handled here.
  switch (result.outcome) {
    case TurnOutcome::Completed:
    // A cancelled run gives back the text it had, with no note.
    case TurnOutcome::Cancelled:
      break;
    case TurnOutcome::IterationLimit:
      text += "\n\n[Note: subagent '" + name + "' reached its iteration limit (" +
              std::to_string(max_iterations) +
              ") before finishing \u2014 this answer may be incomplete.]";
      break;
    case TurnOutcome::OutputTokenLimit:
      text += unfinished(name, "the response was cut off at the output token limit (max_tokens)");
      break;
    case TurnOutcome::Refused:
      text += unfinished(name, "the model declined to respond");
      break;
    case TurnOutcome::EmptyResponse:
      text += unfinished(name, "the model returned an empty response");
      break;
  }
  return text;
}

}  // namespace

// Blocks until the subagent's loop ends. Failures to decode, choose, resolve or run come back as
// this tool's error, whereas a loop that stopped early still counts as success and carries a note.
EngineResult<std::string> DelegateTool::execute(std::string_view arguments,
                                                const ToolContext& ctx) const {
  DelegateArgs args = TRY(parse_tool_args(arguments, decode_delegate_args));
  const SubagentDefinition def =
      TRY(choose_subagent(args, *subagents_, provider_settings_.max_iterations));
  const ResolvedProvider settings = TRY(subagent_settings(def, provider_settings_, *config_));

  // The parent's provider serves the subagent unless it needs another model
  // or effort.
  std::shared_ptr<const LlmProvider> provider = provider_;
  const bool same_model = settings.provider_name == provider_settings_.provider_name &&
                          settings.model == provider_settings_.model;
  // Provider name, model and effort must all match for the parent's provider to be reused. A
  // different iteration limit does not need a new provider, as the loop receives it through
  // settings.
  if (!same_model || settings.effort != provider_settings_.effort) {
    // The client comes from the cache shared with the other copies of the tool, looked up by the
    // timeout of the subagent's settings.
    auto client = TRY(http_client_for_timeout(*http_clients_, settings.timeout_secs));
    provider = create_provider(settings, std::move(client));
  }
  std::shared_ptr<const ToolExecutor> executor = tools_;
  // The scoped executor wraps the parent's, so the list can narrow the parent's tools but names
  // nothing beyond them. The test is for a list being set, so an empty one also scopes.
  if (def.tools) executor = std::make_shared<ScopedExecutor>(*def.tools, tools_);

  std::optional<PromptInputs> prompt = PromptInputs{def.system_prompt, {}};
  // The task is the whole starting conversation, which is why the description insists on a
  // complete brief.
  std::vector<Message> conversation{Message::text(Role::User, std::move(args.task))};
  // The callback discards the subagent's events, so its intermediate steps are not passed on
  // through it.
  TurnResult result =
      TRY(run_agent_loop(provider, executor, settings, conversation,
                         subagent_context(ctx, def.name), prompt, [](const AgentEvent&) {}));
  // Passes the same limit the loop ran with, so a note about reaching it quotes the right number.
  return answer_with_note(std::move(result), def.name, settings.max_iterations);
}

}  // namespace quillmar
