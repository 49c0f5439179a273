/*
 * Checks that a command's reply reaches its sink once, whichever copy answers, and that argument
 * text is parsed strictly. The reply tests pass a Sunk's sink to an IpcReply, then compare the
 * answers gathered. The last test runs a table of texts through IpcArgs::parse.
 */
#include "app/shell/ipc.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillmar::app::shell {
namespace {

struct Sunk {
  std::vector<IpcAnswer> answers;
  IpcReply::Sink sink() {
    // Captures `this`, so the Sunk must outlive each reply using it: one dropped unanswered still
    // calls the sink.
    return [this](IpcAnswer a) { answers.push_back(std::move(a)); };
  }
};

TEST(IpcReply, FirstAnswerOfAnyCopyWins) {
  Sunk sunk;
  IpcReply reply("list_agents", sunk.sink());
  IpcReply copy = reply;
  EXPECT_FALSE(copy.answered());
  EXPECT_TRUE(copy.resolve(Json{{"a", 1}, {"b", "\xff"}}));
  EXPECT_TRUE(reply.answered());
  EXPECT_FALSE(reply.reject(Json("late")));
  EXPECT_FALSE(copy.resolve(nullptr));
  ASSERT_EQ(sunk.answers.size(), 1u);
  EXPECT_TRUE(sunk.answers[0].ok);
  // The lone byte FF is not valid UTF-8 and comes out as U+FFFD, bytes EF BF BD.
  EXPECT_EQ(sunk.answers[0].json, "{\"a\":1,\"b\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(reply.command(), "list_agents");
}

TEST(IpcReply, RejectionCarriesTheErrorValue) {
  Sunk sunk;
  {
    IpcReply reply("x", sunk.sink());
    reply.reject(Json{{"kind", "not_found"}, {"message", "no such agent"}});
  }
  ASSERT_EQ(sunk.answers.size(), 1u);
  EXPECT_FALSE(sunk.answers[0].ok);
  EXPECT_EQ(sunk.answers[0].json, R"({"kind":"not_found","message":"no such agent"})");
}

TEST(IpcReply, ForgottenReplyIsRejectedOnceWhenTheLastCopyGoes) {
  Sunk sunk;
  {
    IpcReply reply("send_prompt", sunk.sink());
    // The thread's copy is gone after this line, yet nothing is rejected while `reply` still
    // lives.
    std::thread([copy = reply] {}).join();
    EXPECT_TRUE(sunk.answers.empty());
  }
  ASSERT_EQ(sunk.answers.size(), 1u);
  EXPECT_FALSE(sunk.answers[0].ok);
  EXPECT_EQ(sunk.answers[0].json, "\"command handler for `send_prompt` ended without answering\"");
}

TEST(IpcReply, CommandNotFoundText) {
  EXPECT_EQ(command_not_found("list_agent"), Json("Command list_agent not found"));
}

TEST(IpcArgs, ParsesStrictlyAndKeepsTheText) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // the reader's text when !ok
  };
  // Columns count from 1: in `{"a":1} x` the object fills 1 to 7 and the space 8, so x is reported
  // at 9.
  const Case cases[] = {
      {"", true, ""},  // a command without arguments
      {R"({"profileId":"a","n":[1,2]})", true, ""},
      {"{\"a\":1,\"a\":2}", true, ""},  // duplicates are for decoders to refuse
      {"{", false, "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1} x", false, "trailing characters at line 1 column 9"},
      {"\xEF\xBB\xBF{}", false, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = IpcArgs::parse(c.text);
    // A mismatch must end the test here, since the lines below read error() or the value according
    // to `c.ok`.
    ASSERT_EQ(args.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(args.error().to_string(), c.error);
      continue;
    }
    EXPECT_EQ(args->text(), c.text.empty() ? "{}" : c.text);
    EXPECT_TRUE(args->value().is_object());
    IpcArgs copy = *args;  // shares the parse, usable on another thread
    std::thread([copy] { EXPECT_TRUE(copy.value().is_object()); }).join();
  }
}

}  // namespace
}  // namespace quillmar::app::shell
