/*
 * Puts one extra tool on top of an existing executor without changing it. Calls and trait queries
 * for that tool's name go to the tool, and the rest pass to the inner executor.
 */
#include "engine/tools/registry.hpp"

namespace quillmar {

// The name is read through tool before tool is moved from. Members initialise in declaration
// order, so name_ must stay declared ahead of tool_.
OverlayExecutor::OverlayExecutor(std::shared_ptr<const ToolExecutor> inner,
                                 std::shared_ptr<const Tool> tool)
    : name_(tool->definition().name), inner_(std::move(inner)), tool_(std::move(tool)) {}

std::vector<ToolDefinition> OverlayExecutor::definitions() const {
  auto defs = inner_->definitions();
  for (auto& d : defs) {
    if (d.name == name_) {
      // A tool of the same name is replaced in place, keeping its position in the list.
      d = tool_->definition();
      return defs;
    }
  }
  defs.push_back(tool_->definition());
  return defs;
}

EngineResult<std::string> OverlayExecutor::execute(std::string_view name,
                                                   std::string_view arguments,
                                                   const ToolContext& ctx) const {
  if (name == name_) return tool_->execute(arguments, ctx);
  return inner_->execute(name, arguments, ctx);
}

EngineResult<std::string> OverlayExecutor::refuse_unoffered(std::string_view name) const {
  return inner_->refuse_unoffered(name);
}

ToolTraits OverlayExecutor::traits(std::string_view name) const {
  if (name == name_) return tool_->traits();
  return inner_->traits(name);
}

}  // namespace quillmar
