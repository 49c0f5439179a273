// Helpers shared by the shell plugin tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/ipc.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell::testing {

// Invokes `command` and waits (at most 20 s) for its one answer.
inline IpcAnswer call(IpcHandler& handler, std::string command, std::string args = "{}") {
  // The callback shares ownership of the promise, so an answer that comes after the wait has run
  // out still finds it alive.
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  auto future = promise->get_future();
  auto parsed = IpcArgs::parse(std::move(args));
  EXPECT_TRUE(parsed.has_value());
  if (!parsed.has_value()) return {false, "\"bad test arguments\""};
  IpcReply reply(command, [promise](IpcAnswer answer) { promise->set_value(std::move(answer)); });
  handler.invoke(command, parsed.value(), std::move(reply));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << command << " was not answered in time";
    return {false, "\"no answer\""};
  }
  return future.get();
}

// Puts a recording `xdg-open` first on PATH for the fixture's lifetime:
// each run appends its arguments, each ended by a NUL, and a line feed.
class RecordingXdgOpen {
 public:
  RecordingXdgOpen() {
    const std::filesystem::path script = bin_ / "xdg-open";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything can run it. With no arguments its first printf still writes one NUL, which runs()
    // reads as a single empty argument.
    std::ofstream(script) << "#!/bin/sh\n"
                             "dir=$(dirname \"$0\")\n"
                             "printf '%s\\0' \"$@\" >> \"$dir/argv\"\n"
                             "printf '\\n' >> \"$dir/argv\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Copied, because setenv may invalidate the pointer getenv gave.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    // With PATH unset no colon is added: an empty entry would mean the current directory.
    const std::string path = bin_.path().string() + (saved_path_ ? ":" + *saved_path_ : "");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~RecordingXdgOpen() {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  RecordingXdgOpen(const RecordingXdgOpen&) = delete;
  RecordingXdgOpen& operator=(const RecordingXdgOpen&) = delete;

  std::vector<std::vector<std::string>> runs() const {
    // Before the first run there is no file; the reads then fail and the result is empty.
    std::ifstream in(bin_ / "argv", std::ios::binary);
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line, '\n')) {
      std::vector<std::string> args;
      std::istringstream fields(line);
      // "a", NUL, "b c", NUL gives {"a", "b c"}: the last NUL adds no empty item, while empty
      // arguments are kept. A line feed inside an argument would split the run.
      for (std::string arg; std::getline(fields, arg, '\0');) args.push_back(arg);
      out.push_back(args);
    }
    return out;
  }

 private:
  qm::testing::TempDir bin_{"qm-xdg-open"};
  // Empty when PATH was unset, which the destructor restores as unset rather than as an empty
  // string.
  std::optional<std::string> saved_path_;
};

}  // namespace quillmar::app::shell::testing
