// Acting on the test's X display as its window manager and its user would.
// Kept apart from the tests themselves: Xlib's headers define macros (None,
// Status, Bool) that clash with ordinary C++ names.
#pragma once

#include <string>

namespace quillmar::app::shell {

// Whether a top-level window titled `title` is on `display`.
bool has_window(const std::string& display, const std::string& title);

// Asks the top-level window titled `title` to close, as a window manager
// does when the user clicks its close button (WM_DELETE_WINDOW). False when
// no such window is there.
bool ask_window_to_close(const std::string& display, const std::string& title);

// Gives the window titled `title` the keyboard and presses Alt+`key` there
// (a button's mnemonic), as the user's keyboard does. False when no such
// window is there.
bool press_mnemonic(const std::string& display, const std::string& title, char key);

}  // namespace quillmar::app::shell
