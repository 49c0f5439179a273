// The in-dispatcher commands' context filled from the application state.
#pragma once

#include <memory>

#include "app/ipc/in_dispatcher.hpp"
#include "app/state.hpp"

namespace quillmar::app::ipc {

// Every hook of InDispatcherContext answered from `state`. The context is
// owned by the dispatcher, which the state outlives, so the hooks hold the
// state weakly rather than keep it alive in a cycle; once the state is gone
// they answer as if nothing were selected or registered.
std::shared_ptr<const InDispatcherContext> in_dispatcher_context(
    const std::shared_ptr<AppState>& state);

}  // namespace quillmar::app::ipc
