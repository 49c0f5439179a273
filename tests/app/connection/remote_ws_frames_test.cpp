// Channel envelopes and the endpoints of an entered server URL.
#include <gtest/gtest.h>

#include "app/connection/remote_ws.hpp"

namespace quillmar::app {
namespace {

TEST(WsEnvelope, EncodesOneMessageCompactlyInOrder) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})";
  EXPECT_EQ(encode_ws_frame(init), R"({"channel":"agent","data":)" + init + "}");
  // White space between tokens and a final line feed disappear.
  EXPECT_EQ(encode_ws_frame(" {\"b\" : [1, -2, 2.5],\n \"a\": \"\\u00e9\\/\"}\n"),
            R"({"channel":"agent","data":{"b":[1,-2,2.5],"a":"é/"}})");
  EXPECT_EQ(encode_ws_frame("18446744073709551615"),
            R"({"channel":"agent","data":18446744073709551615})");
  for (const char* bad : {"", "not json", "{\"a\":1} x", "{} {}", "{\"a\":"})
    EXPECT_EQ(encode_ws_frame(bad), std::nullopt) << bad;
}

TEST(WsEnvelope, DecodesTheAcceptedForms) {
  struct Case {
    const char* frame;
    std::optional<WsFrameIn> expected;
  };
  const WsFrameIn msg{WsChannel::Agent, R"({"id":1,"result":{}})"};
  const Case cases[] = {
      {R"({"channel":"agent","data":{"id":1,"result":{}}})", msg},
      {R"({"data":{"id":1,"result":{}},"channel":"agent"})", msg},
      {R"({"x":[1],"channel":"agent","data":{"id":1,"result":{}},"y":null})", msg},
      {R"( ["agent",{"id":1,"result":{}}] )", msg},
      {R"({"channel":{"agent":null},"data":{"id":1,"result":{}}})", msg},
      {R"({"channel":"agent","data":null})", WsFrameIn{WsChannel::Agent, "null"}},
      {R"({"channel":"agent","data":"{\"id\":1}"})",
       WsFrameIn{WsChannel::Agent, R"("{\"id\":1}")"}},
      {"{\"channel\":\"agent\",\"data\":{ \"t\" : \"\\u00e9\\/\" , \"a\" : 1 }}",
       WsFrameIn{WsChannel::Agent, R"({"t":"é/","a":1})"}},
      {R"({"channel":"fs","data":{"path":"x"}})", WsFrameIn{WsChannel::Fs, R"({"path":"x"})"}},
      // Refused.
      {R"({"channel":"Agent","data":{}})", std::nullopt},
      {R"({"channel":"","data":{}})", std::nullopt},
      {R"({"channel":1,"data":{}})", std::nullopt},
      {R"({"channel":null,"data":{}})", std::nullopt},
      {R"({"channel":"agent"})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"channel":"agent","channel":"agent","data":{}})", std::nullopt},
      {R"({"channel":"agent","data":{},"data":{}})", std::nullopt},
      {R"({"channel":{"agent":1},"data":{}})", std::nullopt},
      {R"(["agent"])", std::nullopt},
      {R"(["agent",{},{}])", std::nullopt},
      {R"([{"agent":null},{}])", std::nullopt},
      {R"({"channel":"agent","data":{}} x)", std::nullopt},
      {"not json", std::nullopt},
      {R"("agent")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_ws_frame(c.frame), c.expected) << c.frame;
}

TEST(RemoteEndpoints, EnteredUrlGivesRestBaseAndSocket) {
  struct Case {
    const char* entered;
    const char* http_base;
    const char* socket;
  };
  const Case cases[] = {
      {" http://127.0.0.1:8080/// ", "http://127.0.0.1:8080/", "ws://127.0.0.1:8080/ws"},
      {"wss://10.0.0.5/agents/api/", "https://10.0.0.5/", "wss://10.0.0.5/ws"},
      {"ws://10.0.0.5:9000", "http://10.0.0.5:9000/", "ws://10.0.0.5:9000/ws"},
      {"HTTPS://10.0.0.5:443", "https://10.0.0.5/", "wss://10.0.0.5/ws"},
      {"http://10.0.0.5:8080/?x=1", "http://10.0.0.5:8080/?x=1", "ws://10.0.0.5:8080/ws?x=1"},
      {"\u00a0https://u:pw@agents.example/\u3000", "https://u:pw@agents.example/",
       "wss://u:pw@agents.example/ws"},
  };
  for (const auto& c : cases) {
    auto e = remote_endpoints(c.entered);
    ASSERT_TRUE(e.has_value()) << c.entered << ": " << e.error().display();
    EXPECT_EQ(e->http_base.href(), c.http_base) << c.entered;
    EXPECT_EQ(e->socket_url.href(), c.socket) << c.entered;
  }
}

TEST(RemoteEndpoints, RefusedUrlsNameTheirFault) {
  struct Case {
    const char* entered;
    const char* message;
  };
  const Case cases[] = {
      {"10.0.0.5:8080", "invalid URL '10.0.0.5:8080': relative URL without a base"},
      {" 10.0.0.5 ", "invalid URL ' 10.0.0.5 ': relative URL without a base"},
      {"agent:8080", "unsupported URL scheme 'agent' \u2014 use http(s):// or ws(s)://"},
      {"ftp://10.0.0.5", "unsupported URL scheme 'ftp' \u2014 use http(s):// or ws(s)://"},
      // The password never reaches a message, even from a URL that fails.
      {"http://me:s3cret@[::1", "invalid URL 'http://me:***@[::1': invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto e = remote_endpoints(c.entered);
    ASSERT_FALSE(e.has_value()) << c.entered;
    EXPECT_EQ(e.error().kind(), EngineErrorKind::Other);
    EXPECT_EQ(e.error().display(), c.message);
  }
}

}  // namespace
}  // namespace quillmar::app
