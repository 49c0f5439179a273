// What a running turn has streamed, given to a chat that joins it midway:
// the record against the items, and its place among them in every
// listener's stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/dto/events.hpp"
#include "app/event_hub.hpp"
#include "app/shell/allocator.hpp"
#include "support/json_writer.hpp"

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

// The record is written from the pieces the text is kept in: it reads as
// the whole text written at once would, whichever piece a character or an
// ill-formed byte falls across.
TEST_F(RunningRepliesTest, ARecordReadsAsTheWholeTextWhereverItsPiecesAreCut) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string grin = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  // Long enough to cross several pieces, with characters across each cut.
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += (i % 7 == 0 ? grin : i % 5 == 0 ? euro : "ab");
  std::vector<std::string> long_chunks;
  for (std::size_t at = 0; at < long_text.size(); at += 97)
    long_chunks.push_back(long_text.substr(at, 97));
  const Case cases[] = {
      {"characters cut between chunks",
       {std::string(255, 'a') + "\xC3", "\xA9" + euro.substr(0, 1), euro.substr(1) + grin}},
      {"a lone continuation byte at a cut", {std::string(256, 'b'), "\x80\x80z"}},
      {"a truncated sequence before a cut", {std::string(254, 'c') + "\xE2\x82", "z", "\xF0"}},
      {"a lead byte followed by another lead", {std::string(255, 'd') + "\xE2", "\xC3\xA9"}},
      {"quotes, back slashes and controls", {std::string(250, 'e') + "\"\\\n\t\x01", "\x1F end"}},
      {"a long text", long_chunks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t turn = replies_.started();
    std::string whole;
    for (const auto& chunk : c.chunks) {
      stream(turn, "s1", stream::Chunk{chunk, false});
      whole += chunk;
    }
    stream(turn, "s1", stream::ToolCallStarted{"t1", "read_file", Json{{"path", "\xE2\x82"}}});
    stream(turn, "s1", stream::ToolUpdate{"t1", "completed", Json(whole.substr(0, 300))});
    listener_->take();
    replies_.emit_so_far(&hub_, kConnection, "s1");
    replies_.finished(turn, kConnection, "s1");
    const auto batch = listener_->take();
    ASSERT_EQ(batch.events.size(), 1u);
    Json blocks = Json::array();
    blocks.push_back(Json{{"kind", "text"}, {"text", whole}});
    blocks.push_back(Json{{"kind", "tool"},
                          {"toolCallId", "t1"},
                          {"name", "read_file"},
                          {"input", Json{{"path", "\xE2\x82"}}},
                          {"status", "completed"},
                          {"output", whole.substr(0, 300)}});
    EXPECT_EQ(batch.events[0].data,
              qm::json::dump(dto::encode(dto::ReplySoFarPayload{kConnection, "s1", blocks})));
  }
}

// A large reply's record is written while other chats stream: their items
// go out meanwhile, and the opened chat's own items wait to follow its
// record.
TEST(RunningRepliesLargeTest, ALargeRecordHoldsUpNoOtherChat) {
  shell::EventHub hub({.max_queued_events = 1 << 20, .max_queued_bytes = std::size_t{1} << 30});
  auto listener = hub.subscribe([] {});
  RunningReplies replies;
  const std::uint64_t large = replies.started();
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 48; ++i)
    replies.streamed(large, &hub, kConnection, "big", stream::Chunk{piece, false});
  const std::uint64_t other = replies.started();
  listener->take();

  // Whether the record of "big" is being written now: an event of its
  // session given to emit_in_order then waits for it.
  auto writing = [&] {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    replies.emit_in_order(kConnection, "big", [ran] { *ran = true; });
    return !ran->load();
  };
  // A round is settled once another chat streamed while the record was
  // written, before and after its item; the record may also be written too
  // soon for that, and the round is then taken again.
  bool settled = false;
  for (int round = 0; round < 20 && !settled; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> opened = false;
    std::jthread opener([&] {
      replies.emit_so_far(&hub, kConnection, "big");
      opened = true;
    });
    bool seen_writing = false;
    while (!seen_writing && !opened) seen_writing = writing();
    if (!seen_writing) {
      opener.join();
      listener->take();
      continue;
    }
    replies.streamed(other, &hub, kConnection, "small", stream::Chunk{"word", false});
    replies.streamed(large, &hub, kConnection, "big", stream::Chunk{"more", false});
    settled = writing();
    opener.join();
    const auto events = listener->take().events;
    if (!settled) continue;
    // The other chat's word went out before the record; the opened chat's
    // went out after it.
    std::vector<std::string> order;
    for (const auto& e : events) {
      // The record's payload is large: only its head is read.
      const Json head =
          Json::parse(e.data.substr(0, e.data.find(",\"", e.data.find("sessionId"))) + "}");
      order.push_back(e.name + " " + head.at("sessionId").get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{std::string(kStreamChunkEvent) + " small",
                                               std::string(kStreamSoFarEvent) + " big",
                                               std::string(kStreamChunkEvent) + " big"}));
  }
  EXPECT_TRUE(settled) << "no record was ever seen being written while others streamed";
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// A running reply is held about once, and two pages that open its chat at
// once (each record taken by a listener that keeps up) add about one more
// copy while its record is written; nothing of it stays once it ends.
TEST(RunningRepliesLargeTest, ALargeReplyAndItsRecordsStayWithinTwiceItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the C library's allocator and hold what is freed";
#endif
  // Only the peak from here on counts.
  auto reset_peak = [] {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
  };
  if (!reset_peak()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  shell::tune_allocator();
  constexpr long kReplyKib = 64 * 1024;
  shell::EventHub hub;
  std::unique_ptr<shell::EventSubscription> listener;
  std::atomic<int> records = 0;
  listener = hub.subscribe([&] {
    for (const auto& e : listener->take_shared().events)
      if (e.name == kStreamSoFarEvent) ++records;
  });
  RunningReplies replies;
  const long base = status_kib("VmRSS:");
  const std::uint64_t turn = replies.started();
  const std::string chunk(4096, 'x');
  for (long i = 0; i < kReplyKib / 4; ++i)
    replies.streamed(turn, &hub, kConnection, "s1", stream::Chunk{chunk, false});
  ASSERT_TRUE(reset_peak());
  {
    std::jthread first([&] { replies.emit_so_far(&hub, kConnection, "s1"); });
    std::jthread second([&] { replies.emit_so_far(&hub, kConnection, "s1"); });
  }
  EXPECT_GE(records.load(), 1);
  // About 2: the reply, and the one record written for both pages.
  EXPECT_LT(status_kib("VmHWM:") - base, 3 * kReplyKib);
  replies.finished(turn, kConnection, "s1");
  EXPECT_LT(status_kib("VmRSS:") - base, kReplyKib / 4);
}

}  // namespace
}  // namespace quillmar::app::commands
