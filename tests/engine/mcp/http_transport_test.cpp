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

// What `transport` receives next, waiting at most 30 s; "no reply" when
// nothing came.
template <class Transport>
Json next_reply(Transport& transport) {
  std::stop_source deadline;
  std::jthread timer([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, stop, 30s, [] { return false; })) deadline.request_stop();
  });
  auto reply = transport.receive(deadline.get_token());
  if (!reply) return Json("no reply");
  return Json::parse(*reply, nullptr, false);
}

// Sends kRequest over a new transport to `url` and returns what comes back
// for it: the server's answer or the transport's own error answer.
Json exchange(const std::string& url, qm::HttpHeaders headers = {}) {
  auto http = qm::HttpClient::create({});
  EXPECT_TRUE(http.has_value());
  auto transport = mcp_detail::make_mcp_http_transport(std::move(*http), url, std::move(headers));
  EXPECT_TRUE(transport->send(kRequest, {}).has_value());
  return next_reply(*transport);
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

// One transport, several messages in turn: what each request carried.
class Exchanges {
 public:
  Exchanges(const std::string& url, qm::HttpHeaders headers) {
    auto http = qm::HttpClient::create({});
    EXPECT_TRUE(http.has_value());
    transport_ = mcp_detail::make_mcp_http_transport(std::move(*http), url, std::move(headers));
  }

  // Sends a request with this id and returns what came back for it.
  Json send(int id) {
    Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}};
    EXPECT_TRUE(transport_->send(request.dump(), {}).has_value());
    return next_reply(*transport_);
  }

 private:
  std::shared_ptr<qm::jsonrpc::MessageTransport> transport_;
};

MockResponse answer(int id, std::string session_id) {
  Json body = {{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}};
  return MockResponse::json(200, body.dump()).with_header("Mcp-Session-Id", std::move(session_id));
}

// A session id is a secret of the server that issued it: once a redirect
// leaves that origin, neither it nor the configured headers go along, and
// the id the new origin hands out goes back to that origin only.
TEST(McpHttpRedirects, SessionIdsGoOnlyToTheOriginThatIssuedThem) {
  MockHttpServer endpoint;
  MockHttpServer elsewhere;
  endpoint.push("/mcp", answer(1, "sid-endpoint"));
  endpoint.push("/mcp", redirect(307, elsewhere.url() + "/mcp"));
  elsewhere.push("/mcp", answer(2, "sid-elsewhere"));
  endpoint.push("/mcp", redirect(308, elsewhere.url() + "/mcp"));
  elsewhere.push("/mcp", answer(3, "sid-elsewhere"));
  endpoint.push("/mcp", answer(4, "sid-endpoint-2"));

  Exchanges exchanges(endpoint.url() + "/mcp", {{"authorization", "Bearer t0ken"}});
  for (int id : {1, 2, 3, 4}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(exchanges.send(id)["id"], id);
  }

  auto first = endpoint.requests();
  auto last = elsewhere.requests();
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(last.size(), 2u);
  struct Seen {
    const char* what;
    const qm::testing::RecordedRequest& request;
    std::optional<std::string> session_id;
    std::optional<std::string> authorization;
  };
  const Seen seen[] = {
      {"endpoint, first message", first[0], std::nullopt, "Bearer t0ken"},
      {"endpoint, its own id back", first[1], "sid-endpoint", "Bearer t0ken"},
      {"elsewhere, the endpoint's id kept back", last[0], std::nullopt, std::nullopt},
      {"endpoint, elsewhere's id kept back", first[2], std::nullopt, "Bearer t0ken"},
      {"elsewhere, its own id back", last[1], "sid-elsewhere", std::nullopt},
      {"endpoint, still not elsewhere's id", first[3], std::nullopt, "Bearer t0ken"},
  };
  for (const auto& s : seen) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.request.header("mcp-session-id"), s.session_id);
    EXPECT_EQ(s.request.header("authorization"), s.authorization);
  }
}

TEST(McpHttpRedirects, RedirectTargets) {
  struct Case {
    const char* from;
    const char* location;
    const char* target;  // nullptr: refused
    const char* why;     // part of the refusal
  };
  const Case cases[] = {
      {"https://a.test/mcp", "/moved", "https://a.test/moved", nullptr},
      {"https://a.test/mcp", "https://b.test:8443/x?y#z", "https://b.test:8443/x?y#z", nullptr},
      {"https://a.test/mcp", "//b.test/x", "https://b.test/x", nullptr},
      {"http://a.test/mcp", "https://b.test/x", "https://b.test/x", nullptr},
      {"http://a.test/mcp", "http://b.test/x", "http://b.test/x", nullptr},
      {"https://a.test/mcp", "http://a.test/mcp", nullptr, "refused a redirect from https to http"},
      {"https://a.test/mcp", "HTTP://b.test/", nullptr, "refused a redirect from https to http"},
      {"https://a.test/mcp", "http://u:secret@b.test/", nullptr, "http://u:***@b.test/"},
      {"https://a.test/mcp", "ftp://b.test/", nullptr, "unsupported scheme 'ftp'"},
      {"https://a.test/mcp", "http://[::1", nullptr, "invalid redirect location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    auto target = mcp_detail::redirect_target(c.from, c.location);
    if (c.target) {
      ASSERT_TRUE(target.has_value()) << target.error();
      EXPECT_EQ(target->href(), c.target);
    } else {
      ASSERT_FALSE(target.has_value()) << target->href();
      EXPECT_THAT(target.error(), ::testing::HasSubstr(c.why));
      EXPECT_THAT(target.error(), ::testing::Not(::testing::HasSubstr("secret")));
    }
  }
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
