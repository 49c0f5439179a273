// The memory all agents share: the four tools over it (`remember_shared`,
// `search_shared_memory`, `edit_shared_memory`, `forget_shared`) and the
// source that decides, each time an agent's engine is built, whether that
// agent gets them.
//
// The tools follow the argument and note-length rules of the agent's own
// memory tools (engine/rag/tool.hpp). Each holds one shared handle to the
// shared service and nothing else; calls block until the service is done
// and any number may run at once (the service serialises the store work).
// A note saved, changed or deleted through one agent is visible at once to
// every other agent's tools.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace quillmar {
class MemoryService;  // engine/rag/memory.hpp
class Tool;           // engine/tools/tool.hpp
}  // namespace quillmar

namespace quillmar::app {

struct ProfileRuntime;  // app/state.hpp

// The results count of a search that names none, and the bounds a given one
// is brought within.
inline constexpr unsigned kSharedSearchDefaultTopK = 5;
inline constexpr unsigned kSharedSearchMaxTopK = 20;

// The four tools over `service`, in the order remember_shared,
// search_shared_memory, edit_shared_memory, forget_shared: new objects on
// every call. `service` must not be null.
std::vector<std::shared_ptr<const Tool>> shared_memory_tools(
    const std::shared_ptr<MemoryService>& service);

// What an embedded connection asks for extra tools at every start and
// restart (EmbeddedStartOptions::extra_tools).
using ExtraToolsSource = std::function<std::vector<std::shared_ptr<const Tool>>()>;

// The extra-tools source of one of `profile`'s connections: it holds the
// profile's switch and its handle on the shared service, and each call
// answers shared_memory_tools() when the service is there and the switch is
// on at that moment, and nothing otherwise. So a change of the switch
// reaches a running connection when its engine is next built. Cheap; never
// blocks; callable from any thread.
ExtraToolsSource shared_memory_tool_source(const ProfileRuntime& profile);

}  // namespace quillmar::app
