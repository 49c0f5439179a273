// What the composers of a served page hold, kept by the running program so
// that the page loaded again during the run finds it. A served page's
// origin outlives the run: whatever serves its address later can read the
// tab's own storage, so nothing the user typed or pasted is kept there.
// Kept in memory only: it goes with the run (the program's own restart
// keeps the page open, and the page writes it again once it is back).
//
//   "page:drafts"       {"tab": T}
//                       -> {"values": {"NAME": "VALUE", ...}, "epoch": E}
//   "page:keep_drafts"  {"tab": T, "values": {"NAME": V, ...}, "epoch": E, "seq": S}
//                       -> {"refused": [NAME, ...]}, or {"refused": [], "stale": true}
//
// where each V is a text to keep under its name, or null to forget it. The
// values of one call are taken at once (the page moves a draft from one
// name to another in one call, so that a reload finds it under either):
// every name given is forgotten, then the texts are kept in order, each
// that cannot be kept is refused and named in the answer.
//
// Calls reach it on several connections, so in no set order: a call still
// on its way as the page goes may land after the one the page sent as it
// went, or after the page loaded again has read what is kept. Each read
// starts a new epoch of the tab (a tab not known here is at epoch 0), and
// the page writes under the epoch it read, with a seq that grows within the
// page's load. A write under an older epoch than the tab's comes from a page
// that is gone (or from a copy of the tab that took over its name): none of
// it is applied, and the answer says "stale". One under a newer epoch raises
// the tab's to it (the run started again and lost what it kept; the page
// writes everything again). Within the tab's epoch, a name written with a
// lower seq than its last write (null or refused ones included) keeps what
// it has; the rest of the call applies. A write without epoch and seq (a
// page of an earlier version) applies as it comes.
//
// Each tab of the page (T, a name the tab chose) has its own values. In all
// they hold at most kMaxDraftBytes, the names of forgotten values included
// while their last write is remembered; a write past that first lets go of
// the tabs read or written longest ago, and is refused when it cannot fit
// even so; a refused value leaves nothing kept under its name, so that a
// reload never finds an older one in its place. At most kMaxDraftTabs tabs
// are known, and of a tab at most kMaxDraftsPerTab forgotten names are
// remembered, the oldest let go first. The commands reach it only as every
// command does (behind the run's proof).
//
// Threads: not thread-safe; the shell calls it on the main loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "app/shell/ipc.hpp"

namespace quillmar::app::shell {

inline constexpr std::size_t kMaxDraftBytes = std::size_t{96} << 20;
inline constexpr std::size_t kMaxDraftNameBytes = 1024;
inline constexpr std::size_t kMaxDraftTabBytes = 64;
inline constexpr std::size_t kMaxDraftsPerTab = 4096;
inline constexpr std::size_t kMaxDraftTabs = 1024;

class PageDrafts {
 public:
  explicit PageDrafts(std::size_t max_bytes = kMaxDraftBytes) : max_bytes_(max_bytes) {}

  // Whether `command` is one of its own; if so it has been answered
  // through `reply`.
  bool handle(const std::string& command, const IpcArgs& args, const IpcReply& reply);

  std::size_t bytes() const { return bytes_; }

 private:
  struct Tab {
    std::map<std::string, std::string> values;
    // The values' names and texts, and the names of the tombstones.
    std::size_t bytes = 0;
    // Of which the names of the tombstones.
    std::size_t buried = 0;
    std::uint64_t touched = 0;
    std::uint64_t epoch = 0;
    // The seq of each name's last ordered write in this epoch; older
    // epochs' are dropped as the epoch moves on, as no write of theirs
    // applies any more.
    std::map<std::string, std::uint64_t> seq_of;
    // The names among those whose last write left nothing kept, oldest
    // first: a write of theirs with a lower seq must not bring a value back.
    std::set<std::pair<std::uint64_t, std::string>> tombstones;
  };

  // The tab, made if new (letting go of the one used longest ago when too
  // many are known).
  Tab& tab_of(const std::string& tab);
  // Starts `own` at `epoch`, with no write of an earlier one remembered.
  void start_epoch(Tab& own, std::uint64_t epoch);
  void forget(const std::string& tab, const std::string& name);
  // False when it cannot be kept.
  bool keep(const std::string& tab, const std::string& name, std::string value);
  // Lets go of the tabs other than `tab` used longest ago until `need` more
  // bytes fit; false when they cannot.
  bool make_room(const std::string& tab, std::size_t need);
  // Remembers that the last write of `name` (at `seq`) left nothing kept.
  void bury(const std::string& tab, const std::string& name, std::uint64_t seq);
  // Forgets when `name` was last written.
  void unstamp(Tab& own, const std::string& name);
  void drop_oldest_tombstone(Tab& own);
  // The tab other than `besides` read or written longest ago; end() if none.
  std::map<std::string, Tab>::iterator used_longest_ago(const std::string& besides);
  void drop_tab(std::map<std::string, Tab>::iterator it);

  static std::size_t size_of(const std::string& name, const std::string& value) {
    return name.size() + value.size();
  }

  std::size_t max_bytes_;
  std::map<std::string, Tab> tabs_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace quillmar::app::shell
