// The WHATWG URL parser's resolution against a base and its setters (the
// absolute parsing is exercised through the fetch tool's tests).
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

Url must_parse(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.has_value() ? url.value() : Url{};
}

TEST(UrlResolve, ReferencesAgainstABase) {
  struct Case {
    const char* base;
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"http://u:p@h:8080/a/b?q#f", "/api/config", "http://u:p@h:8080/api/config"},
      {"http://h/a/b", "c", "http://h/a/c"},
      {"http://h/a/b", "../c/./d", "http://h/c/d"},
      {"http://h/a/b?q", "?x=1", "http://h/a/b?x=1"},
      {"http://h/a/b?q#f", "#g", "http://h/a/b?q#g"},
      {"http://h/a/b", "//other:81/x", "http://other:81/x"},
      {"http://h/a", "https://x/y", "https://x/y"},
      {"http://h/", "/api/sessions/a/b", "http://h/api/sessions/a/b"},
      {"http://h/", "/api/sessions/a?b#c", "http://h/api/sessions/a?b#c"},
      {"http://h/", "/api/sessions/a%2Fb", "http://h/api/sessions/a%2Fb"},
      {"http://h/", "/a b", "http://h/a%20b"},
  };
  for (const auto& c : cases) {
    Url base = must_parse(c.base);
    auto url = parse_url(c.input, &base);
    ASSERT_TRUE(url.has_value()) << c.base << " + " << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.base << " + " << c.input;
  }
}

TEST(UrlResolve, RelativeWithoutUsableBaseFails) {
  EXPECT_EQ(parse_url("/x").error(), "relative URL without a base");
  Url opaque = must_parse("mailto:someone");
  EXPECT_FALSE(parse_url("/x", &opaque).has_value());
  EXPECT_EQ(parse_url("#f", &opaque)->href(), "mailto:someone#f");
}

TEST(UrlSetters, SchemeAndPathname) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* pathname;
    const char* href;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "ws", "/ws", "ws://127.0.0.1:8080/ws"},
      {"http://127.0.0.1:8080", "http", "", "http://127.0.0.1:8080/"},
      {"wss://10.0.0.5/agents/api", "https", "", "https://10.0.0.5/"},
      {"https://10.0.0.5:443", "wss", "/ws", "wss://10.0.0.5/ws"},
      {"http://10.0.0.5:443/", "wss", "/ws", "wss://10.0.0.5/ws"},  // 443 is wss's default
      {"https://10.0.0.5:80/", "ws", "/ws", "ws://10.0.0.5/ws"},
      {"http://10.0.0.5:8080/?x=1#f", "ws", "/ws", "ws://10.0.0.5:8080/ws?x=1#f"},
      {"http://u:p@h/", "ws", "/a?b#c", "ws://u:p@h/a%3Fb%23c"},
  };
  for (const auto& c : cases) {
    Url url = must_parse(c.input);
    EXPECT_TRUE(url.set_scheme(c.scheme)) << c.input;
    url.set_pathname(c.pathname);
    EXPECT_EQ(url.href(), c.href) << c.input;
  }
  // Special and non-special schemes do not trade places.
  Url url = must_parse("http://h/");
  EXPECT_FALSE(url.set_scheme("agent"));
  EXPECT_FALSE(url.set_scheme("1x"));
  EXPECT_EQ(url.href(), "http://h/");
}

TEST(UrlParts, RedactionHostAndTarget) {
  Url url = must_parse("wss://user:secret@example.com:9000/ws?x=1#f");
  EXPECT_EQ(url.href_redacted(), "wss://user:***@example.com:9000/ws?x=1#f");
  EXPECT_EQ(url.host_and_port(), "example.com:9000");
  EXPECT_EQ(url.request_target(), "/ws?x=1");
  EXPECT_EQ(url.effective_port(), 9000);
  EXPECT_EQ(must_parse("wss://user@h/").href_redacted(), "wss://user@h/");
  EXPECT_EQ(must_parse("wss://h/").effective_port(), 443);
}

TEST(UrlParts, PathSegmentEncodingKeepsOneSegment) {
  EXPECT_EQ(encode_path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(encode_path_segment("3f2a9c1e-0b7d-4c55-9a0e-1f2e3d4c5b6a"),
            "3f2a9c1e-0b7d-4c55-9a0e-1f2e3d4c5b6a");
}

}  // namespace
}  // namespace qm
