// The engine's set of tools, ordered by name, and the two executors that
// change what a turn sees of it without copying a tool: an overlay that puts
// one tool over an executor, and a scope that lets only listed names through.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool.hpp"

namespace quillmar {

// Tools by name, in byte order of the names. Filled while the engine is
// built (not thread-safe then); shared read-only afterwards, when every
// operation is safe from any number of threads. Copying it copies handles.
class ToolRegistry final : public ToolExecutor {
 public:
  // One definition per tool, in name order, each built now.
  std::vector<ToolDefinition> definitions() const override;
  // ToolExecution "Unknown tool: <name>" for a name that is not registered;
  // otherwise the tool's own outcome, unchanged.
  EngineResult<std::string> execute(std::string_view name, std::string_view arguments,
                                    const ToolContext& ctx) const override;
  ToolTraits traits(std::string_view name) const override;

  // Files `tool` under the name its definition gives; a tool already there
  // under that name is released.
  void insert(std::shared_ptr<const Tool> tool);
  std::shared_ptr<const Tool> find(std::string_view name) const;
  std::size_t size() const noexcept { return tools_.size(); }
  bool empty() const noexcept { return tools_.empty(); }

 private:
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
};

inline void register_tool(ToolRegistry& registry, std::shared_ptr<const Tool> tool) {
  registry.insert(std::move(tool));
}

// One tool over another executor: the tool's definition takes the place of
// the inner executor's definition of the same name (or comes last), and calls
// and traits of that name go to the tool. Thread-safe like its parts.
class OverlayExecutor final : public ToolExecutor {
 public:
  // The overlay's name is read from the tool's definition once, here.
  OverlayExecutor(std::shared_ptr<const ToolExecutor> inner, std::shared_ptr<const Tool> tool);

  std::vector<ToolDefinition> definitions() const override;
  EngineResult<std::string> execute(std::string_view name, std::string_view arguments,
                                    const ToolContext& ctx) const override;
  ToolTraits traits(std::string_view name) const override;
  EngineResult<std::string> refuse_unoffered(std::string_view name) const override;

  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  std::shared_ptr<const ToolExecutor> inner_;
  std::shared_ptr<const Tool> tool_;
};

// Only the listed tools of another executor. A call to a name outside the
// list never reaches the inner executor and gets a refusal as a normal
// result text; traits pass through for every name. Thread-safe.
class ScopedExecutor final : public ToolExecutor {
 public:
  ScopedExecutor(std::vector<std::string> allowed, std::shared_ptr<const ToolExecutor> inner);

  // The inner executor's definitions whose name is listed, in its order.
  std::vector<ToolDefinition> definitions() const override;
  EngineResult<std::string> execute(std::string_view name, std::string_view arguments,
                                    const ToolContext& ctx) const override;
  ToolTraits traits(std::string_view name) const override;
  // The refusal execute gives a name outside the list.
  EngineResult<std::string> refuse_unoffered(std::string_view name) const override;

  const std::vector<std::string>& allowed() const noexcept { return allowed_; }

 private:
  bool is_allowed(std::string_view name) const;
  std::string refusal(std::string_view name) const;

  std::vector<std::string> allowed_;
  std::shared_ptr<const ToolExecutor> inner_;
};

// The names of the inner executor's tools whose traits are read-only, in its
// definition order: the tool list of architect mode.
std::vector<std::string> read_only_tool_names(const ToolExecutor& executor);

}  // namespace quillmar
