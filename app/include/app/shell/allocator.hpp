// How the program's allocator treats large blocks.
#pragma once

namespace quillmar::app::shell {

// Keeps freed memory of up to 64 MiB for reuse and serves blocks under
// 32 MiB from the heap. Large answers (a long conversation is megabytes of
// JSON) are built in fresh buffers; without this, each such buffer is mapped
// and unmapped anew and every page is faulted in again, which costs more
// than writing the JSON. These are the values glibc itself adopts once it has
// freed one large block; setting them at start makes the first answers as
// fast as the later ones. All threads share two arenas, so that memory one
// thread freed is reused by the threads that come after it. Call once,
// before threads start.
void tune_allocator();

}  // namespace quillmar::app::shell
