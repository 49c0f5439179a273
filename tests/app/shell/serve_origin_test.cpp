#include "app/shell/serve_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "app/shell/assets.hpp"
#include "app/shell/loopback_server.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Gives the words it was given, in order, then `rest` for ever.
RandomWord words(std::vector<std::uint32_t> given, std::uint32_t rest) {
  auto queue = std::make_shared<std::deque<std::uint32_t>>(given.begin(), given.end());
  return [queue, rest] {
    if (queue->empty()) return rest;
    std::uint32_t w = queue->front();
    queue->pop_front();
    return w;
  };
}

TEST(ServeOrigin, ADrawnAddressIsNeverOneTheRecordHoldsNorOneSetAside) {
  const std::vector<ServedOrigin> used = {{ip(127, 9, 9, 9), 4000}, {ip(127, 200, 1, 2), 5000}};
  struct Case {
    const char* what;
    std::vector<std::uint32_t> draws;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"fresh at once", {ip(127, 5, 6, 7)}, ip(127, 5, 6, 7)},
      // Only the low 24 bits of a draw count.
      {"any high byte", {ip(10, 5, 6, 7)}, ip(127, 5, 6, 7)},
      {"a recorded address, whatever port it had",
       {ip(127, 9, 9, 9), ip(127, 9, 9, 10)},
       ip(127, 9, 9, 10)},
      {"the other recorded one", {ip(127, 200, 1, 2), ip(127, 1, 1, 1)}, ip(127, 1, 1, 1)},
      // 127.0.0.1 is what earlier versions served: browsers may hold state
      // for its origins.
      {"127.0.0.1", {ip(127, 0, 0, 1), ip(127, 1, 0, 1)}, ip(127, 1, 0, 1)},
      {"127.0.0.0/16", {ip(127, 0, 200, 3), ip(127, 0, 1, 1), ip(127, 3, 0, 1)}, ip(127, 3, 0, 1)},
      {"network and broadcast-like",
       {ip(127, 4, 4, 0), ip(127, 4, 4, 255), ip(127, 4, 4, 254)},
       ip(127, 4, 4, 254)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_loopback_address(used, words(c.draws, 0)), c.expected) << c.what;
  }
  // A source that only ever gives what is used gives up.
  EXPECT_EQ(pick_loopback_address(used, words({}, ip(127, 9, 9, 9))), std::nullopt);
  EXPECT_EQ(address_text(ip(127, 1, 22, 254)), "127.1.22.254");
  EXPECT_EQ(host_text({ip(127, 1, 22, 254), 8080}), "127.1.22.254:8080");
}

TEST(ServeOrigin, TheRecordKeepsTheNewestAndPassesOverJunk) {
  qm::testing::TempDir dir("qm-origins");
  EXPECT_TRUE(read_served_origins(dir.path()).empty());
  qm::testing::write_file(dir / std::string(kServedOriginsFile),
                          "127.1.2.3:80\n"
                          "10.1.2.3:80\n"      // not loopback
                          "127.1.2.3:0\n"      // no port
                          "127.1.2:80\n"       // three octets
                          "127.1.2.3.4:80\n"   // five
                          "127.01.2.3:80\n"    // a leading zero
                          "127.1.2.300:80\n"   // an octet too big
                          "127.1.2.3:65536\n"  // a port too big
                          "\n"
                          "127.250.0.9:65535");  // no newline at the end
  EXPECT_EQ(read_served_origins(dir.path()),
            (std::vector<ServedOrigin>{{ip(127, 1, 2, 3), 80}, {ip(127, 250, 0, 9), 65535}}));

  ASSERT_TRUE(record_served_origin(dir.path(), {ip(127, 7, 7, 7), 1234}));
  EXPECT_EQ(qm::testing::read_file(dir / std::string(kServedOriginsFile)),
            "127.1.2.3:80\n127.250.0.9:65535\n127.7.7.7:1234\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / std::string(kServedOriginsFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Past the bound, the oldest go.
  std::string full;
  for (std::uint32_t i = 0; i < kMaxRecordedOrigins; ++i)
    full += host_text({ip(127, 100, i >> 8, i & 0xff), 80}) + "\n";
  qm::testing::write_file(dir / std::string(kServedOriginsFile), full);
  ASSERT_TRUE(record_served_origin(dir.path(), {ip(127, 8, 8, 8), 80}));
  auto all = read_served_origins(dir.path());
  ASSERT_EQ(all.size(), kMaxRecordedOrigins);
  EXPECT_EQ(all.front(), (ServedOrigin{ip(127, 100, 0, 1), 80}));
  EXPECT_EQ(all[all.size() - 2], (ServedOrigin{ip(127, 100, 15, 255), 80}));
  EXPECT_EQ(all.back(), (ServedOrigin{ip(127, 8, 8, 8), 80}));
}

// A request's status line from ADDRESS:PORT, with `host` and `origin` as its
// Host and Origin; 0 when nothing answered.
int status_of(const ServedOrigin& at, const std::string& host, const std::string& origin,
              const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(at.port);
  addr.sin_addr.s_addr = htonl(at.address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string request =
      "POST /ipc/ping HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, n);
  ::close(fd);
  return text.size() >= 12 ? std::stoi(text.substr(9, 3)) : 0;
}

class Pong final : public IpcHandler {
 public:
  void invoke(std::string, IpcArgs, IpcReply reply) override { reply.resolve("pong"); }
};

// Every start serves an origin no earlier start of the data directory
// served, on the port asked for too, and answers only requests that name
// it: a page of the earlier origin, which the same port may still reach
// through a rebound name, gets nothing.
TEST(ServeOrigin, EveryStartServesAFreshOriginAndRefusesTheEarlierOnes) {
  qm::testing::TempDir dir("qm-origins");
  auto handler = std::make_shared<Pong>();
  auto hub = std::make_shared<EventHub>();
  std::vector<ServedOrigin> served;
  std::vector<std::string> tokens;
  std::unique_ptr<LoopbackServer> server;
  auto start = [&](std::uint16_t port, const RandomWord& random) {
    LoopbackOptions options;
    options.port = port;
    auto origin = take_fresh_origin(
        dir.path(),
        [&](const std::string& address) -> qm::Result<std::uint16_t, std::string> {
          options.address = address;
          server = TRY(LoopbackServer::start(handler, hub, placeholder_assets(), options));
          return server->port();
        },
        random);
    EXPECT_TRUE(origin) << origin.error();
    if (!origin) return;
    EXPECT_EQ(server->origin(), "http://" + host_text(*origin));
    served.push_back(*origin);
    tokens.push_back(server->token());
  };

  start(0, system_random_word);
  ASSERT_EQ(served.size(), 1u);
  const ServedOrigin first = served[0];
  EXPECT_EQ(status_of(first, host_text(first), "", tokens[0]), 200);
  server.reset();

  // The same port asked for, and a source that offers the first address
  // again first: another address.
  start(first.port, words({first.address, first.address}, ip(127, 77, 1, 2)));
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[1], (ServedOrigin{ip(127, 77, 1, 2), first.port}));
  EXPECT_NE(tokens[1], tokens[0]);
  const ServedOrigin now = served[1];
  const std::string old_host = host_text(first);
  struct Case {
    const char* what;
    std::string host, origin;
    int status;
  };
  const Case cases[] = {
      {"its own", host_text(now), "http://" + host_text(now), 200},
      {"no origin", host_text(now), "", 200},
      {"the earlier host", old_host, "", 403},
      {"the earlier origin", host_text(now), "http://" + old_host, 403},
      {"both earlier", old_host, "http://" + old_host, 403},
      {"127.0.0.1 on its port", "127.0.0.1:" + std::to_string(now.port), "", 403},
      {"localhost on its port", "localhost:" + std::to_string(now.port), "", 403},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_of(now, c.host, c.origin, tokens[1]), c.status) << c.what;
  server.reset();

  // A third start: neither earlier address.
  start(0, system_random_word);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_NE(served[2].address, first.address);
  EXPECT_NE(served[2].address, now.address);
  EXPECT_EQ(read_served_origins(dir.path()), served);
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 3u);
}

// An address whose port is taken is given up for another one; the record
// names only what was served.
TEST(ServeOrigin, ABindThatFailsTriesAnotherAddress) {
  qm::testing::TempDir dir("qm-origins");
  std::vector<std::string> tried;
  auto origin = take_fresh_origin(
      dir.path(),
      [&](const std::string& address) -> qm::Result<std::uint16_t, std::string> {
        tried.push_back(address);
        if (tried.size() < 3) return qm::Unexpected{std::string("taken")};
        return std::uint16_t{4321};
      },
      words({ip(127, 1, 1, 1), ip(127, 1, 1, 1), ip(127, 2, 2, 2), ip(127, 3, 3, 3)}, 0));
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(tried, (std::vector<std::string>{"127.1.1.1", "127.2.2.2", "127.3.3.3"}));
  EXPECT_EQ(read_served_origins(dir.path()), (std::vector<ServedOrigin>{{ip(127, 3, 3, 3), 4321}}));

  tried.clear();
  auto none = take_fresh_origin(
      dir.path(),
      [&](const std::string& address) -> qm::Result<std::uint16_t, std::string> {
        tried.push_back(address);
        return qm::Unexpected{"cannot listen on " + address};
      },
      system_random_word);
  ASSERT_FALSE(none);
  EXPECT_EQ(tried.size(), static_cast<std::size_t>(kBindAttempts));
  EXPECT_EQ(none.error(), "cannot listen on " + tried.back());
  EXPECT_EQ(read_served_origins(dir.path()).size(), 1u);

  // An address given to LoopbackServer must be IPv4 loopback, written plainly.
  for (const char* bad : {"10.0.0.1", "0.0.0.0", "::1", "127.1", "127.000.0.1", "localhost"}) {
    LoopbackOptions options;
    options.address = bad;
    auto s = LoopbackServer::start(std::make_shared<Pong>(), std::make_shared<EventHub>(),
                                   placeholder_assets(), options);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error(), std::string("not an IPv4 loopback address: ") + bad);
  }
}

}  // namespace
}  // namespace quillmar::app::shell
