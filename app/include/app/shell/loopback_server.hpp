// The shell's loopback HTTP transport: the same commands, events and front
// end as the web view, served on a loopback address to one browser that holds the
// token (headless tests, machines without a display).
//
//   GET /, GET /<asset>    the front end; no token, since the page reads it
//                          from the fragment of url()
//   POST /ipc/<command>    the command's JSON arguments as the body, with
//                          "Authorization: Bearer TOKEN" or "Authorization:
//                          Ticket R.P" (below; its body sealed, see
//                          kSealedType); answered 200 with the
//                          result, or 400 with the rejection value (both
//                          application/json)
//   GET /challenge?nonce=N no token, but the header "X-Quillmar-Challenge"
//                          (which no other site's page can make a browser
//                          send): answered 200 (text/plain) with
//                          challenge_answer() of the token and N, a space
//                          and this run's ticket R, 400 for a nonce of the
//                          wrong form. The page checks the answer, then
//                          shows "Ticket R.P", P = ticket_proof() of the
//                          token and R, never the token itself. R is fresh
//                          for every run of the server and nothing is
//                          stored per challenge, so whatever takes the port
//                          once the program is gone learns nothing the next
//                          run accepts, and nothing a stranger asks for can
//                          crowd out what the page holds
//   POST /ipc/<command> with "X-Quillmar-Call: ID" (32 to 64 lower-case
//                          hexadecimal digits, the caller's own): a call
//                          answered on the event stream, for send_prompt
//                          and the updater's download only (any other
//                          command is refused with 400 and does not run).
//                          Taken at once with 202 {"call":ID}; its answer
//                          comes as the event
//                          "ipc:answer" {"call":ID,"ok":BOOL,"value":V}
//                          after every event the command emitted before it.
//                          An ID this run has seen already is refused with
//                          409 and nothing runs, so a request sent twice
//                          (a browser's retry) runs once
//   GET /calls/<ID>        same header as /ipc: what became of such a call,
//                          {"state":"running"}, {"state":"answered","ok":
//                          BOOL,"value":V} (kept within call_retention,
//                          max_kept_calls and the byte bounds),
//                          {"state":"forgotten"}: taken by this run, but
//                          its answer is no longer kept (it went out on
//                          the event stream), or {"state":"unknown"}:
//                          never taken by this run, and from then on
//                          refused if it comes, so that a caller that lost
//                          sight of a request can tell that it will never
//                          run. A call this run took never reads
//                          "unknown"; one it never took may, rarely, read
//                          "forgotten" (and is then refused as taken)
//   GET /events            same header; a text/event-stream of every event
//                          emitted after the request, in emit order, as
//                          "event: NAME\ndata: JSON\n\n"; closed when its
//                          client falls max_event_backlog bytes behind, or
//                          holds more than that unread for stall_grace
//   GET /events as a WebSocket upgrade (RFC 6455)
//                          the same stream over a connection that browsers
//                          do not count among the few HTTP ones they open
//                          to a host, so that any number of tabs of the
//                          page each hold one. The same checks, in the same
//                          order, before the upgrade; a browser's WebSocket
//                          can set no header, so it may show the ticket and
//                          name itself by the subprotocols it offers instead:
//                          "quillmar-events" (the one the server selects),
//                          "quillmar-ticket.R.P" (as "Authorization: Ticket
//                          R.P") and "quillmar-request.ID" (as
//                          "X-Quillmar-Request: ID"). The first message of
//                          a stream that named itself is the 64 digits of
//                          answer_proof(); then each message, binary, holds
//                          whole events in the framing above. The stream is
//                          one-way: a message from the client closes it
//                          (1008), one over kMaxEventSocketMessage before
//                          its payload is read (1009). Its backlog is bound
//                          as the text stream's is. At a restart's stop its
//                          last message is the event "app:restarting" and
//                          it closes with 1012
//
// A request that shows the token may name itself with "X-Quillmar-Request:
// ID"; its answer then carries "X-Quillmar-Proof" (answer_proof()), by
// which the page knows the answer came from this program.
//
// Every request must carry "Host: ADDRESS:PORT" (the address and port
// listened on, 127.0.0.1 unless LoopbackOptions::address says otherwise),
// and an Origin, when sent, must be "http://ADDRESS:PORT": another site's
// page, one that reached this port through a rebound host name, or a page
// of another origin on the same port gets nothing. Refusals
// are plain text and nothing of the application runs for them: 401 for a
// missing or wrong token, 403 for Host or Origin, 404, 405, and 413 for a
// body over the limit (judged before the body is read); 400 for a request
// framed in a way HTTP/1.1 does not allow (a Transfer-Encoding other than
// "chunked" alone, or one with a Content-Length).
//
// Only the program's own user is served: a connection whose other end
// belongs to another user of this computer (peer_uid_of() against
// geteuid()), or whose owner cannot be told, is answered 403 with a line
// of text saying why and closed, before anything it sent is read. The
// token does not let another user in, nor does passing on the bytes of a
// page whose connection it holds.
//
// The event "ipc:answer" is this transport's own: the application never
// emits it.
//
// Connections are capped from the process's soft descriptor limit, and
// those that have not shown the token (tighter capped) make room, oldest
// first, for new ones and get head_timeout to send a request's head: idle
// or slow connections from any local process can neither keep the token's
// holder out nor use up the descriptors the rest of the program needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/event_hub.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/ipc.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace quillmar::app::shell {

namespace detail {
struct LoopbackCore;
}

// The event that carries the answer of a call taken with "X-Quillmar-Call".
inline constexpr std::string_view kCallAnswerEvent = "ipc:answer";

// The event (data null) by which a page learns that the program restarts
// itself: it then waits for the program rather than saying it is not running.
inline constexpr std::string_view kRestartingEvent = "app:restarting";

// The most bytes of events one stream may hold back for a client that does
// not read them fast enough: far above any burst a reading page falls
// behind by, small enough that twenty stalled pages cost little.
inline constexpr std::size_t kMaxEventBacklog = std::size_t{4} << 20;

// The largest message the event socket reads from its client before it
// closes the stream: the client has nothing to say on it, and what it sends
// regardless is never held in full.
inline constexpr std::size_t kMaxEventSocketMessage = 4096;

// The subprotocols of the event socket (see GET /events above).
inline constexpr std::string_view kEventsProtocol = "quillmar-events";
inline constexpr std::string_view kTicketProtocolPrefix = "quillmar-ticket.";
inline constexpr std::string_view kRequestProtocolPrefix = "quillmar-request.";

struct LoopbackOptions {
  // The IPv4 loopback address listened on (any of 127/8), and the port (0:
  // any free one). Requests must name exactly that address and port.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t max_body = std::size_t{64} << 20;
  // Events waiting to be written to one stream, names and payloads counted
  // (besides the batch being written). A stream past it is closed: its
  // client missed events and must listen again and read afresh what it
  // shows. A single larger event is still sent to a stream that keeps up.
  std::size_t max_event_backlog = kMaxEventBacklog;
  // How long a stream that holds more than max_event_backlog (what is
  // being written to it and what waits behind that) may go without its
  // client taking the write in progress before it is closed. Without it a
  // client that stops reading right after one large event would keep that
  // event for as long as its connection lasts.
  std::chrono::milliseconds stall_grace{std::chrono::seconds(10)};
  // Idle event streams get a comment line this often, so that a client
  // with a read time-out does not give up on a quiet stream.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  // The least time between two messages of an event socket: what is
  // emitted meanwhile waits and goes in the next one. A browser hands each
  // message to its page on its own, at a cost per message far above a
  // text stream's per read (whose pieces the network joins): a burst of a
  // reply's small events, one message each, arrives slower than the same
  // bytes as text. An event after a quiet spell goes at once.
  std::chrono::microseconds socket_message_gap{2000};
  // How long a connection that has not shown the token yet may take to
  // send a whole request head, counted from its accept or its last answer.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // How long the answer of a call taken with "X-Quillmar-Call" is kept
  // once it is known, and how many such are kept at most, and how many
  // bytes of them, oldest dropped first: a page that lost its event stream
  // asks for them when it is back. An answer over max_kept_answer_bytes is
  // not kept at all. A call whose answer was dropped reads "forgotten".
  std::chrono::milliseconds call_retention{std::chrono::minutes(10)};
  std::size_t max_kept_calls = 4096;
  std::size_t max_kept_call_bytes = std::size_t{16} << 20;
  std::size_t max_kept_answer_bytes = std::size_t{1} << 20;
  // The token requests must show: empty for a fresh random_token(), else
  // one that is_token() accepts (the caller keeps it across runs, so that
  // a page left open goes on working after a restart).
  std::string token;
  // A listening socket to serve on instead of binding one (`port` is then
  // not used): the one a restart handed on (take_inherited_listener()), so
  // that the page keeps its address and nothing that connects meanwhile is
  // turned away. The server owns it from the call on, and closes it when it
  // cannot start.
  int inherited_fd = -1;
};

// Threads: the server owns one I/O thread, on which it accepts, parses and
// writes, and on which the handler's invoke() and the asset source run.
// Answers and events from other threads are queued onto it, never waited
// for. Every public member may be called from any thread.
// Ownership: the handler, the hub and the assets are shared with the
// caller; the server keeps them until it is destroyed.
class LoopbackServer {
 public:
  // Binds `options.address`:`options.port`, or takes options.inherited_fd,
  // and starts serving. Errors: the system's text when the port cannot be
  // bound; an address that is not IPv4 loopback; a given token that
  // is_token() refuses.
  static qm::Result<std::unique_ptr<LoopbackServer>, std::string> start(
      std::shared_ptr<IpcHandler> handler, std::shared_ptr<EventHub> events,
      std::shared_ptr<const AssetSource> assets, LoopbackOptions options = {});

  // stop(), then releases what the server holds.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const noexcept;
  // 64 hexadecimal digits: 256 random bits, options.token when given.
  const std::string& token() const noexcept;
  // "http://ADDRESS:PORT/#token=TOKEN", what the user opens.
  std::string url() const;
  // "http://ADDRESS:PORT", the page's own origin.
  std::string origin() const;

  // A descriptor of the listening socket that stop() does not close (a
  // duplicate, close-on-exec), for a restart to hand on to the new program:
  // connections that arrive from stop() on wait in the socket's backlog
  // for it. Not after stop(); the error is the system's text.
  qm::Result<qm::UniqueFd, std::string> duplicate_listener() const;

  // Closes the listener and every connection, event streams and requests
  // still waiting for their answer included, and joins the I/O thread.
  // Answers that arrive later are discarded. Idempotent; must not be
  // called from inside the handler.
  void stop();
  // stop() for the application's own restart: each event stream gets the
  // event "app:restarting" (data null) as its last, so that its page waits
  // for the program instead of saying that it is not running. (The
  // application emits the same event as soon as it decides to restart.)
  void stop_for_restart();

 private:
  explicit LoopbackServer(std::shared_ptr<detail::LoopbackCore> core);
  std::shared_ptr<detail::LoopbackCore> core_;
};

// The environment variable by which a restart names to the new program the
// listening socket it hands on, in decimal.
inline constexpr const char* kInheritedListenerVar = "QM_SERVE_LISTEN_FD";

// The listening socket a restart handed on, once, at the start of the run
// and before any thread or child is started: the variable is removed from
// the environment whatever it says, so that no child ever sees it. Nothing
// (an empty descriptor) when it is not set. A descriptor it names is taken
// only when it is a listening TCP socket of this user on a loopback address
// (127.0.0.0/8 or ::1), and is then close-on-exec again; anything else above
// standard error is closed, and the answer is why it was refused, to warn
// with.
qm::Result<qm::UniqueFd, std::string> take_inherited_listener();

// The environment variable by which a restart names to the new program,
// in decimal, a pipe holding the token it served with, so that the pages
// open at the address it keeps go on with the token they hold. A pipe,
// not the variable's value: the environment of a process stays readable
// in /proc for its whole life, and children get it.
inline constexpr const char* kInheritedTokenVar = "QM_SERVE_TOKEN_FD";

// The read end of a new pipe (close-on-exec, above standard error) that
// holds `token` and whose write end is closed, for a restart to hand on.
// The error is the system's text.
qm::Result<qm::UniqueFd, std::string> pipe_holding_token(std::string_view token);

// The token a restart handed on, once, at the start of the run and before
// any thread or child is started, as take_inherited_listener() takes the
// socket: the variable is removed from the environment whatever it says,
// and the descriptor it names (a pipe of this user, above standard error)
// is read and closed. Nullopt when it is not set; otherwise the token, or
// why none was taken, to warn with.
qm::Result<std::optional<std::string>, std::string> take_inherited_token();

// Why `fd` is not a listening TCP socket of this user on a loopback
// address, or nullopt when it is one.
std::optional<std::string> refusal_of_listener(int fd);

// A fresh 256-bit token as 64 lower-case hexadecimal digits, from the
// kernel's random source.
std::string random_token();

// Whether `text` has the form of random_token()'s: 64 lower-case
// hexadecimal digits.
bool is_token(std::string_view text) noexcept;

// Equality of two secrets in time that depends on their lengths only.
bool equal_secret(std::string_view a, std::string_view b) noexcept;

// The length bounds, in hexadecimal digits, of a challenge's nonce.
inline constexpr std::size_t kMinChallengeNonce = 32;
inline constexpr std::size_t kMaxChallengeNonce = 128;

// What GET /challenge answers: HMAC-SHA256 keyed by the token's text, of the
// nonce's bytes, as 64 lower-case hexadecimal digits. Nullopt when `nonce`
// is not an even number of lower-case hexadecimal digits within the bounds
// above.
std::optional<std::string> challenge_answer(std::string_view token, std::string_view nonce);

// What a request shows in place of the token with the run's ticket:
// HMAC-SHA256 keyed by the token's text of kTicketLabel followed by the
// ticket's 64 hexadecimal digits, as 64 lower-case hexadecimal digits. That
// message is longer than any challenge's nonce, so no challenge can be made
// to sign it.
inline constexpr std::string_view kTicketLabel = "quillmar-studio ticket ";
std::string ticket_proof(std::string_view token, std::string_view ticket);

// What the answer to a request that showed the token and named itself with
// "X-Quillmar-Request: ID" (32 to 64 lower-case hexadecimal digits) carries
// as "X-Quillmar-Proof": HMAC-SHA256 keyed by the token's text of
// kAnswerLabel followed by ID, as 64 lower-case hexadecimal digits. Also
// longer than any challenge's nonce.
inline constexpr std::string_view kAnswerLabel = "quillmar-studio answer to request ";
std::string answer_proof(std::string_view token, std::string_view request_id);

// A request that shows "Ticket R.P" (the page's) carries its arguments
// sealed, so that nothing the user types can be read by whatever takes the
// address once the program is gone, to which a browser sends again a
// request whose connection closed before its answer. Its Content-Type is
// kSealedType and its body a fresh 12-byte nonce, then AES-256-GCM of the
// JSON arguments under seal_key() with sealed_request_data() as additional
// data, then the 16-byte tag; it must name itself with
// "X-Quillmar-Request". A body that does not open (another key, another
// command, run or name, a byte changed) is answered 400 and nothing runs.
// Requests that show the token itself (scripts) may send the JSON plain or
// sealed, as their Content-Type says.
inline constexpr std::string_view kSealedType = "application/x-quillmar-sealed";
inline constexpr std::size_t kSealKeyBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::string_view kSealSalt = "quillmar-studio request seal";
inline constexpr std::string_view kSealInfo = "quillmar-studio request body key";
inline constexpr std::string_view kSealLabel = "quillmar-studio sealed request ";

// HKDF-SHA256 of the token's text with kSealSalt and kSealInfo: 32 raw bytes.
// The token is HKDF's input, never an HMAC key, so no challenge's answer
// tells anything of it.
std::string seal_key(std::string_view token);

// The additional data a request's body is sealed with: kSealLabel, the
// run's ticket, a space, the request's name, a space and the command.
std::string sealed_request_data(std::string_view ticket, std::string_view request_id,
                                std::string_view command);

// Seals `plain` as a request's body, with a fresh random nonce.
std::string seal_request(std::string_view key, std::string_view data, std::string_view plain);

// The arguments a sealed body holds; nullopt when it does not open with
// `key` and `data`.
std::optional<std::string> open_request(std::string_view key, std::string_view data,
                                        std::string sealed);

}  // namespace quillmar::app::shell
