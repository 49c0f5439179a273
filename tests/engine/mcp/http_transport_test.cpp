// The streamable-HTTP transport of the MCP client against the loopback mock
// server: redirects, and what the handshake announces.
#include "mcp/http_transport.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/client.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using Json = nlohmann::json;

constexpr std::string_view kRequest = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
constexpr std::string_view kAnswer = R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})";

MockResponse redirect(unsigned status, std::string location) {
  return MockResponse::text(status, "").with_header("Location", std::move(location));
}

// Sends kRequest over a new transport to `url` and returns what comes back
// for it: the server's answer or the transport's own error answer.
Json exchange(const std::string& url, qm::HttpHeaders headers = {}) {
  auto http = qm::HttpClient::create({});
  EXPECT_TRUE(http.has_value());
  auto transport = mcp_detail::make_mcp_http_transport(std::move(*http), url, std::move(headers));
  EXPECT_TRUE(transport->send(kRequest, {}).has_value());
  std::stop_source deadline;
  std::jthread timer([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, stop, 30s, [] { return false; })) deadline.request_stop();
  });
  auto reply = transport->receive(deadline.get_token());
  if (!reply) return Json("no reply");
  return Json::parse(*reply, nullptr, false);
}

// 307 and 308 send the same POST again; the configured headers go along
// only while the address keeps the endpoint's origin.
TEST(McpHttpRedirects, KeepMethodAndBodyAndDropHeadersAcrossOrigins) {
  MockHttpServer endpoint;
  MockHttpServer elsewhere;
  endpoint.push("/mcp", redirect(307, "/moved"));
  endpoint.push("/moved", redirect(308, elsewhere.url() + "/final"));
  elsewhere.push("/final", MockResponse::json(200, std::string(kAnswer)));

  Json reply = exchange(endpoint.url() + "/mcp", {{"authorization", "Bearer t0ken"}});
  EXPECT_EQ(reply, Json::parse(kAnswer));

  auto first = endpoint.requests();
  auto last = elsewhere.requests();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(first[1].path(), "/moved");
  for (const auto& r : {first[0], first[1], last[0]}) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, kRequest);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(first[0].header("authorization"), "Bearer t0ken");
  EXPECT_EQ(first[1].header("authorization"), "Bearer t0ken");
  EXPECT_EQ(last[0].header("authorization"), std::nullopt);
}

TEST(McpHttpRedirects, EndlessRedirectsAndBadTargetsFailTheRequest) {
  MockHttpServer server;
  server.set("/loop", redirect(307, "/loop"));
  server.set("/ftp", redirect(308, "ftp://127.0.0.1/x"));
  server.set("/found", redirect(302, "/loop"));

  Json looped = exchange(server.url() + "/loop");
  EXPECT_THAT(looped["error"]["message"].get<std::string>(), ::testing::HasSubstr("redirects"));
  EXPECT_EQ(server.request_count(), 11u);  // the first request and 10 redirects

  Json ftp = exchange(server.url() + "/ftp");
  EXPECT_THAT(ftp["error"]["message"].get<std::string>(), ::testing::HasSubstr("ftp"));

  // Only the redirects that keep the method are followed.
  Json found = exchange(server.url() + "/found");
  EXPECT_THAT(found["error"]["message"].get<std::string>(),
              ::testing::StartsWith("HTTP status 302"));
}

// `initialize` announces the client library's implementation, and nothing of
// the application's: no title, no name of ours.
TEST(McpHttpHandshake, ClientInfoIsTheLibrarysOwn) {
  MockHttpServer server;
  server.set_handler([](const qm::testing::RecordedRequest& r) {
    auto message = Json::parse(r.body, nullptr, false);
    if (!message.contains("id")) return MockResponse::text(202, "");
    Json answer = {{"jsonrpc", "2.0"},
                   {"id", message["id"]},
                   {"result",
                    {{"protocolVersion", "2025-11-25"},
                     {"capabilities", Json::object()},
                     {"serverInfo", {{"name", "mock"}, {"version", "1"}}}}}};
    return MockResponse::json(200, answer.dump());
  });
  McpServerConfig config;
  config.url = server.url() + "/mcp";
  auto session = connect_mcp_server("mock", config, {}, {});
  ASSERT_TRUE(session.has_value()) << session.error().display();

  auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  Json initialize = Json::parse(requests[0].body);
  ASSERT_EQ(initialize["method"], "initialize");
  const Json& info = initialize["params"]["clientInfo"];
  EXPECT_EQ(info, (Json{{"name", kMcpClientName}, {"version", kMcpClientVersion}}));
  EXPECT_THAT(info["name"].get<std::string>(), ::testing::Not(::testing::HasSubstr("quillmar")));
}

}  // namespace
}  // namespace quillmar
