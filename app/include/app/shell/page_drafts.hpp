// What the composers of a served page hold, kept by the running program so
// that the page loaded again during the run finds it. A served page's
// origin outlives the run: whatever serves its address later can read the
// tab's own storage, so nothing the user typed or pasted is kept there.
// Kept in memory only: it goes with the run (the program's own restart
// keeps the page open, and the page writes it again once it is back).
//
//   "page:drafts"       {"tab": T}                             -> {"NAME": "VALUE", ...}
//   "page:keep_drafts"  {"tab": T, "values": {"NAME": V, ...}} -> {"refused": [NAME, ...]}
//
// where each V is a text to keep under its name, or null to forget it. The
// values of one call are taken at once (the page moves a draft from one
// name to another in one call, so that a reload finds it under either):
// every name given is forgotten, then the texts are kept in order, each
// that cannot be kept is refused and named in the answer.
//
// Each tab of the page (T, a name the tab chose) has its own values. In all
// they hold at most kMaxDraftBytes; a write past that first lets go of the
// tabs read or written longest ago, and is refused when it cannot fit even
// so; a refused value leaves nothing kept under its name, so that a reload
// never finds an older one in its place. The commands reach it only as
// every command does (behind the run's proof).
//
// Threads: not thread-safe; the shell calls it on the main loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "app/shell/ipc.hpp"

namespace quillmar::app::shell {

inline constexpr std::size_t kMaxDraftBytes = std::size_t{96} << 20;
inline constexpr std::size_t kMaxDraftNameBytes = 1024;
inline constexpr std::size_t kMaxDraftTabBytes = 64;
inline constexpr std::size_t kMaxDraftsPerTab = 4096;

class PageDrafts {
 public:
  explicit PageDrafts(std::size_t max_bytes = kMaxDraftBytes) : max_bytes_(max_bytes) {}

  // Whether `command` is one of its own; if so it has been answered
  // through `reply`.
  bool handle(const std::string& command, const IpcArgs& args, const IpcReply& reply);

  std::size_t bytes() const { return bytes_; }

 private:
  void forget(const std::string& tab, const std::string& name);
  // False when it cannot be kept.
  bool keep(const std::string& tab, const std::string& name, std::string value);

  struct Tab {
    std::map<std::string, std::string> values;
    std::size_t bytes = 0;
    std::uint64_t touched = 0;
  };

  static std::size_t size_of(const std::string& name, const std::string& value) {
    return name.size() + value.size();
  }

  std::size_t max_bytes_;
  std::map<std::string, Tab> tabs_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace quillmar::app::shell
