#include "app/shell/ipc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmar::app::shell {
namespace {

struct Sunk {
  std::vector<IpcAnswer> answers;
  IpcReply::Sink sink() {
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

// Answers every call at once with its name and arguments, and records the
// order calls reached it; `during` runs inside the first call (a call that
// arrives while the held ones are handed on).
class Recorder final : public IpcHandler {
 public:
  void invoke(std::string command, IpcArgs args, IpcReply reply) override {
    seen.push_back(command);
    reply.resolve(Json{{"command", command}, {"args", std::string(args.text())}});
    if (auto f = std::exchange(during, nullptr)) f();
  }
  std::vector<std::string> seen;
  std::function<void()> during;
};

TEST(HeldUntilOpen, HoldsCallsUntilOpenThenHandsThemOnInOrder) {
  auto inner = std::make_shared<Recorder>();
  HeldUntilOpen gate(inner);
  Sunk sunk;
  auto call = [&](const std::string& command, std::string args) {
    gate.invoke(command, IpcArgs::parse(std::move(args)).value(), IpcReply(command, sunk.sink()));
  };
  call("get_onboarding_state", "");
  call("list_profiles", R"({"a": 1})");
  inner->during = [&] { call("list_servers", ""); };
  call("plugin:app|version", "");
  EXPECT_FALSE(gate.is_open());
  EXPECT_TRUE(inner->seen.empty()) << "a call went through before set-up had finished";
  EXPECT_TRUE(sunk.answers.empty());

  gate.open();
  EXPECT_TRUE(gate.is_open());
  // The one that came in while the held calls were handed on goes last.
  const std::vector<std::string> order = {"get_onboarding_state", "list_profiles",
                                          "plugin:app|version", "list_servers"};
  EXPECT_EQ(inner->seen, order);
  ASSERT_EQ(sunk.answers.size(), 4u);
  EXPECT_EQ(sunk.answers[1].json, R"({"command":"list_profiles","args":"{\"a\": 1}"})");

  // Open: straight through; opening again changes nothing.
  gate.open();
  call("list_connections", "");
  EXPECT_EQ(inner->seen.back(), "list_connections");
  EXPECT_EQ(inner->seen.size(), 5u);
}

TEST(HeldUntilOpen, AGateThatNeverOpensAnswersItsHeldCallsAsForgotten) {
  auto inner = std::make_shared<Recorder>();
  Sunk sunk;
  {
    HeldUntilOpen gate(inner);
    gate.invoke("list_profiles", IpcArgs::parse("").value(),
                IpcReply("list_profiles", sunk.sink()));
  }
  EXPECT_TRUE(inner->seen.empty());
  ASSERT_EQ(sunk.answers.size(), 1u);
  EXPECT_FALSE(sunk.answers[0].ok);
  EXPECT_EQ(sunk.answers[0].json,
            "\"command handler for `list_profiles` ended without answering\"");
}

TEST(IpcArgs, ParsesStrictlyAndKeepsTheText) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // the reader's text when !ok
  };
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
