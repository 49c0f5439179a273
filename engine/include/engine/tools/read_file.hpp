// The `read_file` tool: a window of whole lines of a text file, through the
// client's editor when it can read files, from the local disk otherwise; and
// the whole-file read that `edit_file` builds on.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/tools/paths.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

// The most bytes of file text in one `read_file` result.
inline constexpr std::size_t kReadWindowCap = 102400;
// The most bytes read past the window to count the file's remaining lines.
inline constexpr std::uint64_t kLineCountBudget = 67108864;
// The largest file that read_whole_file returns.
inline constexpr std::size_t kWholeFileCap = 10485760;

// The stateless tool: read-only, kind read. `execute` blocks; the client
// request and each block of a local read watch the cancellation token
// (ToolExecution "file read cancelled").
std::shared_ptr<const Tool> make_read_file_tool();

// The whole text of the file that `resolved` names (resolved from
// `requested`): the client's answer when it can read files, else the local
// file, which must be UTF-8 and at most `cap` bytes. Errors: the client's
// error as it is; ToolExecution "file read cancelled", "the file is N bytes;
// only files up to CAP bytes can be read whole", "the file is not valid
// UTF-8 text"; Io for the local file. Blocking.
EngineResult<std::string> read_whole_file(const ToolContext& ctx, std::string_view requested,
                                          const ResolvedPath& resolved,
                                          std::size_t cap = kWholeFileCap);

}  // namespace quillmar
