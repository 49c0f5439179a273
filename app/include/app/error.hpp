// The application's one error type, as commands answer the front end with it.
#pragma once

#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "support/result.hpp"

namespace quillmar::app {

// The variants in the order the front end knows them. Starting,
// SessionLocked and HttpError, which carry fields of their own, come with
// the connections that produce them.
enum class AppErrorKind {
  NotFound,  // what was asked for (an agent, a file, ...) isn't there
  Invalid,   // the request itself is wrong: a setting that doesn't fit, ...
  Other,     // anything else: I/O, a broken configuration file, ...
};

// A plain value that owns its text; safe to move between threads.
class AppError {
 public:
  static AppError not_found(std::string message) {
    return {AppErrorKind::NotFound, std::move(message)};
  }
  static AppError invalid(std::string message) {
    return {AppErrorKind::Invalid, std::move(message)};
  }
  static AppError other(std::string message) { return {AppErrorKind::Other, std::move(message)}; }

  AppErrorKind kind() const noexcept { return kind_; }
  // The complete text shown to the user; also the whole display form.
  const std::string& message() const noexcept { return message_; }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(AppErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  AppErrorKind kind_;
  std::string message_;
};

template <class T>
using AppResult = qm::Result<T, AppError>;

// "NotFound", "Invalid", "Other".
const char* to_string(AppErrorKind kind) noexcept;
// The developer form, for test output: the variant and the quoted message.
std::ostream& operator<<(std::ostream& out, const AppError& error);

// A failed file operation: NotFound when the file, or a folder on its path,
// is missing (ENOENT), Other for every other error; the message is the
// error's own text ("stream did not contain valid UTF-8" for a text file
// that is not UTF-8).
AppError io_error_to_app_error(std::error_code error);

}  // namespace quillmar::app
