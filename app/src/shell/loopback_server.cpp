// One I/O thread runs everything of the server: the acceptor, every
// connection's parser and writer, the handler's invoke() and the asset
// lookups. Answers and events produced on other threads reach a connection
// only by being posted onto that thread, so no connection state is ever
// shared and nothing here takes a lock on the way to the socket.
//
// Lifetimes: connections are owned by the server's table (and, while an
// operation is pending, by its completion handler). Anything that may run
// after the server is gone (an answer's sink, an event subscription's
// wake-up) holds only weak pointers, and the Core, which owns the
// io_context, outlives the I/O thread.

#include "app/shell/loopback_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "app/shell/peer_owner.hpp"
#include "support/concurrency.hpp"
#include "support/url.hpp"

namespace quillmar::app::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string random_token() {
  // Idempotent and thread-safe; without it the random source may not be
  // set up. It fails only where the kernel's random source is missing,
  // which no supported system lacks.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, 2 * sizeof bytes);
}

bool is_token(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool equal_secret(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

std::string hmac_hex(std::string_view key, std::initializer_list<std::string_view> parts) {
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  for (std::string_view part : parts)
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                                  part.size());
  crypto_auth_hmacsha256_final(&state, mac);
  sodium_memzero(&state, sizeof state);
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return std::string(hex, 2 * sizeof mac);
}

}  // namespace

std::string ticket_proof(std::string_view token, std::string_view ticket) {
  static_assert(kTicketLabel.size() + 64 > kMaxChallengeNonce / 2,
                "a challenge must never be able to sign a ticket");
  if (sodium_init() < 0) std::abort();  // as in random_token()
  return hmac_hex(token, {kTicketLabel, ticket});
}

std::string answer_proof(std::string_view token, std::string_view request_id) {
  static_assert(kAnswerLabel.size() + 32 > kMaxChallengeNonce / 2,
                "a challenge must never be able to sign an answer");
  if (sodium_init() < 0) std::abort();  // as in random_token()
  return hmac_hex(token, {kAnswerLabel, request_id});
}

std::optional<std::string> challenge_answer(std::string_view token, std::string_view nonce) {
  if (nonce.size() < kMinChallengeNonce || nonce.size() > kMaxChallengeNonce ||
      nonce.size() % 2 != 0 || !std::all_of(nonce.begin(), nonce.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  if (sodium_init() < 0) std::abort();  // as in random_token()
  unsigned char message[kMaxChallengeNonce / 2];
  std::size_t length = 0;
  if (sodium_hex2bin(message, sizeof message, nonce.data(), nonce.size(), nullptr, &length,
                     nullptr) != 0) {
    return std::nullopt;
  }
  return hmac_hex(token, {std::string_view(reinterpret_cast<const char*>(message), length)});
}

std::string seal_key(std::string_view token) {
  std::string key(kSealKeyBytes, '\0');
  std::size_t length = key.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const auto bytes = [](std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  const bool derived =
      ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, bytes(kSealSalt), static_cast<int>(kSealSalt.size())) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, bytes(token), static_cast<int>(token.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, bytes(kSealInfo), static_cast<int>(kSealInfo.size())) > 0 &&
      EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), &length) > 0 &&
      length == key.size();
  EVP_PKEY_CTX_free(ctx);
  // Fails only where libcrypto lacks HKDF or SHA-256, which none we build
  // against does; a key of zeros would open what anyone sealed.
  if (!derived) std::abort();
  return key;
}

std::string sealed_request_data(std::string_view ticket, std::string_view request_id,
                                std::string_view command) {
  // The ticket and the request's name are of fixed digits without spaces,
  // so the command, last, is told apart from them whatever it holds.
  return fmt::format("{}{} {} {}", kSealLabel, ticket, request_id, command);
}

namespace {

// AES-256-GCM over `in` into `out` (of in's size; the same buffer or apart),
// `tag` written when sealing, checked when opening. False on any failure.
bool aes_gcm(bool seal, std::string_view key, const unsigned char* nonce, std::string_view data,
             const unsigned char* in, std::size_t size, unsigned char* out, unsigned char* tag) {
  if (key.size() != kSealKeyBytes) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) > 0 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kSealNonceBytes, nullptr) > 0 &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, k, nonce, -1) > 0;
  int n = 0;
  if (ok && !data.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) > 0;
  // In pieces: EVP takes an int length, and a body may be larger.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; ok && at < size; at += kPiece) {
    const std::size_t piece = std::min(kPiece, size - at);
    ok = EVP_CipherUpdate(ctx, out + at, &n, in + at, static_cast<int>(piece)) > 0;
  }
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kSealTagBytes, tag) > 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + size, &n) > 0;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealTagBytes, tag) > 0;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

std::string seal_request(std::string_view key, std::string_view data, std::string_view plain) {
  std::string sealed(kSealNonceBytes + plain.size() + kSealTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(bytes, kSealNonceBytes) != 1 ||
      !aes_gcm(true, key, bytes, data, reinterpret_cast<const unsigned char*>(plain.data()),
               plain.size(), bytes + kSealNonceBytes, bytes + kSealNonceBytes + plain.size())) {
    std::abort();  // only with a key of the wrong size or no random source
  }
  return sealed;
}

std::optional<std::string> open_request(std::string_view key, std::string_view data,
                                        std::string sealed) {
  if (sealed.size() < kSealNonceBytes + kSealTagBytes) return std::nullopt;
  const std::size_t size = sealed.size() - kSealNonceBytes - kSealTagBytes;
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  unsigned char* text = bytes + kSealNonceBytes;
  // Opened in place, then moved to the front: a body may be tens of
  // megabytes, and it is held once.
  if (!aes_gcm(false, key, bytes, data, text, size, text, text + size)) return std::nullopt;
  sealed.erase(0, kSealNonceBytes);
  sealed.resize(size);
  return sealed;
}

namespace {

// How long a connection that holds the token may sit between requests, or
// take to send one. Those without it get LoopbackOptions::head_timeout.
constexpr auto kRequestTimeout = std::chrono::seconds(120);
// How long a restart's stop waits for event-stream writes under way to end,
// so that their pages are told of the restart: a page that reads is done in
// well under that, and one that does not read is not waited for longer.
constexpr auto kRestartWordWait = std::chrono::milliseconds(500);
constexpr std::size_t kHeaderLimit = 16 * 1024;
// The most of an event stream's write buffer kept between writes.
constexpr std::size_t kKeptEventBuffer = 64 * 1024;
// Payloads from this size on are written from the hub's shared copy
// rather than copied into the stream's buffer: twenty streams stalled on
// one large event then hold it once.
constexpr std::size_t kSharedPayload = 16 * 1024;
// How long the event socket's opening and closing handshakes may take.
constexpr auto kSocketHandshakeTimeout = std::chrono::seconds(10);
// How long accepting pauses when the process has no descriptor to spare:
// the listener stays readable meanwhile, so accepting again at once would
// only spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// The connections held at once, from the soft descriptor limit: a quarter
// of it, so that the rest of the process (a turn's provider connection,
// its history and tool files, the database) never pays for the
// transport's load, and at most 512, far more than one browser opens. Half
// of them may be connections that have not shown the token yet.
struct ConnectionCaps {
  std::size_t total;
  std::size_t unauthenticated;
};
ConnectionCaps connection_caps() {
  constexpr std::size_t kMost = 512, kLeast = 16;
  std::size_t total = kMost;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    total = std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 4), kLeast, kMost);
  return {total, total / 2};
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a Content-Type names a sealed body, parameters aside.
bool is_sealed_type(std::string_view content_type) {
  return iequals(trim(content_type.substr(0, content_type.find(';'))), kSealedType);
}

// Request framing as HTTP/1.1 allows it: a Transfer-Encoding must be the
// one coding "chunked" (we decode no other) and never comes with a
// Content-Length. Anything else is refused rather than guessed at, since a
// peer that frames the body differently would read its tail as another
// request.
template <class Fields>
bool framing_is_valid(const Fields& req) {
  std::size_t codings = 0;
  bool chunked = false;
  for (auto it = req.find(http::field::transfer_encoding);
       it != req.end() && it->name() == http::field::transfer_encoding; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      chunked = iequals(item, "chunked");
    }
  }
  if (req.count(http::field::transfer_encoding) == 0) return true;
  return codings == 1 && chunked && req.count(http::field::content_length) == 0;
}

// A head the parser refused for what it says (a doubled or contradictory
// framing among others), rather than for the connection ending or timing
// out: the client is told, not just cut off.
bool is_malformed(const beast::error_code& ec) {
  return ec && ec.category() == beast::http::make_error_code(http::error::bad_value).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Whether an Accept-Encoding value admits `coding` (a q of 0 refuses it).
bool accepts_encoding(std::string_view header, std::string_view coding) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    if (!iequals(name, coding) && name != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = trim(item.substr(semi + 1));
    if (params.starts_with("q=") || params.starts_with("Q="))
      return std::strtod(std::string(params.substr(2)).c_str(), nullptr) > 0;
    return true;
  }
  return false;
}

// What an upgrade to the event socket offers as its subprotocols (every
// Sec-WebSocket-Protocol line, comma-separated items): whether it offers
// the events' own, and what it shows for the ticket and its name. An item
// given twice makes the offer void, as two Authorization headers do.
struct SocketOffer {
  bool events = false;
  std::optional<std::string_view> ticket;   // "R.P"
  std::optional<std::string_view> request;  // the ID
  bool doubled = false;
};

template <class Fields>
SocketOffer socket_offer(const Fields& req) {
  SocketOffer offer;
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item == kEventsProtocol) {
        offer.events = true;
      } else if (item.starts_with(kTicketProtocolPrefix)) {
        offer.doubled |= offer.ticket.has_value();
        offer.ticket = item.substr(kTicketProtocolPrefix.size());
      } else if (item.starts_with(kRequestProtocolPrefix)) {
        offer.doubled |= offer.request.has_value();
        offer.request = item.substr(kRequestProtocolPrefix.size());
      }
    }
  }
  return offer;
}

class Session;

// A call ID: what "X-Quillmar-Call" and /calls/<ID> take.
bool is_call_id(std::string_view id) {
  return id.size() >= 32 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The commands taken as calls answered on the event stream: those answered
// only when their work ends (a whole turn, an update's download). The page
// sends no other that way, and any other would only have its answer kept
// for nothing, so one that comes with "X-Quillmar-Call" is refused.
bool is_long_command(std::string_view command) {
  return command == "send_prompt" || command == "plugin:updater|download_and_install";
}

// A fixed-size set of call IDs that may answer "maybe" of an ID never added
// (a false positive) but never "no" of one that was (a Bloom filter): what
// the program remembers of every call of the run once the call itself has
// been let go, in the same few hundred KiB however many there were. The
// positions come from a hash keyed afresh for each run, so that no caller
// can choose IDs that crowd the same bits. Not thread-safe.
class IdFilter {
 public:
  IdFilter() : words_(kBits / 64) {
    if (sodium_init() < 0) std::abort();  // as in random_token()
    randombytes_buf(key_.data(), key_.size());
  }

  void add(std::string_view id) {
    for (std::uint32_t bit : bits_of(id)) words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }

  bool may_contain(std::string_view id) const {
    for (std::uint32_t bit : bits_of(id)) {
      if ((words_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
  }

 private:
  // 256 KiB. With eight bits an ID, one in ten thousand IDs never added
  // reads "maybe" after 100,000 calls, one in a thousand after 150,000.
  static constexpr std::uint32_t kBits = std::uint32_t{1} << 21;
  static constexpr std::size_t kHashes = 8;

  std::array<std::uint32_t, kHashes> bits_of(std::string_view id) const {
    std::array<unsigned char, kHashes * 4> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(id.data()),
                       id.size(), key_.data(), key_.size());
    std::array<std::uint32_t, kHashes> bits{};
    for (std::size_t i = 0; i < kHashes; ++i) {
      std::uint32_t word = 0;
      std::memcpy(&word, hash.data() + 4 * i, 4);
      bits[i] = word % kBits;
    }
    return bits;
  }

  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  std::vector<std::uint64_t> words_;
};

// Calls answered on the event stream: the running ones, and for a while
// their answers, within LoopbackOptions' bounds of age, number and bytes.
// Beyond those, it remembers which IDs the run took, so that a call whose
// answer was let go reads "forgotten", never "unknown" (which tells the
// caller it never ran and may be sent again), and which it said it never
// took, so that those stay refused. Only requests that showed the token add
// to it. Thread-safe: answers come on the handler's threads, lookups on the
// I/O thread.
class DeferredCalls {
 public:
  enum class Begun { kStarted, kKnown, kFull };

  // Takes a new call; an ID taken before, or said never taken (or, rarely,
  // one the filters cannot tell from those), is not taken.
  Begun begin(const std::string& id, const LoopbackOptions& options) {
    qm::MutexLock lk(mu_);
    prune(options);
    if (taken_.may_contain(id) || refused_.may_contain(id)) return Begun::kKnown;
    // Each running call is a command at work in the program; far more than
    // any page runs, and still a bound.
    if (running_ >= kMaxRunning) return Begun::kFull;
    calls_.emplace(id, Call{});
    taken_.add(id);
    ++running_;
    return Begun::kStarted;
  }

  void finish(const std::string& id, const IpcAnswer& answer, const LoopbackOptions& options) {
    qm::MutexLock lk(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second.state != State::kRunning) return;
    --running_;
    // Too large to keep whole: let go at once. It went out on the event
    // stream; a caller that missed it learns that the call ran.
    if (answer.json.size() > options.max_kept_answer_bytes) {
      calls_.erase(it);
      return;
    }
    it->second = Call{State::kAnswered, answer};
    kept_bytes_ += kept_size(id, answer);
    ended_.emplace_back(id, std::chrono::steady_clock::now());
    prune(options);
  }

  // What GET /calls/<ID> answers. An ID never taken is refused from now
  // on: the caller may then tell its user the call never ran.
  std::string look_up(const std::string& id, const LoopbackOptions& options) {
    qm::MutexLock lk(mu_);
    prune(options);
    auto it = calls_.find(id);
    if (it == calls_.end()) {
      // The filter never misses an ID it was given: "unknown" is said only
      // of a call this run never took.
      if (taken_.may_contain(id)) return R"({"state":"forgotten"})";
      refused_.add(id);
      return R"({"state":"unknown"})";
    }
    if (it->second.state == State::kRunning) return R"({"state":"running"})";
    return fmt::format(R"({{"state":"answered","ok":{},"value":{}}})",
                       it->second.answer.ok ? "true" : "false", it->second.answer.json);
  }

 private:
  enum class State { kRunning, kAnswered };
  struct Call {
    State state = State::kRunning;
    IpcAnswer answer;
  };
  static constexpr std::size_t kMaxRunning = 4096;

  static std::size_t kept_size(const std::string& id, const IpcAnswer& answer) {
    return id.size() + answer.json.size();
  }

  void prune(const LoopbackOptions& options) QM_REQUIRES(mu_) {
    const auto now = std::chrono::steady_clock::now();
    while (!ended_.empty() &&
           (ended_.size() > options.max_kept_calls || kept_bytes_ > options.max_kept_call_bytes ||
            now - ended_.front().second > options.call_retention)) {
      auto it = calls_.find(ended_.front().first);
      kept_bytes_ -= kept_size(it->first, it->second.answer);
      calls_.erase(it);
      ended_.pop_front();
    }
  }

  qm::Mutex mu_;
  std::unordered_map<std::string, Call> calls_ QM_GUARDED_BY(mu_);
  // Answered IDs still in calls_, oldest first.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> ended_
      QM_GUARDED_BY(mu_);
  std::size_t kept_bytes_ QM_GUARDED_BY(mu_) = 0;  // of the answers in ended_
  std::size_t running_ QM_GUARDED_BY(mu_) = 0;
  IdFilter taken_ QM_GUARDED_BY(mu_);    // every ID begin() took
  IdFilter refused_ QM_GUARDED_BY(mu_);  // every ID look_up() said was never taken
};

}  // namespace

struct detail::LoopbackCore : std::enable_shared_from_this<detail::LoopbackCore> {
  // First, so that it goes last: connections still held by queued
  // completion handlers are destroyed with it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  std::shared_ptr<IpcHandler> handler;
  std::shared_ptr<EventHub> events;
  std::shared_ptr<const AssetSource> assets;
  LoopbackOptions options;
  std::uint16_t port = 0;
  // The acceptor's descriptor, fixed before the I/O thread starts.
  int listen_fd = -1;
  std::string token;
  std::string host;    // "ADDRESS:PORT"
  std::string origin;  // "http://ADDRESS:PORT"
  std::string csp;
  // The user whose connections are served: the program's own.
  uid_t owner = ::geteuid();

  qm::Mutex stop_mu;
  bool stopped QM_GUARDED_BY(stop_mu) = false;

  // I/O thread only.
  bool closing = false;
  // The stop is the application's own restart: every page is told so.
  bool restarting = false;
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  // Connections that have not shown the token yet, oldest first: when the
  // caps are reached, the oldest of them makes room for a new one, so that
  // a flood of idle connections cannot keep the token holder out.
  std::list<Session*> unauthenticated;
  ConnectionCaps caps{};
  asio::steady_timer backoff{ioc};
  // This run's ticket and what a page that holds the token shows with it:
  // fixed for the run, so nothing is stored per challenge.
  std::string run_ticket;
  std::string run_proof;
  // What the page seals its requests' arguments with.
  std::string seal_key;
  DeferredCalls calls;

  // Ends the waits of a restart's stop for event-stream writes under way.
  asio::steady_timer settle{ioc};

  void accept();
  void on_accepted(beast::error_code ec, tcp::socket socket);
  void stop_accepting();
  void close_all();
  void close_all_once_written(std::chrono::steady_clock::time_point deadline);
  void stop(bool for_restart = false);
};

namespace {

// One accepted connection: a loop of requests, or one event stream.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(detail::LoopbackCore& core, tcp::socket socket)
      : core_(core),
        stream_(std::move(socket)),
        timer_(core.ioc),
        stall_timer_(core.ioc),
        gap_timer_(core.ioc) {}

  void start() {
    count_as_unauthenticated();
    read_request();
  }

  // A connection that must get nothing of the program: told why at once,
  // before anything it sent is read, and closed. Until it is gone it holds
  // a place among those without the token, and gives it up as they do.
  void refuse_connection(std::string why) {
    count_as_unauthenticated();
    respond(http::status::forbidden, "text/plain; charset=utf-8", std::move(why), false);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // the table below may hold the last reference
    subscription_.reset();
    timer_.cancel();
    stall_timer_.cancel();
    gap_timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    forget_unauthenticated();
    core_.sessions.erase(this);
  }

  // At stop: a command still waiting for its answer is answered that the
  // program is stopping, then the connection closes. Closed without an
  // answer, the browser would send the request again on a new connection,
  // to whatever holds the port by then, token and all.
  void farewell() {
    if (!closed_ && awaiting_answer_ && !res_) {
      static constexpr std::string_view kStopping =
          "HTTP/1.1 503 Service Unavailable\r\n"
          "Content-Type: application/json\r\n"
          "Cache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "Connection: close\r\n"
          "Content-Length: 57\r\n"
          "\r\n"
          R"({"kind":"other","message":"Quillmar Studio is stopping."})";
      beast::error_code ec;
      stream_.socket().non_blocking(true, ec);
      // Small enough for any socket buffer; what does not fit is lost with
      // the connection either way.
      if (!ec) stream_.socket().write_some(asio::buffer(kStopping), ec);
      awaiting_answer_ = false;
    }
    // An event stream's last event, when the program restarts: its page
    // then waits for the program to be back rather than saying that it is
    // not running. The stop lets a write under way end first; one that does
    // not end in time gets no word, which would land in the middle of an
    // event, and its page says what it said before.
    if (!closed_ && subscription_ && core_.restarting && !writing_) {
      static constexpr std::string_view kRestarting = "event: app:restarting\ndata: null\n\n";
      // On the event socket: the event as a binary message, then a close
      // frame, 1012 (the service restarts), both unmasked as a server's
      // frames are, and written here as they are written on the wire.
      static constexpr std::string_view kSocketRestarting =
          "\x82\x22"
          "event: app:restarting\ndata: null\n\n"
          "\x88\x02\x03\xf4";
      static_assert(kRestarting.size() == 0x22);
      beast::error_code ec;
      stream_.socket().non_blocking(true, ec);
      if (!ec)
        stream_.socket().write_some(asio::buffer(socket_ ? kSocketRestarting : kRestarting), ec);
    }
    close();
  }

  bool write_under_way() const { return !closed_ && writing_; }

  void on_answer(std::uint64_t generation, IpcAnswer answer) {
    if (closed_ || !awaiting_answer_ || generation != generation_) return;
    awaiting_answer_ = false;
    respond(answer.ok ? http::status::ok : http::status::bad_request, "application/json",
            std::move(answer.json), keep_alive_);
  }

  void on_events() {
    if (closed_ || !subscription_) return;
    // A stream that fell too far behind ends now, its write in progress
    // too: a client that does not read would otherwise hold the connection,
    // and what was written for it, for good.
    if (subscription_->state() == EventSubscription::State::kDropped) return abort();
    flush_events();
  }

  // Closes at once and throws away what the kernel still holds for the
  // client (a reset, not an orderly end): for a stream that fell behind,
  // whose unsent events are of no use to its client any more, and whose
  // client may never read again to take them.
  void abort() {
    beast::error_code ec;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ec);
    close();
  }

 private:
  void count_as_unauthenticated() {
    core_.unauthenticated.push_back(this);
    unauthenticated_at_ = std::prev(core_.unauthenticated.end());
  }

  void forget_unauthenticated() {
    if (!unauthenticated_at_) return;
    core_.unauthenticated.erase(*unauthenticated_at_);
    unauthenticated_at_.reset();
  }

  void read_request() {
    head_.emplace();
    head_->header_limit(kHeaderLimit);
    head_->body_limit(boost::none);  // judged after the other checks, in on_header()
    // Without the token, a connection gets only a short while to send a
    // whole head, the wait before it included.
    if (unauthenticated_at_) {
      stream_.expires_after(core_.options.head_timeout);
    } else {
      stream_.expires_after(kRequestTimeout);
    }
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (is_malformed(ec)) {
                                return self->refuse(http::status::bad_request, "bad request");
                              }
                              if (ec) return self->close();
                              self->on_header();
                            });
  }

  void refuse(http::status status, std::string_view text) {
    respond(status, "text/plain; charset=utf-8", std::string(text), false);
  }

  // The checks run in this order, and all of them before anything of the
  // application: a refused request has its body left unread and its
  // connection closed.
  void on_header() {
    auto& req = head_->get();
    offer_.reset();
    keep_alive_ = req.keep_alive() && !head_->chunked() && head_->content_length().value_or(0) == 0;

    if (!framing_is_valid(req)) return refuse(http::status::bad_request, "bad request framing");

    if (req.count(http::field::host) != 1 || req[http::field::host] != core_.host)
      return refuse(http::status::forbidden, "wrong host");
    for (auto it = req.find(http::field::origin);
         it != req.end() && it->name() == http::field::origin; ++it) {
      if (it->value() != core_.origin) return refuse(http::status::forbidden, "foreign origin");
    }

    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/challenge") {
      if (req.method() != http::verb::get) return refuse_method("GET");
      // A header no other site's page can have a browser send without
      // asking first (and we never say yes): a page the user visits gets
      // no answer to make the program do work for.
      if (req.count("X-Quillmar-Challenge") == 0)
        return refuse(http::status::forbidden, "not a challenge of the page");
      return answer_challenge(target.substr(path.size()));
    }
    if (path.starts_with("/calls/")) {
      std::string id(path.substr(7));
      if (!is_call_id(id)) return refuse(http::status::not_found, "not found");
      if (req.method() != http::verb::get) return refuse_method("GET");
      if (!authorized()) return refuse_token();
      forget_unauthenticated();
      return respond(http::status::ok, "application/json", core_.calls.look_up(id, core_.options),
                     keep_alive_);
    }
    if (path == "/events") {
      if (req.method() != http::verb::get) return refuse_method("GET");
      if (websocket::is_upgrade(req)) offer_ = socket_offer(req);
      if (!authorized()) return refuse_token();
      forget_unauthenticated();
      if (offer_) return start_event_socket();
      return start_events();
    }
    if (path.starts_with("/ipc/")) {
      auto command = qm::percent_decode_strict(path.substr(5));
      if (!command || command->empty() || command->find('/') != std::string::npos ||
          path.substr(5).find('/') != std::string_view::npos)
        return refuse(http::status::not_found, "not found");
      if (req.method() != http::verb::post) return refuse_method("POST");
      if (!authorized()) return refuse_token();
      forget_unauthenticated();
      sealed_ = is_sealed_type(req[http::field::content_type]);
      // The page's requests are always sealed: one that shows the ticket
      // and is not is no page of ours, and its body is not read.
      if (by_ticket_ && !sealed_)
        return refuse(http::status::bad_request, "the page's requests must be sealed");
      if (sealed_ && request_id_.empty())
        return refuse(http::status::bad_request,
                      "a sealed request must name itself with X-Quillmar-Request");
      if (head_->content_length().value_or(0) > body_limit())
        return refuse(http::status::payload_too_large, "body too large");
      call_id_.reset();
      if (req.count("X-Quillmar-Call") != 0) {
        std::string id(req["X-Quillmar-Call"]);
        if (req.count("X-Quillmar-Call") != 1 || !is_call_id(id))
          return refuse(http::status::bad_request, "bad call id");
        if (!is_long_command(*command))
          return refuse(http::status::bad_request,
                        "not a long command: send it without X-Quillmar-Call");
        call_id_ = std::move(id);
      }
      command_ = std::move(*command);
      return read_body();
    }
    serve_asset(path);
  }

  // What a body may weigh: the arguments' bound, and what sealing adds.
  std::size_t body_limit() const {
    return core_.options.max_body + (sealed_ ? kSealNonceBytes + kSealTagBytes : 0);
  }

  void refuse_method(const char* allow) {
    res_.emplace();
    res_->set(http::field::allow, allow);
    refuse(http::status::method_not_allowed, "method not allowed");
  }

  // Open to any local process: the answer proves that this server holds
  // the token without showing it, so that a page shows its token to nothing
  // else (a process that took the port after us). It costs one HMAC and
  // stores nothing, however many are asked for.
  void answer_challenge(std::string_view query) {
    constexpr std::string_view kField = "?nonce=";
    std::optional<std::string> answer;
    if (query.starts_with(kField))
      answer = challenge_answer(core_.token, query.substr(kField.size()));
    if (!answer) return refuse(http::status::bad_request, "bad nonce");
    *answer += ' ';
    *answer += core_.run_ticket;
    respond(http::status::ok, "text/plain; charset=utf-8", std::move(*answer), keep_alive_);
  }

  void refuse_token() {
    res_.emplace();
    res_->set(http::field::www_authenticate, "Bearer");
    refuse(http::status::unauthorized, "missing or wrong token");
  }

  // Whether the request shows the token (or this run's ticket); if so, and
  // it names itself with "X-Quillmar-Request", its answer will carry the
  // proof that this server knows the token, so that the page never takes
  // an answer from whatever holds the port once the program is gone.
  //
  // An upgrade to the event socket (a browser's WebSocket, which can set no
  // header) may show the ticket and its name among its subprotocols
  // instead; a header, when there is one, is what counts.
  bool authorized() {
    answer_proof_.clear();
    request_id_.clear();
    if (!shows_token()) return false;
    const auto& req = head_->get();
    std::optional<std::string_view> id;
    if (req.count("X-Quillmar-Request") == 1) {
      id = req["X-Quillmar-Request"];
    } else if (req.count("X-Quillmar-Request") == 0 && offer_ && !offer_->doubled) {
      id = offer_->request;
    }
    if (id && is_call_id(*id)) {
      answer_proof_ = answer_proof(core_.token, *id);
      request_id_ = *id;
    }
    return true;
  }

  bool shows_token() {
    const auto& req = head_->get();
    by_ticket_ = false;
    if (req.count(http::field::authorization) == 0 && offer_ && !offer_->doubled && offer_->ticket)
      return shows_ticket(*offer_->ticket);
    if (req.count(http::field::authorization) != 1) return false;
    std::string_view value = req[http::field::authorization];
    if (value.size() > 7 && iequals(value.substr(0, 7), "Ticket ")) {
      by_ticket_ = true;
      return shows_ticket(trim(value.substr(7)));
    }
    if (value.size() < 7 || !iequals(value.substr(0, 7), "Bearer ")) return false;
    return equal_secret(trim(value.substr(7)), core_.token);
  }

  // Whether `shown` is "R.P": this run's ticket and its proof.
  bool shows_ticket(std::string_view shown) const {
    auto dot = shown.find('.');
    if (dot == std::string_view::npos) return false;
    // Both parts compared whole whatever the first gave: the time taken
    // tells nothing about the proof.
    const bool ticket = equal_secret(shown.substr(0, dot), core_.run_ticket);
    const bool proof = equal_secret(shown.substr(dot + 1), core_.run_proof);
    return ticket && proof;
  }

  void read_body() {
    // curl and others hold back a large body until told to go on.
    if (iequals(head_->get()[http::field::expect], "100-continue")) {
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(continue_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->read_body_now();
                        });
      return;
    }
    read_body_now();
  }

  void read_body_now() {
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(body_limit());
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *body_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit)
                         return self->refuse(http::status::payload_too_large, "body too large");
                       if (ec) return self->close();
                       self->on_body();
                     });
  }

  void on_body() {
    stream_.expires_never();  // a command may take as long as a whole turn
    keep_alive_ = body_->get().keep_alive();
    std::string text = std::move(body_->get().body());
    body_.reset();
    if (sealed_) {
      auto opened =
          open_request(core_.seal_key, sealed_request_data(core_.run_ticket, request_id_, command_),
                       std::move(text));
      if (!opened) {
        Json error(fmt::format(
            "the arguments of `{}` could not be opened: they were not sealed for this request "
            "to this run of Quillmar Studio",
            command_));
        return respond(http::status::bad_request, "application/json", error.dump(), keep_alive_);
      }
      text = std::move(*opened);
    }
    auto args = IpcArgs::parse(std::move(text));
    if (!args) {
      Json error(
          fmt::format("invalid args for command `{}`: {}", command_, args.error().to_string()));
      return respond(http::status::bad_request, "application/json", error.dump(), keep_alive_);
    }
    // Every command takes named arguments: a body that is not an object is
    // refused here, in the words the dispatcher uses for arguments it cannot
    // read, rather than read by each handler as "no arguments".
    if (qm::json::Value root = args->value(); !root.is_object()) {
      Json error(fmt::format("invalid args for command `{}`: {}", command_,
                             root.invalid_type("a map").to_string()));
      return respond(http::status::bad_request, "application/json", error.dump(), keep_alive_);
    }
    if (call_id_) return run_deferred(std::move(args).value());
    awaiting_answer_ = true;
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<detail::LoopbackCore> weak_core = core_.weak_from_this();
    std::weak_ptr<Session> weak_self = weak_from_this();
    IpcReply reply(command_, [weak_core, weak_self, generation](IpcAnswer answer) {
      auto core = weak_core.lock();
      if (!core) return;
      asio::post(core->ioc, [weak_self, generation, answer = std::move(answer)]() mutable {
        if (auto self = weak_self.lock()) self->on_answer(generation, std::move(answer));
      });
    });
    try {
      core_.handler->invoke(command_, std::move(args).value(), std::move(reply));
    } catch (...) {
      // A handler must not throw; if one does, its reply copies are gone
      // and the call is answered as forgotten.
    }
  }

  // A call whose answer goes out on the event stream: taken at once, so
  // that a command as long as a whole turn holds no connection of the
  // browser's few while it runs.
  void run_deferred(IpcArgs args) {
    const std::string id = std::move(*call_id_);
    call_id_.reset();
    switch (core_.calls.begin(id, core_.options)) {
      case DeferredCalls::Begun::kKnown:
        return respond(http::status::conflict, "application/json",
                       R"({"kind":"other","message":"This call was made before."})", keep_alive_);
      case DeferredCalls::Begun::kFull:
        return respond(http::status::service_unavailable, "application/json",
                       R"({"kind":"other","message":"Too many calls at once."})", keep_alive_);
      case DeferredCalls::Begun::kStarted:
        break;
    }
    std::weak_ptr<detail::LoopbackCore> weak_core = core_.weak_from_this();
    // Emitted on the thread that answers, right after whatever the command
    // emitted there: the caller sees a turn's last events before its end.
    IpcReply reply(command_, [weak_core, id](IpcAnswer answer) {
      auto core = weak_core.lock();
      if (!core) return;
      core->calls.finish(id, answer, core->options);
      nlohmann::ordered_json value;
      try {
        value = nlohmann::ordered_json::parse(answer.json);
      } catch (...) {
        // Answers are written by our own encoder; should one not parse, the
        // caller still learns that the call ended, and how.
        value = "the answer could not be read";
      }
      core->events->emit(std::string(kCallAnswerEvent),
                         nlohmann::ordered_json{{"call", id}, {"ok", answer.ok}, {"value", value}});
    });
    try {
      core_.handler->invoke(command_, std::move(args), std::move(reply));
    } catch (...) {
      // As for other calls: a handler that threw has dropped its reply,
      // which answers the call as forgotten.
    }
    respond(http::status::accepted, "application/json", fmt::format(R"({{"call":"{}"}})", id),
            keep_alive_);
  }

  void serve_asset(std::string_view path) {
    auto decoded = qm::percent_decode_strict(path);
    if (!decoded) return refuse(http::status::not_found, "not found");
    std::string file = *decoded == "/" ? std::string("/index.html") : *decoded;
    std::optional<Asset> asset = core_.assets->find(file);
    if (!asset) return refuse(http::status::not_found, "not found");
    if (head_->get().method() != http::verb::get) return refuse_method("GET");
    std::string body(asset->bytes);
    std::string_view encoding = asset->encoding;
    if (!encoding.empty() &&
        !accepts_encoding(head_->get()[http::field::accept_encoding], encoding)) {
      std::optional<std::string> plain;
      if (encoding == "br") plain = brotli_decode(asset->bytes);
      if (!plain)
        return respond(http::status::internal_server_error, "text/plain; charset=utf-8",
                       "asset cannot be decoded", false);
      body = std::move(*plain);
      encoding = {};
    }
    res_.emplace();
    if (!encoding.empty()) res_->set(http::field::content_encoding, encoding);
    res_->set(http::field::vary, "Accept-Encoding");
    if (asset->content_type.starts_with("text/html"))
      res_->set("Content-Security-Policy", core_.csp);
    respond(http::status::ok, asset->content_type, std::move(body), keep_alive_);
  }

  // Writes res_ (created here unless a caller already set headers on it).
  void respond(http::status status, std::string_view content_type, std::string body,
               bool keep_alive) {
    if (!res_) res_.emplace();
    res_->version(11);
    res_->result(status);
    res_->set(http::field::content_type, content_type);
    res_->set(http::field::cache_control, "no-store");
    if (!answer_proof_.empty()) res_->set("X-Quillmar-Proof", std::exchange(answer_proof_, {}));
    res_->set("X-Content-Type-Options", "nosniff");
    res_->keep_alive(keep_alive);
    res_->body() = std::move(body);
    res_->prepare_payload();
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *res_,
                      [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                        self->res_.reset();
                        if (ec) return self->close();
                        if (!keep_alive) return self->linger_close();
                        self->read_request();
                      });
  }

  // Closing with unread bytes from the client (the body of a refused
  // request) would reset the connection, and the client could lose the
  // answer before reading it: say we are done, then discard what still
  // comes for a little while.
  void linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_read_some(asio::buffer(probe_),
                            [self = shared_from_this()](beast::error_code read_ec, std::size_t) {
                              if (read_ec) return self->close();
                              self->linger_close_more();
                            });
  }
  void linger_close_more() {
    stream_.async_read_some(asio::buffer(probe_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->linger_close_more();
                            });
  }

  void start_events() {
    subscribe();
    out_ =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n";
    if (!answer_proof_.empty())
      out_ += "X-Quillmar-Proof: " + std::exchange(answer_proof_, {}) + "\r\n";
    out_ += "\r\n";
    // The stream is one-way: whatever the client sends next, or its
    // closing, ends it.
    stream_.async_read_some(
        asio::buffer(probe_),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
    arm_keep_alive();
    flush_events();
  }

  // The same stream over a WebSocket. Subscribed before the upgrade is
  // answered, as the text stream is before its head: nothing emitted once
  // the client has its answer is missed. The upgrade's answer, then the
  // proof, go out before any event.
  void start_event_socket() {
    subscribe();
    socket_.emplace(stream_);
    socket_->read_message_max(kMaxEventSocketMessage);
    // One frame per batch, written from the batch's own buffers.
    socket_->auto_fragment(false);
    socket_->binary(true);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kSocketHandshakeTimeout;
    // A quiet stream is no fault (events may not come for hours), and one
    // whose client stops reading is judged by its backlog, as the text
    // stream is.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    socket_->set_option(limits);
    const bool named = offer_->events;
    socket_->set_option(websocket::stream_base::decorator([named](websocket::response_type& res) {
      res.erase(http::field::server);
      res.set(http::field::cache_control, "no-store");
      if (named) res.set(http::field::sec_websocket_protocol, kEventsProtocol);
    }));
    offer_.reset();
    writing_ = true;
    socket_->async_accept(head_->get(), [self = shared_from_this()](beast::error_code ec) {
      self->head_.reset();
      if (ec || self->closed_) return self->close();
      self->read_socket();
      if (self->answer_proof_.empty()) return self->on_written({}, 0);
      self->out_ = std::exchange(self->answer_proof_, {});
      self->socket_->async_write(
          asio::buffer(self->out_),
          [self](beast::error_code write_ec, std::size_t n) { self->on_written(write_ec, n); });
    });
  }

  // Keeps a read pending, through which the socket's control frames are
  // answered and its client's closing is seen. The client has nothing to
  // say: a message from it ends the stream, and one over the bound fails
  // the read (Beast then closes with 1009) before its payload is taken.
  void read_socket() {
    socket_->async_read(socket_in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->closed_) return self->close();
      self->socket_in_.clear();
      self->socket_->async_close(websocket::close_code::policy_error,
                                 [self](beast::error_code) { self->close(); });
    });
  }

  void subscribe() {
    stream_.expires_never();
    std::weak_ptr<detail::LoopbackCore> weak_core = core_.weak_from_this();
    std::weak_ptr<Session> weak_self = weak_from_this();
    subscription_ = core_.events->subscribe(
        [weak_core, weak_self] {
          auto core = weak_core.lock();
          if (!core) return;
          asio::post(core->ioc, [weak_self] {
            if (auto self = weak_self.lock()) self->on_events();
          });
        },
        // A batch is taken only once the last one is written, so the write
        // in progress is at most one earlier queue.
        {.max_backlog_bytes = core_.options.max_event_backlog});
  }

  void arm_keep_alive() {
    timer_.expires_after(core_.options.keep_alive);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (!self->writing_ && self->out_.empty()) self->out_ = ":\n\n";
      self->flush_events();
      self->arm_keep_alive();
    });
  }

  // Everything queued goes out in one write; what arrives meanwhile waits
  // in the subscription, so a slow reader gets bigger writes, not more of
  // them, until the hub drops it or it stalls (and the stream is closed).
  void flush_events() {
    // Once a restart's stop has begun, its word is the stream's last event.
    if (writing_ || gap_waiting_ || closed_ || core_.restarting) return;
    if (socket_ && wait_for_message_gap()) return;
    auto batch = subscription_->take_shared();
    // out_ holds the framing and the small payloads; a large payload is
    // written from the event itself, which the write keeps until it ends.
    std::vector<std::size_t> cuts;  // where in out_ each shared payload goes
    for (auto& e : batch.events) {
      out_ += "event: ";
      out_ += e.name;
      out_ += "\ndata: ";
      if (e.data->size() < kSharedPayload) {
        out_ += *e.data;
      } else {
        cuts.push_back(out_.size());
        sending_.push_back(std::move(e.data));
      }
      out_ += "\n\n";
    }
    ended_ = batch.state != EventSubscription::State::kOpen;
    if (out_.empty()) {
      if (ended_) close();
      return;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(2 * cuts.size() + 1);
    std::size_t from = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      buffers.push_back(asio::buffer(out_.data() + from, cuts[i] - from));
      buffers.push_back(asio::buffer(*sending_[i]));
      from = cuts[i];
    }
    buffers.push_back(asio::buffer(out_.data() + from, out_.size() - from));
    writing_bytes_ = asio::buffer_size(buffers);
    writing_ = true;
    ++writes_;
    arm_stall_check();
    auto written = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->stall_timer_.cancel();
      self->sending_.clear();
      self->on_written(ec, n);
    };
    if (socket_) {
      last_message_ = std::chrono::steady_clock::now();
      socket_->async_write(buffers, std::move(written));
    } else {
      asio::async_write(stream_, buffers, std::move(written));
    }
  }

  // Whether the event socket's last message went out less than the gap
  // ago: the next one then waits for the rest of it (see
  // LoopbackOptions::socket_message_gap), and flush_events() runs again.
  bool wait_for_message_gap() {
    const auto due = last_message_ + core_.options.socket_message_gap;
    if (std::chrono::steady_clock::now() >= due) return false;
    gap_waiting_ = true;
    gap_timer_.expires_at(due);
    gap_timer_.async_wait([self = shared_from_this()](beast::error_code) {
      self->gap_waiting_ = false;
      if (!self->closed_) self->flush_events();
    });
    return true;
  }

  // The end of a write to the stream: the next batch goes out.
  void on_written(beast::error_code ec, std::size_t) {
    writing_ = false;
    // A large batch's buffer is not kept for the small ones that usually
    // follow.
    if (out_.capacity() > kKeptEventBuffer) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    if (ec || ended_) return close();
    flush_events();
  }

  // A client that has not taken the write in progress within the grace,
  // while that write and what waits behind it pass the backlog bound, has
  // stopped reading: its stream ends, as one the hub dropped does. One
  // within the bound may wait, as a quiet reader's does.
  void arm_stall_check() {
    stall_timer_.expires_after(core_.options.stall_grace);
    // A check that had already fired when its write ended must not judge
    // the next write.
    stall_timer_.async_wait([self = shared_from_this(), write = writes_](beast::error_code ec) {
      if (ec || self->closed_ || !self->writing_ || write != self->writes_) return;
      const std::size_t held = self->writing_bytes_ + self->subscription_->queued_bytes();
      if (held > self->core_.options.max_event_backlog) return self->abort();
      self->arm_stall_check();
    });
  }

  detail::LoopbackCore& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  asio::steady_timer stall_timer_;
  bool closed_ = false;
  // While the connection has not shown the token: its place in the core's
  // list of such connections.
  std::optional<std::list<Session*>::iterator> unauthenticated_at_;

  // A request.
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::optional<http::response<http::string_body>> res_;
  std::string continue_;
  std::string command_;
  std::optional<std::string> call_id_;  // "X-Quillmar-Call" of the request
  std::string answer_proof_;            // "X-Quillmar-Proof" of its answer
  std::string request_id_;              // "X-Quillmar-Request", when of the right form
  bool by_ticket_ = false;              // it showed the ticket rather than the token
  bool sealed_ = false;                 // its body is sealed (kSealedType)
  bool keep_alive_ = false;
  bool awaiting_answer_ = false;
  std::uint64_t generation_ = 0;

  // An event stream.
  std::unique_ptr<EventSubscription> subscription_;
  // What an upgrade to the event socket offers (its views into head_),
  // while its head is judged.
  std::optional<SocketOffer> offer_;
  // The event stream over a WebSocket, on stream_ (whose socket close(),
  // abort() and farewell() act on as for the text stream).
  std::optional<websocket::stream<beast::tcp_stream&>> socket_;
  beast::flat_buffer socket_in_;
  std::string out_;
  // The large payloads of the write in progress, kept until it ends.
  std::vector<std::shared_ptr<const std::string>> sending_;
  std::size_t writing_bytes_ = 0;
  std::uint64_t writes_ = 0;  // started so far: which write a stall check is for
  // The event socket's: when its last message went out, and whether the
  // next one waits for the gap after it.
  std::chrono::steady_clock::time_point last_message_{};
  asio::steady_timer gap_timer_;
  bool gap_waiting_ = false;
  bool writing_ = false;
  bool ended_ = false;
  char probe_[4096];
};

}  // namespace

namespace {

// Why a connection is refused before anything is read from it, or nullopt
// for one of `owner`'s. The token keeps out whoever does not hold it; this
// keeps out another user's process that holds what the token's holder sent
// (a connection of the page kept by a process that squatted the port, its
// bytes relayed to us) or read the token. Where the other end's owner
// cannot be told, the connection is refused too.
std::optional<std::string> refusal_of_peer(const tcp::socket& socket, uid_t owner) {
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  tcp::endpoint remote;
  if (!ec) remote = socket.remote_endpoint(ec);
  if (ec)
    return fmt::format("Quillmar Studio cannot tell whose this connection is: {}.\n", ec.message());
  auto peer = peer_uid_of(*local.data(), *remote.data());
  if (!peer)
    return fmt::format(
        "Quillmar Studio cannot tell which user of this computer this "
        "connection comes from, so it does not answer it: {}.\n",
        peer.error());
  if (*peer != owner)
    return std::string("This Quillmar Studio belongs to another user of this computer.\n");
  return std::nullopt;
}

// SO_DOMAIN of a socket refusal_of_listener() has taken.
int socket_domain(int fd) {
  int domain = AF_UNSPEC;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return AF_UNSPEC;
  return domain;
}

}  // namespace

void detail::LoopbackCore::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    on_accepted(ec, std::move(socket));
  });
}

void detail::LoopbackCore::on_accepted(beast::error_code ec, tcp::socket socket) {
  if (closing) return;
  if (ec) {
    // A peer that gave up before it was accepted costs nothing; anything
    // else (the process out of descriptors or memory) lasts, and the
    // listener stays readable while it does: pause rather than spin.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again)
      return accept();
    backoff.expires_after(kAcceptBackoff);
    backoff.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !closing) accept();
    });
    return;
  }
  if (sessions.size() >= caps.total || unauthenticated.size() >= caps.unauthenticated) {
    if (unauthenticated.empty()) {
      // Every place is held by the token's holder: this one is refused.
      beast::error_code ignored;
      socket.close(ignored);
      return accept();
    }
    sessions.at(unauthenticated.front())->close();
  }
  // Answers and events are small writes, each wanted at once: with
  // Nagle's algorithm an event written while the previous one is still
  // unacknowledged waits for the client's delayed ACK (up to 40 ms).
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::optional<std::string> refusal = refusal_of_peer(socket, owner);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  sessions.emplace(session.get(), session);
  if (refusal) {
    session->refuse_connection(std::move(*refusal));
  } else {
    session->start();
  }
  accept();
}

void detail::LoopbackCore::stop_accepting() {
  closing = true;
  beast::error_code ec;
  acceptor.close(ec);
  backoff.cancel();
}

void detail::LoopbackCore::close_all() {
  stop_accepting();
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [_, s] : sessions) all.push_back(s);
  for (auto& s : all) s->farewell();
  sessions.clear();
}

void detail::LoopbackCore::close_all_once_written(std::chrono::steady_clock::time_point deadline) {
  const bool under_way = std::any_of(sessions.begin(), sessions.end(),
                                     [](const auto& s) { return s.second->write_under_way(); });
  if (!under_way || std::chrono::steady_clock::now() >= deadline) {
    close_all();
    ioc.stop();
    return;
  }
  settle.expires_after(std::chrono::milliseconds(2));
  settle.async_wait([this, deadline](beast::error_code) { close_all_once_written(deadline); });
}

// The I/O thread is stopped outright once everything is closed: completion
// handlers still queued then are destroyed with the io_context instead of
// run, so nothing that keeps posting (an emitter's wake-ups) can hold the
// thread.
void detail::LoopbackCore::stop(bool for_restart) {
  {
    qm::MutexLock lk(stop_mu);
    if (stopped) return;
    stopped = true;
  }
  asio::post(ioc, [this, for_restart] {
    restarting = for_restart;
    if (!for_restart) {
      close_all();
      ioc.stop();
      return;
    }
    // Whoever connects meanwhile waits in the backlog for the new program.
    stop_accepting();
    close_all_once_written(std::chrono::steady_clock::now() + kRestartWordWait);
  });
  if (thread.joinable()) thread.join();
}

qm::Result<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    std::shared_ptr<IpcHandler> handler, std::shared_ptr<EventHub> events,
    std::shared_ptr<const AssetSource> assets, LoopbackOptions options) {
  // Ours from here on, whatever happens.
  qm::UniqueFd inherited(std::exchange(options.inherited_fd, -1));
  if (!options.token.empty() && !is_token(options.token))
    return qm::Unexpected{std::string("the token must be 64 lower-case hexadecimal digits")};
  auto core = std::make_shared<detail::LoopbackCore>();
  core->handler = std::move(handler);
  core->events = std::move(events);
  core->assets = std::move(assets);
  core->options = options;

  beast::error_code ec;
  if (inherited) {
    if (auto why = refusal_of_listener(inherited.get()))
      return qm::Unexpected{fmt::format("cannot serve on the socket handed on: {}", *why)};
    const bool v6 = socket_domain(inherited.get()) == AF_INET6;
    core->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), inherited.get(), ec);
    if (ec)
      return qm::Unexpected{fmt::format("cannot serve on the socket handed on: {}", ec.message())};
    inherited.release();
  } else {
    const asio::ip::address_v4 address = asio::ip::make_address_v4(options.address, ec);
    if (ec || !address.is_loopback() || options.address != address.to_string())
      return qm::Unexpected{fmt::format("not an IPv4 loopback address: {}", options.address)};
    tcp::endpoint ep(address, options.port);
    core->acceptor.open(ep.protocol(), ec);
    if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) core->acceptor.bind(ep, ec);
    if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return qm::Unexpected{
          fmt::format("cannot listen on {}:{}: {}", options.address, options.port, ec.message())};
  }
  core->listen_fd = core->acceptor.native_handle();
  // Asio opens its sockets without close-on-exec: a child the program
  // starts must not hold the port.
  (void)::fcntl(core->listen_fd, F_SETFD, FD_CLOEXEC);
  const tcp::endpoint local = core->acceptor.local_endpoint(ec);
  if (ec) return qm::Unexpected{fmt::format("cannot serve: {}", ec.message())};
  core->port = local.port();
  core->token = options.token.empty() ? random_token() : options.token;
  core->run_ticket = random_token();
  core->run_proof = ticket_proof(core->token, core->run_ticket);
  core->seal_key = seal_key(core->token);
  core->host = local.address().is_v6()
                   ? fmt::format("[{}]:{}", local.address().to_string(), core->port)
                   : fmt::format("{}:{}", local.address().to_string(), core->port);
  core->origin = "http://" + core->host;
  core->csp =
      content_security_policy(core->origin, core->assets->script_digests(), "ws://" + core->host);
  core->caps = connection_caps();

  core->accept();
  core->thread = std::thread([c = core.get()] { c->ioc.run(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(core)));
}

LoopbackServer::LoopbackServer(std::shared_ptr<detail::LoopbackCore> core)
    : core_(std::move(core)) {}

LoopbackServer::~LoopbackServer() {
  stop();
}

std::uint16_t LoopbackServer::port() const noexcept {
  return core_->port;
}

const std::string& LoopbackServer::token() const noexcept {
  return core_->token;
}

std::string LoopbackServer::url() const {
  return fmt::format("{}/#token={}", core_->origin, core_->token);
}

std::string LoopbackServer::origin() const {
  return core_->origin;
}

void LoopbackServer::stop() {
  core_->stop();
}

void LoopbackServer::stop_for_restart() {
  core_->stop(true);
}

qm::Result<qm::UniqueFd, std::string> LoopbackServer::duplicate_listener() const {
  // Under the lock stop() takes first: the listener is not closed yet.
  qm::MutexLock lk(core_->stop_mu);
  if (core_->stopped) return qm::Unexpected{std::string("the server has stopped")};
  // Above standard error, so that it never stands in for one.
  qm::UniqueFd copy(::fcntl(core_->listen_fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return qm::Unexpected{std::error_code(errno, std::generic_category()).message()};
  return copy;
}

std::optional<std::string> refusal_of_listener(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::format("descriptor {} is not open", fd);
  if (!S_ISSOCK(st.st_mode)) return fmt::format("descriptor {} is not a socket", fd);
  // A socket's inode carries the user that made it.
  if (st.st_uid != ::geteuid()) return fmt::format("descriptor {} is another user's socket", fd);
  auto option = [fd](int name) -> std::optional<int> {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) return std::nullopt;
    return value;
  };
  const std::optional<int> domain = option(SO_DOMAIN);
  if (option(SO_TYPE) != SOCK_STREAM || option(SO_PROTOCOL) != IPPROTO_TCP ||
      (domain != AF_INET && domain != AF_INET6))
    return fmt::format("descriptor {} is not a TCP socket", fd);
  if (option(SO_ACCEPTCONN) != 1) return fmt::format("descriptor {} is not listening", fd);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fmt::format("descriptor {} has no address", fd);
  bool loopback = false;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  if (!loopback) return fmt::format("descriptor {} is not on a loopback address", fd);
  return std::nullopt;
}

namespace {

// The descriptor the environment variable `name` names, the variable
// removed; an empty descriptor when it is not set.
qm::Result<qm::UniqueFd, std::string> take_named_descriptor(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return qm::UniqueFd();
  const std::string text = value;
  ::unsetenv(name);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc{} || end != text.data() + text.size() || fd < 0)
    return qm::Unexpected{fmt::format("{}={} names no descriptor", name, text)};
  // Standard input, output and error are never handed on this way, and
  // are not this run's to close.
  if (fd <= STDERR_FILENO)
    return qm::Unexpected{fmt::format("{}={} names a standard stream", name, text)};
  return qm::UniqueFd(fd);
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

qm::Result<qm::UniqueFd, std::string> take_inherited_listener() {
  qm::UniqueFd owned = TRY(take_named_descriptor(kInheritedListenerVar));
  if (!owned) return owned;
  const int fd = owned.get();
  if (auto why = refusal_of_listener(fd)) return qm::Unexpected{std::move(*why)};
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return qm::Unexpected{fmt::format("descriptor {}: {}", fd, system_text(errno))};
  return owned;
}

qm::Result<qm::UniqueFd, std::string> pipe_holding_token(std::string_view token) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return qm::Unexpected{system_text(errno)};
  qm::UniqueFd read_end(ends[0]);
  qm::UniqueFd write_end(ends[1]);
  if (read_end.get() <= STDERR_FILENO) {
    // Above standard error, so that it never stands in for one.
    read_end = qm::UniqueFd(::fcntl(read_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!read_end) return qm::Unexpected{system_text(errno)};
  }
  // Far below a pipe's capacity: the write never waits, and lands whole.
  const std::string line = fmt::format("{}\n", token);
  ssize_t n = -1;
  do {
    n = ::write(write_end.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return qm::Unexpected{system_text(errno)};
  if (static_cast<std::size_t>(n) != line.size())
    return qm::Unexpected{std::string("the token was cut short")};
  return read_end;
}

qm::Result<std::optional<std::string>, std::string> take_inherited_token() {
  qm::UniqueFd owned = TRY(take_named_descriptor(kInheritedTokenVar));
  if (!owned) return std::optional<std::string>();
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return qm::Unexpected{fmt::format("descriptor {} is not open", fd)};
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
    return qm::Unexpected{fmt::format("descriptor {} is not a pipe of this user", fd)};
  // The restart wrote the whole token and closed its end before the exec:
  // what the pipe holds now is all there is, and nothing is waited for.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return qm::Unexpected{fmt::format("descriptor {}: {}", fd, system_text(errno))};
  std::array<char, 128> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(buffer.data(), got);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!is_token(text)) return qm::Unexpected{fmt::format("descriptor {} holds no token", fd)};
  return std::optional<std::string>(std::string(text));
}

}  // namespace quillmar::app::shell
