// The window "main" as the shell's plugins and the single-instance callback
// drive it, whatever toolkit shows it.
#pragma once

#include <string>

namespace quillmar::app::shell {

// Threads: every member is called on the GTK main thread only (the shell
// posts plugin calls there); none blocks. Once the window is gone, actions
// answer false and queries answer their defaults.
class WindowControl {
 public:
  virtual ~WindowControl() = default;

  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  virtual bool toggle_maximize() = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual std::string title() const = 0;
  // Logical pixels.
  virtual int inner_width() const = 0;
  virtual int inner_height() const = 0;
  virtual double scale_factor() const = 0;
};

}  // namespace quillmar::app::shell
