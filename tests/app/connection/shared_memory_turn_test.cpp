// The shared-memory tools in real embedded connections: two agents, each
// with its own engine in this process and the loopback mock as their
// provider, share one store.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "../../engine/acp/acp_test_support.hpp"
#include "app/connection/embedded.hpp"
#include "app/shared_memory.hpp"
#include "app/state.hpp"
#include "engine/rag/memory.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using acp_test::Watchdog;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

// An OpenAI-style stream of one text, then the stop.
MockResponse text_reply(const std::string& text) {
  // The extra brace level around the choice keeps "choices" an array with one object in it; with
  // one level fewer the pairs would form the object itself.
  nlohmann::json chunk{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  return MockResponse::event_stream(
      {qm::testing::sse_data(chunk.dump()),
       qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
       qm::testing::sse_data("[DONE]")});
}

// An OpenAI-style stream that calls `tool` once as call_1.
MockResponse tool_call(const std::string& tool, const nlohmann::json& arguments) {
  // The tool's arguments go in as dumped JSON text, a string inside the JSON, because that is how
  // this format carries them. The id call_1 must match the one turn_with_call answers.
  nlohmann::json call{
      {"choices",
       {{{"index", 0},
         {"delta",
          {{"tool_calls",
            {{{"index", 0},
              {"id", "call_1"},
              {"type", "function"},
              {"function", {{"name", tool}, {"arguments", arguments.dump()}}}}}}}}}}}};
  return MockResponse::event_stream(
      {qm::testing::sse_data(call.dump()),
       qm::testing::sse_data(
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
       qm::testing::sse_data("[DONE]")});
}

StreamSink ignore_stream() {
  return std::make_shared<const std::function<void(StreamUpdate)>>([](StreamUpdate) {});
}

class SharedMemoryTurns : public ::testing::Test {
 protected:
  // A failed open throws, since gtest's ASSERT macros return from the function and cannot be used
  // in a constructor. The folder has to exist before the database is opened in it.
  SharedMemoryTurns() {
    fs::create_directories(dir_.path() / "shared");
    auto store = open_memory_store(dir_.path() / "shared" / "memory.db");
    if (!store) throw std::runtime_error(store.error().display());
    shared_ = new_keyword_memory_service(std::move(store).value());
  }

  // An agent whose switch is on, with a config.toml that uses the mock.
  std::shared_ptr<ProfileRuntime> agent(const std::string& id) {
    auto runtime = new_profile_runtime(dir_.path(), id, shared_, true);
    fs::create_directories(runtime->dir / "workspace");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller can start a connection that reads it.
    std::ofstream(runtime->dir / "config.toml", std::ios::binary)
        << "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" << server_.url()
        << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
    return runtime;
  }

  // Returns null after a recorded failure, because ASSERT needs a void function; callers must
  // check the pointer before using it.
  std::shared_ptr<EmbeddedConnection> start(const ProfileRuntime& runtime) {
    EmbeddedStartOptions options;
    options.connection_id = "local:" + runtime.id;
    options.config_file = runtime.dir / "config.toml";
    options.work_dir = runtime.dir / "workspace";
    options.extra_tools = shared_memory_tool_source(runtime);
    auto c = EmbeddedConnection::start(std::move(options));
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? *c : nullptr;
  }

  bool offers(EmbeddedConnection& c, const std::string& tool) {
    const auto tools = c.list_tools(dog_.token()).value();
    return std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t.name == tool; });
  }

  // One turn in a new session in which the model calls `tool` and then
  // answers; a permission request for the call is allowed.
  void turn_with_call(EmbeddedConnection& c, const std::string& tool,
                      const nlohmann::json& arguments) {
    auto session = c.new_session(std::nullopt, {}, dog_.token());
    ASSERT_TRUE(session) << session.error().display();
    // Both replies are queued before the prompt starts. The turn's first request gets the tool
    // call; once the tool has run, a second request carries its result and gets "done".
    server_.push("/chat/completions", tool_call(tool, arguments));
    server_.push("/chat/completions", text_reply("done"));
    // The prompt runs on its own thread because this one has to answer the permission request
    // while the turn is still going. The future from std::async waits in its destructor, so the
    // captured references stay valid even if an assertion returns early.
    auto turn = std::async(std::launch::async,
                           [&] { return c.prompt(session->id, "go", {}, ignore_stream()); });
    // The answer is tried again every 2 ms and its result ignored, since the request may not have
    // been made yet. The watchdog's stop ends the loop if the turn hangs.
    while (turn.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           !dog_.token().stop_requested()) {
      (void)c.respond_permission("call_1", dto::Decision::AllowOnce);
    }
    ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
    auto result = turn.get();
    ASSERT_TRUE(result) << result.error().display();
  }

  // What the tool call handed back to the model: the tool message of the
  // last provider request.
  std::string last_tool_result() {
    const auto requests = server_.requests();
    if (requests.empty()) return {};
    const auto body = nlohmann::json::parse(requests.back().body);
    // Searching from the back finds the newest tool message. Its content is dumped rather than
    // read as a string, so callers should look for substrings and expect JSON quoting.
    for (auto it = body.at("messages").rbegin(); it != body.at("messages").rend(); ++it) {
      if (it->at("role") == "tool") return it->at("content").dump();
    }
    return {};
  }

  Watchdog dog_;
  // Members are destroyed in reverse order, so the fixture lets go of shared_ before the folder
  // holding its database is removed.
  qm::testing::TempDir dir_{"qm-shared-turns"};
  MockHttpServer server_;
  std::shared_ptr<MemoryService> shared_;
};

TEST_F(SharedMemoryTurns, ANoteSavedByOneAgentIsFoundByAnother) {
  auto a = agent("a");
  auto b = agent("b");
  auto ca = start(*a);
  auto cb = start(*b);
  ASSERT_TRUE(ca && cb);
  for (const char* tool :
       {"remember_shared", "search_shared_memory", "edit_shared_memory", "forget_shared"}) {
    EXPECT_TRUE(offers(*ca, tool)) << tool;
  }

  turn_with_call(*ca, "remember_shared", {{"content", "The staging database is db-7."}});
  EXPECT_NE(last_tool_result().find("Saved to shared memory as shared #1."), std::string::npos)
      << last_tool_result();
  EXPECT_EQ(shared_->stats().value().notes, 1u);

  // The second agent has its own runtime, connection and session, so the note can reach it only
  // through the shared store. The mock serves both agents, but the first turn has ended, so the
  // last request is now this agent's.
  turn_with_call(*cb, "search_shared_memory", {{"query", "staging database"}});
  const std::string found = last_tool_result();
  EXPECT_NE(found.find("Found 1 shared memory/memories:"), std::string::npos) << found;
  EXPECT_NE(found.find("[shared #1] "), std::string::npos) << found;
  EXPECT_NE(found.find("The staging database is db-7."), std::string::npos) << found;
}

TEST_F(SharedMemoryTurns, TheSwitchReachesARunningAgentWhenItRestarts) {
  auto a = agent("a");
  // agent() turns the switch on, so it is cleared here before the first start.
  a->shared_memory_enabled->store(false);
  auto c = start(*a);
  ASSERT_TRUE(c);
  EXPECT_FALSE(offers(*c, "remember_shared"));

  a->shared_memory_enabled->store(true);
  EXPECT_FALSE(offers(*c, "remember_shared"));  // not before the engine is rebuilt
  ASSERT_TRUE(c->restart(dog_.token()));
  EXPECT_TRUE(offers(*c, "search_shared_memory"));

  a->shared_memory_enabled->store(false);
  ASSERT_TRUE(c->restart(dog_.token()));
  EXPECT_FALSE(offers(*c, "search_shared_memory"));
  EXPECT_TRUE(offers(*c, "search_memory"));  // the agent's own memory stays
}

}  // namespace
}  // namespace quillmar::app
