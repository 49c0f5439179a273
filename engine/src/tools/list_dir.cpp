/*
 * Lists one directory, sorted by name and cut off at a fixed number of entries. The path is
 * resolved and opened first, and entries are then read through that open descriptor, with describe
 * building the text shown for each. A bounded heap keeps the smallest names while a separate
 * counter tracks how many were seen, so the result does not depend on the order in which the
 * system returns them. The heap is finally drained, reversed and joined into lines.
 */
#include "engine/tools/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "engine/tools/paths.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

namespace json = qm::json;

constexpr std::size_t kMaxEntries = 500;

struct ListDirArgs {
  std::optional<std::string> path;
};

constexpr std::string_view kListDirFields[] = {"path"};
constexpr json::RecordSpec kListDirSpec{"struct ListDirArgs", kListDirFields, 1};

json::Decoded<ListDirArgs> decode_list_dir_args(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kListDirSpec));
  ListDirArgs args;
  args.path = TRY(r.optional("path", json::decode_string));
  return args;
}

// Closing the stream also closes the descriptor beneath it, so that descriptor must have no other
// owner.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// (name, display); ordered by name, then display, byte-wise.
using Entry = std::pair<std::string, std::string>;

// System calls get the raw name, since the repaired one may no longer match what is on disk. The
// repaired name is for display only.
EngineResult<std::string> describe(int dir, const char* raw_name, unsigned char type) {
  std::string name = qm::repair_utf8(raw_name);
  // Some filesystems do not report a type with the entry, so it has to be asked for. The link
  // itself is examined, not its target, or symlinks would lose their arrow.
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return qm::Unexpected{EngineError::io_errno(errno)};
    }
    // Sockets, devices and the like are folded into DT_REG because they are shown by bare name
    // just as files are.
    type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_LNK) {
    // The target as stored in the link, not resolved.
    std::string target(4096, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dir, raw_name, target.data(), target.size());
      if (n < 0) return name;
      // readlinkat cuts a long target silently, so a result that fills the buffer may be
      // incomplete. Reading 4096 bytes into 4096 doubles the buffer to 8192 and tries again.
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return name + " -> " + qm::repair_utf8(target);
      }
      target.resize(target.size() * 2);
    }
  }
  if (type == DT_DIR) return name + "/";
  return name;
}

class ListDirTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    nlohmann::ordered_json path = nlohmann::ordered_json::object();
    path["type"] = "string";
    path["description"] =
        "The directory to list. Defaults to the current working directory if omitted.";
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["path"] = std::move(path);
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    return new_tool_definition(
        "list_dir",
        "List the immediate contents of a directory (not recursive). Directories are suffixed "
        "with '/' and symlinks are shown as 'name -> target'. Defaults to the current working "
        "directory if no path is given.",
        std::move(parameters));
  }

  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    ListDirArgs args = TRY(parse_tool_args(arguments, decode_list_dir_args));
    const std::string requested = args.path.value_or(".");
    ResolvedPath resolved = TRY(resolve_tool_target(ctx, requested));
    qm::UniqueFd fd = TRY(open_resolved(ctx, requested, resolved, OpenIntent::Directory));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) return qm::Unexpected{EngineError::io_errno(errno)};
    // fdopendir took over the descriptor, so fd must let go of it or it would be closed twice. Had
    // the call failed, fd would still own it and close it on return.
    fd.release();
    const int dir_fd = ::dirfd(dir.get());

    // The smallest entries so far; the largest of them on top, ready to go.
    std::priority_queue<Entry> kept;
    std::uint64_t total = 0;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return qm::Unexpected{EngineError::io_errno(errno)};
        break;
      }
      std::string_view raw(e->d_name);
      if (raw == "." || raw == "..") continue;
      std::string display = TRY(describe(dir_fd, e->d_name, e->d_type));
      ++total;
      kept.emplace(qm::repair_utf8(raw), std::move(display));
      // The heap briefly holds 501 entries, then drops the one that sorts last. Memory stays
      // bounded however large the directory is.
      if (kept.size() > kMaxEntries) kept.pop();
    }

    if (total == 0) return std::string("(empty directory)");
    std::vector<Entry> entries;
    entries.reserve(kept.size());
    while (!kept.empty()) {
      entries.push_back(kept.top());
      kept.pop();
    }
    // The heap gives up its largest entry first, so the drained list is in descending order until
    // this.
    std::reverse(entries.begin(), entries.end());
    std::string out;
    for (const auto& [name, display] : entries) {
      if (!out.empty()) out += '\n';
      out += display;
    }
    // With 620 entries seen, 500 are listed and the line reports 120 omitted.
    if (total > kMaxEntries) {
      out += "\n... [" + std::to_string(total - kMaxEntries) + " more entries omitted]";
    }
    return out;
  }

  ToolTraits traits() const override { return {true, false, ToolKind::Read}; }
};

}  // namespace

std::shared_ptr<const Tool> make_list_dir_tool() {
  return std::make_shared<const ListDirTool>();
}

}  // namespace quillmar
