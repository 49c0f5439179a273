// Fuzzes JSON-RPC framing and routing with what a peer may send.
//
// Framing: the line transport hands out the same messages however the byte
// stream splits its input (all at once, byte by byte, unevenly), and those
// are the input's non-blank lines.
//
// Routing: a connection with requests of its own outstanding reads those
// messages and then the peer's real answers. Each of its requests receives
// the first response on the wire that carries its id (the peer's answer when
// there is none); every request of the peer is answered exactly once, with
// its own id, by the handler of its method or with the error its fault
// calls for; every unusable message gets its error reply and a notification
// none; every message sent is a well-formed JSON-RPC response.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"
#include "support/json_reader.hpp"
#include "support/jsonrpc.hpp"
#include "support/jsonrpc_transport.hpp"

namespace {

namespace json = qm::json;
using namespace qm::jsonrpc;
using Plain = nlohmann::json;

// Requests the connection has outstanding while the peer's messages arrive;
// they carry ids 1 to kOwnRequests.
constexpr int kOwnRequests = 3;
// Beyond this the routing half reads only the first messages: threads and
// channels make it far slower than the framing half.
constexpr std::size_t kMaxRoutedMessages = 64;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "jsonrpc_fuzz: %s\n", what);
    std::abort();
  }
}

// --- Framing ----------------------------------------------------------------------

// A byte stream whose reads hand out `data` in pieces of the lengths
// `next_length` picks.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::string_view data, std::function<std::size_t()> next_length)
      : data_(data), next_length_(std::move(next_length)) {}
  qm::Result<std::size_t, TransportError> read(std::span<char> buf, std::stop_token) override {
    const std::size_t n =
        std::min({buf.size(), data_.size() - pos_, std::max<std::size_t>(1, next_length_())});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  qm::Result<void, TransportError> write(std::string_view, std::stop_token) override { return {}; }
  void close() override {}

 private:
  std::string_view data_;
  std::function<std::size_t()> next_length_;
  std::size_t pos_ = 0;
};

std::vector<std::string> receive_all(std::string_view data, std::function<std::size_t()> next) {
  auto transport = make_line_transport(std::make_shared<ScriptedStream>(data, std::move(next)));
  std::vector<std::string> out;
  for (;;) {
    auto m = transport->receive({});
    if (!m) {
      require(m.error().kind == TransportError::Kind::kEndOfInput, "framing ended with an error");
      // The end is final.
      auto again = transport->receive({});
      require(!again && again.error().kind == TransportError::Kind::kEndOfInput, "end not final");
      return out;
    }
    out.push_back(std::move(*m));
  }
}

// The non-blank lines, each without one trailing carriage return.
std::vector<std::string> lines_of(std::string_view data) {
  std::vector<std::string> out;
  auto add = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) out.emplace_back(line);
  };
  std::size_t start = 0;
  for (std::size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    add(data.substr(start, nl - start));
  }
  add(data.substr(start));
  return out;
}

std::vector<std::string> check_framing(std::string_view data) {
  const auto whole = receive_all(data, [] { return std::size_t{1} << 20; });
  require(whole == lines_of(data), "messages differ from the lines");
  require(receive_all(data, [] { return std::size_t{1}; }) == whole, "byte by byte differs");
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ data.size();
  for (unsigned char c : data) state = (state ^ c) * 0x100000001B3ULL;
  auto uneven = [&state]() -> std::size_t {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto r = static_cast<std::size_t>(state >> 33);
    return (r & 7) == 0 ? r % 4096 : r % 13;
  };
  require(receive_all(data, uneven) == whole, "uneven chunks differ");
  return whole;
}

// --- Routing ----------------------------------------------------------------------

// A reply as the peer sees it: its id and either a result or an error code,
// as canonical text.
std::string reply_key(const Plain& id, const std::string& outcome) {
  return id.dump() + " " + outcome;
}
std::string result_outcome(const Plain& result) {
  return "result " + result.dump();
}
std::string error_outcome(std::int64_t code) {
  return "error " + std::to_string(code);
}

// What the connection must do with the peer's messages, worked out from the
// protocol: the replies it owes, the notifications it delivers and the
// answers its own requests receive.
struct Expected {
  std::multiset<std::string> replies;
  int notes = 0;
  std::map<std::int64_t, std::string> answers;  // by request id
};

std::string params_length(std::optional<json::Value> params) {
  auto s = json::decode_string(params ? *params : json::read("null")->root());
  if (!s) return error_outcome(kInvalidParams);
  return result_outcome(Plain(s->size()));
}

void expect_message(const std::string& text, Expected& e) {
  auto doc = json::read(text);
  if (!doc) {
    e.replies.insert(reply_key(nullptr, error_outcome(kParseError)));
    return;
  }
  const json::Value root = doc->root();
  if (!root.is_object()) {
    e.replies.insert(reply_key(nullptr, error_outcome(kInvalidRequest)));
    return;
  }
  const auto id = root.find("id");
  const bool id_ok = !id || id->is_null() || id->is_string() || id->is_number();
  const Plain reply_id = id && id_ok ? id->to_json() : Plain(nullptr);
  const auto version = root.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0" || !id_ok) {
    e.replies.insert(reply_key(reply_id, error_outcome(kInvalidRequest)));
    return;
  }
  const auto method = root.find("method");
  if (method) {
    if (!id) {
      if (method->is_string() && method->as_string() == "note") ++e.notes;
      return;
    }
    const auto params = root.find("params");
    std::string outcome;
    if (!method->is_string()) {
      outcome = error_outcome(kInvalidRequest);
    } else if (method->as_string() == "echo") {
      outcome = result_outcome(params ? params->to_json() : Plain(nullptr));
    } else if (method->as_string() == "length") {
      outcome = params_length(params);
    } else if (method->as_string() == "throw" || method->as_string() == "forget") {
      outcome = error_outcome(kInternalError);
    } else {
      outcome = error_outcome(kMethodNotFound);
    }
    e.replies.insert(reply_key(reply_id, outcome));
    return;
  }
  const auto result = root.find("result");
  const auto error = root.find("error");
  if (!id || (!result && !error)) {
    e.replies.insert(reply_key(reply_id, error_outcome(kInvalidRequest)));
    return;
  }
  // A response. Only integer ids can be ours.
  if (id->type() != json::Type::Unsigned && id->type() != json::Type::Signed) return;
  const auto key = id->type() == json::Type::Unsigned ? static_cast<std::int64_t>(id->as_unsigned())
                                                      : id->as_signed();
  if (key < 1 || key > kOwnRequests || e.answers.contains(key)) return;
  if (!error) {
    e.answers[key] = result_outcome(result->to_json());
    return;
  }
  std::int64_t code = kParseError;  // an error object that names no usable code
  if (error->is_object()) {
    auto c = error->find("code");
    auto m = error->find("message");
    if (c && json::decode_i32(*c) && (!m || m->is_string())) code = *json::decode_i32(*c);
  }
  e.answers[key] = error_outcome(code);
}

void register_handlers(JsonRpcConnection& conn, std::atomic<int>& notes) {
  conn.on_raw_request(
      "echo",
      [](const Incoming& in, Responder r) { r.reply(in.params ? in.params->to_json() : Json()); },
      Dispatch::kInline);
  conn.on_request(
      "length", json::decode_string,
      [](std::string s) -> qm::Result<Json, JsonRpcError> { return Json(s.size()); },
      Dispatch::kInline);
  conn.on_raw_request(
      "throw", [](const Incoming&, Responder) { throw std::runtime_error("fuzz"); },
      Dispatch::kInline);
  conn.on_raw_request(
      "forget", [](const Incoming&, Responder) {}, Dispatch::kInline);
  conn.on_raw_notification("note", [&notes](const Incoming&) { ++notes; });
}

void check_routing(const std::vector<std::string>& messages) {
  using namespace std::chrono_literals;
  const auto deadline = qm::SteadyClock::now() + 20s;

  auto [to_conn, conn_in] = qm::make_channel<std::string>();
  auto [conn_out, from_conn] = qm::make_channel<std::string>();
  std::atomic<int> notes{0};
  JsonRpcConnection conn(make_channel_transport(std::move(conn_in), std::move(conn_out)));
  register_handlers(conn, notes);
  conn.start();

  // Our own requests, outstanding while the peer's messages arrive. Which
  // thread gets which id is up to the scheduler: the method tells.
  std::vector<qm::Result<Json, JsonRpcError>> outcomes(kOwnRequests, Json());
  std::vector<std::thread> threads;
  for (int k = 0; k < kOwnRequests; ++k) {
    threads.emplace_back([&conn, &outcomes, k] {
      outcomes[k] = conn.request("own." + std::to_string(k), Json(k), {});
    });
  }
  std::map<std::int64_t, int> thread_of_id;
  for (int k = 0; k < kOwnRequests; ++k) {
    auto sent = from_conn.receive_until(deadline, {});
    require(sent.has_value(), "own request not sent");
    const Plain request = Plain::parse(*sent);
    const std::string method = request.at("method");
    thread_of_id[request.at("id").get<std::int64_t>()] = std::stoi(method.substr(4));
  }
  require(thread_of_id.size() == kOwnRequests, "own request ids not distinct");

  Expected expected;
  for (const auto& m : messages) {
    expect_message(m, expected);
    require(to_conn.send(m), "peer message not taken");
  }
  // The peer's own answers; they matter only where no earlier response did.
  for (const auto& [id, k] : thread_of_id) {
    to_conn.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":"peer"})");
    if (!expected.answers.contains(id)) expected.answers[id] = result_outcome(Plain("peer"));
  }
  to_conn.close();
  for (auto& t : threads) t.join();

  std::multiset<std::string> replies;
  for (;;) {
    auto sent = from_conn.receive_until(deadline, {});
    if (!sent) {
      require(sent.error() == qm::RecvError::kClosed, "connection did not close its output");
      break;
    }
    Plain reply = Plain::parse(*sent, nullptr, false);
    require(reply.is_object() && reply.value("jsonrpc", "") == "2.0" && reply.contains("id"),
            "reply is no JSON-RPC response");
    require(reply.contains("result") != reply.contains("error"), "reply with both or neither");
    if (reply.contains("error")) {
      const Plain& e = reply["error"];
      require(e.is_object() && e.contains("code") && e["code"].is_number_integer() &&
                  e.contains("message") && e["message"].is_string(),
              "malformed error object");
      replies.insert(reply_key(reply["id"], error_outcome(e["code"].get<std::int64_t>())));
    } else {
      replies.insert(reply_key(reply["id"], result_outcome(reply["result"])));
    }
  }
  require(conn.wait_finished_until(deadline, {}), "connection threads did not finish");

  if (replies != expected.replies) {
    for (const auto& r : replies) std::fprintf(stderr, "sent:     %s\n", r.c_str());
    for (const auto& r : expected.replies) std::fprintf(stderr, "expected: %s\n", r.c_str());
  }
  require(replies == expected.replies, "replies differ from what the messages call for");
  require(notes.load() == expected.notes, "notifications delivered differ");
  for (const auto& [id, k] : thread_of_id) {
    const auto& got = outcomes[k];
    const std::string outcome =
        got ? result_outcome(Plain::parse(got->dump())) : error_outcome(got.error().code);
    if (outcome != expected.answers[id]) {
      std::fprintf(stderr, "id %lld: got %s, expected %s\n", static_cast<long long>(id),
                   outcome.c_str(), expected.answers[id].c_str());
    }
    require(outcome == expected.answers[id], "a request received another response");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto messages = check_framing(text);
  if (messages.size() > kMaxRoutedMessages) messages.resize(kMaxRoutedMessages);
  check_routing(messages);
  return 0;
}
