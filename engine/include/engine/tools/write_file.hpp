// The `write_file` tool, and the whole-file write that it and `edit_file`
// share: through the client's editor when it can write files, on the local
// disk otherwise.
#pragma once

#include <memory>
#include <string_view>

#include "engine/error.hpp"
#include "engine/tools/paths.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

// The stateless tool: not read-only, kind edit. `execute` blocks; only the
// client request watches the cancellation token ("file write cancelled").
std::shared_ptr<const Tool> make_write_file_tool();

// Gives the file that `resolved` names (resolved from `requested`) the
// content `content`: the client writes it when it can; otherwise the missing
// parent directories are created and the file is created or truncated and
// written in place. Errors: the client's error as it is; ToolExecution "file
// write cancelled"; Io for the local steps. Blocking.
EngineResult<void> write_whole_file(const ToolContext& ctx, std::string_view requested,
                                    const ResolvedPath& resolved, std::string_view content);

}  // namespace quillmar
