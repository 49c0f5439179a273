#include "app/error.hpp"

#include "support/json_reader.hpp"

namespace quillmar::app {

const char* to_string(AppErrorKind kind) noexcept {
  switch (kind) {
    case AppErrorKind::NotFound:
      return "NotFound";
    case AppErrorKind::Invalid:
      return "Invalid";
    case AppErrorKind::Other:
      return "Other";
  }
  return "Other";
}

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  std::string quoted;
  qm::json::append_debug_string(quoted, error.message());
  return out << to_string(error.kind()) << " { message: " << quoted << " }";
}

AppError io_error_to_app_error(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return AppError::not_found(error.message());
  return AppError::other(error.message());
}

}  // namespace quillmar::app
