// Real MCP servers for the MCP client tests: the npm packages and fixtures
// of tests/node, run with the node found at configure time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "support/http.hpp"
#include "support/subprocess.hpp"
#include "testing/eventually.hpp"

namespace quillmar::mcp_test {

#if defined(QM_NODE_EXECUTABLE) && defined(QM_NODE_DIR)
inline const std::string kNode = QM_NODE_EXECUTABLE;
inline const std::filesystem::path kNodeDir = QM_NODE_DIR;
#else
inline const std::string kNode;
inline const std::filesystem::path kNodeDir;
#endif

inline std::filesystem::path everything_script() {
  return kNodeDir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Whether node and the locked packages are there (scripts/deps.sh installs
// them); tests that need them skip otherwise.
inline bool peers_available() {
  return !kNode.empty() && std::filesystem::exists(everything_script()) &&
         std::filesystem::exists(kNodeDir / "node_modules/@modelcontextprotocol/sdk");
}

#define QM_REQUIRE_MCP_PEERS()                                                         \
  do {                                                                                 \
    if (!::quillmar::mcp_test::peers_available())                                      \
      GTEST_SKIP() << "node or tests/node/node_modules missing (run scripts/deps.sh)"; \
  } while (0)

// server-everything over stdio.
inline McpServerConfig everything_config() {
  McpServerConfig c;
  c.command = kNode;
  c.args = {everything_script().string(), "stdio"};
  return c;
}

// One of the misbehaving stdio fixtures.
inline McpServerConfig misbehaving_config(const std::string& mode) {
  McpServerConfig c;
  c.command = kNode;
  c.args = {(kNodeDir / "mcp/misbehaving_server.mjs").string(), mode};
  return c;
}

// The body of a stdio MCP server in sh, after the "#!/bin/sh" line: it
// answers initialize and tools/list (one tool, "echo"), then runs `after`.
inline std::string sh_mcp_server(const std::string& after) {
  return R"SH(id_of() { printf '%s\n' "$1" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p'; }
read -r line
printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"sh","version":"1"}}}\n' "$(id_of "$line")"
read -r line
read -r line
printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}]}}\n' "$(id_of "$line")"
)SH" + after +
         "\n";
}

// The SDK's streamable-HTTP fixture server, running while this object lives.
class HttpFixture {
 public:
  explicit HttpFixture(std::vector<std::string> flags) {
    qm::SpawnOptions spawn;
    spawn.argv = {kNode, (kNodeDir / "mcp/http_server.mjs").string()};
    spawn.argv.insert(spawn.argv.end(), flags.begin(), flags.end());
    spawn.pipe_stdin = true;
    spawn.pipe_stderr = false;
    child_.emplace(qm::Subprocess::spawn(spawn).value());
    stdin_ = child_->take_stdin();
    out_.emplace(child_->take_stdout(), 4096, qm::CappedCapture::AtCap::kDiscard);
    // Node loads the SDK before it listens: seconds on a loaded machine.
    qm::testing::eventually([&] { return out_->bytes().find('\n') != std::string::npos; },
                            std::chrono::seconds(60));
    auto text = out_->bytes();
    if (text.rfind("PORT ", 0) == 0) port_ = std::stoi(text.substr(5));
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/mcp";
  }

  // Every request the server saw on /mcp: {"method", "headers"}.
  nlohmann::json requests(const std::string& scheme = "http",
                          std::optional<std::string> ca_file = std::nullopt) const {
    return control("GET", "/requests", scheme, ca_file);
  }
  // Makes the server forget its sessions.
  void expire(const std::string& scheme = "http",
              std::optional<std::string> ca_file = std::nullopt) const {
    control("POST", "/expire", scheme, std::move(ca_file));
  }

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::string& scheme, std::optional<std::string> ca_file) const {
    qm::HttpClientOptions options;
    options.ca_file = std::move(ca_file);
    auto client = qm::HttpClient::create(options).value();
    qm::HttpRequest request;
    request.method = method;
    request.url = scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    auto response = client->send(std::move(request), {});
    if (!response) return nullptr;
    auto body = response->read_all({});
    if (!body || body->empty()) return nullptr;
    return nlohmann::json::parse(*body, nullptr, false);
  }

  std::optional<qm::Subprocess> child_;
  qm::UniqueFd stdin_;
  std::optional<qm::CappedCapture> out_;
  int port_ = 0;
};

}  // namespace quillmar::mcp_test
