#include "x_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <functional>

namespace quillmar::app::shell {

namespace {

// Runs `act` on the display with the window titled `title`; false when the
// display or the window is not there.
bool with_window(const std::string& display, const std::string& title,
                 const std::function<void(::Display*, ::Window)>& act) {
  // A window may go between listing it and reading it; Xlib's default
  // handler would end the test program for that.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  ::Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  // Without a window manager the application's windows are the root's own
  // children.
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  ::Window target = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && target == 0; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable) {
        continue;
      }
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        if (title == name) target = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  if (target != 0) {
    act(x, target);
    XSync(x, False);
  }
  XCloseDisplay(x);
  return target != 0;
}

}  // namespace

bool has_window(const std::string& display, const std::string& title) {
  return with_window(display, title, [](::Display*, ::Window) {});
}

bool ask_window_to_close(const std::string& display, const std::string& title) {
  return with_window(display, title, [](::Display* x, ::Window target) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, target, False, NoEventMask, &event);
  });
}

bool press_mnemonic(const std::string& display, const std::string& title, char key) {
  return with_window(display, title, [key](::Display* x, ::Window target) {
    XSetInputFocus(x, target, RevertToParent, CurrentTime);
    XSync(x, False);
    const KeyCode alt = XKeysymToKeycode(x, XK_Alt_L);
    const KeyCode code = XKeysymToKeycode(x, static_cast<KeySym>(key));
    XTestFakeKeyEvent(x, alt, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XTestFakeKeyEvent(x, alt, False, CurrentTime);
  });
}

}  // namespace quillmar::app::shell
