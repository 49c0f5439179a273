// Our ACP client against the engine running as a separate process, spoken to
// over its stdin and stdout: what the in-memory pipe can never show (a peer
// that dies mid-turn) happens here for real.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>

#include "../../engine/acp/acp_test_support.hpp"
#include "app/connection/acp_client.hpp"
#include "support/jsonrpc_transport.hpp"
#include "support/subprocess.hpp"
#include "testing/eventually.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/model_replies.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using acp_test::Watchdog;
using qm::testing::MockResponse;

qm::testing::MockResponse text_stream(const std::string& text) {
  nlohmann::json chunk{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  return MockResponse::event_stream(
      {qm::testing::sse_data(chunk.dump()),
       qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
       qm::testing::sse_data("[DONE]")});
}

struct Collected {
  std::mutex mu;
  std::vector<StreamUpdate> items;
  StreamSink sink() {
    return std::make_shared<const std::function<void(StreamUpdate)>>([this](StreamUpdate u) {
      std::lock_guard lk(mu);
      items.push_back(std::move(u));
    });
  }
  std::vector<StreamUpdate> snapshot() {
    std::lock_guard lk(mu);
    return items;
  }
};

// qm_acp_agent over the mock provider, with our client on its stdio.
class StdioAgentTest : public ::testing::Test {
 protected:
  StdioAgentTest() {
    fs::create_directories(work_dir());
    std::ofstream(dir_.path() / "config.toml")
        << "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" << server_.url()
        << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
  }

  fs::path work_dir() const { return dir_.path() / "workspace"; }

  // Spawns the agent and starts a client on its stdio.
  AcpClient start_client() {
    qm::SpawnOptions options;
    options.argv = {QM_ACP_AGENT_PATH, "--config", (dir_.path() / "config.toml").string(),
                    "--work-dir", work_dir().string()};
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    auto child = qm::Subprocess::spawn(options);
    EXPECT_TRUE(child) << child.error().message();
    agent_.emplace(std::move(*child));
    const int out = agent_->take_stdout().release();
    const int in = agent_->take_stdin().release();
    auto stream = qm::jsonrpc::make_fd_stream(out, in, qm::jsonrpc::FdOwnership::kOwned);
    EXPECT_TRUE(stream);
    AcpClientContext context{"stdio", permissions_, nullptr};
    auto client = start_acp_client(qm::jsonrpc::make_line_transport(std::move(*stream)),
                                   std::move(context), dog_.token());
    EXPECT_TRUE(client) << client.error().display();
    return *client;
  }

  Watchdog dog_;
  qm::testing::TempDir dir_{"qm-stdio-agent"};
  qm::testing::MockHttpServer server_;
  std::optional<qm::Subprocess> agent_;
  std::shared_ptr<PendingPermissions> permissions_ = std::make_shared<PendingPermissions>();
  std::shared_ptr<ActiveSessions> sessions_ = std::make_shared<ActiveSessions>();
};

// A loaded session's replayed history is discarded: the next turn's sink
// sees only that turn.
TEST_F(StdioAgentTest, ReplaysOfALoadedSessionNeverReachASink) {
  AcpClient client = start_client();
  auto created = acp_new_session(client, work_dir().string(), {}, std::nullopt, dog_.token());
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->session_id;
  sessions_->store(std::move(created->subscription));

  server_.push("/chat/completions", text_stream("first answer"));
  Collected first;
  auto guard = begin_turn(sessions_, id);
  ASSERT_TRUE(guard);
  auto r = acp_prompt(client, std::move(*guard), id, "one", {}, first.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(first.snapshot(), (std::vector<StreamUpdate>{stream::Chunk{"first answer", false}}));

  // A second client (a restarted application) opens the stored chat.
  client.close();
  agent_.reset();
  AcpClient again = start_client();
  auto loaded = acp_load_session(again, id, work_dir().string(), dog_.token());
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto sessions = std::make_shared<ActiveSessions>();
  sessions->store(std::move(loaded->subscription));
  server_.push("/chat/completions", text_stream("second answer"));
  Collected second;
  auto guard2 = begin_turn(sessions, id);
  ASSERT_TRUE(guard2);
  auto r2 = acp_prompt(again, std::move(*guard2), id, "two", {}, second.sink());
  ASSERT_TRUE(r2) << r2.error().display();
  EXPECT_EQ(second.snapshot(), (std::vector<StreamUpdate>{stream::Chunk{"second answer", false}}));
}

// The agent dies while its turn waits for a permission: the turn fails, the
// waiting request is gone, and later requests fail at once.
TEST_F(StdioAgentTest, AnAgentKilledMidTurnFailsTheTurnAndEverythingAfter) {
  AcpClient client = start_client();
  auto created = acp_new_session(client, work_dir().string(), {}, std::nullopt, dog_.token());
  ASSERT_TRUE(created) << created.error().display();
  const std::string id = created->session_id;
  sessions_->store(std::move(created->subscription));

  server_.push("/chat/completions", qm::testing::write_file_call_reply());
  Collected got;
  auto guard = begin_turn(sessions_, id);
  ASSERT_TRUE(guard);
  auto turn = std::async(std::launch::async, [&, g = std::move(*guard)]() mutable {
    return acp_prompt(client, std::move(g), id, "go", {}, got.sink());
  });
  ASSERT_TRUE(qm::testing::eventually([&] { return !permissions_->empty(); }));

  agent_->kill_group(SIGKILL);
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  auto r = turn.get();
  EXPECT_FALSE(r);
  EXPECT_TRUE(qm::testing::eventually([&] { return permissions_->empty(); }));
  EXPECT_FALSE(sessions_->is_turn_running(id));

  // Nothing waits on the dead peer: these fail without the watchdog firing.
  auto later = acp_new_session(client, work_dir().string(), {}, std::nullopt, dog_.token());
  EXPECT_FALSE(later);
  EXPECT_FALSE(dog_.token().stop_requested());
  EXPECT_FALSE(acp_cancel(client, id));
}

}  // namespace
}  // namespace quillmar::app
