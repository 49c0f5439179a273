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

// Each part of a URL has its own set of bytes left as they are; every byte
// outside it, and every byte from 0x80 on, is escaped with upper-case digits.
TEST(UrlParts, EachPartEscapesItsOwnBytes) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      // path: space, quote, "#"-free specials, braces, caret, backquote
      {"http://h/a b\"<>^`{}|'~/\xC3\xA9", "http://h/a%20b%22%3C%3E%5E%60%7B%7D|'~/%C3%A9"},
      // query: the special query escapes "'" too, a non-special one does not
      {"http://h/?a b\"'<>`{}", "http://h/?a%20b%22%27%3C%3E`{}"},
      {"x://h/?a b\"'<>`{}", "x://h/?a%20b%22'%3C%3E`{}"},
      // fragment
      {"http://h/#a b\"'<>`{}#", "http://h/#a%20b%22'%3C%3E%60{}#"},
      // user information
      {"http://a b:c;d=e[f]|g@h/", "http://a%20b:c%3Bd%3De%5Bf%5D%7Cg@h/"},
      // an opaque path: C0 controls and non-ASCII only
      {"mailto:a b<c>\x7F\xFF", "mailto:a b<c>%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).href(), c.href) << c.input;
}

TEST(PercentEncoding, KeepsTheGivenBytesAndEscapesTheRestInUpperCase) {
  struct Case {
    std::string_view text;
    const char* unreserved;  // what a path segment (a model, a session id) becomes
    const char* only_slash;  // with "/" the one byte kept
  };
  const Case cases[] = {
      {"", "", ""},
      {"gemini-2.5-pro", "gemini-2.5-pro", "%67%65%6D%69%6E%69%2D%32%2E%35%2D%70%72%6F"},
      {"AZaz09-._~", "AZaz09-._~", "%41%5A%61%7A%30%39%2D%2E%5F%7E"},
      {"a/b?c#d%e f+", "a%2Fb%3Fc%23d%25e%20f%2B", "%61/%62%3F%63%23%64%25%65%20%66%2B"},
      {"\xC3\xA9\xFF", "%C3%A9%FF", "%C3%A9%FF"},
      {std::string_view("\0\n", 2), "%00%0A", "%00%0A"},
  };
  constexpr ByteSet kSlash = ByteSet::matching([](unsigned char c) { return c == '/'; });
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, kUnreservedBytes), c.unreserved) << c.text;
    EXPECT_EQ(encode_path_segment(c.text), c.unreserved) << c.text;
    EXPECT_EQ(percent_encode(c.text, kSlash), c.only_slash) << c.text;
    std::string appended = "x";
    percent_encode_into(appended, c.text, kSlash);
    EXPECT_EQ(appended, std::string("x") + c.only_slash) << c.text;
  }
}

// The URL parser keeps an escape it cannot read; the shell's loopback
// server refuses the whole path instead.
TEST(PercentDecoding, LenientAndStrict) {
  struct Case {
    std::string_view text;
    std::string_view lenient;
    std::optional<std::string_view> strict;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain+text", "plain+text", "plain+text"},
      {"%41%6a%4A%2f", "AjJ/", "AjJ/"},
      {"%E2%80%94", "\xE2\x80\x94", "\xE2\x80\x94"},
      {"a%00b", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
      {"%%41", "%A", std::nullopt},
      {"%zz", "%zz", std::nullopt},
      {"%4g", "%4g", std::nullopt},
      {"a%4", "a%4", std::nullopt},
      {"a%", "a%", std::nullopt},
      {"%2", "%2", std::nullopt},
      {"%252F", "%2F", "%2F"},  // decoded once only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.lenient) << c.text;
    const auto strict = percent_decode_strict(c.text);
    const std::optional<std::string> expected(c.strict);
    EXPECT_EQ(strict, expected) << c.text;
  }
}

}  // namespace
}  // namespace qm
