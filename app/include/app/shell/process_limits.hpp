// Limits of the process that the program sets for itself at start.
#pragma once

namespace quillmar::app::shell {

// Raises the soft limit on open descriptors to the hard one. The common
// soft default (1,024) is a relic of select(), which nothing here uses;
// the loopback transport derives its connection caps from the limit, and a
// turn's files, connections and tool processes draw on the same budget.
// Returns the soft limit now in force (unchanged when it cannot be
// raised). Call once, before threads start. Children inherit the raised
// limit.
unsigned long raise_descriptor_limit();

}  // namespace quillmar::app::shell
