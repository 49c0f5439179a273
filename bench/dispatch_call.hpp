// A command's answer through the dispatcher, as the page gets it: the
// benchmarks that drive the application's commands wait for asynchronous
// answers this way.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app/ipc/dispatcher.hpp"

namespace qm::bench {

inline quillmar::app::shell::IpcAnswer call_command(quillmar::app::ipc::Dispatcher& dispatcher,
                                                    const std::string& command,
                                                    const std::string& args) {
  namespace shell = quillmar::app::shell;
  auto promise = std::make_shared<std::promise<shell::IpcAnswer>>();
  auto answer = promise->get_future();
  shell::IpcReply reply(command,
                        [promise](shell::IpcAnswer a) { promise->set_value(std::move(a)); });
  dispatcher.invoke(command, shell::IpcArgs::parse(args).value(), std::move(reply));
  return answer.get();
}

}  // namespace qm::bench
