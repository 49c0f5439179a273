#include "engine/tools/web_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using json = nlohmann::json;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using namespace std::chrono_literals;

const IpAddress kLoopback = IpAddress::v4(0x7F000001);

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress::v4(0));
}

// --- URL parsing --------------------------------------------------------------

TEST(WebUrl, ParsesAndNormalisesLikeABrowser) {
  struct Case {
    const char* input;
    const char* href;
    const char* host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/", "example.com", std::nullopt},
      {"http://example.com:80/a/./b/../c?q=1 2#frag", "http://example.com/a/c?q=1%202#frag",
       "example.com", std::nullopt},
      {"https://example.com:8443", "https://example.com:8443/", "example.com", 8443},
      {"  http://exa\tmple.com/\n  ", "http://example.com/", "example.com", std::nullopt},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com", std::nullopt},
      {"http:///example.com/x", "http://example.com/x", "example.com", std::nullopt},
      {"http://user:p@ss@example.com/", "http://user:p%40ss@example.com/", "example.com",
       std::nullopt},
      {"http://ex%41mple.com/", "http://example.com/", "example.com", std::nullopt},
      {"http://b\xC3\xBC"
       "cher.de/",
       "http://xn--bcher-kva.de/", "xn--bcher-kva.de", std::nullopt},
      // IPv4 in every notation a browser accepts becomes dotted decimal.
      {"http://0x7f000001/", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
      {"http://10.0x1.1/", "http://10.1.0.1/", "10.1.0.1", std::nullopt},
      {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xE3\x80\x82\xEF\xBC\x90\xE3\x80\x82\xEF\xBC"
       "\x90\xE3\x80\x82\xEF\xBC\x91/",
       "http://127.0.0.1/", "127.0.0.1", std::nullopt},  // full-width digits and dots
      {"http://[0:0:0:0:0:FFFF:7F00:1]:8080/", "http://[::ffff:7f00:1]:8080/", "[::ffff:7f00:1]",
       8080},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", std::nullopt},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]",
       std::nullopt},
      {"ftp://files.example/x", "ftp://files.example/x", "files.example", std::nullopt},
      {"mailto:someone@example.com", "mailto:someone@example.com", "", std::nullopt},
      // A space that ends an opaque path survives losing the fragment or query.
      {"mailto:a b #top", "mailto:a b%20#top", "", std::nullopt},
      {"foo:x ?q", "foo:x%20?q", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().text();
    EXPECT_EQ(url->href, c.href) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    auto again = parse_web_url(url->href_without_fragment);
    ASSERT_TRUE(again.has_value()) << c.input;
    EXPECT_EQ(again->href, url->href_without_fragment) << c.input;
  }
  EXPECT_EQ(parse_web_url("http://e.com/p#f")->href_without_fragment, "http://e.com/p");
}

TEST(WebUrl, RefusesWhatIsNoURL) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"example.com/page", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://host:99999/", "invalid port number"},
      {"http://host:8a/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href;
    EXPECT_EQ(url.error().text(), c.error) << c.input;
  }
}

// --- addresses ------------------------------------------------------------------

TEST(PublicAddress, RefusesEveryNonPublicBlock) {
  const char* non_public[] = {
      "0.0.0.0",
      "0.255.255.255",
      "10.0.0.1",
      "100.64.0.0",
      "100.127.255.255",
      "127.0.0.1",
      "127.255.255.254",
      "169.254.169.254",
      "172.16.0.0",
      "172.31.255.255",
      "192.0.0.8",
      "192.0.2.1",
      "192.168.1.1",
      "198.18.0.0",
      "198.19.255.255",
      "198.51.100.7",
      "203.0.113.9",
      "224.0.0.1",
      "239.255.255.255",
      "240.0.0.1",
      "255.255.255.255",
      "::",
      "::1",
      "::ffff:10.0.0.1",
      "::ffff:127.0.0.1",
      "::127.0.0.1",
      "::10.0.0.1",
      "64:ff9b::a00:1",
      "2002:7f00:1::",
      "2002:c0a8:101::1",
      "ff02::1",
      "fc00::1",
      "fd12:3456::1",
      "fe80::1",
      "fec0::1",
      "febf::1",
      "64:ff9b:1::1",
      "100::1",
      "2001::1",
      "2001:0:ffff::1",
      "2001:db8::1",
  };
  const char* is_public[] = {
      "1.1.1.1",         "8.8.8.8",         "100.63.255.255", "100.128.0.0",     "172.15.255.255",
      "172.32.0.0",      "192.0.1.1",       "192.0.3.1",      "192.169.0.1",     "198.17.255.255",
      "198.20.0.0",      "223.255.255.255", "::ffff:8.8.8.8", "::8.8.8.8",       "64:ff9b::808:808",
      "2002:808:808::1", "100:0:0:1::1",    "2001:1::1",      "2606:4700::1111", "2a00:1450::1",
  };
  for (const char* a : non_public) EXPECT_TRUE(is_non_public_address(ip(a))) << a;
  for (const char* a : is_public) EXPECT_FALSE(is_non_public_address(ip(a))) << a;
  EXPECT_EQ(ip("::ffff:10.0.0.1").to_string(), "::ffff:10.0.0.1");
  EXPECT_EQ(kLoopback.to_string(), "127.0.0.1");
  EXPECT_FALSE(IpAddress::parse("127.1").has_value());
  EXPECT_FALSE(IpAddress::parse("[::1]").has_value());
}

// --- HTML to text -----------------------------------------------------------------

TEST(HtmlToText, KeepsTheTextAndItsBlocks) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"before<script>var x = '<p>';</script>after", "beforeafter"},
      {"keep<SCRIPT type=x>gone</Script>this<style>p{}</style>", "keepthis"},
      {"a<scripted>b</script>c", "ac"},  // a name that merely starts with "script"
      {"text before<script>never closed<p>more", "text before"},
      {"&amp;lt; &#60; &lt;b&gt; &quot;q&quot; &apos;a&#39; x&nbsp;y &copy;",
       "< &#60; <b> \"q\" 'a' x y &copy;"},
      {"one<br>two<br/>three<br />four", "one\ntwothree\nfour"},
      {"<ul><li>a</li><li>b</li></ul>", "a\n\nb"},
      {"\n\n  <div>  x  </div>\n\n\n\n<div>y</div>  \n", "x\n\ny"},
      {"<h1>T</h1><span>in</span><b>line</b><tr><td>c</td></tr>", "T\ninline\nc"},
      {"<p\xC2\xA0"
       "class=x>nbsp ends the name</p>",
       "nbsp ends the name"},
      {"unclosed <tag", "unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
  EXPECT_EQ(strip_element("a<x>b</x>c<X>d</X>e", "x"), "ace");
}

// --- the tool ---------------------------------------------------------------------

class WebFetchTest : public ::testing::Test {
 protected:
  // The product refuses loopback; these tests let exactly 127.0.0.1 through
  // and resolve the names they make up themselves.
  WebFetchOptions loopback_options() {
    WebFetchOptions o;
    o.refuse = [](const IpAddress& a) { return !(a == kLoopback) && is_non_public_address(a); };
    o.resolve = [names = names_](const std::string& host, std::uint16_t) {
      auto it = names->find(host);
      if (it == names->end()) {
        return EngineResult<std::vector<IpAddress>>(
            qm::Unexpected{EngineError::other("Name or service not known")});
      }
      return EngineResult<std::vector<IpAddress>>(it->second);
    };
    return o;
  }

  EngineResult<std::string> fetch(const std::shared_ptr<const Tool>& tool, const std::string& url) {
    return tool->execute(json{{"url", url}}.dump(), ctx_);
  }

  std::string fetch_ok(const std::string& url) {
    auto r = fetch(tool_, url);
    EXPECT_TRUE(r.has_value()) << url << ": " << (r ? "" : r.error().display());
    return r ? *r : std::string();
  }

  std::string fetch_error(const std::shared_ptr<const Tool>& tool, const std::string& url) {
    auto r = fetch(tool, url);
    EXPECT_FALSE(r.has_value()) << url << " gave " << (r ? *r : "");
    if (r) return {};
    EXPECT_EQ(r.error().kind(), EngineErrorKind::ToolExecution) << r.error().display();
    return r.error().text();
  }

  std::string at(const std::string& path) { return server_.url() + path; }

  std::shared_ptr<std::map<std::string, std::vector<IpAddress>>> names_ =
      std::make_shared<std::map<std::string, std::vector<IpAddress>>>();
  MockHttpServer server_;
  ToolContext ctx_;
  std::shared_ptr<const Tool> tool_ = make_web_fetch_tool(loopback_options());
};

TEST_F(WebFetchTest, DefinitionAndTraits) {
  ToolDefinition d = tool_->definition();
  EXPECT_EQ(d.name, "web_fetch");
  EXPECT_EQ(d.description,
            "Fetch a web page or other text-like resource (HTML, plain text, JSON, XML) from a "
            "public http(s) URL and return its content as plain text. HTML is stripped of "
            "markup. Requests time out after 20 seconds, redirects are not followed "
            "automatically (the redirect target is reported instead), and content is truncated "
            "at 256 KiB. Only publicly-routable addresses can be fetched.");
  EXPECT_EQ(d.parameters.dump(),
            R"({"type":"object","properties":{"url":{"type":"string","description":)"
            R"("The http:// or https:// URL to fetch"}},"required":["url"]})");
  EXPECT_EQ(tool_->traits(), (ToolTraits{true, false, ToolKind::Fetch}));
}

TEST_F(WebFetchTest, ReturnsTextLikeContent) {
  struct Case {
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"text/plain", "  plain <p>text</p>  ", "  plain <p>text</p>  "},
      {"application/json; charset=utf-8", R"({"a": 1})", R"({"a": 1})"},
      {"application/atom+xml", "<feed/>", "<feed/>"},
      {"", "<p>no type</p>", "<p>no type</p>"},
      {"TEXT/HTML; charset=UTF-8", "<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"application/xhtml+xml", "<div>x</div>", "x"},
      // The charset is not used: what is not UTF-8 shows as replacement
      // characters.
      {"text/plain; charset=iso-8859-1", "caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    MockResponse r;
    r.body = c.body;
    if (!c.content_type.empty()) r.headers.emplace_back("Content-Type", c.content_type);
    server_.set("/doc", r);
    EXPECT_EQ(fetch_ok(at("/doc")), c.expected) << c.content_type;
  }
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
}

TEST_F(WebFetchTest, RefusesOtherContentAndStatuses) {
  server_.set("/pdf", MockResponse::text(200, "%PDF", "application/pdf"));
  server_.set("/png", MockResponse::text(200, "png", "Image/PNG"));
  server_.set("/moved",
              MockResponse::text(301, "").with_header("Location", "https://else.where/x"));
  server_.set("/moved-nowhere", MockResponse::text(302, ""));
  server_.set("/missing", MockResponse::text(404, "nope"));
  server_.set("/odd", MockResponse::text(599, ""));

  EXPECT_EQ(fetch_error(tool_, at("/pdf")),
            at("/pdf") +
                " has unsupported content type 'application/pdf'; web_fetch only "
                "supports text-like content");
  EXPECT_EQ(fetch_error(tool_, at("/png")),
            at("/png") +
                " has unsupported content type 'image/png'; web_fetch only supports "
                "text-like content");
  EXPECT_EQ(fetch_error(tool_, at("/moved")),
            at("/moved") +
                " redirected (301 Moved Permanently) to https://else.where/x; fetch "
                "that URL directly if you want to follow it");
  EXPECT_EQ(fetch_error(tool_, at("/moved-nowhere")),
            at("/moved-nowhere") +
                " redirected (302 Found) to (missing Location header); fetch "
                "that URL directly if you want to follow it");
  EXPECT_EQ(fetch_error(tool_, at("/missing")), at("/missing") + " returned HTTP 404 Not Found");
  EXPECT_EQ(fetch_error(tool_, at("/odd")),
            at("/odd") + " returned HTTP 599 <unknown status code>");
  // Nothing was followed: one request per call.
  EXPECT_EQ(server_.request_count(), 6u);
}

TEST_F(WebFetchTest, KeepsAtMost256KiB) {
  std::string body(300000, 'a');
  server_.set("/big", MockResponse::text(200, body));
  EXPECT_EQ(fetch_ok(at("/big")),
            std::string(262144, 'a') + "\n[content truncated at 262144 bytes]\n");

  // Streamed in pieces, and HTML: the note comes after the conversion.
  MockResponse html;
  html.headers.emplace_back("Content-Type", "text/html");
  html.chunks.push_back({0ms, "<p>" + std::string(200000, 'b')});
  html.chunks.push_back({0ms, std::string(100000, 'c') + "</p>"});
  server_.set("/big.html", html);
  EXPECT_EQ(fetch_ok(at("/big.html")), std::string(200000, 'b') + std::string(62141, 'c') +
                                           "\n[content truncated at 262144 bytes]\n");
}

TEST_F(WebFetchTest, ConnectsOnlyToTheAddressThatWasChecked) {
  server_.set("/pinned", MockResponse::text(200, "pinned"));
  const std::string port = std::to_string(server_.port());
  // Nobody but our resolver knows these names: the request can only have
  // reached the server through the pinned address.
  (*names_)["pinned.test"] = {kLoopback};
  (*names_)["pinned.test."] = {kLoopback};
  EXPECT_EQ(fetch_ok("http://PINNED.test:" + port + "/pinned"), "pinned");
  EXPECT_EQ(fetch_ok("http://pinned.test.:" + port + "/pinned"), "pinned");
  EXPECT_EQ(server_.requests().front().header("host"), "pinned.test:" + port);

  // One non-public address among several is enough to refuse the name.
  (*names_)["mixed.test"] = {kLoopback, ip("10.1.2.3")};
  EXPECT_EQ(fetch_error(tool_, "http://mixed.test:" + port + "/pinned"),
            "Refusing to fetch mixed.test: resolves to non-public address 10.1.2.3");
  (*names_)["empty.test"] = {};
  EXPECT_EQ(fetch_error(tool_, "http://empty.test/"),
            "Host 'empty.test' did not resolve to any address");
  EXPECT_EQ(fetch_error(tool_, "http://unknown.test/"),
            "Failed to resolve host 'unknown.test': Name or service not known");
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(WebFetchTest, TheProductRefusesEveryLocalAddress) {
  auto product = make_web_fetch_tool();
  const std::string port = std::to_string(server_.port());
  const char* literals[][2] = {
      {"http://127.0.0.1:PORT/", "127.0.0.1"},
      {"http://[::1]:PORT/", "[::1]"},
      {"http://0x7f000001:PORT/", "127.0.0.1"},
      {"http://2130706433:PORT/", "127.0.0.1"},
      {"http://0177.1:PORT/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1:PORT/", "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]:PORT/", "[::ffff:7f00:1]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://0.0.0.0:PORT/", "0.0.0.0"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
  };
  for (const auto& [pattern, host] : literals) {
    std::string url = pattern;
    if (auto p = url.find("PORT"); p != std::string::npos) url.replace(p, 4, port);
    EXPECT_EQ(fetch_error(product, url),
              "Refusing to fetch " + std::string(host) + ": address is not publicly routable");
  }
  std::string localhost = fetch_error(product, "http://localhost:" + port + "/");
  EXPECT_TRUE(localhost ==
                  "Refusing to fetch localhost: resolves to non-public address 127.0.0.1" ||
              localhost == "Refusing to fetch localhost: resolves to non-public address ::1")
      << localhost;
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WebFetchTest, ArgumentAndURLFailures) {
  EXPECT_EQ(fetch_error(tool_, "ftp://example.com/file"),
            "Unsupported URL scheme 'ftp': only http and https are allowed");
  EXPECT_EQ(fetch_error(tool_, "file:///etc/passwd"),
            "Unsupported URL scheme 'file': only http and https are allowed");
  EXPECT_EQ(fetch_error(tool_, "example.com"),
            "Invalid URL 'example.com': relative URL without a base");
  EXPECT_EQ(fetch_error(tool_, "http://[::1"), "Invalid URL 'http://[::1': invalid IPv6 address");

  auto missing = tool_->execute("{}", ctx_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), EngineErrorKind::Parse);
  EXPECT_TRUE(missing.error().text().starts_with("failed to parse arguments: missing field `url`"));
  auto wrong = tool_->execute("5", ctx_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text().find("expected struct WebFetchArgs"), std::string::npos)
      << wrong.error().text();

  const std::string closed =
      "http://127.0.0.1:" + std::to_string(qm::testing::closed_loopback_port()) + "/";
  EXPECT_TRUE(fetch_error(tool_, closed).starts_with("Request to " + closed + " failed: "));
}

TEST_F(WebFetchTest, CancellationEndsEveryWait) {
  std::stop_source source;
  ctx_.cancel_token = source.get_token();
  auto cancel_soon = [&](auto ready) {
    return std::jthread([&source, ready] {
      // Bounded: waits for the call to be where it should be cancelled.
      for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
      source.request_stop();
    });
  };

  // While the head of the response is awaited.
  MockResponse held;
  held.end = MockResponse::End::kHold;
  held.head_delay = 10s;
  server_.set("/held-head", held);
  {
    auto t = cancel_soon([this] { return server_.request_count() >= 1; });
    EXPECT_EQ(fetch_error(tool_, at("/held-head")), "web_fetch cancelled");
  }

  // While the body is read.
  source = std::stop_source();
  ctx_.cancel_token = source.get_token();
  MockResponse partial = MockResponse::text(200, "");
  partial.chunks.push_back({0ms, "first"});
  partial.end = MockResponse::End::kHold;
  server_.set("/held-body", partial);
  {
    auto t = cancel_soon([this] { return server_.request_count() >= 2; });
    EXPECT_EQ(fetch_error(tool_, at("/held-body")), "web_fetch cancelled");
  }

  // While a name is resolved.
  source = std::stop_source();
  ctx_.cancel_token = source.get_token();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  WebFetchOptions slow = loopback_options();
  slow.resolve = [entered](const std::string&, std::uint16_t) {
    entered->store(true);
    std::this_thread::sleep_for(2s);  // a resolver that cannot be interrupted
    return EngineResult<std::vector<IpAddress>>(std::vector<IpAddress>{kLoopback});
  };
  {
    auto t = cancel_soon([entered] { return entered->load(); });
    EXPECT_EQ(fetch_error(make_web_fetch_tool(slow), "http://slow.test/"), "web_fetch cancelled");
  }

  // Already cancelled: nothing is attempted.
  const auto before = server_.request_count();
  EXPECT_EQ(fetch_error(tool_, at("/held-body")), "web_fetch cancelled");
  EXPECT_EQ(server_.request_count(), before);
  server_.release_held();
}

TEST_F(WebFetchTest, TimeLimitCoversTheBody) {
  WebFetchOptions quick = loopback_options();
  quick.time_limit = 300ms;
  MockResponse partial = MockResponse::text(200, "");
  partial.chunks.push_back({0ms, "first"});
  partial.end = MockResponse::End::kHold;
  server_.set("/slow", partial);
  std::string error = fetch_error(make_web_fetch_tool(quick), at("/slow"));
  EXPECT_TRUE(error.starts_with("Failed reading response body: request timed out")) << error;
  server_.release_held();
}

}  // namespace
}  // namespace quillmar
