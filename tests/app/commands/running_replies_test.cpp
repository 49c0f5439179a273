// What a running turn has streamed, given to a chat that joins it midway:
// the record against the items, and its place among them in every
// listener's stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/event_hub.hpp"

namespace quillmar::app::commands {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::IsEmpty;

const std::string kConnection = "local:a";

class RunningRepliesTest : public ::testing::Test {
 protected:
  // Everything the hub emitted so far, in order.
  std::vector<shell::Event> emitted() {
    auto batch = listener_->take();
    got_.insert(got_.end(), batch.events.begin(), batch.events.end());
    return got_;
  }
  // The payloads of the "stream:so_far" events emitted so far.
  std::vector<Json> so_far() {
    std::vector<Json> out;
    for (const auto& e : emitted())
      if (e.name == kStreamSoFarEvent) out.push_back(Json::parse(e.data));
    return out;
  }
  void stream(std::uint64_t turn, const std::string& session, StreamUpdate update) {
    replies_.streamed(turn, &hub_, kConnection, session, update);
  }

  shell::EventHub hub_;
  std::unique_ptr<shell::EventSubscription> listener_ = hub_.subscribe([] {});
  std::vector<shell::Event> got_;
  RunningReplies replies_;
};

TEST_F(RunningRepliesTest, RecordsTheReplyAsThePageBuildsItFromTheItems) {
  const std::uint64_t turn = replies_.started();
  stream(turn, "s1", stream::Chunk{"Let me ", true});
  stream(turn, "s1", stream::Chunk{"look.", true});
  stream(turn, "s1", stream::Chunk{"Reading ", false});
  stream(turn, "s1", stream::Chunk{"it.", false});
  stream(turn, "s1", stream::ToolCallStarted{"t1", "read_file", Json{{"path", "a.txt"}}});
  stream(turn, "s1", stream::ToolCallStarted{"t2", "list_directory", Json()});
  stream(turn, "s1", stream::ToolUpdate{"t1", "in_progress", Json()});
  stream(turn, "s1", stream::ToolUpdate{"t1", "completed", Json("two lines")});
  stream(turn, "s1", stream::Chunk{"Done.", false});
  // Another session's turn is its own.
  const std::uint64_t other = replies_.started();
  stream(other, "s2", stream::Chunk{"elsewhere", false});

  replies_.emit_so_far(&hub_, kConnection, "s1");
  const auto records = so_far();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("connectionId"), kConnection);
  EXPECT_EQ(records[0].at("sessionId"), "s1");
  EXPECT_EQ(records[0].at("blocks"), Json::parse(R"([
    {"kind": "thinking", "text": "Let me look."},
    {"kind": "text", "text": "Reading it."},
    {"kind": "tool", "toolCallId": "t1", "name": "read_file", "input": {"path": "a.txt"},
     "status": "completed", "output": "two lines"},
    {"kind": "tool", "toolCallId": "t2", "name": "list_directory", "input": null,
     "status": null, "output": null},
    {"kind": "text", "text": "Done."}
  ])"));
  // Each item went out as its own event too, in order.
  const auto all = emitted();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0].name, kStreamChunkEvent);
  EXPECT_EQ(all[4].name, kStreamToolCallEvent);
  EXPECT_EQ(all[7].name, kStreamToolUpdateEvent);
  EXPECT_EQ(all.back().name, kStreamSoFarEvent);
}

TEST_F(RunningRepliesTest, KeepsTheRecordOfTheTurnThatStreamsUntilThatTurnEnds) {
  const std::uint64_t first = replies_.started();
  stream(first, "s1", stream::Chunk{"first", false});
  // A prompt sent meanwhile that never got a turn (the session was busy):
  // its end leaves the running turn's record alone.
  const std::uint64_t refused = replies_.started();
  replies_.finished(refused, kConnection, "s1");
  replies_.emit_so_far(&hub_, kConnection, "s1");
  replies_.finished(first, kConnection, "s1");
  // An item that comes after its turn's end records nothing.
  stream(first, "s1", stream::Chunk{"late", false});
  // Over: nothing to give, and the next turn starts afresh.
  replies_.emit_so_far(&hub_, kConnection, "s1");
  const std::uint64_t next = replies_.started();
  stream(next, "s1", stream::Chunk{"next", false});
  replies_.emit_so_far(&hub_, kConnection, "s1");

  const auto records = so_far();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("blocks"), Json::parse(R"([{"kind": "text", "text": "first"}])"));
  EXPECT_EQ(records[1].at("blocks"), Json::parse(R"([{"kind": "text", "text": "next"}])"));
  // No turn of it ever streamed here: nothing at all.
  replies_.emit_so_far(&hub_, kConnection, "never");
  EXPECT_EQ(so_far().size(), 2u);
}

TEST_F(RunningRepliesTest, ARecordTakenWhileTheReplyStreamsHoldsExactlyTheItemsBeforeIt) {
  const std::uint64_t turn = replies_.started();
  constexpr int kChunks = 4000;
  std::atomic<bool> done = false;
  std::latch both_running(2);
  stream(turn, "s1", stream::Chunk{"0 ", false});
  std::jthread writer([&] {
    both_running.arrive_and_wait();
    for (int i = 1; i < kChunks; ++i)
      stream(turn, "s1", stream::Chunk{std::to_string(i) + " ", false});
    done = true;
  });
  // Records taken as fast as they come, for as long as the reply streams
  // (at most as many as the hub keeps for a listener that does not read).
  std::jthread joiner([&] {
    both_running.arrive_and_wait();
    int taken = 0;
    do {
      replies_.emit_so_far(&hub_, kConnection, "s1");
    } while (++taken < 3000 && !done);
  });
  writer.join();
  joiner.join();

  // Read as a page does: the record takes the place of what it has, the
  // items add to it. It must end as the whole reply, each record equal to
  // the items before it.
  std::string items;
  std::string shown;
  int records = 0;
  for (const auto& e : emitted()) {
    const Json payload = Json::parse(e.data);
    if (e.name == kStreamChunkEvent) {
      items += payload.at("text").get<std::string>();
      shown += payload.at("text").get<std::string>();
      continue;
    }
    ASSERT_EQ(e.name, kStreamSoFarEvent);
    ++records;
    const Json& blocks = payload.at("blocks");
    const std::string recorded = blocks.empty() ? "" : blocks.at(0).at("text").get<std::string>();
    ASSERT_EQ(recorded, items) << "record " << records;
    shown = recorded;
  }
  EXPECT_GT(records, 0);
  std::string whole;
  for (int i = 0; i < kChunks; ++i) whole += std::to_string(i) + " ";
  EXPECT_EQ(shown, whole);
  EXPECT_THAT(listener_->take().events, IsEmpty());
}

}  // namespace
}  // namespace quillmar::app::commands
