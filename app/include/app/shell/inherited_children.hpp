// The children a process has from before its program started.
//
// A restart executes the program again in the same process. What the old
// image started and what was still running then (the web view's helper
// processes, a child guard whose child it ends) become children of the new
// image, which never started them and so never waits for them: each would
// stay a zombie under the program once it ends. The new image takes them
// over at start and collects each one's end.
#pragma once

#include <sys/types.h>

#include <vector>

namespace quillmar::app::shell {

// The processes whose parent is this process, as /proc shows them now, in
// no particular order. Empty when /proc cannot be read. Thread-safe.
std::vector<pid_t> child_processes();

// Collects the end of every child this process has when it is called: at
// once for one that has already ended, otherwise on a detached thread of
// its own that waits for that one process id only. Call once at start,
// before anything of the program's own is started: every child found then
// is one nobody else will wait for, and waiting only on those ids takes no
// exit status from the code that waits for the children it starts (the
// subprocess module, GLib's child watches). Never blocks; a child that
// never ends keeps its thread waiting until the process ends.
void reap_inherited_children();

}  // namespace quillmar::app::shell
