// The status line text of an HTTP status code, as messages show it.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// "404 Not Found", or "599 <unknown status code>".
std::string http_status_text(std::uint16_t status);

}  // namespace qm
