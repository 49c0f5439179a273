#include "app/shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "half_open_flood.hpp"
#include "other_user.hpp"
#include "support/http.hpp"
#include "testing/eventually.hpp"

namespace quillmar::app::shell {
namespace {

using namespace std::chrono_literals;

// Answers every command with its name and arguments, or as the test says.
class FakeHandler final : public IpcHandler {
 public:
  using Script = std::function<void(const std::string&, IpcArgs, IpcReply)>;

  void invoke(std::string command, IpcArgs args, IpcReply reply) override {
    Script script;
    {
      std::lock_guard lk(mu_);
      commands_.push_back(command);
      script = script_;
    }
    if (script) return script(command, std::move(args), std::move(reply));
    reply.resolve(Json{{"command", command}, {"args", args.value().to_ordered_json()}});
  }

  void set_script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  std::vector<std::string> commands() const {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<std::string> commands_;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One request over a fresh socket, read until the server closes it; for
// requests no HTTP client would send. Every read and write is bounded.
RawResponse raw_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawResponse res;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return res;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, n);
  ::close(fd);

  auto head_end = text.find("\r\n\r\n");
  if (text.size() < 12 || head_end == std::string::npos) return res;
  res.status = std::stoi(text.substr(9, 3));
  std::size_t pos = text.find("\r\n") + 2;
  while (pos < head_end) {
    auto eol = text.find("\r\n", pos);
    std::string line = text.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    res.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  res.body = text.substr(head_end + 4);
  return res;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void start(LoopbackOptions options = {}, std::shared_ptr<const AssetSource> assets = nullptr) {
    auto s = LoopbackServer::start(handler_, hub_, assets ? assets : placeholder_assets(), options);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(s).value();
    auto c = qm::HttpClient::create({.connect_timeout = 10s, .idle_timeout = 10s});
    ASSERT_TRUE(c.has_value());
    client_ = std::move(c).value();
  }
  void SetUp() override { start(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  qm::HttpHeaders auth() const { return {{"Authorization", "Bearer " + server_->token()}}; }

  // POST /ipc/<command> through the program's HTTP client.
  std::pair<int, std::string> post(const std::string& command, std::string body) {
    auto r = client_->post(server_->origin() + "/ipc/" + command, auth(), std::move(body), {});
    if (!r) return {0, r.error().display()};
    auto text = r->read_all({});
    return {r->status(), text ? *text : ""};
  }

  // POST /ipc/<command> as a call answered on the event stream, named `id`.
  std::pair<int, std::string> long_call(const std::string& command, const std::string& id,
                                        std::string body = "{}") {
    auto headers = auth();
    headers.push_back({"X-Quillmar-Call", id});
    auto r = client_->post(server_->origin() + "/ipc/" + command, headers, std::move(body), {});
    if (!r) return {0, r.error().display()};
    auto text = r->read_all({});
    return {r->status(), text ? *text : ""};
  }
  // What GET /calls/<ID> answers.
  std::string look_up(const std::string& id) {
    auto r = client_->get(server_->origin() + "/calls/" + id, auth(), {});
    if (!r) return r.error().display();
    return r->read_all({}).value_or("");
  }

  std::shared_ptr<FakeHandler> handler_ = std::make_shared<FakeHandler>();
  std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<qm::HttpClient> client_;
};

TEST_F(LoopbackServerTest, AddressCarriesAFreshTokenInTheFragment) {
  EXPECT_NE(server_->port(), 0);
  EXPECT_EQ(server_->token().size(), 64u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server_->url(),
            "http://127.0.0.1:" + std::to_string(server_->port()) + "/#token=" + server_->token());
  EXPECT_NE(random_token(), random_token());
}

TEST_F(LoopbackServerTest, AGivenTokenIsTheOneRequestsMustShow) {
  const std::string kept(64, 'a');
  server_.reset();
  start({.token = kept});
  EXPECT_EQ(server_->token(), kept);
  EXPECT_EQ(server_->url(), server_->origin() + "/#token=" + kept);
  EXPECT_EQ(post("ping", "{}").first, 200);

  // Anything that is not a token of our own form is refused, not served.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                          std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_token(bad));
    auto refused = LoopbackServer::start(handler_, hub_, placeholder_assets(), {.token = bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the token must be 64 lower-case hexadecimal digits");
  }
  EXPECT_TRUE(is_token(random_token()));
}

TEST(EqualSecret, ComparesWholeSecrets) {
  EXPECT_TRUE(equal_secret("abc", "abc"));
  EXPECT_TRUE(equal_secret("", ""));
  EXPECT_FALSE(equal_secret("abc", "abd"));
  EXPECT_FALSE(equal_secret("abc", "ab"));
  EXPECT_FALSE(equal_secret("ab", "abc"));
}

// Known answers, computed apart from this code (HMAC-SHA256 keyed by the
// token's text, of the nonce's bytes), which the page checks with Web Crypto.
TEST(ChallengeAnswer, IsTheHmacOfTheNonceKeyedByTheToken) {
  const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  EXPECT_EQ(challenge_answer(token, "000102030405060708090a0b0c0d0e0f"),
            "1cac6ba6b2d44ab35875b1338888041377c8d73a50ba62c2953a06c77bfdf02a");
  EXPECT_EQ(challenge_answer(token, std::string(128, 'f')),
            "c9c5ef5c45a8cea880f6d46b6ccec0fa9f78f232b23528473f887ab0487d1919");
  for (std::string bad : {std::string(), std::string(30, '0'), std::string(130, '0'),
                          std::string(33, '0'), std::string(32, 'A'), std::string(31, '0') + "g",
                          std::string(31, '0') + "%", token + "&x=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(challenge_answer(token, bad), std::nullopt);
  }
}

TEST(TicketProof, IsTheHmacOfTheLabelledTicketKeyedByTheToken) {
  // Computed apart from this code; the page computes it with Web Crypto.
  const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string ticket;
  for (int i = 0; i < 4; ++i) ticket += "0123456789abcdef";
  EXPECT_EQ(ticket_proof(token, ticket),
            "ad3a3268dfb505de602692480fcfe1ec06b7557bb4380a5b0811caad9eb9e89f");
}

// Anyone who reaches the port is answered, and learns nothing of the token
// but the proof that the server holds it; nothing of the application runs.
TEST_F(LoopbackServerTest, TheChallengeIsAnsweredWithoutTheToken) {
  const std::string nonce(64, '7');
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string own_origin = "Origin: " + server_->origin() + "\r\n";
  const std::string page_header = "X-Quillmar-Challenge: 1\r\n";
  RawResponse res =
      raw_exchange(server_->port(), "GET /challenge?nonce=" + nonce + " HTTP/1.1\r\n" + host +
                                        own_origin + page_header + "Connection: close\r\n\r\n");
  EXPECT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.body.size(), 64u + 1 + 64u) << res.body;
  EXPECT_EQ(res.body.substr(0, 64), challenge_answer(server_->token(), nonce));
  EXPECT_EQ(res.body[64], ' ');
  EXPECT_TRUE(is_token(res.body.substr(65))) << "the ticket has the form of a token";
  const std::string ticket = res.body.substr(65);
  EXPECT_EQ(res.body.find(server_->token()), std::string::npos);
  EXPECT_EQ(res.headers["cache-control"], "no-store");

  struct Case {
    std::string label;
    std::string request;
    int status;
  };
  const Case refused[] = {
      {"no nonce", "GET /challenge HTTP/1.1\r\n" + host + "\r\n", 400},
      {"empty nonce", "GET /challenge?nonce= HTTP/1.1\r\n" + host + "\r\n", 400},
      {"nonce too long",
       "GET /challenge?nonce=" + std::string(130, '0') + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"other field", "GET /challenge?n=" + nonce + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"posted",
       "POST /challenge?nonce=" + nonce + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
       405},
      {"foreign origin",
       "GET /challenge?nonce=" + nonce + " HTTP/1.1\r\n" + host +
           "Origin: http://evil.example\r\n\r\n",
       403},
      {"rebound host name",
       "GET /challenge?nonce=" + nonce + " HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n" + page_header);
    res = raw_exchange(server_->port(), request);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body.find(server_->token()), std::string::npos);
  }
  // Without the page's header, as a no-cors request of another site's page
  // (which carries no Origin) comes: nothing is answered.
  res = raw_exchange(server_->port(), "GET /challenge?nonce=" + nonce + " HTTP/1.1\r\n" + host +
                                          "Connection: close\r\n\r\n");
  EXPECT_EQ(res.status, 403) << res.body;
  EXPECT_EQ(res.body.find(ticket), std::string::npos);
  EXPECT_TRUE(handler_->commands().empty());
}

struct Ticket {
  std::string ticket;
  std::string authorization;  // "Ticket T.P" as a page that holds `token` shows it
};

// Asks `port` for a ticket and proves it with `token`, as the page does.
Ticket take_ticket(std::uint16_t port, const std::string& token) {
  const std::string nonce(64, '5');
  RawResponse res =
      raw_exchange(port, "GET /challenge?nonce=" + nonce +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Quillmar-Challenge: 1\r\nConnection: close\r\n\r\n");
  if (res.body.size() != 129) return {};
  std::string ticket = res.body.substr(65);
  return {ticket, "Ticket " + ticket + "." + ticket_proof(token, ticket)};
}

// The body a page that holds `token` sends with `held` for `command`, in a
// request named `id`.
std::string page_body(const std::string& token, const Ticket& held, const std::string& id,
                      const std::string& command, std::string_view args) {
  return seal_request(seal_key(token), sealed_request_data(held.ticket, id, command), args);
}

// A page shows the run's ticket and its proof, never the token: the ticket
// is this run's alone, so one seen by whatever took the port after a stop
// is worth nothing, even to a later run with the same token. Nothing is
// stored per challenge: however many a stranger asks for, a proof the page
// holds stays good for the run.
TEST_F(LoopbackServerTest, TheRunsTicketStandsInForTheToken) {
  server_.reset();
  const std::string token(64, 'c');
  start({.token = token});
  const std::uint16_t port = server_->port();
  const std::string id(32, '7');
  auto ping = [&](const std::string& authorization) -> int {
    // As the page sends it, sealed for the ticket it shows.
    Ticket shown{authorization.substr(std::min<std::size_t>(authorization.size(), 7), 64), ""};
    const bool page = authorization.starts_with("Ticket ");
    auto r = client_->post(server_->origin() + "/ipc/ping",
                           {{"Authorization", authorization},
                            {"X-Quillmar-Request", id},
                            {"Content-Type", page ? std::string(kSealedType) : "application/json"}},
                           page ? page_body(token, shown, id, "ping", "{}") : "{}", {});
    if (!r) return 0;
    (void)r->read_all({});
    return r->status();
  };

  Ticket held = take_ticket(port, token);
  ASSERT_FALSE(held.ticket.empty());
  EXPECT_EQ(ping(held.authorization), 200);
  EXPECT_EQ(ping(held.authorization), 200) << "good for every request of the run";
  auto events =
      client_->get(server_->origin() + "/events", {{"Authorization", held.authorization}}, {});
  ASSERT_TRUE(events.has_value()) << events.error().display();
  EXPECT_EQ(events->status(), 200);
  EXPECT_EQ(take_ticket(port, token).ticket, held.ticket) << "one ticket for the run";

  // A flood of challenges from a stranger changes nothing for the page.
  for (int i = 0; i < 5000; ++i) {
    auto r = client_->get(server_->origin() + "/challenge?nonce=" + std::string(64, 'a'),
                          {{"X-Quillmar-Challenge", "1"}}, {});
    ASSERT_TRUE(r.has_value());
    (void)r->read_all({});
  }
  EXPECT_EQ(ping(held.authorization), 200);

  struct Case {
    const char* label;
    std::string authorization;
  };
  const std::string made_up = random_token();
  const Case refused[] = {
      {"a ticket of no run", "Ticket " + made_up + "." + ticket_proof(token, made_up)},
      {"the proof of another token",
       "Ticket " + held.ticket + "." + ticket_proof(std::string(64, 'd'), held.ticket)},
      {"no proof", "Ticket " + held.ticket},
      {"empty proof", "Ticket " + held.ticket + "."},
      {"the token as a ticket", "Ticket " + token + "." + ticket_proof(token, token)},
      {"nothing", "Ticket "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ping(c.authorization), 401);
  }

  // The next run of the program, on the same port with the same token,
  // has a ticket of its own.
  server_.reset();
  start({.port = port, .token = token});
  EXPECT_EQ(ping(held.authorization), 401);
  EXPECT_EQ(ping(take_ticket(port, token).authorization), 200);
  EXPECT_EQ(ping("Bearer " + token), 200) << "other clients may still show the token";
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The key and the sealing are those of HKDF-SHA256 and AES-256-GCM as any
// other implementation makes them (the page's is the browser's): a body
// sealed by another one opens, and one changed anywhere does not.
TEST(SealedRequest, OpensWhatAnotherImplementationSealedAndNothingElse) {
  const std::string token(64, 'c');
  const std::string key = seal_key(token);
  EXPECT_EQ(key, from_hex("338e2877416e739b7c94b24885b60e7882b8bc407400d3586a8cbf6adec1914a"));
  const std::string data =
      sealed_request_data(std::string(64, 'd'), std::string(32, 'e'), "page:keep_drafts");
  // Sealed by Node's crypto with the nonce 00 01 ... 0b.
  const std::string sealed = from_hex(
      "000102030405060708090a0b54f136d0d7b49f86e25efd824514a8db07b18aa55362d28371b555ce77005e62"
      "4a24");
  EXPECT_EQ(open_request(key, data, sealed), std::optional<std::string>("{\"text\":\"grüße\"}"));

  struct Case {
    const char* label;
    std::string key;
    std::string data;
    std::string sealed;
  };
  auto flipped = [&](std::size_t at) {
    std::string s = sealed;
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  const Case refused[] = {
      {"another token's key", seal_key(std::string(64, 'b')), data, sealed},
      {"another command", key,
       sealed_request_data(std::string(64, 'd'), std::string(32, 'e'), "send_prompt"), sealed},
      {"another request", key,
       sealed_request_data(std::string(64, 'd'), std::string(32, 'f'), "page:keep_drafts"), sealed},
      {"another run", key,
       sealed_request_data(std::string(64, 'a'), std::string(32, 'e'), "page:keep_drafts"), sealed},
      {"a byte of the nonce changed", key, data, flipped(0)},
      {"a byte of the text changed", key, data, flipped(14)},
      {"a byte of the tag changed", key, data, flipped(sealed.size() - 1)},
      {"cut short", key, data, sealed.substr(0, sealed.size() - 1)},
      {"only a nonce and a tag's room", key, data, sealed.substr(0, 27)},
      {"empty", key, data, ""},
      {"the arguments plain", key, data, "{\"text\":\"grüße\"}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(open_request(c.key, c.data, c.sealed), std::nullopt);
  }

  // What this side seals opens, an empty text too, and never twice alike.
  for (std::string_view plain : {std::string_view(""), std::string_view("{\"a\":1}")}) {
    const std::string once = seal_request(key, data, plain);
    EXPECT_EQ(once.size(), plain.size() + kSealNonceBytes + kSealTagBytes);
    EXPECT_NE(once, seal_request(key, data, plain));
    EXPECT_EQ(open_request(key, data, once), std::optional<std::string>(plain));
  }
}

// The page's requests carry their arguments sealed for the run, the
// command and the request; one the program cannot open, or one that shows
// the ticket and is not sealed, runs nothing and says why. Scripts that
// show the token may send them plain, or sealed as the page does.
TEST_F(LoopbackServerTest, ThePagesSealedArgumentsRunAndAnyOtherAreRefused) {
  const std::string token = server_->token();
  const Ticket held = take_ticket(server_->port(), token);
  ASSERT_FALSE(held.ticket.empty());
  const std::string id(32, '9');
  const std::string args = R"({"text":"typed by the user"})";
  const std::string sealed = page_body(token, held, id, "keep", args);
  struct Case {
    const char* label;
    std::string authorization;
    std::string command;
    std::string request;  // X-Quillmar-Request, none when empty
    std::string type;
    std::string body;
    int status;
  };
  const std::string ticket = held.authorization;
  const std::string bearer = "Bearer " + token;
  const std::string sealed_type(kSealedType);
  const Case cases[] = {
      {"the page's request", ticket, "keep", id, sealed_type, sealed, 200},
      {"its type with a parameter", ticket, "keep", id, sealed_type + "; x=1", sealed, 200},
      {"a script's plain request", bearer, "keep", id, "application/json", args, 200},
      {"a script's sealed request", bearer, "keep", id, sealed_type, sealed, 200},
      {"the page's request plain", ticket, "keep", id, "application/json", args, 400},
      {"the page's request untyped", ticket, "keep", id, "", sealed, 400},
      {"sent to another command", ticket, "ping", id, sealed_type, sealed, 400},
      {"under another name", ticket, "keep", std::string(32, '8'), sealed_type, sealed, 400},
      {"unnamed", ticket, "keep", "", sealed_type, sealed, 400},
      {"sealed with another token", ticket, "keep", id, sealed_type,
       page_body(std::string(64, '0'), held, id, "keep", args), 400},
      {"sealed for another run", ticket, "keep", id, sealed_type,
       page_body(token, Ticket{std::string(64, '1'), ""}, id, "keep", args), 400},
      {"a byte changed", ticket, "keep", id, sealed_type,
       sealed.substr(0, 20) + static_cast<char>(sealed[20] ^ 0x20) + sealed.substr(21), 400},
  };
  std::size_t ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qm::HttpHeaders headers{{"Authorization", c.authorization}};
    if (!c.request.empty()) headers.push_back({"X-Quillmar-Request", c.request});
    if (!c.type.empty()) headers.push_back({"Content-Type", c.type});
    auto r = client_->post(server_->origin() + "/ipc/" + c.command, headers, c.body, {});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::string text = r->read_all({}).value_or("");
    EXPECT_EQ(r->status(), c.status) << text;
    if (c.status == 200) {
      ++ran;
      EXPECT_NE(text.find("typed by the user"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("typed by the user"), std::string::npos) << text;
    }
    EXPECT_EQ(handler_->commands().size(), ran) << "a refused body runs nothing";
  }

  // A body the program cannot open says so, in its answer's words.
  auto r = client_->post(
      server_->origin() + "/ipc/ping",
      {{"Authorization", ticket}, {"X-Quillmar-Request", id}, {"Content-Type", sealed_type}},
      sealed, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->read_all({}).value_or(""),
            R"("the arguments of `ping` could not be opened: they were not sealed for this )"
            R"(request to this run of Quillmar Studio")");

  // A call answered on the event stream is sealed as any other request.
  const std::string call(32, 'a');
  r = client_->post(server_->origin() + "/ipc/send_prompt",
                    {{"Authorization", ticket},
                     {"X-Quillmar-Request", call},
                     {"X-Quillmar-Call", call},
                     {"Content-Type", sealed_type}},
                    page_body(token, held, call, "send_prompt", args), {});
  ASSERT_TRUE(r.has_value());
  (void)r->read_all({});
  EXPECT_EQ(r->status(), 202);
  EXPECT_TRUE(qm::testing::eventually([&] { return handler_->commands().size() == ran + 1; }));
}

// The bound on a body is the arguments': sealing adds its nonce and tag.
TEST_F(LoopbackServerTest, ASealedBodyIsBoundByWhatItHolds) {
  server_.reset();
  start({.max_body = 1024});
  const std::string token = server_->token();
  const Ticket held = take_ticket(server_->port(), token);
  const std::string id(32, '9');
  auto send = [&](std::size_t size) -> int {
    const std::string args = R"({"x":")" + std::string(size - 8, 'a') + R"("})";
    auto r = client_->post(server_->origin() + "/ipc/ping",
                           {{"Authorization", held.authorization},
                            {"X-Quillmar-Request", id},
                            {"Content-Type", std::string(kSealedType)}},
                           page_body(token, held, id, "ping", args), {});
    if (!r) return 0;
    (void)r->read_all({});
    return r->status();
  };
  EXPECT_EQ(send(1024), 200);
  EXPECT_EQ(send(1025), 413);
}

// An answer to a request that named itself proves that it came from the
// holder of the token; one without a name, or refused, proves nothing.
TEST_F(LoopbackServerTest, AnswersToNamedRequestsCarryTheirProof) {
  const std::string id(32, '4');
  auto headers = auth();
  headers.push_back({"X-Quillmar-Request", id});
  auto r = client_->post(server_->origin() + "/ipc/ping", headers, "{}", {});
  ASSERT_TRUE(r.has_value());
  (void)r->read_all({});
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("X-Quillmar-Proof").value_or(""), answer_proof(server_->token(), id));
  EXPECT_NE(answer_proof(server_->token(), id), answer_proof(std::string(64, 'e'), id));

  auto events = client_->get(server_->origin() + "/events", headers, {});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->header("X-Quillmar-Proof").value_or(""), answer_proof(server_->token(), id));

  r = client_->post(server_->origin() + "/ipc/ping", auth(), "{}", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->header("X-Quillmar-Proof").has_value());
  r = client_->post(
      server_->origin() + "/ipc/ping",
      {{"Authorization", "Bearer " + std::string(64, '0')}, {"X-Quillmar-Request", id}}, "{}", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 401);
  EXPECT_FALSE(r->header("X-Quillmar-Proof").has_value());
}

// A call answered on the event stream: taken at once, its answer an event
// after the events its command emitted, and asked after at /calls/<ID>. An
// ID is taken once: a request sent again, or one that comes after the
// caller was told the program never took it, does not run.
TEST_F(LoopbackServerTest, CallsAnsweredOnTheEventStream) {
  std::mutex mu;
  std::vector<IpcReply> waiting;
  handler_->set_script([&](const std::string& command, IpcArgs, IpcReply reply) {
    if (command != "send_prompt") return (void)reply.resolve(nullptr);
    std::lock_guard lk(mu);
    waiting.push_back(std::move(reply));
  });
  auto events = client_->get(server_->origin() + "/events", auth(), {});
  ASSERT_TRUE(events.has_value());
  auto call = [&](const std::string& id) { return long_call("send_prompt", id); };
  const std::string a(32, 'a'), b(32, 'b'), c(40, 'c');
  EXPECT_EQ(call(a), (std::pair<int, std::string>{202, R"({"call":")" + a + R"("})"}));
  EXPECT_EQ(call(b).first, 202);
  EXPECT_EQ(look_up(a), R"({"state":"running"})");
  EXPECT_EQ(call(a).first, 409) << "an ID runs once";
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(waiting.size(), 2u);
  }

  // Never taken: from now on refused, so the caller may say it never ran.
  EXPECT_EQ(look_up(c), R"({"state":"unknown"})");
  EXPECT_EQ(call(c).first, 409);

  hub_->emit("stream:done", Json{{"sessionId", "s"}});
  {
    std::lock_guard lk(mu);
    waiting[1].resolve(nullptr);
    waiting[0].reject(Json{{"kind", "other"}, {"message", "it failed"}});
  }
  std::string seen;
  while (seen.find(R"("call":")" + a) == std::string::npos) {
    auto chunk = events->read_chunk({});  // bounded by the client's idle time-out
    ASSERT_TRUE(chunk.has_value() && chunk->has_value()) << seen;
    seen += **chunk;
  }
  const auto done = seen.find("event: stream:done");
  const auto answered_b = seen.find(R"(event: ipc:answer
data: {"call":")" + b + R"(","ok":true,"value":null})");
  const auto answered_a = seen.find(R"(event: ipc:answer
data: {"call":")" + a + R"(","ok":false,"value":{"kind":"other","message":"it failed"}})");
  ASSERT_NE(done, std::string::npos) << seen;
  ASSERT_NE(answered_b, std::string::npos) << seen;
  ASSERT_NE(answered_a, std::string::npos) << seen;
  EXPECT_LT(done, answered_b);
  EXPECT_LT(answered_b, answered_a);
  EXPECT_EQ(look_up(a),
            R"({"state":"answered","ok":false,"value":{"kind":"other","message":"it failed"}})");
  EXPECT_EQ(look_up(b), R"({"state":"answered","ok":true,"value":null})");

  struct Case {
    const char* label;
    std::string id;
  };
  for (const Case& bad :
       {Case{"too short", std::string(31, 'a')}, Case{"upper case", std::string(32, 'A')},
        Case{"too long", std::string(65, 'a')}}) {
    SCOPED_TRACE(bad.label);
    EXPECT_EQ(call(bad.id).first, 400);
  }
  // Only the token's holder may ask.
  auto r = client_->get(server_->origin() + "/calls/" + a, {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 401);
}

// Only the commands whose answer comes when their work ends are taken as
// calls answered on the event stream; any other sent that way is refused
// before it runs, rather than run with its answer kept for no one.
TEST_F(LoopbackServerTest, OnlyLongCommandsAreTakenAsCallsAnsweredLater) {
  struct Case {
    std::string command;  // as in the path
    int status;
  };
  const Case cases[] = {
      {"send_prompt", 202},
      {"plugin%3Aupdater%7Cdownload_and_install", 202},
      {"get_session_messages", 400},
      {"ping", 400},
      {"plugin%3Aupdater%7Ccheck", 400},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id(32, static_cast<char>('a' + n++));
    EXPECT_EQ(long_call(c.command, id).first, c.status);
    if (c.status == 202) continue;
    // It never ran, and a lookup says so.
    EXPECT_EQ(look_up(id), R"({"state":"unknown"})");
  }
  EXPECT_EQ(handler_->commands(),
            (std::vector<std::string>{"send_prompt", "plugin:updater|download_and_install"}));
  EXPECT_EQ(post("ping", "{}").first, 200) << "as a plain call it runs";
}

// The "state" of what GET /calls/<ID> answered.
std::string state_of(const std::string& lookup) {
  try {
    return Json::parse(lookup).at("state").get<std::string>();
  } catch (...) {
    return "not a lookup's answer: " + lookup.substr(0, 200);
  }
}

std::string call_id(std::uint64_t n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(n));
  return id;
}

// Answers are kept in bounded bytes whatever an authenticated caller runs:
// one too large to keep is let go at once, and the oldest go first to keep
// the rest within the total. A call whose answer went reads "forgotten"
// (it ran, and its answer went out on the event stream), never "unknown",
// and does not run again.
TEST_F(LoopbackServerTest, KeptAnswersAreBoundedInBytes) {
  handler_->set_script([](const std::string&, IpcArgs args, IpcReply reply) {
    const auto bytes = args.value().to_ordered_json().value("bytes", std::size_t{0});
    reply.resolve(Json(std::string(bytes, 'x')));
  });
  std::uint64_t next = 0;
  // A call answered with a JSON string of `bytes` characters; its ID.
  auto answered_with = [&](std::size_t bytes) {
    std::string id = call_id(++next);
    EXPECT_EQ(long_call("send_prompt", id, R"({"bytes":)" + std::to_string(bytes) + "}").first,
              202);
    return id;
  };

  // A read of a 10 MiB session, within the program's own bounds.
  const std::string read = answered_with(std::size_t{10} << 20);
  EXPECT_EQ(state_of(look_up(read)), "forgotten");
  EXPECT_EQ(long_call("send_prompt", read).first, 409) << "it ran once";

  // The same bounds scaled down, so that many reads cost little.
  server_.reset();
  const LoopbackOptions small{.max_kept_call_bytes = 256 << 10, .max_kept_answer_bytes = 32 << 10};
  start(small);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state_of(look_up(answered_with(64 << 10))), "forgotten");
  }
  // Answers each small enough to keep, more of them than the total holds:
  // the newest are kept, within the total.
  const std::size_t each = small.max_kept_answer_bytes - 1024;
  std::vector<std::string> ids;
  for (std::size_t sent = 0; sent < 2 * small.max_kept_call_bytes; sent += each)
    ids.push_back(answered_with(each));
  std::size_t answered = 0, answered_bytes = 0;
  for (const auto& id : ids) {
    const std::string lookup = look_up(id);
    const std::string state = state_of(lookup);
    EXPECT_TRUE(state == "answered" || state == "forgotten") << state;
    if (state == "answered") ++answered, answered_bytes += lookup.size();
  }
  EXPECT_EQ(state_of(look_up(ids.back())), "answered");
  EXPECT_EQ(state_of(look_up(ids.front())), "forgotten");
  EXPECT_GE(answered, small.max_kept_call_bytes / each - 1) << "as many as fit are kept";
  EXPECT_LE(answered_bytes, small.max_kept_call_bytes + answered * 64);
}

// A call this run took never reads "unknown", however many calls and
// lookups came after it, nor once its answer is old: the caller would send
// it again, and it would run twice. One said never taken stays refused.
TEST_F(LoopbackServerTest, ACallThisRunTookNeverReadsUnknown) {
  handler_->set_script([](const std::string&, IpcArgs, IpcReply reply) { reply.resolve(nullptr); });
  std::uint64_t next = 0;
  const std::string answered = call_id(++next), sent_again = call_id(++next),
                    never = call_id(++next);
  for (const auto& id : {answered, sent_again}) {
    ASSERT_EQ(long_call("send_prompt", id).first, 202);
    EXPECT_EQ(look_up(id), R"({"state":"answered","ok":true,"value":null})");
  }
  EXPECT_EQ(look_up(never), R"({"state":"unknown"})");

  for (int i = 0; i < 5000; ++i) ASSERT_EQ(long_call("send_prompt", call_id(++next)).first, 202);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(state_of(look_up(call_id(++next))), "unknown");
  EXPECT_EQ(look_up(answered), R"({"state":"forgotten"})");
  EXPECT_EQ(long_call("send_prompt", sent_again).first, 409) << "it ran once";
  EXPECT_EQ(long_call("send_prompt", never).first, 409) << "said never to run";
  EXPECT_EQ(look_up(sent_again), R"({"state":"forgotten"})");
  EXPECT_EQ(look_up(never), R"({"state":"unknown"})");

  // Kept for no time at all: gone at the next lookup, and still taken.
  server_.reset();
  start({.call_retention = 0ms});
  ASSERT_EQ(long_call("send_prompt", answered).first, 202);
  EXPECT_EQ(look_up(never), R"({"state":"unknown"})");
  EXPECT_EQ(look_up(answered), R"({"state":"forgotten"})");
  EXPECT_EQ(long_call("send_prompt", answered).first, 409);
  EXPECT_EQ(long_call("send_prompt", never).first, 409);
}

// Every request that fails a check is answered by the transport alone: the
// handler is never called. The accepted rows show that the checks do not
// simply refuse everything.
TEST_F(LoopbackServerTest, RefusedRequestsNeverReachTheHandler) {
  const std::string port = std::to_string(server_->port());
  const std::string good_host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string good_auth = "Authorization: Bearer " + server_->token() + "\r\n";
  std::string wrong = server_->token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string body = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

  struct Case {
    std::string label;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"accepted", "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + body, 200},
      {"accepted with own origin",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + "Origin: http://127.0.0.1:" + port +
           "\r\n" + body,
       200},
      {"no token", "POST /ipc/ping HTTP/1.1\r\n" + good_host + body, 401},
      {"wrong token",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + "Authorization: Bearer " + wrong + "\r\n" + body,
       401},
      {"token cut short",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + "Authorization: Bearer " +
           server_->token().substr(0, 63) + "\r\n" + body,
       401},
      {"other scheme",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + "Authorization: Basic " + server_->token() +
           "\r\n" + body,
       401},
      {"token twice", "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + good_auth + body,
       401},
      {"foreign origin",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + "Origin: http://evil.example\r\n" +
           body,
       403},
      {"opaque origin",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + "Origin: null\r\n" + body, 403},
      {"origin of another port",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + "Origin: http://127.0.0.1:1\r\n" +
           body,
       403},
      {"rebound host name",
       "POST /ipc/ping HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n" + good_auth + body,
       403},
      {"localhost",
       "POST /ipc/ping HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + good_auth + body, 403},
      {"no host", "POST /ipc/ping HTTP/1.1\r\n" + good_auth + body, 403},
      {"host twice", "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_host + good_auth + body, 403},
      {"body over 64 MiB",
       "POST /ipc/ping HTTP/1.1\r\n" + good_host + good_auth +
           "Content-Type: application/json\r\nContent-Length: 67108865\r\n\r\n{}",
       413},
      {"unknown path", "POST /ipc HTTP/1.1\r\n" + good_host + good_auth + body, 404},
      {"empty command", "POST /ipc/ HTTP/1.1\r\n" + good_host + good_auth + body, 404},
      {"nested command", "POST /ipc/a/b HTTP/1.1\r\n" + good_host + good_auth + body, 404},
      {"bad escape", "POST /ipc/a%zz HTTP/1.1\r\n" + good_host + good_auth + body, 404},
      {"wrong method", "GET /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + "\r\n", 405},
      {"preflight", "OPTIONS /ipc/ping HTTP/1.1\r\n" + good_host + good_auth + "\r\n", 405},
      {"events without token", "GET /events HTTP/1.1\r\n" + good_host + "\r\n", 401},
      {"events from a foreign origin",
       "GET /events HTTP/1.1\r\n" + good_host + good_auth + "Origin: http://evil.example\r\n\r\n",
       403},
      {"events posted", "POST /events HTTP/1.1\r\n" + good_host + good_auth + body, 405},
      {"page from another host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"unknown asset", "GET /nope.js HTTP/1.1\r\n" + good_host + "\r\n", 404},
      {"asset posted", "POST /index.html HTTP/1.1\r\n" + good_host + body, 405},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    RawResponse res = raw_exchange(server_->port(), request);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      ++accepted;
      EXPECT_EQ(res.headers["content-type"], "application/json");
    } else {
      EXPECT_EQ(res.headers["content-type"], "text/plain; charset=utf-8");
    }
    EXPECT_EQ(handler_->commands().size(), accepted);
  }
}

// A body with no length given up front is cut off as soon as it passes the
// limit; one just at the limit is read.
TEST_F(LoopbackServerTest, ChunkedBodyIsMeasuredWhileItIsRead) {
  server_.reset();
  start({.max_body = 16});
  auto chunked = [&](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return "POST /ipc/ping HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
           server_->token() + "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
           "\r\n" + data + "\r\n0\r\n\r\n";
  };
  EXPECT_EQ(raw_exchange(server_->port(), chunked(R"({"a":"12345678"})")).status, 200);
  EXPECT_EQ(handler_->commands().size(), 1u);
  EXPECT_EQ(raw_exchange(server_->port(), chunked(R"({"a":"123456789"})")).status, 413);
  EXPECT_EQ(handler_->commands().size(), 1u);
}

TEST_F(LoopbackServerTest, ArgumentsThatAreNotJsonAreRejectedBeforeTheHandler) {
  auto [status, body] = post("ping", "{\"a\":");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body,
            R"("invalid args for command `ping`: EOF while parsing a value at line 1 column 5")");
  EXPECT_TRUE(handler_->commands().empty());
}

// Only a final "chunked" frames a request body besides Content-Length;
// any other framing could be read differently by a proxy in front of us,
// so it is refused before anything else is looked at.
TEST_F(LoopbackServerTest, RequestFramingOtherThanChunkedOrLengthIsRefused) {
  const std::string head = "POST /ipc/ping HTTP/1.1\r\nHost: " + host() +
                           "\r\nAuthorization: Bearer " + server_->token() +
                           "\r\nConnection: close\r\nContent-Type: application/json\r\n";
  const std::string chunked_body = "\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  struct Case {
    std::string label;
    std::string framing;  // header lines, then the body
    int status;
  };
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked" + chunked_body, 200},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED" + chunked_body, 200},
      {"length", "Content-Length: 2\r\n\r\n{}", 200},
      {"chunked then identity", "Transfer-Encoding: chunked, identity" + chunked_body, 400},
      {"unknown coding with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"gzip alone", "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked" + chunked_body, 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked" + chunked_body,
       400},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 9" + chunked_body,
       400},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawResponse res = raw_exchange(server_->port(), head + c.framing);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) ++accepted;
    EXPECT_EQ(handler_->commands().size(), accepted);
  }
}

// Every command takes named arguments; other JSON is refused in the words
// used for arguments that cannot be read, and never reaches the handler.
TEST_F(LoopbackServerTest, ArgumentsThatAreNotAnObjectAreRefused) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"[]", 400,
       R"("invalid args for command `ping`: invalid type: sequence, expected a map at line 1 column 1")"},
      {"null", 400,
       R"("invalid args for command `ping`: invalid type: null, expected a map at line 1 column 4")"},
      {R"("x")", 400,
       R"("invalid args for command `ping`: invalid type: string \"x\", expected a map at line 1 column 3")"},
      {" 7", 400,
       R"("invalid args for command `ping`: invalid type: integer `7`, expected a map at line 1 column 2")"},
      {"{}", 200, R"({"command":"ping","args":{}})"},
      {"", 200, R"({"command":"ping","args":{}})"},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post("ping", c.body), std::make_pair(c.status, c.answer));
    if (c.status == 200) ++accepted;
    EXPECT_EQ(handler_->commands().size(), accepted);
  }
}

// Reads one response with a Content-Length from a kept-alive connection;
// its status, or 0 when the connection ended first.
int read_one_response(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto at = text.find("Content-Length: ");
      std::size_t length = at < head_end ? std::stoul(text.substr(at + 16)) : 0;
      if (text.size() >= head_end + 4 + length) return std::stoi(text.substr(9, 3));
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// A connection without the token gets head_timeout for its request head
// (the wait before it included); one that has shown the token may sit idle
// between its requests far longer.
TEST_F(LoopbackServerTest, OnlyTheTokenBuysTimeToSendARequestHead) {
  server_.reset();
  start({.head_timeout = 300ms});
  const std::string request = "POST /ipc/ping HTTP/1.1\r\nHost: " + host() +
                              "\r\nAuthorization: Bearer " + server_->token() +
                              "\r\nContent-Length: 2\r\n\r\n{}";
  int silent = testing::connect_loopback(server_->port(), 30);
  int partial = testing::connect_loopback(server_->port(), 30);
  int holder = testing::connect_loopback(server_->port(), 30);
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::send(partial, request.data(), 20, MSG_NOSIGNAL), 20);
  ASSERT_EQ(::send(holder, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_one_response(holder), 200);

  // Both are closed well before the socket's 30 s read time-out.
  const auto started = std::chrono::steady_clock::now();
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  EXPECT_EQ(::recv(partial, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);

  // The token's holder, idle for longer than that, is still served.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::send(holder, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_one_response(holder), 200);
  ::close(silent);
  ::close(partial);
  ::close(holder);
}

// Sets the soft limit on open descriptors for the life of the object.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What the process burns in `wall` of waiting: the server's thread is the
// only one that could be busy.
double cpu_seconds_over(std::chrono::milliseconds wall) {
  const double before = cpu_seconds();
  std::this_thread::sleep_for(wall);
  return cpu_seconds() - before;
}

// Opens `count` files and closes them; whether all could be opened.
bool can_open_files(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return static_cast<int>(fds.size()) == count;
}

// 2,000 connections that never send a whole head, under the common soft
// limit of 1,024 descriptors shared with the rest of the process: a command
// is still answered at once, a turn that was running ends with its reply,
// the process can still open its files, and the server does not spin.
TEST_F(LoopbackServerTest, AFloodOfHalfOpenConnectionsKeepsNoOneOut) {
  ScopedDescriptorLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  server_.reset();
  start({.head_timeout = 120s});  // only the caps can help here

  // The turn: under way when the flood comes, and it writes its history
  // when it ends, as a real one does.
  std::promise<IpcReply> turn_started;
  handler_->set_script([&](const std::string& command, IpcArgs args, IpcReply reply) {
    if (command == "send_prompt") return turn_started.set_value(std::move(reply));
    reply.resolve(Json{{"command", command}, {"args", args.value().to_ordered_json()}});
  });
  // Its answer waits for the whole flood, which takes long on a busy machine
  // under the sanitizers: longer than the other requests' idle time-out.
  auto patient = qm::HttpClient::create({.connect_timeout = 10s, .idle_timeout = 180s});
  ASSERT_TRUE(patient.has_value());
  auto turn = std::async(std::launch::async, [&]() -> std::pair<int, std::string> {
    auto r = (*patient)->post(server_->origin() + "/ipc/send_prompt", auth(), "{}", {});
    if (!r) return {0, r.error().display()};
    auto text = r->read_all({});
    return {r->status(), text ? *text : ""};
  });
  auto started = turn_started.get_future();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);

  auto flood = testing::HalfOpenFlood::start(server_->port(), 2000);
  ASSERT_TRUE(flood);
  auto connected = flood->wait_ready(90s);
  ASSERT_TRUE(connected.has_value()) << "the flood did not report";
  if (*connected < 0) GTEST_SKIP() << "the hard descriptor limit is below 2,016";
  EXPECT_EQ(*connected, 2000);

  EXPECT_TRUE(can_open_files(64));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(post("ping", R"({"n":1})"),
            std::make_pair(200, std::string(R"({"command":"ping","args":{"n":1}})")));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  // The flood's connections queue in the listen backlog ahead of the ping,
  // so once it is answered the server has taken them all in: from here on a
  // server that does not spin is idle, however slow the build.
  EXPECT_LT(cpu_seconds_over(2s), 0.5);

  std::thread([reply = started.get()] {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return (void)reply.reject(Json(std::strerror(errno)));
    ::close(fd);
    reply.resolve(Json{{"stopReason", "end_turn"}});
  }).join();
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(turn.get(), std::make_pair(200, std::string(R"({"stopReason":"end_turn"})")));

  flood.reset();
  EXPECT_EQ(post("ping", "{}").first, 200);
}

// When the rest of the process has used up the descriptors, accepting
// fails for as long as that lasts: the server waits instead of retrying in
// a loop, and serves again once descriptors are free.
TEST_F(LoopbackServerTest, OutOfDescriptorsTheServerPausesInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes need descriptors of their own (UBSan opens a
  // pipe to check that memory is readable) and report false faults when the
  // process has none left.
  GTEST_SKIP() << "a process out of descriptors starves the sanitizer runtime";
#endif
  ScopedDescriptorLimit limit(256);
  ASSERT_TRUE(limit.ok());
  server_.reset();
  start();
  std::vector<int> hoard;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hoard.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // Room for the flood's two pipes, not for an accepted connection.
  for (int i = 0; i < 4; ++i) {
    ::close(hoard.back());
    hoard.pop_back();
  }
  auto flood = testing::HalfOpenFlood::start(server_->port(), 20);
  ASSERT_TRUE(flood);
  auto connected = flood->wait_ready(60s);
  ASSERT_TRUE(connected.has_value());
  ASSERT_EQ(*connected, 20);

  EXPECT_LT(cpu_seconds_over(2s), 0.5);

  for (int fd : hoard) ::close(fd);
  hoard.clear();
  flood.reset();
  EXPECT_EQ(post("ping", "{}").first, 200);
}

TEST_F(LoopbackServerTest, ResultsRejectionsAndEscapedCommandNames) {
  handler_->set_script([](const std::string& command, IpcArgs args, IpcReply reply) {
    if (command == "fails") return (void)reply.reject(Json{{"kind", "invalid"}, {"message", "no"}});
    if (command == "forgets") return;
    if (command == "unknown") return (void)reply.reject(command_not_found(command));
    reply.resolve(Json{{"command", command}, {"args", args.value().to_ordered_json()}});
  });
  struct Case {
    std::string command;  // as in the path
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"ping", R"({"profileId":"p1"})", 200, R"({"command":"ping","args":{"profileId":"p1"}})"},
      {"ping", "", 200, R"({"command":"ping","args":{}})"},
      {"plugin%3Aapp%7Cversion", "{}", 200, R"({"command":"plugin:app|version","args":{}})"},
      {"fails", "{}", 400, R"({"kind":"invalid","message":"no"})"},
      {"unknown", "{}", 400, R"("Command unknown not found")"},
      {"forgets", "{}", 400, R"("command handler for `forgets` ended without answering")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto [status, body] = post(c.command, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.answer);
  }
}

TEST_F(LoopbackServerTest, AnswerMayComeLaterFromAnotherThread) {
  std::promise<IpcReply> held;
  handler_->set_script([&](const std::string&, IpcArgs, IpcReply reply) { held.set_value(reply); });
  auto call = std::async(std::launch::async, [&] { return post("send_prompt", "{}"); });
  auto got = held.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  // Meanwhile the server keeps serving other requests.
  handler_->set_script(nullptr);
  EXPECT_EQ(post("ping", "{}").first, 200);
  std::thread([reply = got.get()] { reply.resolve(Json{{"stopReason", "end_turn"}}); }).join();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), std::make_pair(200, std::string(R"({"stopReason":"end_turn"})")));
}

TEST_F(LoopbackServerTest, PageNeedsNoTokenAndCarriesThePolicy) {
  for (const char* path : {"/", "/index.html", "/index.html?v=2"}) {
    SCOPED_TRACE(path);
    auto r = client_->get(server_->origin() + path, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r->header("Content-Security-Policy").value_or(""),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "font-src 'self'; img-src 'self' data:; connect-src ipc: " +
                  server_->origin() + " ws://" + host() + "; base-uri 'none'; form-action 'none'");
    auto body = r->read_all({});
    ASSERT_TRUE(body.has_value());
    EXPECT_NE(body->find("<title>Quillmar Studio</title>"), std::string::npos);
  }
}

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_DEFAULT_MODE, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class OneCompressedScript final : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path != "/assets/app.js") return std::nullopt;
    return Asset{compressed_, "text/javascript", "br"};
  }
  std::span<const std::string> script_digests() const override { return digests_; }
  static constexpr std::string_view kScript = "console.log('quillmar');\n";

 private:
  std::string compressed_ = brotli(kScript);
  std::vector<std::string> digests_{"AAAA", "BBBB"};
};

TEST(ContentSecurityPolicy, ListsScriptDigests) {
  const std::string digests[] = {"AAAA", "BBBB"};
  EXPECT_EQ(content_security_policy("ipc://localhost", digests),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' "
            "'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src ipc: "
            "ipc://localhost; base-uri 'none'; form-action 'none'");
  // An http origin does not cover a WebSocket to the same host.
  EXPECT_EQ(content_security_policy("http://127.0.0.1:9", {}, "ws://127.0.0.1:9"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src "
            "'self'; img-src 'self' data:; connect-src ipc: http://127.0.0.1:9 ws://127.0.0.1:9; "
            "base-uri 'none'; form-action 'none'");
}

TEST(BrotliDecode, RoundTripAndGarbage) {
  EXPECT_EQ(brotli_decode(brotli("hello hello hello")), "hello hello hello");
  EXPECT_EQ(brotli_decode("not brotli at all"), std::nullopt);
}

TEST_F(LoopbackServerTest, CompressedAssetIsDecodedForClientsThatDoNotAcceptIt) {
  server_.reset();
  auto assets = std::make_shared<OneCompressedScript>();
  start({}, assets);
  struct Case {
    std::string accept;  // Accept-Encoding, "" for none
    bool compressed;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true}, {"BR", true}, {"*", true}, {"", false}, {"gzip", false},
      {"br;q=0, gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    std::string request =
        "GET /assets/app.js HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
    if (!c.accept.empty()) request += "Accept-Encoding: " + c.accept + "\r\n";
    RawResponse res = raw_exchange(server_->port(), request + "\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers["content-type"], "text/javascript");
    EXPECT_EQ(res.headers.count("content-security-policy"), 0u);  // for pages only
    if (c.compressed) {
      EXPECT_EQ(res.headers["content-encoding"], "br");
      EXPECT_EQ(brotli_decode(res.body), OneCompressedScript::kScript);
    } else {
      EXPECT_EQ(res.headers.count("content-encoding"), 0u);
      EXPECT_EQ(res.body, OneCompressedScript::kScript);
    }
  }
}

// Reads the stream until `count` whole events have arrived.
std::vector<std::pair<std::string, std::string>> read_events(qm::HttpResponse& res,
                                                             std::size_t count) {
  std::vector<std::pair<std::string, std::string>> events;
  std::string pending;
  std::size_t scanned = 0;  // where no event's end was found yet, for large events
  while (events.size() < count) {
    auto chunk = res.read_chunk({});
    if (!chunk || !*chunk) break;
    pending += **chunk;
    for (std::size_t end; (end = pending.find("\n\n", scanned)) != std::string::npos;) {
      scanned = 0;
      std::string block = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (block.starts_with(":")) continue;  // keep-alive comment
      auto nl = block.find('\n');
      if (!block.starts_with("event: ") || nl == std::string::npos ||
          block.compare(nl + 1, 6, "data: ") != 0) {
        ADD_FAILURE() << "malformed event: " << block;
        return events;
      }
      events.emplace_back(block.substr(7, nl - 7), block.substr(nl + 7));
    }
    scanned = pending.empty() ? 0 : pending.size() - 1;
  }
  return events;
}

TEST_F(LoopbackServerTest, TenThousandEventsArriveInEmitOrder) {
  auto r = client_->get(server_->origin() + "/events", auth(), {});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("Content-Type").value_or(""), "text/event-stream");
  // The head is written once the stream is subscribed: nothing emitted from
  // here on can be missed.
  constexpr int kEvents = 10000;
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i)
      hub_->emit(i % 2 ? "stream:chunk" : "stream:tool_call", Json{{"n", i}, {"text", "a\nb"}});
  });
  auto events = read_events(*r, kEvents);
  emitter.join();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(events[i].first, i % 2 ? "stream:chunk" : "stream:tool_call");
    ASSERT_EQ(events[i].second, R"({"n":)" + std::to_string(i) + R"(,"text":"a\nb"})");
  }
  EXPECT_TRUE(handler_->commands().empty());
}

// A client that asks for the event stream (as text, or over a WebSocket)
// and then reads nothing more (a tiny receive buffer, so the kernel holds
// little for it).
class StalledStream {
 public:
  StalledStream(std::uint16_t port, const std::string& host, const std::string& token,
                bool socket = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request =
        "GET /events HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token + "\r\n";
    if (socket) {
      request +=
          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    request += "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return;
    // The head is written once the stream is subscribed.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    subscribed_ = head.starts_with(socket ? "HTTP/1.1 101" : "HTTP/1.1 200");
  }
  ~StalledStream() { ::close(fd_); }

  bool subscribed() const { return subscribed_; }

  // Whether the server cuts the connection within 10 s while the client
  // still reads nothing.
  bool cut_off(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLRDHUP, 0};
    return qm::testing::eventually(
        [&] {
          p.revents = 0;
          return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
        },
        limit);
  }

 private:
  int fd_ = -1;
  bool subscribed_ = false;
};

// A stream whose client stops reading is closed once what it has not taken
// passes the backlog bound, and holds no more than that meanwhile; a stream
// read alongside it gets every event, in order.
TEST_F(LoopbackServerTest, AStreamThatIsNotReadIsClosedOneThatIsReadGetsEverything) {
  server_.reset();
  constexpr std::size_t kBacklog = 256 * 1024;
  start({.max_event_backlog = kBacklog});
  StalledStream stalled(server_->port(), host(), server_->token());
  ASSERT_TRUE(stalled.subscribed());
  StalledStream stalled_socket(server_->port(), host(), server_->token(), true);
  ASSERT_TRUE(stalled_socket.subscribed());
  auto reading = client_->get(server_->origin() + "/events", auth(), {});
  ASSERT_TRUE(reading.has_value()) << reading.error().display();
  ASSERT_EQ(reading->status(), 200);

  // Each event waits until the reading client has it, so that client is
  // never behind by more than one; the stalled one falls behind by all of
  // them, well past what the kernel buffers for it and the bound.
  const std::string text(64 * 1024, 'x');
  constexpr int kEvents = 256;  // 16 MiB
  for (int i = 0; i < kEvents; ++i) {
    hub_->emit("stream:chunk", Json{{"n", i}, {"text", text}});
    auto got = read_events(*reading, 1);
    ASSERT_EQ(got.size(), 1u) << "event " << i;
    ASSERT_EQ(got[0].second, Json({{"n", i}, {"text", text}}).dump()) << "event " << i;
  }
  EXPECT_TRUE(stalled.cut_off()) << "the stalled stream is still open";
  EXPECT_TRUE(stalled_socket.cut_off()) << "the stalled socket is still open";
}

// A large event is bigger than what the kernel buffers for a client that
// reads nothing, so the write of it to such a stream stays pending.
const std::string& large_text() {
  static const std::string text(8 << 20, 'x');
  return text;
}

// Streams whose clients stopped reading while a large event was written to
// them hold that event once between them, not a copy each, over a WebSocket
// too.
TEST_F(LoopbackServerTest, StalledStreamsHoldALargeEventOnce) {
  server_.reset();
  start({.stall_grace = std::chrono::hours(1)});
  constexpr int kStreams = 20;
  std::vector<std::unique_ptr<StalledStream>> stalled;
  for (int i = 0; i < kStreams; ++i) {
    stalled.push_back(
        std::make_unique<StalledStream>(server_->port(), host(), server_->token(), i % 2 == 1));
    ASSERT_TRUE(stalled.back()->subscribed()) << "stream " << i;
  }
  auto own = hub_->subscribe([] {});
  hub_->emit("stream:tool_call", Json{{"input", large_text()}});
  auto batch = own->take_shared();
  ASSERT_EQ(batch.events.size(), 1u);
  const std::shared_ptr<const std::string> data = batch.events[0].data;
  batch.events.clear();
  EXPECT_TRUE(qm::testing::eventually([&] { return data.use_count() == kStreams + 1; }))
      << "held by " << data.use_count() - 1 << " of the streams";
}

// A stream that holds more than its backlog bound and has not taken what is
// being written to it within the grace is closed, though the hub has no
// reason to drop it (one event of any size fits); a stream read alongside it
// gets that event and stays open.
TEST_F(LoopbackServerTest, AStreamStalledOnALargeEventIsClosedAfterTheGrace) {
  server_.reset();
  // The grace is what a reading client has to take the large event: ample
  // for a loaded machine under the sanitizers. A stall is seen within two.
  constexpr auto kGrace = 10s;
  start({.max_event_backlog = 256 * 1024, .stall_grace = kGrace});
  StalledStream stalled(server_->port(), host(), server_->token());
  ASSERT_TRUE(stalled.subscribed());
  StalledStream stalled_socket(server_->port(), host(), server_->token(), true);
  ASSERT_TRUE(stalled_socket.subscribed());
  auto reading = client_->get(server_->origin() + "/events", auth(), {});
  ASSERT_TRUE(reading.has_value()) << reading.error().display();
  ASSERT_EQ(reading->status(), 200);

  hub_->emit("stream:tool_call", Json{{"input", large_text()}});
  auto got = read_events(*reading, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, Json({{"input", large_text()}}).dump());
  EXPECT_TRUE(stalled.cut_off(3 * kGrace)) << "the stalled stream is still open";
  EXPECT_TRUE(stalled_socket.cut_off(3 * kGrace)) << "the stalled socket is still open";

  hub_->emit("after", 1);
  got = read_events(*reading, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(std::string("after"), std::string("1")));
}

TEST_F(LoopbackServerTest, IdleStreamGetsKeepAliveComments) {
  server_.reset();
  start({.keep_alive = 20ms});
  auto r = client_->get(server_->origin() + "/events", auth(), {});
  ASSERT_TRUE(r.has_value());
  auto chunk = r->read_chunk({});
  ASSERT_TRUE(chunk.has_value() && chunk->has_value());
  EXPECT_EQ(**chunk, ":\n\n");
  hub_->emit("after", 1);
  auto events = read_events(*r, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("after"), std::string("1")));
}

TEST_F(LoopbackServerTest, StopEndsOpenStreamsAndWaitingRequests) {
  std::promise<void> invoked;
  std::optional<IpcReply> kept;
  handler_->set_script([&](const std::string&, IpcArgs, IpcReply reply) {
    kept.emplace(std::move(reply));  // answered only after the server is gone
    invoked.set_value();
  });
  auto stream = client_->get(server_->origin() + "/events", auth(), {});
  ASSERT_TRUE(stream.has_value());
  auto call = std::async(std::launch::async, [&] { return post("send_prompt", "{}"); });
  ASSERT_EQ(invoked.get_future().wait_for(10s), std::future_status::ready);

  auto stopping = std::async(std::launch::async, [&] { server_->stop(); });
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);

  auto end = stream->read_chunk({});
  EXPECT_TRUE(!end.has_value() || !end->has_value());  // closed, not a keep-alive
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  // Answered before the connection closes: a request closed without an
  // answer is sent again by a browser, to whatever holds the port next.
  EXPECT_EQ(call.get(), std::pair(503, std::string(R"({"kind":"other","message":)"
                                                   R"("Quillmar Studio is stopping."})")));
  // An answer after the end goes nowhere, and the server can go.
  EXPECT_TRUE(kept->resolve(nullptr));
  hub_->emit("after", 1);
  server_.reset();
  kept.reset();
}

// Sends `request` to 127.0.0.1:`port` and reads until the server closes
// or `limit` passes.
std::string exchange_within(std::uint16_t port, const std::string& request,
                            std::chrono::milliseconds limit) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return {};
  std::string text;
  if (testing::send_all(fd, request.data(), request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// Events emitted all along, as a running program's are, so that an event
// stream opened meanwhile would have some to show.
class EventsMeanwhile {
 public:
  explicit EventsMeanwhile(std::shared_ptr<EventHub> hub)
      : thread_([hub = std::move(hub)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            hub->emit("session:update", Json{{"secret", "of the run"}});
            std::this_thread::sleep_for(10ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

constexpr std::string_view kOtherUsersAnswer =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view kOtherUsersText =
    "\r\n\r\nThis Quillmar Studio belongs to another user of this computer.\n";

// Whether `answer` is the refusal another user's connection gets, and
// nothing else: no proof, no event, no answer of the program.
void expect_refused_as_another_user(const std::string& answer) {
  EXPECT_TRUE(answer.starts_with(kOtherUsersAnswer)) << answer;
  EXPECT_TRUE(answer.ends_with(kOtherUsersText)) << answer;
  EXPECT_EQ(answer.find("X-Quillmar-Proof"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("event:"), std::string::npos) << answer;
}

// The head of an upgrade of /events to a WebSocket as a browser sends it,
// with `lines` (each ending in CRLF) among its headers.
std::string socket_upgrade(const std::string& host, const std::string& lines) {
  return "GET /events HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         lines + "\r\n";
}

// The subprotocols a page offers: the events', its ticket ("R.P") and its
// name.
std::string offered(const std::string& ticket, const std::string& request = "") {
  std::string line = "Sec-WebSocket-Protocol: quillmar-events, quillmar-ticket." + ticket;
  if (!request.empty()) line += ", quillmar-request." + request;
  return line + "\r\n";
}

// "R.P" of a page's "Ticket R.P".
std::string shown_ticket(const Ticket& held) {
  return held.authorization.substr(std::string_view("Ticket ").size());
}

// A client of the event socket over a plain socket, its frames made and
// read by hand, every read bounded (10 s).
class SocketClient {
 public:
  // Sends `upgrade` and reads the head of the answer.
  SocketClient(std::uint16_t port, const std::string& upgrade)
      : fd_(testing::connect_loopback(port)) {
    if (fd_ < 0 || !testing::send_all(fd_, upgrade.data(), upgrade.size())) return;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    if (head.size() < 12) return;
    status_ = std::stoi(head.substr(9, 3));
    for (std::size_t pos = head.find("\r\n") + 2; pos + 2 < head.size();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string line = head.substr(pos, eol - pos);
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      headers_[name] = line.substr(line.find_first_not_of(' ', line.find(':') + 1));
      pos = eol + 2;
    }
  }
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  int status() const { return status_; }
  std::string header(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? std::string() : it->second;
  }

  struct Frame {
    int opcode = -1;  // -1: none came (the connection ended, or the wait did)
    bool fin = false;
    std::string payload;
  };

  // The next frame the server sends, which is never masked.
  Frame read_frame() {
    unsigned char h[2];
    if (!read_exact(h, 2)) return {};
    std::uint64_t length = h[1] & 0x7f;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    unsigned char ext[8];
    if (!read_exact(ext, extended)) return {};
    if (extended > 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | ext[i];
    }
    EXPECT_EQ(h[1] & 0x80, 0) << "a server's frame is masked";
    Frame frame{h[0] & 0x0f, (h[0] & 0x80) != 0, std::string(length, '\0')};
    if (!read_exact(frame.payload.data(), length)) return {};
    return frame;
  }

  // The code of the close frame the server sends next, -1 for another
  // frame or none.
  int close_code() {
    Frame f = read_frame();
    if (f.opcode != 0x8 || f.payload.size() < 2) return -1;
    return (static_cast<unsigned char>(f.payload[0]) << 8) |
           static_cast<unsigned char>(f.payload[1]);
  }

  // Sends the head of a masked frame that announces `length` bytes, and
  // then `payload` (masked), which may be less than that.
  bool send_frame(int opcode, std::uint64_t length, std::string_view payload) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    if (length < 126) {
      out += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return testing::send_all(fd_, out.data(), out.size());
  }

  // Whether the server ends the connection (within the read bound).
  bool ended() {
    char c;
    for (;;) {
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool read_exact(void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      const ssize_t n = ::recv(fd_, at, size, 0);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
};

// The events of one message of the event socket, in the text stream's
// framing.
std::vector<std::pair<std::string, std::string>> events_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> events;
  for (std::size_t end; (end = text.find("\n\n")) != std::string_view::npos;) {
    std::string_view block = text.substr(0, end);
    text.remove_prefix(end + 2);
    const auto nl = block.find('\n');
    if (!block.starts_with("event: ") || nl == std::string_view::npos ||
        block.substr(nl + 1, 6) != "data: ") {
      ADD_FAILURE() << "malformed event: " << block;
      break;
    }
    events.emplace_back(block.substr(7, nl - 7), block.substr(nl + 7));
  }
  EXPECT_TRUE(text.empty()) << "a message ends inside an event: " << text;
  return events;
}

// A browser's WebSocket, which can set no header, shows the ticket and
// names itself by the subprotocols it offers: the program selects its own,
// proves itself first, then sends every event in emit order, each message
// whole events in the text stream's framing. A script may show the token
// in a header instead, and names nothing: no proof comes.
TEST_F(LoopbackServerTest, TheEventSocketProvesItselfThenCarriesEveryEventInOrder) {
  const Ticket held = take_ticket(server_->port(), server_->token());
  ASSERT_FALSE(held.ticket.empty());
  const std::string request(32, 'b');
  SocketClient page(server_->port(),
                    socket_upgrade(host(), "Origin: " + server_->origin() + "\r\n" +
                                               offered(shown_ticket(held), request)));
  ASSERT_EQ(page.status(), 101);
  EXPECT_EQ(page.header("sec-websocket-protocol"), "quillmar-events");
  SocketClient::Frame proof = page.read_frame();
  EXPECT_EQ(proof.opcode, 0x2);
  EXPECT_EQ(proof.payload, answer_proof(server_->token(), request));

  constexpr int kEvents = 2000;
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i)
      hub_->emit(i % 2 ? "stream:chunk" : "stream:tool_call", Json{{"n", i}, {"text", "a\nb"}});
  });
  std::vector<std::pair<std::string, std::string>> events;
  while (events.size() < kEvents) {
    SocketClient::Frame f = page.read_frame();
    if (f.opcode != 0x2 || !f.fin) {
      ADD_FAILURE() << "frame " << f.opcode << " after " << events.size() << " events";
      break;
    }
    for (auto& e : events_of(f.payload)) events.push_back(std::move(e));
  }
  emitter.join();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(events[i].first, i % 2 ? "stream:chunk" : "stream:tool_call");
    ASSERT_EQ(events[i].second, R"({"n":)" + std::to_string(i) + R"(,"text":"a\nb"})");
  }

  SocketClient script(server_->port(),
                      socket_upgrade(host(), "Authorization: Bearer " + server_->token() + "\r\n"));
  ASSERT_EQ(script.status(), 101);
  EXPECT_EQ(script.header("sec-websocket-protocol"), "");
  hub_->emit("after", 1);
  SocketClient::Frame first = script.read_frame();
  EXPECT_EQ(first.payload, "event: after\ndata: 1\n\n");
  EXPECT_TRUE(handler_->commands().empty());
}

// A message of the event socket costs a browser far more than a read of a
// text stream does: events that come within the gap after a message wait
// and go together in the next, however far apart they were emitted; one
// after a quiet spell goes at once. (The gap is long here, so that the
// emits of the test certainly fall within it, the pause between them too:
// without the gap, the first of them would have gone alone by then.)
TEST_F(LoopbackServerTest, TheEventSocketGathersTheEventsOfAGapIntoOneMessage) {
  server_.reset();
  LoopbackOptions options;
  options.socket_message_gap = std::chrono::seconds(3);
  start(options);
  SocketClient socket(server_->port(),
                      socket_upgrade(host(), "Authorization: Bearer " + server_->token() + "\r\n"));
  ASSERT_EQ(socket.status(), 101);
  hub_->emit("first", 1);
  EXPECT_EQ(socket.read_frame().payload, "event: first\ndata: 1\n\n");
  hub_->emit("next", 2);
  std::this_thread::sleep_for(100ms);
  for (int i = 3; i <= 4; ++i) hub_->emit("next", i);
  EXPECT_EQ(socket.read_frame().payload,
            "event: next\ndata: 2\n\nevent: next\ndata: 3\n\nevent: next\ndata: 4\n\n");
}

// An upgrade is judged as any request for the stream is, before it is
// answered: the ticket in a subprotocol stands in for the header only in an
// upgrade, and only when it is there once.
TEST_F(LoopbackServerTest, AnUpgradeToTheEventSocketIsRefusedAsARequestIs) {
  const Ticket held = take_ticket(server_->port(), server_->token());
  ASSERT_FALSE(held.ticket.empty());
  const std::string ticket = shown_ticket(held);
  std::string forged = ticket;
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::string own_origin = "Origin: " + server_->origin() + "\r\n";
  struct Case {
    std::string label;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no ticket",
       socket_upgrade(host(), own_origin + "Sec-WebSocket-Protocol: quillmar-events\r\n"), 401},
      {"a forged proof", socket_upgrade(host(), own_origin + offered(forged)), 401},
      {"the ticket twice",
       socket_upgrade(host(), own_origin + offered(ticket) +
                                  "Sec-WebSocket-Protocol: quillmar-ticket." + ticket + "\r\n"),
       401},
      {"the ticket of another run",
       socket_upgrade(host(),
                      own_origin + offered(std::string(64, 'a') + "." + std::string(64, 'b'))),
       401},
      {"a foreign origin",
       socket_upgrade(host(), "Origin: http://evil.example\r\n" + offered(ticket)), 403},
      {"an origin of another port",
       socket_upgrade(host(), "Origin: http://127.0.0.1:1\r\n" + offered(ticket)), 403},
      {"a rebound host name",
       socket_upgrade("attacker.example:" + std::to_string(server_->port()),
                      own_origin + offered(ticket)),
       403},
      {"the ticket offered by a request that is no upgrade",
       "GET /events HTTP/1.1\r\nHost: " + host() + "\r\n" + own_origin + offered(ticket) +
           "Connection: close\r\n\r\n",
       401},
  };
  EventsMeanwhile events(hub_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawResponse res = raw_exchange(server_->port(), c.request);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.count("x-quillmar-proof"), 0u);
    EXPECT_EQ(res.body.find("event:"), std::string::npos) << res.body;
  }
  EXPECT_TRUE(handler_->commands().empty());
}

// The client has nothing to say on the event socket: a message from it
// ends the stream, and one announced over the bound ends it before any of
// its payload is read.
TEST_F(LoopbackServerTest, TheEventSocketEndsOnAMessageOfItsClient) {
  struct Case {
    const char* label;
    std::uint64_t announced;
    std::string sent;
    int code;
  };
  const Case cases[] = {
      {"a short message", 5, "hello", 1008},
      {"a message at the bound", kMaxEventSocketMessage, std::string(kMaxEventSocketMessage, 'x'),
       1008},
      {"a frame of 1 GiB, its payload never sent", std::uint64_t{1} << 30, "", 1009},
      {"a frame just over the bound", kMaxEventSocketMessage + 1, "", 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SocketClient client(server_->port(), socket_upgrade(host(), "Authorization: Bearer " +
                                                                    server_->token() + "\r\n"));
    ASSERT_EQ(client.status(), 101);
    ASSERT_TRUE(client.send_frame(0x2, c.announced, c.sent));
    EXPECT_EQ(client.close_code(), c.code);
    // Answered as a WebSocket client does (the server may be gone already).
    (void)client.send_frame(0x8, 2, std::string("\x03\xe8", 2));
    EXPECT_TRUE(client.ended());
  }
  // Events go on to other streams.
  SocketClient other(server_->port(),
                     socket_upgrade(host(), "Authorization: Bearer " + server_->token() + "\r\n"));
  ASSERT_EQ(other.status(), 101);
  hub_->emit("after", 1);
  EXPECT_EQ(other.read_frame().payload, "event: after\ndata: 1\n\n");
}

// The owner's browser may connect from an IPv6 socket to the IPv4-mapped
// form of the address (::ffff:127.0.0.1): the kernel keeps that end as IPv6,
// and it is the owner's connection all the same.
TEST_F(LoopbackServerTest, TheOwnersConnectionFromAMappedIpv6SocketIsServed) {
  const std::string origin = server_->origin();
  const std::string host = origin.substr(7, origin.rfind(':') - 7);  // after "http://"
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(server_->port());
  ASSERT_EQ(::inet_pton(AF_INET6, ("::ffff:" + host).c_str(), &to.sin6_addr), 1) << host;
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  const std::string body = "{}";
  const std::string request =
      "POST /ipc/mapped HTTP/1.1\r\nHost: " + host + ":" + std::to_string(server_->port()) +
      "\r\nAuthorization: Bearer " + server_->token() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ASSERT_TRUE(testing::send_all(fd, request.data(), request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(handler_->commands(), std::vector<std::string>{"mapped"});
}

// A process of another user of this computer that read the token (or
// holds a ticket) gets no command run and no event read: its connection is
// refused before anything of it is read, whatever it would have said.
TEST_F(LoopbackServerTest, AnotherUsersConnectionIsRefusedWhateverItShows) {
  if (auto why = testing::OtherUser::unavailable()) GTEST_SKIP() << *why;
  const std::string head = "Host: " + host() + "\r\nOrigin: " + server_->origin() +
                           "\r\nAuthorization: Bearer " + server_->token() +
                           "\r\nConnection: close\r\n";
  struct Case {
    const char* label;
    std::string request;
  };
  const Case cases[] = {
      {"a command with the token",
       "POST /ipc/create_profile HTTP/1.1\r\n" + head +
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"the event stream with the token", "GET /events HTTP/1.1\r\n" + head + "\r\n"},
      {"the event socket with the token",
       "GET /events HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + server_->origin() +
           "\r\nAuthorization: Bearer " + server_->token() +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
           "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
      {"the page", "GET / HTTP/1.1\r\n" + head + "\r\n"},
  };
  EventsMeanwhile events(hub_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint16_t port = server_->port();
    auto stranger = testing::OtherUser::start([port, &c](int report) {
      const int fd = testing::connect_loopback(port);
      if (fd < 0 || !testing::send_all(fd, c.request.data(), c.request.size())) return 1;
      testing::copy_until_closed(fd, report, 3000);
      return 0;
    });
    ASSERT_NE(stranger, nullptr);
    if (!stranger->started(10s)) GTEST_SKIP() << "this system lets no process become uid 65534";
    expect_refused_as_another_user(stranger->finish(10s));
  }
  EXPECT_TRUE(handler_->commands().empty());
  // The program's own user is served as before.
  EXPECT_EQ(post("ping", "{}").first, 200);
}

// Another user's process that holds a connection of the page (it took the
// port while the program was stopped, say) and passes the page's bytes to
// the next run: the page's genuine requests, its ticket and proof included,
// reach the program over that process's own connection, which is refused.
TEST_F(LoopbackServerTest, AnotherUsersRelayOfThePageGetsNothingOfTheRun) {
  if (auto why = testing::OtherUser::unavailable()) GTEST_SKIP() << *why;
  const std::uint16_t program = server_->port();
  // The page's ticket, asked for directly as the page does.
  const Ticket held = take_ticket(program, server_->token());
  ASSERT_FALSE(held.ticket.empty()) << "the program's own user is answered";

  // The relay listens where the page's connections go, and passes each one
  // on to the program, both ways.
  auto relay = testing::OtherUser::start([program](int report) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      return 1;
    if (::write(report, &addr.sin_port, sizeof addr.sin_port) != sizeof addr.sin_port) return 1;
    for (int i = 0; i < 2; ++i) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return 1;
      const int page = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int to_program = testing::connect_loopback(program);
      if (page < 0 || to_program < 0) return 1;
      testing::relay(page, to_program, 10'000);
      ::close(page);
      ::close(to_program);
    }
    return 0;
  });
  ASSERT_NE(relay, nullptr);
  if (!relay->started(10s)) GTEST_SKIP() << "this system lets no process become uid 65534";
  std::uint16_t relay_port = 0;
  ASSERT_EQ(relay->read_report(&relay_port, sizeof relay_port, 10s), sizeof relay_port);
  relay_port = ntohs(relay_port);

  // What the page sends, byte for byte: addressed to the program.
  const std::string head = "Host: " + host() + "\r\nOrigin: " + server_->origin() +
                           "\r\nAuthorization: " + held.authorization +
                           "\r\nX-Quillmar-Request: " + std::string(32, 'e') +
                           "\r\nConnection: close\r\n";
  EventsMeanwhile events(hub_);
  expect_refused_as_another_user(
      exchange_within(relay_port,
                      "POST /ipc/create_profile HTTP/1.1\r\n" + head +
                          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                      5s));
  expect_refused_as_another_user(
      exchange_within(relay_port, "GET /events HTTP/1.1\r\n" + head + "\r\n", 3s));
  relay->finish(10s);
  EXPECT_TRUE(handler_->commands().empty());
}

// A request handed in by a process that closed its end before the program
// took the connection: nobody holds that end, so nobody can be named as
// its owner (the kernel shows user 0 for it), and nothing of it runs.
TEST_F(LoopbackServerTest, ARequestWhoseSenderLetGoOfItsEndRunsNothing) {
  // The program's thread is held in a command while the request comes.
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  handler_->set_script([&, released](const std::string& command, IpcArgs, IpcReply reply) {
    if (command == "hold") {
      holding.set_value();
      released.wait_for(10s);
    }
    reply.resolve(nullptr);
  });
  auto held = std::async(std::launch::async, [&] { return post("hold", "{}"); });
  ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);

  const std::string request = "POST /ipc/left_behind HTTP/1.1\r\nHost: " + host() +
                              "\r\nAuthorization: Bearer " + server_->token() +
                              "\r\nContent-Length: 2\r\n\r\n{}";
  const int fd = testing::connect_loopback(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, request.data(), request.size()));
  ::close(fd);

  release.set_value();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get().first, 200);
  // A connection taken after the closed one, on the same thread: by its
  // answer, the closed one has been judged (and, were it served, run).
  const std::string after =
      exchange_within(server_->port(),
                      "POST /ipc/after HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                          server_->token() + "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}",
                      10s);
  EXPECT_TRUE(after.starts_with("HTTP/1.1 200")) << after;
  EXPECT_EQ(handler_->commands(), (std::vector<std::string>{"hold", "after"}));
}

// ---- the listening socket a restart hands on ---------------------------------

// A socket of `type` bound to `address` (IPv4 or IPv6 text) on any port,
// listening when `listening` says, and not close-on-exec, as a restart hands
// one on; -1 when this system cannot make it (no IPv6, say).
int bound_socket(int type, const std::string& address, bool listening) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return -1;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return -1;
    length = sizeof *v4;
  }
  const int fd = ::socket(storage.ss_family, type, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on 127.0.0.1 made by another user (its owner is uid
// 65534): a thread of ours makes it with that file-system user, which only
// root may take on. -1 when this process cannot.
int other_users_listener() {
  if (testing::OtherUser::unavailable()) return -1;
  int fd = -1;
  std::thread([&fd] {
    // setfsuid() changes this thread only, and the thread ends here.
    const auto previous = static_cast<uid_t>(::setfsuid(testing::OtherUser::kUid));
    if (static_cast<uid_t>(::setfsuid(testing::OtherUser::kUid)) == testing::OtherUser::kUid)
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setfsuid(previous);
  }).join();
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != testing::OtherUser::kUid ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// The variable that names the socket is gone from the environment as soon
// as it is read, whatever it says, so that no child ever sees it; only a
// listening TCP socket of this user on a loopback address is taken, and
// whatever else it names is closed, but for the standard streams.
TEST(InheritedListener, OnlyALoopbackListenerOfOursIsTakenAndNoChildSeesTheVariable) {
  enum class Want { kTaken, kClosed, kLeftOpen };
  struct Case {
    std::string what;
    std::function<int()> make;  // the descriptor to name; -1: this system cannot
    Want want;
  };
  const auto pipe_end = [] {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[1]);
    return fds[0];
  };
  const auto pair_end = [] {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    ::close(fds[1]);
    return fds[0];
  };
  const std::vector<Case> cases = {
      {"listening on 127.0.0.1", [] { return bound_socket(SOCK_STREAM, "127.0.0.1", true); },
       Want::kTaken},
      {"listening on 127.0.0.2", [] { return bound_socket(SOCK_STREAM, "127.0.0.2", true); },
       Want::kTaken},
      {"listening on ::1", [] { return bound_socket(SOCK_STREAM, "::1", true); }, Want::kTaken},
      {"bound to 127.0.0.1, not listening",
       [] { return bound_socket(SOCK_STREAM, "127.0.0.1", false); }, Want::kClosed},
      {"listening on every address", [] { return bound_socket(SOCK_STREAM, "0.0.0.0", true); },
       Want::kClosed},
      {"UDP on 127.0.0.1", [] { return bound_socket(SOCK_DGRAM, "127.0.0.1", false); },
       Want::kClosed},
      {"another user's listener on 127.0.0.1", other_users_listener, Want::kClosed},
      {"a socket pair's end", pair_end, Want::kClosed},
      {"a pipe", pipe_end, Want::kClosed},
      {"standard input", [] { return STDIN_FILENO; }, Want::kLeftOpen},
  };
  auto child_sees_it = [] { return std::system("test -n \"${QM_SERVE_LISTEN_FD+set}\"") == 0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.make();
    if (fd < 0) {
      std::printf("[ SKIPPED  ] %s: this system cannot make one\n", c.what.c_str());
      continue;
    }
    ASSERT_EQ(::setenv(kInheritedListenerVar, std::to_string(fd).c_str(), 1), 0);
    auto taken = take_inherited_listener();
    EXPECT_EQ(std::getenv(kInheritedListenerVar), nullptr);
    EXPECT_FALSE(child_sees_it());
    if (c.want == Want::kTaken) {
      ASSERT_TRUE(taken.has_value()) << taken.error();
      EXPECT_EQ(taken.value().get(), fd);
      EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      ASSERT_FALSE(taken.has_value());
      EXPECT_NE(taken.error().find(std::to_string(fd)), std::string::npos) << taken.error();
      EXPECT_EQ(is_open(fd), c.want == Want::kLeftOpen);
    }
  }
  // Values that name no descriptor at all, and no variable.
  for (const char* value : {"", "x", "-1", "5x", " 5", "99999999999"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(::setenv(kInheritedListenerVar, value, 1), 0);
    auto taken = take_inherited_listener();
    EXPECT_FALSE(taken.has_value());
    EXPECT_EQ(std::getenv(kInheritedListenerVar), nullptr);
  }
  auto none = take_inherited_listener();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none.value());
}

// A page is told that the program restarts, as the last word of its event
// stream; a plain stop says nothing of the kind.
TEST_F(LoopbackServerTest, AStopForARestartEndsEachStreamWithItsWord) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restart" : "stop");
    if (!restart) {
      server_.reset();
      start({});
    }
    auto stream = client_->get(server_->origin() + "/events", auth(), {});
    ASSERT_TRUE(stream.has_value());
    SocketClient socket(server_->port(), socket_upgrade(host(), "Authorization: Bearer " +
                                                                    server_->token() + "\r\n"));
    ASSERT_EQ(socket.status(), 101);
    hub_->emit("before", 1);
    ASSERT_EQ(read_events(*stream, 1),
              (std::vector<std::pair<std::string, std::string>>{{"before", "1"}}));
    ASSERT_EQ(socket.read_frame().payload, "event: before\ndata: 1\n\n");
    if (restart)
      server_->stop_for_restart();
    else
      server_->stop();
    const auto last = read_events(*stream, 1);
    if (restart)
      EXPECT_EQ(last,
                (std::vector<std::pair<std::string, std::string>>{{"app:restarting", "null"}}));
    else
      EXPECT_TRUE(last.empty());
    auto end = stream->read_chunk({});
    EXPECT_TRUE(!end.has_value() || !end->has_value());
    // The socket's last message is the same word, then it closes saying
    // that the service restarts.
    if (restart) {
      SocketClient::Frame word = socket.read_frame();
      EXPECT_EQ(word.opcode, 0x2);
      EXPECT_EQ(word.payload, "event: app:restarting\ndata: null\n\n");
      EXPECT_EQ(socket.close_code(), 1012);
    }
    EXPECT_TRUE(socket.ended());
  }
}

// The token a restart hands on travels in a pipe, never in the variable
// (which names the pipe, and goes from the environment as soon as it is
// read); the pipe is read and closed. Anything but a pipe holding a token
// is refused.
TEST(InheritedToken, ARestartHandsOnItsTokenThroughAPipeThatIsTakenOnce) {
  const std::string token = random_token();
  auto handed = pipe_holding_token(token);
  ASSERT_TRUE(handed.has_value()) << handed.error();
  const int fd = handed.value().release();
  EXPECT_GT(fd, STDERR_FILENO);
  ASSERT_EQ(::setenv(kInheritedTokenVar, std::to_string(fd).c_str(), 1), 0);
  auto taken = take_inherited_token();
  EXPECT_EQ(std::getenv(kInheritedTokenVar), nullptr);
  EXPECT_FALSE(std::system("test -n \"${QM_SERVE_TOKEN_FD+set}\"") == 0);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken.value(), token);
  EXPECT_FALSE(is_open(fd));

  const auto pipe_holding = [](std::string_view text) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    return fds[0];
  };
  const auto regular_file = [&] {
    char name[] = "/tmp/qm-token-XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) return -1;
    ::unlink(name);
    const std::string line = token + "\n";
    EXPECT_EQ(::write(file, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::lseek(file, 0, SEEK_SET);
    return file;
  };
  const std::pair<std::string, std::function<int()>> refused[] = {
      {"an empty pipe", [&] { return pipe_holding(""); }},
      {"a pipe holding no token", [&] { return pipe_holding("not a token\n"); }},
      {"a pipe holding more than a token", [&] { return pipe_holding(token + token + "\n"); }},
      {"a file holding a token", regular_file},
  };
  for (const auto& [what, make] : refused) {
    SCOPED_TRACE(what);
    const int named = make();
    ASSERT_GE(named, 0);
    ASSERT_EQ(::setenv(kInheritedTokenVar, std::to_string(named).c_str(), 1), 0);
    auto bad = take_inherited_token();
    EXPECT_EQ(std::getenv(kInheritedTokenVar), nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find(std::to_string(named)), std::string::npos) << bad.error();
    EXPECT_FALSE(is_open(named));
  }
  ASSERT_EQ(::setenv(kInheritedTokenVar, "1", 1), 0);
  EXPECT_FALSE(take_inherited_token().has_value());
  EXPECT_TRUE(is_open(1));
  auto none = take_inherited_token();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none.value());
}

// What a restart does with the listener: a duplicate outlives stop(), and a
// server started on it has the address of the first. Whoever connected in
// between waited in the backlog and is answered by the new one.
TEST_F(LoopbackServerTest, AServerOnTheHandedOnListenerKeepsTheAddressAndWhoeverCameMeanwhile) {
  const std::string url = server_->url();
  const std::string token = server_->token();
  const std::uint16_t port = server_->port();
  auto kept = server_->duplicate_listener();
  ASSERT_TRUE(kept.has_value()) << kept.error();
  server_->stop();
  EXPECT_FALSE(server_->duplicate_listener().has_value());

  const int meanwhile = testing::connect_loopback(port);
  ASSERT_GE(meanwhile, 0) << "the port was let go";
  const std::string request = "POST /ipc/meanwhile HTTP/1.1\r\nHost: " + host() +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_TRUE(testing::send_all(meanwhile, request.data(), request.size()));

  server_.reset();
  LoopbackOptions options;
  options.token = token;
  options.inherited_fd = kept.value().release();
  start(options);
  EXPECT_EQ(server_->url(), url);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(meanwhile, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(meanwhile);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(post("again", "{}").first, 200);
  EXPECT_EQ(handler_->commands(), (std::vector<std::string>{"meanwhile", "again"}));
}

TEST_F(LoopbackServerTest, AHandedOnDescriptorThatIsNoLoopbackListenerIsRefusedAndClosed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  LoopbackOptions options;
  options.inherited_fd = fds[0];
  auto refused = LoopbackServer::start(handler_, hub_, placeholder_assets(), options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot serve on the socket handed on: descriptor " +
                                 std::to_string(fds[0]) + " is not a socket");
  EXPECT_FALSE(is_open(fds[0]));
}

}  // namespace
}  // namespace quillmar::app::shell
