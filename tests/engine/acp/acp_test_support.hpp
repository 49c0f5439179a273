// A scripted ACP client for the agent-side tests: a JSON-RPC connection that
// records the requests and notifications the engine sends it and answers
// them through a replaceable function.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/concurrency.hpp"
#include "support/duplex_pipe.hpp"
#include "support/jsonrpc.hpp"
#include "support/jsonrpc_transport.hpp"

namespace quillmar::acp_test {

using Json = nlohmann::ordered_json;
using qm::jsonrpc::JsonRpcConnection;
using qm::jsonrpc::JsonRpcError;

// A stop token that fires if a test hangs, so that every wait is bounded.
class Watchdog {
 public:
  static constexpr auto kLimit = std::chrono::seconds(60);
  Watchdog()
      : thread_([this](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lk(mu);
          if (!cv.wait_for(lk, own, kLimit, [] { return false; }) && !own.stop_requested())
            fired_.request_stop();
        }) {}
  std::stop_token token() const { return fired_.get_token(); }
  qm::Deadline deadline() const { return qm::SteadyClock::now() + kLimit; }

 private:
  std::stop_source fired_;
  std::jthread thread_;
};

struct Received {
  std::string method;
  Json params;
};

// The client end of a connection. Construct, set `answer`, then start()
// (usually after the agent end has started).
class ScriptedClient {
 public:
  using Answer =
      std::function<qm::Result<Json, JsonRpcError>(const Received&, std::stop_token stop)>;

  explicit ScriptedClient(qm::PipeEnd end)
      : connection_(std::make_shared<JsonRpcConnection>(
            qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(end))))) {
    for (const char* method :
         {"fs/read_text_file", "fs/write_text_file", "session/request_permission"}) {
      connection_->on_request(method, qm::json::decode_any,
                              [this, method](Json params, std::stop_token stop) {
                                Received r{method, std::move(params)};
                                record(r);
                                return answer_for(r, stop);
                              });
    }
    connection_->on_notification("session/update", qm::json::decode_any, [this](Json params) {
      record({"session/update", params});
    });
  }

  ~ScriptedClient() {
    connection_->close();
    // The handlers use this object: every thread must be gone first.
    EXPECT_TRUE(connection_->wait_finished_until(qm::SteadyClock::now() + Watchdog::kLimit, {}));
  }

  void start() { connection_->start(); }
  JsonRpcConnection& connection() { return *connection_; }

  void set_answer(Answer answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
  }

  qm::Result<Json, JsonRpcError> call(const std::string& method, Json params) {
    return connection_->request(method, std::move(params), dog_.token());
  }

  std::vector<Received> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  std::vector<Received> received(std::string_view method) const {
    std::lock_guard lk(mu_);
    std::vector<Received> out;
    for (const auto& r : received_)
      if (r.method == method) out.push_back(r);
    return out;
  }
  // Waits (bounded) until `n` messages of `method` have arrived.
  bool wait_for(std::string_view method, std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, dog_.token(), dog_.deadline(), [&] {
      std::size_t count = 0;
      for (const auto& r : received_) count += r.method == method;
      return count >= n;
    });
  }

  const Watchdog& watchdog() const { return dog_; }

 private:
  void record(const Received& r) {
    {
      std::lock_guard lk(mu_);
      received_.push_back(r);
    }
    cv_.notify_all();
  }
  qm::Result<Json, JsonRpcError> answer_for(const Received& r, std::stop_token stop) {
    Answer answer;
    {
      std::lock_guard lk(mu_);
      answer = answer_;
    }
    if (!answer) return qm::Unexpected{qm::jsonrpc::internal_error(Json("no answer scripted"))};
    return answer(r, stop);
  }

  Watchdog dog_;
  std::shared_ptr<JsonRpcConnection> connection_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Answer answer_;
  std::vector<Received> received_;
};

// Blocks until `stop` fires (the request was abandoned or the connection
// ended), bounded by the watchdog's limit.
inline void wait_for_stop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, Watchdog::kLimit, [] { return false; });
}

}  // namespace quillmar::acp_test
