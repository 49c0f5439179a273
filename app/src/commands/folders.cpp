/*
 * Resolves paths through the file system and compares them component by component. The comparison
 * only looks at the text, so it shows containment only for resolved paths.
 */
#include "commands/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quillmar::app::commands::detail {

qm::Result<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return qm::Unexpected{std::error_code(errno, std::system_category())};
  return std::filesystem::path(resolved.get());
}

bool starts_with_components(const std::filesystem::path& path,
                            const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // A trailing separator parses as an empty last component: nothing to match.
    if (q->empty() && std::next(q) == prefix.end()) break;
    // The end test comes first: "/a" against "/a/b" runs out of components here.
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace quillmar::app::commands::detail
