// qm_acp_agent: the engine as a stdio ACP agent, for any ACP client (editors,
// the protocol tests against real ACP clients, the stdio benchmark).
//
//   qm_acp_agent --config <config.toml> [--work-dir <dir>]
//
// Builds the engine from the configuration file (its directory is the data
// directory) and serves one client on stdin/stdout until end of input.
// Diagnostics go to stderr; the exit code is 0 when the client closed the
// connection, 1 when the engine could not be built or the connection
// failed, 2 for bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/acp/server.hpp"
#include "engine/client.hpp"
#include "support/concurrency.hpp"
#include "support/jsonrpc_transport.hpp"

namespace {

int usage() {
  std::fputs("usage: qm_acp_agent --config <config.toml> [--work-dir <dir>]\n", stderr);
  return 2;
}

int serve(int argc, char** argv) {
  quillmar::EngineClientOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--config" || arg == "--work-dir") && i + 1 < argc) {
      (arg == "--config" ? options.config_file : options.work_dir) = argv[++i];
    } else {
      return usage();
    }
  }
  if (!options.config_file) return usage();

  // A client that goes away mid-write must end the connection with EPIPE,
  // not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The protocol owns the original stdout; anything else that writes to
  // descriptor 1 lands on stderr instead of corrupting the message stream.
  const int protocol_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("qm_acp_agent: cannot set up stdout");
    return 1;
  }

  auto client = quillmar::build_engine_client(std::move(options));
  if (!client) {
    std::fprintf(stderr, "qm_acp_agent: %s\n", client.error().display().c_str());
    return 1;
  }

  auto stream =
      qm::jsonrpc::make_fd_stream(STDIN_FILENO, protocol_out, qm::jsonrpc::FdOwnership::kBorrowed);
  if (!stream) {
    std::fprintf(stderr, "qm_acp_agent: %s\n", stream.error().display().c_str());
    return 1;
  }
  auto served = quillmar::serve_acp(qm::jsonrpc::make_line_transport(*stream), client->runtime());
  if (!served) {
    std::fprintf(stderr, "qm_acp_agent: %s\n", served.error().display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine is gone once serve() returns; what it left on detached
  // threads (a fetch, an MCP server's reader) may still run.
  qm::end_process(serve(argc, argv));
}
