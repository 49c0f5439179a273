/*
 * Keeps tools under the names their own definitions give, and answers listing, running and trait
 * queries by looking a name up in that one map.
 */
#include "engine/tools/registry.hpp"

namespace quillmar {

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

EngineResult<std::string> ToolRegistry::execute(std::string_view name, std::string_view arguments,
                                                const ToolContext& ctx) const {
  auto tool = find(name);
  // An unknown name comes back as an error result, whereas traits() falls back to
  // other_tool_traits().
  if (!tool)
    return qm::Unexpected{EngineError::tool_execution("Unknown tool: " + std::string(name))};
  return tool->execute(arguments, ctx);
}

ToolTraits ToolRegistry::traits(std::string_view name) const {
  auto tool = find(name);
  return tool ? tool->traits() : other_tool_traits();
}

// A null tool is ignored; a tool whose name is already present replaces the earlier one.
void ToolRegistry::insert(std::shared_ptr<const Tool> tool) {
  if (!tool) return;
  std::string name = tool->definition().name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<const Tool> ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

}  // namespace quillmar
