// The `edit_file` tool: replaces an exact piece of a file's text, once or
// everywhere, refusing a piece that is missing or ambiguous.
#pragma once

#include <memory>

#include "engine/tools/tool.hpp"

namespace quillmar {

// The stateless tool: not read-only, kind edit. `execute` blocks; only the
// client requests watch the cancellation token. A refused edit writes
// nothing.
std::shared_ptr<const Tool> make_edit_file_tool();

}  // namespace quillmar
