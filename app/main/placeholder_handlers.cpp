/*
 * Answers every plugin command with an immediate rejection, ignoring its name and arguments, so
 * the caller gets an error and isn't left waiting.
 */
#include "placeholder_handlers.hpp"

namespace quillmar::app::placeholder {

namespace {

class Plugins final : public shell::IpcHandler {
 public:
  void invoke(std::string, shell::IpcArgs, shell::IpcReply reply) override {
    reply.reject(shell::Json("plugin commands are not available yet"));
  }
};

}  // namespace

std::shared_ptr<shell::IpcHandler> make_plugins() {
  return std::make_shared<Plugins>();
}

}  // namespace quillmar::app::placeholder
