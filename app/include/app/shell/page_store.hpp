// What a served page keeps between starts of the program (the projects
// chosen, the groups collapsed). The window keeps it in the web view's local
// storage, but a served page's origin is new at every start, and so is its
// local storage: the program keeps it instead, in a small JSON document of
// the data directory, read and written with the commands
//
//   "page:kept_values" {}                      -> {"KEY": "VALUE", ...}
//   "page:keep_value"  {"key": K, "value": V}  -> null; V a string, or null
//                                                 to forget K
//
// which reach it only as every command does (behind the run's proof). The
// document holds at most kMaxKeptKeys keys of at most kMaxKeptKeyBytes and
// kMaxKeptBytes in all; a write past those is refused and changes nothing,
// except that one that adds no key is taken from a document already holding
// more keys (one the program did not write).
// It is replaced atomically, mode 0600; one that cannot be read counts as
// empty.
//
// Threads: not thread-safe; the shell calls it on the main loop only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/shell/ipc.hpp"

namespace quillmar::app::shell {

inline constexpr std::size_t kMaxKeptBytes = 64 * 1024;
inline constexpr std::size_t kMaxKeptKeys = 64;
inline constexpr std::size_t kMaxKeptKeyBytes = 256;

class PageStore {
 public:
  explicit PageStore(std::filesystem::path file) : file_(std::move(file)) {}

  // Whether `command` is one of the store's; if so it has been answered
  // through `reply`.
  bool handle(const std::string& command, const IpcArgs& args, const IpcReply& reply);

 private:
  const std::map<std::string, std::string>& values();

  std::filesystem::path file_;
  std::optional<std::map<std::string, std::string>> values_;
};

}  // namespace quillmar::app::shell
