// Our ACP client against a scripted agent (tests/node/scripted_acp_agent.mjs)
// that sends what the engine never does, and that checks every message our
// client writes against the ACP SDK's schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "../../engine/acp/acp_test_support.hpp"
#include "app/connection/acp_client.hpp"
#include "support/jsonrpc_transport.hpp"
#include "support/subprocess.hpp"
#include "testing/eventually.hpp"

namespace quillmar::app {
namespace {

using acp_test::Watchdog;
using Json = nlohmann::ordered_json;

// tests/node, found from this file's own place in the tree. A relative
// __FILE__ is relative to the build tree's root, where Ninja compiles, which
// holds this binary's folder.
std::string node_dir() {
  namespace fs = std::filesystem;
  fs::path source(__FILE__);
  if (source.is_relative()) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    source = exe.parent_path().parent_path() / source;
  }
  return (source.parent_path() / ".." / ".." / "node").lexically_normal().string();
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
};

class ScriptedAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::SpawnOptions options;
    if (!std::filesystem::exists(node_dir() + "/node_modules/@agentclientprotocol/sdk"))
      GTEST_SKIP() << "tests/node has no node_modules (scripts/deps.sh installs them)";
    options.argv = {"node", node_dir() + "/scripted_acp_agent.mjs"};
    options.cwd = node_dir();
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    auto child = qm::Subprocess::spawn(options);
    if (!child) GTEST_SKIP() << "node cannot be run: " << child.error().message();
    agent_.emplace(std::move(*child));
    auto stream =
        qm::jsonrpc::make_fd_stream(agent_->take_stdout().release(), agent_->take_stdin().release(),
                                    qm::jsonrpc::FdOwnership::kOwned);
    ASSERT_TRUE(stream);
    auto client =
        start_acp_client(qm::jsonrpc::make_line_transport(std::move(*stream)),
                         AcpClientContext{"scripted", permissions_, nullptr}, dog_.token());
    ASSERT_TRUE(client) << client.error().display();
    client_ = *client;
    auto created = acp_new_session(*client_, "/tmp", {}, std::nullopt, dog_.token());
    ASSERT_TRUE(created) << created.error().display();
    session_ = created->session_id;
    sessions_->store(std::move(created->subscription));
  }
  void TearDown() override {
    if (client_) client_->close();
  }

  // One turn with `text`; the session is open again afterwards.
  EngineResult<std::optional<std::string>> turn(const std::string& text, Collected& got) {
    auto guard = begin_turn(sessions_, session_);
    EXPECT_TRUE(guard);
    if (!guard) return qm::Unexpected{guard.error()};
    return acp_prompt(*client_, std::move(*guard), session_, text, {}, got.sink());
  }

  Watchdog dog_;
  std::optional<qm::Subprocess> agent_;
  std::shared_ptr<PendingPermissions> permissions_ = std::make_shared<PendingPermissions>();
  std::shared_ptr<ActiveSessions> sessions_ = std::make_shared<ActiveSessions>();
  std::optional<AcpClient> client_;
  std::string session_;
};

// Ignored kinds and image chunks never reach the sink; a missing or unknown
// status is "unknown"; subagent and reused tool-call ids pass as sent.
TEST_F(ScriptedAgentTest, UpdatesTheEngineNeverSendsConvertAsDocumented) {
  Collected got;
  auto r = turn("updates", got);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(got.items, (std::vector<StreamUpdate>{
                           stream::Chunk{"Hmm", true},
                           stream::Chunk{"Hi", false},
                           stream::ToolCallStarted{"subagent:helper:c1", "Read (subagent 'helper')",
                                                   Json{{"path", "a"}}},
                           stream::ToolUpdate{"subagent:helper:c1", "unknown", nullptr},
                           stream::ToolCallStarted{"t1", "Edit", nullptr},
                           stream::ToolUpdate{"t1", "completed", "ok"},
                           stream::ToolCallStarted{"t1", "Edit again", nullptr},
                           stream::ToolUpdate{"t1", "unknown", nullptr},
                       }));
}

TEST_F(ScriptedAgentTest, StopReasonsAndErrorDataBecomeNoticesAndEngineErrors) {
  struct Case {
    std::string prompt;
    EngineResult<std::optional<std::string>> want;
  };
  using Notice = std::optional<std::string>;
  const std::vector<Case> cases{
      {"stop:end_turn", Notice()},
      {"stop:cancelled", Notice()},
      {"stop:max_tokens",
       Notice("the response was cut off at the output token limit (max_tokens)")},
      {"stop:max_turn_requests",
       Notice("stopped at the iteration limit (max_iterations) before finishing")},
      {"stop:refusal", Notice("the model declined to respond")},
      {"error:http", qm::Unexpected{EngineError::http(429, "slow down", std::chrono::seconds(7))}},
      {"error:http_json_body",
       qm::Unexpected{EngineError::http(500, R"({"error":"boom"})", std::nullopt)}},
      {"error:locked", qm::Unexpected{EngineError::session_locked("abc", 42, "box")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    Collected got;
    auto r = turn(c.prompt, got);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error(), c.want.error());
    }
  }
  // Error data that does not hold together is an ordinary failure.
  for (std::string malformed :
       {"error:http_bad_status", "error:http_huge_status", "error:locked_no_pid",
        "error:unknown_kind", "error:not_object", "error:none"}) {
    SCOPED_TRACE(malformed);
    Collected got;
    auto r = turn(malformed, got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineErrorKind::Other);
    EXPECT_NE(r.error().text().find("Internal error"), std::string::npos) << r.error().text();
  }
}

// The user's answer reaches the agent as the chosen option, and everything
// our client wrote during these turns validates against the SDK's schema.
TEST_F(ScriptedAgentTest, PermissionAnswersAndEveryClientMessageValidate) {
  Collected got;
  auto pending = std::async(std::launch::async, [&] { return turn("permission", got); });
  ASSERT_TRUE(qm::testing::eventually([&] { return !permissions_->empty(); }));
  ASSERT_TRUE(permissions_->resolve("p1", dto::Decision::AllowOnce));
  ASSERT_EQ(pending.wait_until(dog_.deadline()), std::future_status::ready);
  ASSERT_TRUE(pending.get());
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(std::get<stream::Chunk>(got.items[0]).text,
            R"({"outcome":"selected","optionId":"allow_once"})");
  // The agent refuses this one; only the request's shape matters here.
  (void)acp_set_mode(*client_, session_, dto::SessionMode::Architect, dog_.token());
  ASSERT_TRUE(acp_cancel(*client_, session_));

  Collected report;
  ASSERT_TRUE(turn("report", report));
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(std::get<stream::Chunk>(report.items[0]).text, "[]");
}

}  // namespace
}  // namespace quillmar::app
