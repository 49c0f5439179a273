// `delegate_task`: hands a self-contained task to a subagent (configured, or
// defined inline by the call) and returns only its final answer. A subagent
// run is a full turn of the agent loop with its own conversation, sharing
// the parent turn's cancellation, directories, file access and permission
// policy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/core/llm/provider.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/subagents.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

inline constexpr std::string_view kDelegateToolName = "delegate_task";

// Immutable once built; copies for a turn share the subagents and the
// configuration with the template. execute() may run concurrently.
class DelegateTool final : public Tool {
 public:
  // `tools` is what subagents work with: the engine's tools without
  // `delegate_task` itself, so subagents cannot delegate further.
  // `http_clients` serves subagents that need a provider of their own.
  DelegateTool(ResolvedProvider provider_settings, std::vector<SubagentDefinition> subagents,
               Config config, std::shared_ptr<const ToolExecutor> tools,
               std::shared_ptr<const LlmProvider> provider,
               std::shared_ptr<HttpClientCache> http_clients);

  // Lists the configured subagents in its description.
  ToolDefinition definition() const override;
  // Blocks for the whole subagent run. Errors: Parse for arguments that do
  // not parse; ToolExecution for a missing, doubled or unknown subagent
  // choice; a resolver's or the subagent loop's error unchanged.
  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override;
  // Not read-only, not shell, kind other: never offered in architect mode.
  ToolTraits traits() const override { return other_tool_traits(); }

  const ResolvedProvider& provider_settings() const noexcept { return provider_settings_; }
  const std::vector<SubagentDefinition>& subagents() const noexcept { return *subagents_; }
  const std::shared_ptr<const LlmProvider>& provider() const noexcept { return provider_; }
  const std::shared_ptr<const ToolExecutor>& tools() const noexcept { return tools_; }

 private:
  friend std::shared_ptr<DelegateTool> new_delegate_tool(const DelegateTool&,
                                                         std::shared_ptr<const LlmProvider>,
                                                         ResolvedProvider);
  DelegateTool() = default;

  ResolvedProvider provider_settings_;
  std::shared_ptr<const std::vector<SubagentDefinition>> subagents_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<const ToolExecutor> tools_;
  std::shared_ptr<const LlmProvider> provider_;
  std::shared_ptr<HttpClientCache> http_clients_;
};

// A copy of `tmpl` bound to another provider and its settings (a session's
// current model for one turn); the template is left unchanged.
std::shared_ptr<DelegateTool> new_delegate_tool(const DelegateTool& tmpl,
                                                std::shared_ptr<const LlmProvider> provider,
                                                ResolvedProvider provider_settings);

}  // namespace quillmar
