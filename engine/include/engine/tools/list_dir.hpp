// The `list_dir` tool: the immediate entries of one directory, sorted by
// name, at most 500 of them.
#pragma once

#include <memory>

#include "engine/tools/tool.hpp"

namespace quillmar {

// The stateless tool: read-only, kind read. `execute` blocks and runs to its
// end (it does not watch the cancellation token); memory stays bounded
// however large the directory.
std::shared_ptr<const Tool> make_list_dir_tool();

}  // namespace quillmar
