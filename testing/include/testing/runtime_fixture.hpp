// A runtime state for tests, filled by hand instead of by the engine client
// builder, so that runtime and protocol tests need neither configuration
// files nor real providers.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "engine/config.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/tools/delegate.hpp"
#include "engine/tools/registry.hpp"

namespace qm::testing {

// Two providers, each on an address where nothing listens:
//  "fake"  (default): models "m1" (default) and "m2", effort default;
//  "other":           model "o1" (default), effort medium.
inline quillmar::Config test_runtime_config() {
  quillmar::Config config;
  config.default_provider = "fake";
  config.max_iterations = 10;
  quillmar::ProviderConfig fake;
  fake.kind = quillmar::ProviderKind::OpenAiCompatible;
  fake.api_base = "http://127.0.0.1:9/v1";
  fake.default_model = "m1";
  fake.models = {"m1", "m2"};
  config.providers.emplace("fake", fake);
  quillmar::ProviderConfig other = fake;
  other.default_model = "o1";
  other.models = {"o1"};
  other.effort = quillmar::Effort::Medium;
  config.providers.emplace("other", other);
  return config;
}

// A runtime rooted in `dir`: work directory dir/work, data directory dir/data
// with history/ and skills/ created, the default provider instance
// `provider` (any LlmProvider, usually a FakeProvider), `tools` as the
// registry (empty when null) and a delegate template over it.
inline std::shared_ptr<quillmar::RuntimeState> make_test_runtime(
    const std::filesystem::path& dir, std::shared_ptr<const quillmar::LlmProvider> provider,
    std::shared_ptr<quillmar::ToolRegistry> tools = nullptr,
    quillmar::Config config = test_runtime_config()) {
  namespace fs = std::filesystem;
  auto rt = std::make_shared<quillmar::RuntimeState>();
  rt->config = std::move(config);
  rt->default_resolved = quillmar::resolve_model(rt->config, std::nullopt).value();
  rt->provider = std::move(provider);
  rt->work_dir = dir / "work";
  rt->data_dir = dir / "data";
  rt->config_file = rt->data_dir / "config.toml";
  rt->files.history_dir = rt->data_dir / "history";
  rt->files.skills_dir = rt->data_dir / "skills";
  rt->files.system_prompt_path = rt->data_dir / "system.md";
  rt->files.default_skills = rt->config.default_skills;
  fs::create_directories(rt->work_dir);
  fs::create_directories(rt->files.history_dir);
  fs::create_directories(rt->files.skills_dir);
  if (!tools) tools = std::make_shared<quillmar::ToolRegistry>();
  rt->delegate_template = std::make_shared<quillmar::DelegateTool>(
      rt->default_resolved, std::vector<quillmar::SubagentDefinition>{}, rt->config, tools,
      rt->provider, rt->http_clients);
  rt->tools = std::move(tools);
  rt->always_allowed_tools = std::make_shared<const quillmar::AlwaysAllowedTools>(
      rt->config.always_allowed_tools.begin(), rt->config.always_allowed_tools.end());
  return rt;
}

}  // namespace qm::testing
