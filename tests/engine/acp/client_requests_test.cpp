/*
 * Checks what an agent asks of its client while a turn runs: reading and writing files, asking
 * permission for a tool call, and choosing the ids under which calls are shown. The fixture joins
 * a JSON-RPC connection to a scripted client over an in-memory pipe. A test sets the client's
 * answer, calls an adapter, which blocks until it has an outcome, and then compares both the
 * outcome and the requests the client recorded. Adapters built in one test share that connection,
 * so the client's record grows through the whole test. The tests of ids and of capability decoding
 * need no connection.
 */
#include "engine/acp/client_requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <thread>

#include "../agent/test_tools.hpp"
#include "acp_test_support.hpp"
#include "engine/tools/registry.hpp"
#include "testing/deep_json.hpp"

namespace quillmar::acp_test {
namespace {

using qm::jsonrpc::JsonRpcError;

// The flags are put in with one replace() of the whole set. `terminal` is not set here and keeps
// its default, as no adapter in these tests depends on it.
std::shared_ptr<ClientCapabilitiesRecord> capabilities(bool read, bool write) {
  auto record = std::make_shared<ClientCapabilitiesRecord>();
  ClientCapabilities caps;
  caps.read_text_file = read;
  caps.write_text_file = write;
  record->replace(caps);
  return record;
}

// The agent end of a connection (no handlers of its own) facing a scripted
// client, as a prompt turn's adapters see it.
class ClientRequestsTest : public ::testing::Test {
 protected:
  // The pipe gives both ends at once, so each side owns its end before either is started. Both are
  // running when a test body begins, and a test may send at once.
  ClientRequestsTest() {
    auto [agent_end, client_end] = qm::make_duplex_pipe();
    agent_ = std::make_shared<JsonRpcConnection>(
        qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))));
    client_.emplace(std::move(client_end));
    agent_->start();
    client_->start();
  }
  // The agent's end is closed and the client destroyed before the wait, so neither side is still
  // in use while the connection winds down. The wait has a limit, so a connection that never
  // finishes fails the test and does not hang it. EXPECT is used because GoogleTest's fatal
  // assertions cannot be used in a destructor.
  ~ClientRequestsTest() override {
    agent_->close();
    client_.reset();
    EXPECT_TRUE(agent_->wait_finished_until(qm::SteadyClock::now() + Watchdog::kLimit, {}));
  }

  // Each call makes a new capabilities record, so adapters with different flags can be built one
  // after another in a test without changing each other.
  AcpFileSystem file_system(bool read, bool write) {
    return AcpFileSystem("s1", agent_, capabilities(read, write));
  }
  AcpPermissionHandler permission_handler() {
    // Only write_file is registered, with the traits of an edit tool. Any other name, such as
    // "mystery", is therefore a tool the handler cannot look up.
    auto registry = std::make_shared<ToolRegistry>();
    registry->insert(test::fake_tool("write_file", edit_tool_traits()));
    return AcpPermissionHandler("s1", agent_, registry);
  }

  std::shared_ptr<JsonRpcConnection> agent_;
  // Optional, so that it can be built in the constructor's body once the pipe exists, and
  // destroyed at a chosen point of the destructor.
  std::optional<ScriptedClient> client_;
};

TEST_F(ClientRequestsTest, FileRequestsCarryOnlyTheGivenKeysAndReturnTheClientsText) {
  client_->set_answer([](const Received& r, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    // Line breaks, leading spaces and a two-byte UTF-8 character have to come back byte for byte.
    if (r.method == "fs/read_text_file") return Json{{"content", "one\n  two\n\xc3\xa9"}};
    return Json::object();
  });
  auto fs = file_system(true, true);

  auto whole = fs.read_text_file("/w/a.txt", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(*whole, std::optional<std::string>("one\n  two\n\xc3\xa9"));
  auto part = fs.read_text_file("/w/a.txt", 3, 10, {});
  ASSERT_TRUE(part);
  // A limit without a line: the two are independent, and giving one must not bring in a default
  // for the other.
  auto only_limit = fs.read_text_file("/w/a.txt", std::nullopt, 5, {});
  ASSERT_TRUE(only_limit);
  auto written = fs.write_text_file("/w/b.txt", "new text", {});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, FileWrite::Written);

  auto seen = client_->received();
  ASSERT_EQ(seen.size(), 4u);
  // Comparing the dumped text fixes the order of the keys too, and shows that an argument not
  // given is absent and not sent as null.
  EXPECT_EQ(seen[0].params.dump(), R"({"sessionId":"s1","path":"/w/a.txt"})");
  EXPECT_EQ(seen[1].params.dump(), R"({"sessionId":"s1","path":"/w/a.txt","line":3,"limit":10})");
  EXPECT_EQ(seen[2].params.dump(), R"({"sessionId":"s1","path":"/w/a.txt","limit":5})");
  EXPECT_EQ(seen[3].method, "fs/write_text_file");
  EXPECT_EQ(seen[3].params.dump(), R"({"sessionId":"s1","path":"/w/b.txt","content":"new text"})");
}

TEST_F(ClientRequestsTest, UndeclaredFileCapabilitiesSendNothing) {
  client_->set_answer([](const Received& r, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    if (r.method == "fs/read_text_file") return Json{{"content", "x"}};
    return Json::object();
  });
  struct Case {
    bool read, write;
  };
  // Both flags set is the case of the test above. The mixed cases show that each flag governs its
  // own method only.
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "read " << c.read << " write " << c.write);
    // The client's record still holds the requests of earlier rounds, so this round's are counted
    // from here.
    auto before = client_->received().size();
    auto fs = file_system(c.read, c.write);
    auto read = fs.read_text_file("/w/a.txt", std::nullopt, std::nullopt, {});
    auto write = fs.write_text_file("/w/a.txt", "x", {});
    // A missing capability is not an error: the read succeeds with an empty optional, and the
    // write succeeds with NotSupported.
    ASSERT_TRUE(read);
    ASSERT_TRUE(write);
    EXPECT_EQ(read->has_value(), c.read);
    EXPECT_EQ(*write, c.write ? FileWrite::Written : FileWrite::NotSupported);
    auto seen = client_->received();
    // The two flags add up as integers: no request for {false, false}, one for each of the other
    // cases. This is asserted before the record is indexed below.
    ASSERT_EQ(seen.size() - before, static_cast<std::size_t>(c.read + c.write));
    if (c.read) {
      EXPECT_EQ(seen[before].method, "fs/read_text_file");
    }
    if (c.write) {
      EXPECT_EQ(seen.back().method, "fs/write_text_file");
    }
  }
}

// A client that passes the path to the system would have it cut at the NUL
// byte and reach another file than the one the engine checked.
TEST_F(ClientRequestsTest, PathsHoldingANulByteAreNeverSent) {
  // The client would answer these requests with success, so a path that did get through could not
  // pass for a refusal.
  client_->set_answer([](const Received& r, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    if (r.method == "fs/read_text_file") return Json{{"content", "root:x:0:0"}};
    return Json::object();
  });
  auto fs = file_system(true, true);
  // The length is given because a string built from a plain literal would end at the NUL.
  // "/w/link_passwd" is 14 bytes, and the NUL is the 15th.
  const std::string path("/w/link_passwd\0", 15);

  auto read = fs.read_text_file(path, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(EngineErrorKind::Other));
  EXPECT_EQ(read.error().display(), "fs/read_text_file failed: the path contains a NUL byte");
  auto write = fs.write_text_file(path, "x", {});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().display(), "fs/write_text_file failed: the path contains a NUL byte");

  // The connection is still in use; only the clean path reached the client.
  ASSERT_TRUE(fs.read_text_file("/w/a.txt", std::nullopt, std::nullopt, {}));
  auto seen = client_->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params["path"], "/w/a.txt");
}

TEST_F(ClientRequestsTest, FailedFileRequestsNameTheMethodAndTheProtocolError) {
  client_->set_answer([](const Received& r, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    if (r.method == "fs/read_text_file") {
      // A successful answer as far as the protocol goes, but without the member the read needs, so
      // the failure arises while decoding it.
      if (r.params["path"] == "/malformed") return Json{{"text", "no content member"}};
      // The error's data is shown after its message, as JSON indented by two spaces.
      return qm::Unexpected{JsonRpcError{-32000, "denied", Json{{"path", r.params["path"]}}}};
    }
    return qm::Unexpected{JsonRpcError{-32001, "", std::nullopt}};
  });
  auto fs = file_system(true, true);

  auto read = fs.read_text_file("/secret", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(EngineErrorKind::Other));
  EXPECT_EQ(read.error().display(),
            "fs/read_text_file failed: denied: {\n  \"path\": \"/secret\"\n}");

  // An error without a message shows its code.
  auto write = fs.write_text_file("/w/a.txt", "x", {});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().display(), "fs/write_text_file failed: -32001");

  auto malformed = fs.read_text_file("/malformed", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(malformed);
  // rfind from position 0 tests for a prefix. What the decoder says after it is left open.
  EXPECT_EQ(malformed.error().display().rfind("fs/read_text_file failed: Parse error: ", 0), 0u)
      << malformed.error().display();

  agent_->close();
  // Waiting until the connection has closed makes the next read fail on sending. Without the wait
  // the read could race with the close and end in another error.
  ASSERT_TRUE(agent_->wait_closed_until(client_->watchdog().deadline(), {}));
  auto after_close = fs.read_text_file("/w/a.txt", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().display(),
            "fs/read_text_file failed: Internal error: \"failed to send outgoing request "
            "`fs/read_text_file`\"");
}

TEST_F(ClientRequestsTest, PermissionRequestDescribesTheCallAndOffersFourOptions) {
  // The decision does not matter here, as only the requests are looked at. Any valid answer lets
  // request() return.
  client_->set_answer([](const Received&, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    return Json{{"outcome", {{"outcome", "cancelled"}}}};
  });
  auto handler = permission_handler();

  // The last field names the subagent that asks. It goes into both the shown id ("c1" becomes
  // "subagent:reviewer:c1") and the title; without it, as in the next call, both stay plain.
  handler.request({"c1", "write_file", R"({"path":"a.txt","content":"x"})", "reviewer"}, {});
  handler.request({"c2", "mystery", "not json", std::nullopt}, {});

  auto seen = client_->received("session/request_permission");
  ASSERT_EQ(seen.size(), 2u);
  const std::string options =
      R"("options":[{"optionId":"allow_once","name":"Allow Once","kind":"allow_once"},)"
      R"({"optionId":"allow_always","name":"Allow Always","kind":"allow_always"},)"
      R"({"optionId":"reject_once","name":"Reject Once","kind":"reject_once"},)"
      R"({"optionId":"reject_always","name":"Reject Always","kind":"reject_always"}])";
  // The second line needs the raw-string delimiter j, because its text holds a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(seen[0].params.dump(),
            R"({"sessionId":"s1","toolCall":{"toolCallId":"subagent:reviewer:c1","kind":"edit",)"
            R"j("status":"pending","title":"write_file (subagent 'reviewer')",)j"
            R"("rawInput":{"path":"a.txt","content":"x"}},)" +
                options + "}");
  // An unknown tool is of kind other; arguments that are not JSON are left out.
  EXPECT_EQ(seen[1].params.dump(),
            R"({"sessionId":"s1","toolCall":{"toolCallId":"c2","kind":"other",)"
            R"("status":"pending","title":"mystery"},)" +
                options + "}");
}

// Arguments nested deeper than a client can read inside the request are left
// out like any other unusable arguments, however deep; at the limit they
// still go, and the client reads the request.
TEST_F(ClientRequestsTest, PermissionRequestLeavesOutArgumentsNestedTooDeep) {
  client_->set_answer([](const Received&, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    return Json{{"outcome", {{"outcome", "cancelled"}}}};
  });
  auto handler = permission_handler();
  // The depth counts from the whole message. 124 arrays in one object make 125 levels, and the
  // message, its params and toolCall add three, giving 128. One more array makes 129, and the
  // arguments are left out.
  const std::string at_limit = R"({"path":)" + qm::testing::nested_arrays(124) + "}";
  const std::string too_deep = R"({"path":)" + qm::testing::nested_arrays(125) + "}";
  // A request the client could not read would never be answered.
  const std::stop_token bounded = client_->watchdog().token();
  handler.request({"c1", "write_file", at_limit, std::nullopt}, bounded);
  handler.request({"c2", "write_file", too_deep, std::nullopt}, bounded);
  handler.request({"c3", "write_file", qm::testing::nested_objects(200'000), std::nullopt},
                  bounded);

  auto seen = client_->received("session/request_permission");
  ASSERT_EQ(seen.size(), 3u);
  // Compared inside EXPECT_TRUE so that a failure does not print the deeply nested text.
  EXPECT_TRUE(seen[0].params["toolCall"]["rawInput"].dump() == at_limit);
  for (std::size_t i : {1u, 2u}) {
    const Json& call = seen[i].params["toolCall"];
    EXPECT_EQ(call["toolCallId"], "c" + std::to_string(i + 1));
    EXPECT_FALSE(call.contains("rawInput"));
  }
}

TEST_F(ClientRequestsTest, PermissionAnswersMapToDecisions) {
  struct Case {
    const char* name;
    // A Result and not plain JSON, so that a case can also be an error answer from the client.
    qm::Result<Json, JsonRpcError> answer;
    PermissionDecision expected;
  };
  auto selected = [](const char* id) {
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}};
  };
  std::vector<Case> cases;
  cases.push_back({"allow once", selected("allow_once"), PermissionDecision::AllowOnce});
  cases.push_back({"allow always", selected("allow_always"), PermissionDecision::AllowAlways});
  cases.push_back({"reject always", selected("reject_always"), PermissionDecision::RejectAlways});
  // From here on the expected decision is RejectOnce. Only an exact, case-sensitive option id
  // gives another one; whatever cannot be understood counts as a refusal of this one call.
  cases.push_back({"reject once", selected("reject_once"), PermissionDecision::RejectOnce});
  cases.push_back({"other case", selected("Allow_Once"), PermissionDecision::RejectOnce});
  cases.push_back({"unknown option", selected("yes please"), PermissionDecision::RejectOnce});
  cases.push_back(
      {"cancelled", Json{{"outcome", {{"outcome", "cancelled"}}}}, PermissionDecision::RejectOnce});
  cases.push_back({"no outcome", Json::object(), PermissionDecision::RejectOnce});
  cases.push_back({"error answer", qm::Unexpected{qm::jsonrpc::internal_error()},
                   PermissionDecision::RejectOnce});

  auto handler = permission_handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by reference. request() returns only once it has its answer, so the
    // case is still alive when the client reads it.
    client_->set_answer([&](const Received&, std::stop_token) { return c.answer; });
    EXPECT_EQ(handler.request({"c1", "write_file", "{}", std::nullopt}, {}), c.expected);
  }
}

TEST_F(ClientRequestsTest, PendingPermissionIsRejectedWhenTheConnectionCloses) {
  client_->set_answer([](const Received&, std::stop_token stop) -> qm::Result<Json, JsonRpcError> {
    wait_for_stop(stop);  // never answers; the connection ends meanwhile
    // Should this answer still be taken after the close, the decision would be AllowOnce and the
    // test would fail.
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}};
  });
  auto handler = permission_handler();
  // request() blocks until it is decided, so it runs on a thread of its own while this one closes
  // the connection.
  auto decision = std::async(std::launch::async, [&] {
    return handler.request({"c1", "write_file", "{}", std::nullopt}, {});
  });
  // The close must meet a request already waiting for its answer, not one still to be sent.
  ASSERT_TRUE(client_->wait_for("session/request_permission", 1));
  client_->connection().close();
  // get() has no time limit, so the bounded wait comes first.
  ASSERT_EQ(decision.wait_until(client_->watchdog().deadline()), std::future_status::ready);
  EXPECT_EQ(decision.get(), PermissionDecision::RejectOnce);
}

TEST_F(ClientRequestsTest, StoppedRequestsGiveUpAndIgnoreLateAnswers) {
  std::promise<void> release;
  // A shared future, because the answer function runs once for each of the two requests and both
  // have to wait for the same release.
  auto released = release.get_future().share();
  client_->set_answer(
      [released](const Received& r, std::stop_token) -> qm::Result<Json, JsonRpcError> {
        // The stop token is ignored on purpose, so that the answers are late. The limit keeps a
        // failed test from holding the client forever.
        released.wait_for(Watchdog::kLimit);
        if (r.method == "fs/read_text_file") return Json{{"content", "late"}};
        return Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow_always"}}}};
      });
  auto handler = permission_handler();
  auto fs = file_system(true, true);
  std::stop_source stop;
  auto decision = std::async(std::launch::async, [&] {
    return handler.request({"c1", "write_file", "{}", std::nullopt}, stop.get_token());
  });
  auto read = std::async(std::launch::async, [&] {
    return fs.read_text_file("/w/a.txt", std::nullopt, std::nullopt, stop.get_token());
  });
  // Both requests must have reached the client before the stop, or they might be given up before
  // they are sent. The second arrives while the first is still unanswered.
  ASSERT_TRUE(client_->wait_for("session/request_permission", 1));
  ASSERT_TRUE(client_->wait_for("fs/read_text_file", 1));
  stop.request_stop();
  // If the stop were ignored, this would return after the client's hold ran out, with AllowAlways.
  // A stopped permission request yields a decision, while a stopped read yields an error.
  EXPECT_EQ(decision.get(), PermissionDecision::RejectOnce);
  auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "fs/read_text_file failed: Internal error: \"request `fs/read_text_file` was "
            "cancelled\"");

  // The late answers find nobody waiting; the connection goes on working.
  release.set_value();
  // The late answers may still be on their way when this one is set. The next read must get
  // "fresh", so an answer must be matched to its own request.
  client_->set_answer([](const Received&, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    return Json{{"content", "fresh"}};
  });
  auto again = fs.read_text_file("/w/a.txt", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(again) << again.error().display();
  // The first star opens the Result, the second the optional text inside it.
  EXPECT_EQ(**again, "fresh");
}

// Running turns never show the same id; a turn shows one id per call
// throughout, and gives its ids back when it ends.
TEST(TurnToolCallIdsTest, RunningTurnsShowDistinctIdsAndGiveThemBack) {
  // Held by pointer so that each turn can be ended at a chosen line with reset(). Ids in use are
  // shared among all living turns: the second one gets call_0#2 because the first holds call_0.
  auto first = std::make_unique<TurnToolCallIds>();
  auto second = std::make_unique<TurnToolCallIds>();
  EXPECT_EQ(first->shown("call_0", 0), "call_0");
  EXPECT_EQ(second->shown("call_0", 0), "call_0#2");
  EXPECT_EQ(first->shown("call_0", 0), "call_0");
  EXPECT_EQ(second->shown("call_0", 0), "call_0#2");
  // A provider id that looks like a shown one is numbered on, not stacked.
  EXPECT_EQ(first->shown("call_0#2", 1), "call_0#3");
  EXPECT_EQ(second->started("subagent:a:call_0"), "subagent:a:call_0");
  EXPECT_EQ(first->started("subagent:a:call_0"), "subagent:a:call_0#2");

  first.reset();
  auto third = std::make_unique<TurnToolCallIds>();
  // call_0 is free again as soon as the first turn ends, although the second is still running and
  // holds call_0#2.
  EXPECT_EQ(third->shown("call_0", 0), "call_0");
  second.reset();
  third.reset();
  // With all turns gone, call_0#2 is an ordinary free id and is shown unchanged.
  EXPECT_EQ(TurnToolCallIds().shown("call_0#2", 0), "call_0#2");
}

// Within a turn every call under one provider id gets an id of its own,
// whether the calls share a reply or not, and each keeps it: its result and
// its permission request, asked for by its position, find its own id, not
// that of the latest call under the same provider id. Every id is given
// back at the end.
TEST(TurnToolCallIdsTest, EachCallOfATurnKeepsAnIdOfItsOwn) {
  auto turn = std::make_unique<TurnToolCallIds>();
  // The position tells calls under one provider id apart: a new position takes a new id, and a
  // known one gives back the id it already has.
  EXPECT_EQ(turn->shown("call_0", 0), "call_0");
  EXPECT_EQ(turn->shown("call_0", 1), "call_0#2");
  EXPECT_EQ(turn->shown("call_0", 2), "call_0#3");
  EXPECT_EQ(turn->shown("call_0", 0), "call_0");
  EXPECT_EQ(turn->shown("call_0", 1), "call_0#2");
  EXPECT_EQ(turn->shown("call_0", 2), "call_0#3");
  // Two subagent runs asking under one prefixed id at once.
  EXPECT_EQ(turn->started("subagent:a:call_0"), "subagent:a:call_0");
  EXPECT_EQ(turn->started("subagent:a:call_0"), "subagent:a:call_0#2");
  turn.reset();
  TurnToolCallIds next;
  std::uint64_t position = 0;
  // An id still held would come back with a higher number. Each gets its own position, so each is
  // a separate call asking for exactly that id.
  for (const char* id : {"call_0", "call_0#2", "call_0#3", "subagent:a:call_0#2"})
    EXPECT_EQ(next.shown(id, position++), id);
}

// One scheme for every id shown twice: numbered on from the number it
// carries, never a second suffix on the first.
TEST(TurnToolCallIdsTest, AnIdShownTwiceIsNumberedOnFromItsOwnNumber) {
  struct Case {
    const char* id;
    std::vector<std::string> taken;
    const char* shown;
  };
  // Numbering starts at 2 and goes up to the first free number: with call_0, call_0#2 and call_0#3
  // taken, the result is call_0#4. An ending counts as a number only if numbering could have
  // produced it, so #1, a leading zero, and a value too large for 64 bits stay in the id and get a
  // suffix behind them. The part before the # may be empty.
  const Case cases[] = {
      {"call_0", {}, "call_0"},
      {"call_0", {"call_0"}, "call_0#2"},
      {"call_0", {"call_0", "call_0#2", "call_0#3"}, "call_0#4"},
      {"call_0#2", {"call_0#2"}, "call_0#3"},
      {"call_0#2", {"call_0#2", "call_0#3"}, "call_0#4"},
      // Free numbers below the one it carries are other calls' to take.
      {"call_0#5", {"call_0#5"}, "call_0#6"},
      // Endings that no numbering of ours gives are part of the id.
      {"a#1", {"a#1"}, "a#1#2"},
      {"a#02", {"a#02"}, "a#02#2"},
      {"a#x", {"a#x"}, "a#x#2"},
      {"a#", {"a#"}, "a##2"},
      {"#3", {"#3"}, "#4"},
      {"a#99999999999999999999", {"a#99999999999999999999"}, "a#99999999999999999999#2"},
  };
  for (const auto& c : cases) {
    auto taken = [&](std::string_view id) {
      return std::find(c.taken.begin(), c.taken.end(), id) != c.taken.end();
    };
    EXPECT_EQ(free_tool_call_id(c.id, taken), c.shown) << c.id;
  }
}

TEST(ClientCapabilitiesTest, DecodingKeepsTheObjectAndDefaultsMissingFlags) {
  auto decode = [](std::string_view text) {
    return qm::json::decode_text(text, decode_client_capabilities);
  };
  auto full = decode(R"({"fs":{"readTextFile":true,"_meta":{}},"terminal":true,"_meta":{"x":1}})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_TRUE(full->read_text_file);
  EXPECT_FALSE(full->write_text_file);
  EXPECT_TRUE(full->terminal);
  // The object is kept as it was sent: unknown members stay, and the missing writeTextFile is not
  // filled in, though its flag reads false.
  EXPECT_EQ(full->raw.dump(),
            R"({"fs":{"readTextFile":true,"_meta":{}},"terminal":true,"_meta":{"x":1}})");

  auto empty = decode("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->read_text_file || empty->write_text_file || empty->terminal);

  // A flag of the wrong type is an error and is not taken as false.
  auto wrong = decode(R"({"fs":{"writeTextFile":"yes"}})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("expected a boolean"), std::string::npos)
      << wrong.error().to_string();

  // Before any client has declared something, nothing is permitted. Here the raw object spells out
  // the defaults, as there is no sent text to keep.
  ClientCapabilitiesRecord record;
  EXPECT_FALSE(record.can_read_text_file());
  EXPECT_FALSE(record.can_write_text_file());
  EXPECT_EQ(record.get().raw.dump(),
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false})");
}

}  // namespace
}  // namespace quillmar::acp_test
