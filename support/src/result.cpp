#include "support/result.hpp"

#include <cstdio>

namespace qm::detail {

void result_access_failed(const char* what, const SourceLocation& where) {
  // The process is about to end: one unbuffered write, so the line is out
  // before abort() runs.
  std::fprintf(stderr, "Result::%s() read on a result that has none, at %s:%u in %s\n", what,
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qm::detail
