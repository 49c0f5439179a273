/*
 * Raises the soft limit on open descriptors to the hard one; a failed raise returns the old limit,
 * a failed read 0.
 */
#include "app/shell/process_limits.hpp"

#include <sys/resource.h>

namespace quillmar::app::shell {

unsigned long raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<unsigned long>(lim.rlim_cur);
}

}  // namespace quillmar::app::shell
