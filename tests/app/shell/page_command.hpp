// Calls of the commands a served page's own stores answer (`handle`, which
// answers before it returns), for their tests.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/shell/ipc.hpp"

namespace quillmar::app::shell::page_testing {

// {handled, ok, JSON} of one command.
struct Outcome {
  bool handled = false;
  bool ok = false;
  std::string json;
};

template <class Store>
Outcome call(Store& store, const std::string& command, const std::string& args) {
  Outcome out;
  auto parsed = IpcArgs::parse(args);
  EXPECT_TRUE(parsed) << args;
  IpcReply reply(command, [&](IpcAnswer a) {
    out.ok = a.ok;
    out.json = std::move(a.json);
  });
  out.handled = store.handle(command, *parsed, reply);
  return out;
}

}  // namespace quillmar::app::shell::page_testing
