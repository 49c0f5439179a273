/*
 * Wraps another executor and narrows it to a list of allowed names: definitions are filtered, and
 * calls to other names are answered here without reaching the inner executor.
 */
#include <algorithm>

#include "engine/tools/registry.hpp"

namespace quillmar {

// `inner` must not be null, since the methods dereference it unchecked.
ScopedExecutor::ScopedExecutor(std::vector<std::string> allowed,
                               std::shared_ptr<const ToolExecutor> inner)
    : allowed_(std::move(allowed)), inner_(std::move(inner)) {}

bool ScopedExecutor::is_allowed(std::string_view name) const {
  return std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
}

std::vector<ToolDefinition> ScopedExecutor::definitions() const {
  auto defs = inner_->definitions();
  std::erase_if(defs, [&](const ToolDefinition& d) { return !is_allowed(d.name); });
  return defs;
}

EngineResult<std::string> ScopedExecutor::execute(std::string_view name, std::string_view arguments,
                                                  const ToolContext& ctx) const {
  if (is_allowed(name)) return inner_->execute(name, arguments, ctx);
  // The refusal is a successful result holding text, not an EngineError, so callers see it as
  // ordinary tool output.
  return refusal(name);
}

EngineResult<std::string> ScopedExecutor::refuse_unoffered(std::string_view name) const {
  if (is_allowed(name)) return inner_->refuse_unoffered(name);
  return refusal(name);
}

// With "read_file" and "search" allowed, the text ends in "Available tools: read_file, search".
std::string ScopedExecutor::refusal(std::string_view name) const {
  std::string text = "Tool '";
  text += name;
  text += "' is not available to this agent. Available tools: ";
  for (std::size_t i = 0; i < allowed_.size(); ++i) {
    if (i > 0) text += ", ";
    text += allowed_[i];
  }
  return text;
}

// Not filtered by the allowed list: a disallowed name still gets the inner executor's traits.
ToolTraits ScopedExecutor::traits(std::string_view name) const {
  return inner_->traits(name);
}

// Names keep the order of definitions(), so a scoped executor yields only allowed ones.
std::vector<std::string> read_only_tool_names(const ToolExecutor& executor) {
  std::vector<std::string> names;
  for (const auto& d : executor.definitions()) {
    if (executor.traits(d.name).read_only) names.push_back(d.name);
  }
  return names;
}

}  // namespace quillmar
