/*
 * Pins how failures from file reads, locks and the engine turn into AppError values, and how those
 * values read as text. Most tests provoke or build a failure, pass it to a converter and compare
 * the result with an expected AppError, so a changed variant or wording fails here. Picking the
 * provider's message out of an HTTP body is tested by itself as well as through the http rows of
 * the engine table. The last test covers the two text forms, the plain message and the streamed
 * one.
 */
#include "app/error.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/fs.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

// Goes through operator<<, the form GoogleTest also prints when a comparison of AppErrors fails.
std::string developer_form(const AppError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(IoErrorToAppError, MissingIsNotFoundAndEverythingElseOther) {
  qm::testing::TempDir dir;
  // The parent directory is absent too, which the system reports with the same error as a missing
  // file.
  auto missing = qm::read_text_file(dir / "absent" / "config.toml", 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_error_to_app_error(missing.error()),
            AppError::not_found("No such file or directory"));

  // The path exists, so this must not become not_found, even though no text can be read from it.
  auto directory = qm::read_text_file(dir.path(), 1 << 20);
  ASSERT_FALSE(directory);
  EXPECT_EQ(io_error_to_app_error(directory.error()), AppError::other("Is a directory"));

  // Built directly from the FsErrc value, so the mapping is checked without writing a malformed
  // file.
  EXPECT_EQ(io_error_to_app_error(qm::make_error_code(qm::FsErrc::invalid_utf8)),
            AppError::other("stream did not contain valid UTF-8"));
}

TEST(IoErrorToAppError, UnreadableFileIsOtherNotNotFound) {
  // Root would read the file despite its mode, and the ASSERT_FALSE below would then fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  qm::testing::TempDir dir;
  const auto path = dir / "config.toml";
  qm::testing::write_file(path, "x = 1\n");
  // Removing a file depends on the permissions of its directory, not its own, so mode 000 does not
  // keep the file from being deleted afterwards.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto read = qm::read_text_file(path, 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(io_error_to_app_error(read.error()), AppError::other("Permission denied"));
}

// There are two ways to this error, from a LockError and without one, and both must give the same
// text.
TEST(LockErrorToAppError, PoisonedLockHasTheFixedText) {
  EXPECT_EQ(lock_error_to_app_error(qm::LockError::kPoisoned),
            AppError::other("poisoned lock: another task failed inside"));
  EXPECT_EQ(poisoned_lock_error(), AppError::other("poisoned lock: another task failed inside"));
}

TEST(ConnectionErrorToAppError, EachEngineVariant) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    EngineError engine;
    AppError app;
  };
  // A retry-after of 120500 ms becomes 120, as the part below a second is dropped, while zero
  // stays 0 and is distinct from an absent value. An http message is "HTTP ", the status and the
  // provider's text, so the body "{}", which offers no text, appears whole. An unreachable
  // provider is reported by its address alone, without the transport's details. A TOML text that
  // already starts with "TOML parse error" gets no second prefix, but "unexpected end" does get
  // one.
  const Case cases[] = {
      {"http with an error object", EngineError::http(429, R"({"error":{"message":"slow down"}})"),
       AppError::http_error("HTTP 429: slow down", 429, std::nullopt, "slow down")},
      {"http retry-after in whole seconds",
       EngineError::http(503, "busy", std::chrono::duration_cast<RetryAfter>(milliseconds(120500))),
       AppError::http_error("HTTP 503: busy", 503, 120, "busy")},
      {"http retry-after zero", EngineError::http(429, "{}", seconds(0)),
       AppError::http_error("HTTP 429: {}", 429, 0, "{}")},
      {"invalid argument keeps its inner text", EngineError::invalid_argument("bad mode"),
       AppError::invalid("bad mode")},
      {"not found", EngineError::not_found("session abc not found"),
       AppError::not_found("session abc not found")},
      {"session locked keeps holder, drops session id",
       EngineError::session_locked("0b6f-session", 4242, "build-box"),
       AppError::session_locked("session is mid-turn in another process (pid 4242 on build-box)",
                                4242, "build-box")},
      {"config is Other, not Invalid", EngineError::config("no provider"),
       AppError::other("Config error: no provider")},
      {"io", EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       AppError::other("IO error: No such file or directory")},
      {"session busy", EngineError::session_busy("s1"),
       AppError::other("a prompt is already in flight for session s1; retry once it completes")},
      {"api", EngineError::api("overloaded"), AppError::other("API error: overloaded")},
      {"unreachable provider names where it was looked for",
       EngineError::request_unreachable(
           "connection failed: Failed to connect to 127.0.0.1 port 18099 after 0 ms: "
           "Couldn't connect to server",
           "127.0.0.1:18099"),
       AppError::other("Couldn't reach the provider at 127.0.0.1:18099")},
      {"other request failures keep the engine's text", EngineError::request("TLS error: x"),
       AppError::other("Request error: TLS error: x")},
      {"a TOML report names itself once",
       EngineError::toml("TOML parse error at line 4, column 9\n  |\n4 | model = = \"m\"\n"
                         "  |         ^\ninvalid string\n"),
       AppError::other("TOML parse error at line 4, column 9\n  |\n4 | model = = \"m\"\n"
                       "  |         ^\ninvalid string\n")},
      {"other TOML failures keep the engine's prefix", EngineError::toml("unexpected end"),
       AppError::other("TOML parse error: unexpected end")},
      {"other", EngineError::other("agent gone"), AppError::other("agent gone")},
  };
  for (const auto& c : cases) {
    // Rows share one assertion line, so the name is what tells a failing one apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection_error_to_app_error(c.engine), c.app);
  }
}

TEST(ProviderMessageFromBody, PicksTheProvidersOwnTextOrTheRawBody) {
  struct Case {
    const char* body;
    const char* message;
  };
  // A candidate is chosen first and its type checked afterwards. With
  // {"error":{"message":42},"message":"outer"} the candidate is 42, which is no string, so the raw
  // body comes back and "outer" is not tried. Bodies that are not JSON objects, or not JSON at
  // all, come back unchanged, the empty one included.
  const Case cases[] = {
      {R"({"error":{"message":"rate limited","type":"x"}})", "rate limited"},
      {R"({"error":"model not found"})", "model not found"},
      {R"({"message":"quota exceeded"})", "quota exceeded"},
      // "error" wins over a top-level "message" when it yields a candidate.
      {R"({"message":"outer","error":{"message":"inner"}})", "inner"},
      // An "error" object without "message" falls back to the top level.
      {R"({"error":{"code":5},"message":"outer"})", "outer"},
      // A candidate that is not a string gives the raw body.
      {R"({"error":{"message":42}})", R"({"error":{"message":42}})"},
      {R"({"error":{"message":42},"message":"outer"})",
       R"({"error":{"message":42},"message":"outer"})"},
      {R"(["error"])", R"(["error"])"},
      {R"("just a string")", R"("just a string")"},
      {"<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(provider_message_from_body(c.body), c.message);
  }
}

TEST(AppErrorForms, DisplayIsTheMessageAloneAndDeveloperFormNamesEveryField) {
  // The quotes inside the message tell the two forms apart: message() returns them as they are,
  // the streamed form escapes them.
  const auto http = AppError::http_error("HTTP 429: slow \"down\"", 429, std::nullopt, "slow");
  EXPECT_EQ(http.message(), "HTTP 429: slow \"down\"");
  EXPECT_EQ(developer_form(http), R"(HttpError { message: "HTTP 429: slow \"down\"", status: 429, )"
                                  R"(retry_after_secs: None, provider_message: "slow" })");
  // A present retry-after is written as Some(7), where the absent one above is None.
  EXPECT_EQ(developer_form(AppError::http_error("m", 503, 7, "p")),
            R"(HttpError { message: "m", status: 503, retry_after_secs: Some(7), )"
            R"(provider_message: "p" })");
  EXPECT_EQ(developer_form(AppError::session_locked("m", 12, "h")),
            R"(SessionLocked { message: "m", pid: 12, host: "h" })");
  EXPECT_EQ(developer_form(AppError::starting("the agent is still starting up")),
            R"(Starting { message: "the agent is still starting up" })");
}

}  // namespace
}  // namespace quillmar::app
