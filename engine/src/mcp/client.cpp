#include "engine/mcp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "engine/mcp/tool_handler.hpp"
#include "mcp/bounded.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/stray.hpp"
#include "support/http.hpp"
#include "support/jsonrpc.hpp"
#include "support/subprocess.hpp"
#include "support/utf8.hpp"

namespace quillmar {

using Json = nlohmann::ordered_json;
using mcp_detail::deadline_after;
using mcp_detail::run_bounded;

namespace {

std::string quoted_server(const std::string& name) {
  return "MCP server '" + name + "'";
}

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (!is_token_char(c)) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

bool header_value_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 32 && c != 127); });
}

// The scheme of a URL, compared without regard to case: `HTTP://` is as
// unencrypted as `http://`.
bool is_plain_http(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = url.substr(0, colon);
  return scheme.size() == 4 && std::tolower(static_cast<unsigned char>(scheme[0])) == 'h' &&
         std::tolower(static_cast<unsigned char>(scheme[1])) == 't' &&
         std::tolower(static_cast<unsigned char>(scheme[2])) == 't' &&
         std::tolower(static_cast<unsigned char>(scheme[3])) == 'p';
}

// Replaces every occurrence of `from` in `text`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The library-level description of a JSON-RPC failure: the reason alone for
// the connection's own failures, the server's error as it displays otherwise.
std::string describe(const qm::jsonrpc::JsonRpcError& e) {
  if (e.code == qm::jsonrpc::kInternalError && e.data && e.data->is_string() &&
      e.message == "Internal error") {
    return e.data->get<std::string>();
  }
  return e.display();
}

}  // namespace

namespace mcp_detail {

std::string printable_excerpt(std::string_view text, std::size_t max_chars) {
  const std::string valid = qm::repair_utf8(text);
  std::string out;
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < valid.size()) {
    if (chars == max_chars) {
      out += "\u2026";  // an ellipsis: there was more
      break;
    }
    const char32_t c = qm::decode_utf8_at(valid, i);
    ++chars;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // A control character would act on whatever shows the text (a
      // terminal, a log viewer) instead of being read: it is written out.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, c < 0x80 ? "\\x%02X" : "\\u%04X",
                    static_cast<unsigned>(c));
      out += escaped;
    } else {
      qm::append_utf8(out, c);
    }
  }
  return out;
}

void StrayOutput::see(std::string_view line) {
  std::lock_guard lock(mu_);
  see_locked(line);
}

void StrayOutput::see_locked(std::string_view line) {
  if (!watching_ || first_) return;
  const auto body = line.find_first_not_of(" \t");
  if (body != std::string_view::npos && line[body] == '{') {
    auto parsed = Json::parse(line.begin(), line.end(), nullptr, false);
    if (parsed.is_object() && parsed.contains("jsonrpc")) return;
  }
  first_ = printable_excerpt(line, kExcerptChars);
}

void StrayOutput::see_bytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  keep_tail_locked(bytes);
}

void StrayOutput::keep_tail_locked(std::string_view bytes) {
  if (!watching_) return;
  if (const auto end = bytes.rfind('\n'); end != std::string_view::npos) {
    tail_.clear();
    bytes.remove_prefix(end + 1);
  }
  if (tail_.size() < kTailBytes) tail_.append(bytes.substr(0, kTailBytes - tail_.size()));
}

void StrayOutput::see_unread(std::string_view bytes, bool ended) {
  std::lock_guard lock(mu_);
  if (!watching_) return;
  auto see_line = [&](std::string_view rest) {
    // The line began in what was read (the tail); a tail cut at its limit
    // still quotes as well as the whole line would.
    std::string line = std::move(tail_);
    tail_.clear();
    line.append(rest);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) see_locked(line);
  };
  for (auto end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
    see_line(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  if (ended) {
    see_line(bytes);
  } else {
    keep_tail_locked(bytes);
  }
}

void StrayOutput::stop_watching() {
  std::lock_guard lock(mu_);
  watching_ = false;
}

std::optional<std::string> StrayOutput::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

std::string StrayOutput::explain() const {
  std::lock_guard lock(mu_);
  if (first_) return "; instead of a protocol message it printed: \"" + *first_ + "\"";
  // A line the server never ended, which the line transport holds back:
  // a prompt, a banner without its line feed, a message framed otherwise.
  std::string_view tail = tail_;
  if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  if (tail.find_first_not_of(" \t") == std::string_view::npos) return {};
  return "; instead of a protocol message it printed: \"" + printable_excerpt(tail, kExcerptChars) +
         "\" (and no line end)";
}

}  // namespace mcp_detail

namespace {

// The line transport of a child's output, with every line shown to
// `stray` on its way to the connection.
class WatchedTransport final : public qm::jsonrpc::MessageTransport {
 public:
  WatchedTransport(std::shared_ptr<qm::jsonrpc::MessageTransport> inner,
                   std::shared_ptr<mcp_detail::StrayOutput> stray)
      : inner_(std::move(inner)), stray_(std::move(stray)) {}

  qm::Result<std::string, qm::jsonrpc::TransportError> receive(std::stop_token stop) override {
    auto message = inner_->receive(std::move(stop));
    if (message) stray_->see(*message);
    return message;
  }
  qm::Result<void, qm::jsonrpc::TransportError> send(std::string_view message,
                                                     std::stop_token stop) override {
    return inner_->send(message, std::move(stop));
  }
  qm::Result<void, qm::jsonrpc::TransportError> send_owned(std::string message,
                                                           std::stop_token stop) override {
    return inner_->send_owned(std::move(message), std::move(stop));
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<qm::jsonrpc::MessageTransport> inner_;
  std::shared_ptr<mcp_detail::StrayOutput> stray_;
};

// The byte stream of a child's output, with every piece read shown to
// `stray` before the line transport makes lines of it.
class WatchedStream final : public qm::jsonrpc::ByteStream {
 public:
  WatchedStream(std::shared_ptr<qm::jsonrpc::ByteStream> inner,
                std::shared_ptr<mcp_detail::StrayOutput> stray)
      : inner_(std::move(inner)), stray_(std::move(stray)) {}

  qm::Result<std::size_t, qm::jsonrpc::TransportError> read(std::span<char> buf,
                                                            std::stop_token stop) override {
    auto got = inner_->read(buf, std::move(stop));
    if (got && *got > 0) stray_->see_bytes(std::string_view(buf.data(), *got));
    return got;
  }
  qm::Result<void, qm::jsonrpc::TransportError> write(std::string_view bytes,
                                                      std::stop_token stop) override {
    return inner_->write(bytes, std::move(stop));
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<qm::jsonrpc::ByteStream> inner_;
  std::shared_ptr<mcp_detail::StrayOutput> stray_;
};

// How long a start that failed waits for the server's process to end, to
// say how it ended, and for what it wrote to be read, to quote it. A server
// that closes its output exits at once as a rule; one that lives on without
// it costs its start this much more.
constexpr auto kSettleWait = std::chrono::seconds(5);

// What a failed request or notification says. One that could not be sent
// because the connection had ended also says why it ended, as one still
// waiting then is told ("response to `m` never received: <why>"): which of
// the two a server that stops reading meets is up to the scheduler. When a
// write failed, the send is refused a moment before the end is recorded.
std::string describe(const qm::jsonrpc::JsonRpcError& e, qm::jsonrpc::JsonRpcConnection& connection,
                     std::stop_token stop) {
  std::string text = describe(e);
  if (!text.starts_with("failed to send outgoing ")) return text;
  connection.wait_closed_until(qm::SteadyClock::now() + kSettleWait, std::move(stop));
  if (auto reason = connection.end_reason()) text += ": " + reason->display();
  return text;
}

// "exited with code N" or "was killed by signal N".
std::string describe_exit(const qm::ExitStatus& status) {
  if (status.signal != 0) return "was killed by signal " + std::to_string(status.signal);
  return "exited with code " + std::to_string(status.code);
}

}  // namespace

// --- Session -----------------------------------------------------------------

struct McpSession::Impl {
  std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection;
  std::optional<qm::Subprocess> child;
  Json initialize_result;
  // The child's status once the watcher has reaped it.
  mutable std::mutex exit_mu;
  std::condition_variable_any exit_cv;
  std::optional<qm::ExitStatus> exit_status;
  // During a start: a second descriptor of the server's output, and what is
  // told of the bytes the reader never got to. A write that fails (the
  // server closed its input and went) ends the reading at once, often with
  // the server's last words still in the pipe.
  qm::UniqueFd unread_output;
  std::shared_ptr<mcp_detail::StrayOutput> stray;
  // Waits for the child's end, so that a server that exits on its own is
  // reaped then and there. Declared last: it is stopped and joined before
  // the child's handle goes.
  std::jthread watcher;

  // Starts the watcher; `child` must be set.
  void watch_child() {
    watcher = std::jthread([this](std::stop_token stop) {
      auto ended = child->wait_and_end_group(std::nullopt, stop);
      if (!ended) return;  // stopped: the session is going away
      // The connection is left to end with the pipe: what the server wrote
      // before it exited is still read and delivered.
      std::lock_guard lock(exit_mu);
      exit_status = *ended;
      exit_cv.notify_all();
    });
  }

  // For a start that failed: waits until the child's end is known (up to
  // `exit_by`, or until `stop`), then ends the connection and waits (up to
  // kSettleWait) until its reader has handed on everything it read. Answers
  // how the child ended, when it has.
  std::optional<qm::ExitStatus> settle(qm::Deadline exit_by, std::stop_token stop) {
    std::optional<qm::ExitStatus> status;
    if (child) {
      std::unique_lock lock(exit_mu);
      exit_cv.wait_until(lock, stop, exit_by, [&] { return exit_status.has_value(); });
      status = exit_status;
    }
    if (connection) {
      connection->close();
      const bool read_all =
          connection->wait_finished_until(qm::SteadyClock::now() + kSettleWait, {});
      if (read_all) show_unread_output();
    }
    return status;
  }

  // What is in the pipe now, without waiting: the server has ended or was
  // given up on, and the reader is done with the pipe.
  void show_unread_output() {
    if (!unread_output || !stray) return;
    constexpr std::size_t kMostUnread = 1024 * 1024;
    char chunk[16 * 1024];
    for (std::size_t seen = 0; seen < kMostUnread;) {
      pollfd ready{unread_output.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, 0);
      if (polled < 0 && errno == EINTR) continue;
      // A pipe with nothing left and no writer says POLLHUP alone; the read
      // then gives its end.
      if (polled <= 0 || (ready.revents & (POLLIN | POLLHUP)) == 0) break;
      const ssize_t n = ::read(unread_output.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      stray->see_unread(std::string_view(chunk, static_cast<std::size_t>(n)), n == 0);
      if (n == 0) break;
      seen += static_cast<std::size_t>(n);
    }
    unread_output.reset();
  }

  ~Impl() {
    if (connection) connection->close();
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
    // The Subprocess kills the child's whole group and reaps it.
  }
};

McpSession::McpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpSession::~McpSession() = default;

bool McpSession::is_open() const {
  return !impl_->connection->is_closed();
}

const Json& McpSession::initialize_result() const {
  return impl_->initialize_result;
}

std::optional<int> McpSession::child_pid() const {
  if (!impl_->child) return std::nullopt;
  return impl_->child->pid();
}

std::optional<qm::ExitStatus> McpSession::exit_status() const {
  std::lock_guard lock(impl_->exit_mu);
  return impl_->exit_status;
}

std::optional<qm::ExitStatus> McpSession::settle(bool wait_for_exit, std::stop_token stop) {
  const auto now = qm::SteadyClock::now();
  return impl_->settle(wait_for_exit ? now + kSettleWait : now, std::move(stop));
}

void McpSession::started() {
  impl_->unread_output.reset();
  impl_->stray.reset();
}

qm::Result<std::vector<McpToolInfo>, std::string> McpSession::list_tools(
    std::stop_token stop) const {
  std::vector<McpToolInfo> tools;
  std::optional<std::string> cursor;
  while (true) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = impl_->connection->request("tools/list", std::move(params), stop);
    if (!page) return qm::Unexpected{describe(page.error(), *impl_->connection, stop)};
    if (!page->is_object() || !page->contains("tools") || !(*page)["tools"].is_array()) {
      return qm::Unexpected{std::string("invalid tools/list result: no `tools` array")};
    }
    for (const auto& t : (*page)["tools"]) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) {
        return qm::Unexpected{std::string("invalid tools/list result: a tool without a name")};
      }
      McpToolInfo info;
      info.name = t["name"].get<std::string>();
      if (auto d = t.find("description"); d != t.end() && d->is_string()) {
        info.description = d->get<std::string>();
      }
      if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) info.input_schema = *s;
      tools.push_back(std::move(info));
    }
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  return tools;
}

qm::Result<Json, std::string> McpSession::call_tool(std::string_view tool,
                                                    const std::optional<Json>& arguments,
                                                    std::stop_token stop) const {
  Json params = Json::object();
  params["name"] = tool;
  if (arguments) params["arguments"] = *arguments;
  auto result = impl_->connection->request("tools/call", std::move(params), stop);
  if (!result) return qm::Unexpected{describe(result.error(), *impl_->connection, stop)};
  return std::move(result).value();
}

// --- Connecting ----------------------------------------------------------------

namespace {

std::shared_ptr<qm::jsonrpc::JsonRpcConnection> client_connection(
    std::shared_ptr<qm::jsonrpc::MessageTransport> transport) {
  auto connection = std::make_shared<qm::jsonrpc::JsonRpcConnection>(std::move(transport));
  // The server may check that we are alive; every other request of the
  // server is answered "method not found" by the connection itself, and its
  // notifications (progress, logging, list changes) are of no use to us.
  connection->on_raw_request(
      "ping",
      [](const qm::jsonrpc::Incoming&, qm::jsonrpc::Responder r) { r.reply(Json::object()); },
      qm::jsonrpc::Dispatch::kInline);
  connection->start();
  return connection;
}

qm::Result<Json, std::string> handshake(qm::jsonrpc::JsonRpcConnection& connection,
                                        std::stop_token stop) {
  Json params = Json::object();
  params["protocolVersion"] = kMcpProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = {{"name", kMcpClientName}, {"version", kMcpClientVersion}};
  auto result = connection.request("initialize", std::move(params), stop);
  if (!result) return qm::Unexpected{describe(result.error(), connection, stop)};
  if (!result->is_object()) return qm::Unexpected{std::string("invalid initialize result")};
  auto sent = connection.notify("notifications/initialized", Json::object());
  if (!sent) return qm::Unexpected{describe(sent.error(), connection, stop)};
  return std::move(result).value();
}

EngineResult<std::shared_ptr<McpSession>> connect_http(const std::string& name,
                                                       const McpServerConfig& config,
                                                       const McpClientOptions& options,
                                                       std::stop_token stop) {
  const std::string& url = *config.url;
  if (!config.headers.empty() && is_plain_http(url)) {
    return qm::Unexpected{EngineError::config(
        quoted_server(name) + " url '" + redact_url_password(url) +
        "' uses http:// but has headers configured; credentials must not be sent over an "
        "unencrypted connection. Use https:// or drop the headers for keyless local servers")};
  }
  qm::HttpHeaders headers;
  headers.reserve(config.headers.size());
  for (const auto& [configured, value] : config.headers) {
    auto lowered = header_name(configured);
    if (!lowered) {
      return qm::Unexpected{EngineError::config(quoted_server(name) +
                                                " has an invalid header name '" + configured +
                                                "': invalid HTTP header name")};
    }
    if (!header_value_ok(value)) {
      return qm::Unexpected{EngineError::config(quoted_server(name) +
                                                " has an invalid value for header '" + configured +
                                                "': failed to parse header value")};
    }
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const qm::HttpHeader& h) { return h.name == *lowered; });
    if (same != headers.end()) {
      same->value = value;
    } else {
      headers.push_back({std::move(*lowered), value});
    }
  }

  const auto redacted = redact_url_password(url);
  auto failed = [&](std::string why) {
    return qm::Unexpected{EngineError::other("MCP HTTP connect to '" + name + "' failed: " +
                                             replace_all(std::move(why), url, redacted))};
  };
  qm::HttpClientOptions http_options;
  http_options.ca_file = options.ca_file;
  http_options.max_redirects = 0;
  // A tool call may stream nothing for as long as its own limit allows; the
  // callers' limits end such waits, not the HTTP client.
  http_options.idle_timeout = std::chrono::hours(24);
  auto http = qm::HttpClient::create(std::move(http_options));
  if (!http) return failed(http.error().display());

  auto connection = client_connection(
      mcp_detail::make_mcp_http_transport(std::move(http).value(), url, std::move(headers)));
  auto impl = std::make_unique<McpSession::Impl>();
  impl->connection = connection;
  auto init = handshake(*connection, stop);
  if (!init) return failed(std::move(init).error());
  impl->initialize_result = std::move(init).value();
  return std::make_shared<McpSession>(std::move(impl));
}

EngineResult<std::shared_ptr<McpSession>> connect_stdio(
    const std::string& name, const McpServerConfig& config, std::stop_token stop,
    const std::shared_ptr<mcp_detail::StrayOutput>& stray) {
  qm::SpawnOptions spawn;
  spawn.argv.reserve(config.args.size() + 1);
  spawn.argv.push_back(*config.command);
  spawn.argv.insert(spawn.argv.end(), config.args.begin(), config.args.end());
  for (const auto& [variable, value] : config.env) spawn.env.emplace_back(variable, value);
  spawn.pipe_stdin = true;
  spawn.pipe_stdout = true;
  spawn.pipe_stderr = false;

  auto spawn_failed = [&](std::error_code ec) {
    return qm::Unexpected{EngineError::other("MCP spawn '" + name + "' failed: " + ec.message())};
  };
  // An empty program name is no program at all; posix_spawnp may not say so
  // the same way everywhere.
  if (config.command->empty())
    return spawn_failed(std::make_error_code(std::errc::no_such_file_or_directory));
  auto child = qm::Subprocess::spawn(spawn);
  if (!child) return spawn_failed(child.error());

  auto impl = std::make_unique<McpSession::Impl>();
  qm::UniqueFd to_child = child->take_stdin();
  qm::UniqueFd from_child = child->take_stdout();
  impl->child.emplace(std::move(child).value());
  auto stream = qm::jsonrpc::make_fd_stream(from_child.get(), to_child.get(),
                                            qm::jsonrpc::FdOwnership::kOwned);
  auto failed = [&](std::string why) {
    if (impl->connection) {
      // A server whose output ended by itself is waited for, to say how it
      // ended; one given up on (the caller's limit), or one that answered
      // with an error and runs on, is not.
      const bool ended = !stop.stop_requested() && impl->connection->is_closed();
      const auto now = qm::SteadyClock::now();
      auto status = impl->settle(ended ? now + kSettleWait : now, stop);
      if (status) why += "; its process " + describe_exit(*status);
    }
    if (stray) why += stray->explain();
    return qm::Unexpected{EngineError::other("MCP stdio connect to '" + name + "' failed: " + why)};
  };
  if (!stream) return failed(stream.error().display());
  if (stray) {
    impl->unread_output = qm::UniqueFd(::fcntl(from_child.get(), F_DUPFD_CLOEXEC, 0));
    impl->stray = stray;
  }
  from_child.release();
  to_child.release();
  std::shared_ptr<qm::jsonrpc::ByteStream> bytes = std::move(stream).value();
  if (stray) bytes = std::make_shared<WatchedStream>(std::move(bytes), stray);
  std::shared_ptr<qm::jsonrpc::MessageTransport> transport =
      qm::jsonrpc::make_line_transport(std::move(bytes));
  if (stray) transport = std::make_shared<WatchedTransport>(std::move(transport), stray);
  impl->connection = client_connection(std::move(transport));
  impl->watch_child();
  auto init = handshake(*impl->connection, stop);
  if (!init) return failed(std::move(init).error());
  impl->initialize_result = std::move(init).value();
  return std::make_shared<McpSession>(std::move(impl));
}

}  // namespace

namespace mcp_detail {

EngineResult<std::shared_ptr<McpSession>> connect_watched(
    const std::string& name, const McpServerConfig& config, const McpClientOptions& options,
    std::stop_token stop, const std::shared_ptr<StrayOutput>& stray) {
  if (config.url) return connect_http(name, config, options, stop);
  if (config.command) return connect_stdio(name, config, stop, stray);
  return qm::Unexpected{EngineError::config(quoted_server(name) +
                                            " must have either 'command' (stdio) or 'url' (HTTP)")};
}

}  // namespace mcp_detail

EngineResult<std::shared_ptr<McpSession>> connect_mcp_server(const std::string& name,
                                                             const McpServerConfig& config,
                                                             const McpClientOptions& options,
                                                             std::stop_token stop) {
  return mcp_detail::connect_watched(name, config, options, std::move(stop), nullptr);
}

std::string redact_url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(authority_start, authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start + colon + 1));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

// --- Client ------------------------------------------------------------------------

struct McpClient::State {
  // The connection-state lock: a flag rather than a held mutex, so that
  // waiting for it can be abandoned with a stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  bool busy = false;
  std::shared_ptr<McpSession> session;
  struct Failure {
    qm::Deadline at;
    std::string message;
  };
  std::optional<Failure> last_failure;
};

McpClient::McpClient(std::string name, McpServerConfig config, std::uint64_t tool_timeout_secs,
                     std::shared_ptr<McpSession> session, McpClientOptions options)
    : name_(std::move(name)),
      config_(std::move(config)),
      tool_timeout_secs_(tool_timeout_secs),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : qm::steady_wait_clock()),
      state_(std::make_unique<State>()) {
  state_->session = std::move(session);
}

McpClient::~McpClient() = default;

std::shared_ptr<McpSession> McpClient::session() const {
  std::lock_guard lock(state_->mu);
  return state_->session;
}

std::optional<std::string> McpClient::stopped() const {
  auto current = session();
  if (!current) return std::nullopt;
  if (auto status = current->exit_status())
    return quoted_server(name_) + " stopped: its process " + describe_exit(*status);
  if (current->is_open()) return std::nullopt;
  return quoted_server(name_) + " stopped: it closed its connection";
}

EngineResult<Json> McpClient::call_mcp_tool(std::string_view tool,
                                            const std::optional<Json>& arguments,
                                            std::stop_token stop) const {
  auto cancelled = [&] {
    return qm::Unexpected{EngineError::tool_execution("MCP tool '" + std::string(tool) + "' on '" +
                                                      name_ + "' was cancelled")};
  };
  State& st = *state_;
  std::shared_ptr<McpSession> session;
  {
    std::unique_lock lock(st.mu);
    if (!st.cv.wait(lock, stop, [&] { return !st.busy; })) return cancelled();
    if (st.session && st.session->is_open()) {
      session = st.session;
    } else {
      if (st.last_failure) {
        auto now = clock_->now();
        if (now < st.last_failure->at + options_.reconnect_pause) {
          return qm::Unexpected{EngineError::tool_execution(st.last_failure->message)};
        }
      }
      st.busy = true;
    }
  }
  if (!session) {
    // Reconnect with the lock taken (busy) but its mutex released, so that
    // other calls can wait for it with their own stop tokens.
    auto attempt = run_bounded(
        *clock_, clock_->now() + options_.reconnect_limit, stop,
        [&](std::stop_token inner) { return connect_mcp_server(name_, config_, options_, inner); });
    std::unique_lock lock(st.mu);
    st.busy = false;
    st.cv.notify_all();
    if (attempt.result) {
      st.session = std::move(attempt.result).value();
      st.last_failure.reset();
      session = st.session;
    } else {
      // An abandoned call records nothing: the attempt did not fail, it was
      // given up.
      if (stop.stop_requested()) return cancelled();
      EngineError cause =
          attempt.timed_out
              ? EngineError::tool_execution("did not come back within " +
                                            std::to_string(options_.reconnect_limit.count()) + "s")
              : attempt.result.error();
      std::string message = quoted_server(name_) +
                            " closed its connection and reconnecting failed: " + cause.display();
      st.last_failure = State::Failure{clock_->now(), message};
      return qm::Unexpected{EngineError::tool_execution(std::move(message))};
    }
  }
  auto result = session->call_tool(tool, arguments, stop);
  if (!result) {
    if (stop.stop_requested()) return cancelled();
    return qm::Unexpected{EngineError::tool_execution("MCP tool '" + std::string(tool) + "' on '" +
                                                      name_ + "' failed: " + result.error())};
  }
  return std::move(result).value();
}

// --- Start-up ---------------------------------------------------------------------

EngineResult<std::vector<std::shared_ptr<const Tool>>> start_mcp_server(
    const std::string& name, const McpServerConfig& config, std::chrono::seconds limit,
    const McpClientOptions& options, std::stop_token abandon) {
  using Tools = std::vector<std::shared_ptr<const Tool>>;
  const auto& clock = options.clock ? *options.clock : *qm::steady_wait_clock();
  auto start = clock.now();
  if (config.tool_timeout_secs && *config.tool_timeout_secs == 0) {
    return qm::Unexpected{EngineError::config(quoted_server(name) +
                                              " has tool_timeout_secs = 0; it must be at least 1")};
  }
  const std::uint64_t tool_timeout = config.tool_timeout_secs.value_or(kMcpDefaultToolTimeoutSecs);

  // What the server printed that was not a protocol message, to tell a
  // server that talks something else from a silent one.
  auto stray = std::make_shared<mcp_detail::StrayOutput>();
  auto attempt = run_bounded(
      clock,
      deadline_after(start, static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit.count()))),
      std::move(abandon), [&](std::stop_token stop) -> EngineResult<Tools> {
        auto session = TRY(mcp_detail::connect_watched(name, config, options, stop, stray));
        auto listed = session->list_tools(stop);
        if (!listed) {
          std::string why = std::move(listed).error();
          const bool ended = !stop.stop_requested() && !session->is_open();
          if (auto status = session->settle(ended, stop))
            why += "; its process " + describe_exit(*status);
          return qm::Unexpected{EngineError::other("MCP list_tools failed for '" + name +
                                                   "': " + why + stray->explain())};
        }
        // Started: what it prints from now on is none of the start's business.
        stray->stop_watching();
        session->started();
        auto client = std::make_shared<const McpClient>(name, config, tool_timeout,
                                                        std::move(session), options);
        std::vector<McpToolKey> keys;
        keys.reserve(listed->size());
        for (const auto& info : *listed) keys.push_back({name, info.name});
        auto exposed = mcp_tool_names(keys);
        Tools tools;
        tools.reserve(listed->size());
        for (std::size_t i = 0; i < listed->size(); ++i) {
          auto& info = (*listed)[i];
          tools.push_back(std::make_shared<McpToolHandler>(
              std::move(info.name), std::move(exposed[i]), std::move(info.description),
              std::move(info.input_schema), client));
        }
        return tools;
      });
  if (attempt.timed_out) {
    return qm::Unexpected{EngineError::other(quoted_server(name) + " did not start within " +
                                             std::to_string(limit.count()) + "s" +
                                             stray->explain())};
  }
  return std::move(attempt.result);
}

// --- Naming --------------------------------------------------------------------------

namespace {

void append_sanitised(std::string& out, std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One character of several bytes becomes one "_": skip its
    // continuation bytes.
    out.push_back('_');
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
}

// "_" and eight hex digits of a 32-bit FNV-1a hash of `parts` in order.
std::string hash_suffix(std::initializer_list<std::string_view> parts) {
  std::uint32_t h = 0x84222325u;
  for (std::string_view part : parts) {
    for (unsigned char b : part) {
      h ^= b;
      h *= 0x1b3u;
    }
  }
  char suffix[10];
  std::snprintf(suffix, sizeof suffix, "_%08x", h);
  return suffix;
}

}  // namespace

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  std::string joined;
  joined.reserve(server.size() + tool.size() + 3);
  append_sanitised(joined, server);
  joined += "__";
  append_sanitised(joined, tool);
  if (!joined.empty() && std::isdigit(static_cast<unsigned char>(joined[0]))) {
    joined.insert(joined.begin(), '_');
  }
  constexpr std::size_t kMax = 64;
  if (joined.size() <= kMax) return joined;

  joined.resize(kMax - 9);
  joined += hash_suffix({server, "__", tool});
  return joined;
}

std::vector<std::string> mcp_tool_names(std::span<const McpToolKey> tools,
                                        const std::set<std::string, std::less<>>& reserved) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  std::map<std::string_view, std::size_t> sharing;
  for (const auto& key : tools) names.push_back(mcp_tool_name(key.server, key.tool));
  for (const auto& name : names) ++sharing[name];
  // Whether a tool's name is made of its own names alone, unchanged: of the
  // tools named alike, that is the one a user would call by it.
  auto literal = [&](std::size_t i) {
    const auto& [server, tool] = tools[i];
    return names[i] == std::string(server) + "__" + std::string(tool);
  };
  std::map<std::string_view, std::size_t> literals;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (literal(i)) ++literals[names[i]];
  }
  std::vector<bool> keeps(tools.size());
  std::set<std::string, std::less<>> taken = reserved;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& name = names[i];
    keeps[i] =
        !reserved.contains(name) && (sharing[name] == 1 || (literals[name] == 1 && literal(i)));
    if (keeps[i]) taken.insert(name);
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (keeps[i]) continue;
    const auto& [server, tool] = tools[i];
    const std::string body = names[i].substr(0, 55);
    for (std::uint32_t salt = 0;; ++salt) {
      // The server's length goes in first: "x" with "_y" and "x_" with "y"
      // are different tools.
      const std::string length = std::to_string(server.size()) + ":";
      const std::string salted = salt == 0 ? "" : ":" + std::to_string(salt);
      std::string candidate = body + hash_suffix({length, server, tool, salted});
      if (taken.insert(candidate).second) {
        names[i] = std::move(candidate);
        break;
      }
    }
  }
  return names;
}

}  // namespace quillmar
