// Timing probes of the remote connection, for tests and benchmarks only.
// They tell when each WebSocket message came off its socket and when the
// head of a REST answer arrived, so that the time from there to what the
// user sees (a StreamSink call, a decoded transcript) can be measured.
// Nothing here belongs to the connection's interface. With no probe
// installed a socket pays one null test per message, a REST request one
// mutex-guarded pointer copy, an ACP client one null test per update.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace quillmar::app::detail {

using ProbeClock = std::chrono::steady_clock;

struct RemoteProbe {
  // Called on a socket's I/O thread for every whole text message its read
  // loop takes off the socket (any channel, before it is decoded), in wire
  // order, with the time the read completed. It delays the read loop, so it
  // must only record.
  std::function<void(ProbeClock::time_point read_at, std::string_view frame)> on_ws_message;
  // Called on the requesting thread once the head of a REST answer has
  // arrived, before its body is read, with the path the request names.
  std::function<void(ProbeClock::time_point head_at, std::string_view path)> on_rest_head;

  // The steps a message takes from its socket to the prompt's sink, each on
  // the thread that takes it: a breakdown of the time on_ws_message starts.
  enum class Stage {
    // I/O thread: the envelope decoded, its message about to be handed to
    // the ACP client's JSON-RPC connection; `text` is the JSON-RPC message.
    kUnwrapped,
    // The thread that runs the ACP client's `session/update` handler (the
    // JSON-RPC reader or dispatcher): the update parsed and decoded, before
    // it is routed; `text` is its chunk's text (empty for other updates).
    kDecoded,
    // The same thread, right after kDecoded of the same update: the update
    // queued for the session's turn; `text` is empty.
    kRouted,
  };
  // Called at each stage with the time it was reached. Like on_ws_message,
  // it delays the thread that calls it, so it must only record. The ACP
  // clients started while it is installed call it too, the embedded
  // connection's included.
  std::function<void(Stage stage, ProbeClock::time_point at, std::string_view text)> on_stage;
};

// Installs `probe` for the sockets dialled and the REST requests started
// from now on; nullptr removes it. A socket keeps the probe it was dialled
// with for its whole life, which may end on its I/O thread after the
// connection is gone: what the probe's functions write to must be shared
// with them, not borrowed. Thread-safe.
void set_remote_probe(std::shared_ptr<const RemoteProbe> probe);
std::shared_ptr<const RemoteProbe> remote_probe();

// Installs a probe for the life of the object, then removes it.
class ScopedRemoteProbe {
 public:
  explicit ScopedRemoteProbe(RemoteProbe probe) {
    set_remote_probe(std::make_shared<const RemoteProbe>(std::move(probe)));
  }
  ~ScopedRemoteProbe() { set_remote_probe(nullptr); }
  ScopedRemoteProbe(const ScopedRemoteProbe&) = delete;
  ScopedRemoteProbe& operator=(const ScopedRemoteProbe&) = delete;
};

}  // namespace quillmar::app::detail
