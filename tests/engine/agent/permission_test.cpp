/*
 * Checks when a permission policy asks the user and when it answers from what the session has
 * recorded. A test scripts the user's answers, sends requests through a policy and counts the
 * questions that got through. Policies built by the fixture share one record of decisions, so an
 * answer for always outlives the policy that received it, until a test replaces the record. The
 * key made from a request decides which later calls an answer covers: the tool's name, and for the
 * shell tool its arguments as well.
 */
#include "engine/core/permission.hpp"

#include <gtest/gtest.h>

#include "engine/tools/registry.hpp"
#include "test_tools.hpp"

namespace quillmar {
namespace {

using D = PermissionDecision;

// The policy of one session over a registry with a read tool and the shell
// tool; the user's answers are scripted per call.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    auto r = std::make_shared<ToolRegistry>();
    register_tool(*r, test::fake_tool("read_file", test::kReadTraits));
    register_tool(*r, test::fake_tool("execute_command", test::kShellTraits));
    registry_ = r;
    user_ =
        std::make_shared<test::RecordingHandler>([this](const PermissionRequest&, std::stop_token) {
          // The handler can be called from any thread that makes a request, so the script is read
          // and shortened under the lock.
          std::lock_guard lk(mu_);
          // Answers are used up in order, and an empty script rejects once. With {AllowAlways,
          // RejectOnce}, a third question would get RejectOnce too, so an unplanned question
          // neither passes nor leaves a record.
          D d = answers_.empty() ? D::RejectOnce : answers_.front();
          if (!answers_.empty()) answers_.erase(answers_.begin());
          return d;
        });
  }

  // Takes `decisions_` as it is at the call, so replacing the member affects only policies built
  // afterwards.
  std::shared_ptr<PermissionPolicy> policy(std::vector<std::string> always_allowed = {}) {
    auto set = std::make_shared<AlwaysAllowedTools>(always_allowed.begin(), always_allowed.end());
    return std::make_shared<PermissionPolicy>(user_, decisions_, set, registry_);
  }

  // Replaces whatever is left of the script rather than adding to it.
  void answer_next(std::vector<D> answers) {
    std::lock_guard lk(mu_);
    answers_ = std::move(answers);
  }
  std::size_t asked() const { return user_->requests().size(); }

  static PermissionRequest call(std::string tool, std::string args) {
    return {"c1", std::move(tool), std::move(args), std::nullopt};
  }

  std::shared_ptr<const ToolExecutor> registry_;
  std::shared_ptr<PermissionDecisions> decisions_ = std::make_shared<PermissionDecisions>();
  std::shared_ptr<test::RecordingHandler> user_;
  std::mutex mu_;
  std::vector<D> answers_;
};

TEST_F(PolicyTest, AlwaysAllowedToolsPassWithoutQuestionOrTrace) {
  auto p = policy({"execute_command"});
  EXPECT_EQ(p->request(call("execute_command", R"({"command":"rm -rf x"})"), {}), D::AllowOnce);
  // The tool's name settles the matter, so arguments that are not JSON pass as well.
  EXPECT_EQ(p->request(call("execute_command", "not json"), {}), D::AllowOnce);
  EXPECT_EQ(asked(), 0u);
  EXPECT_EQ(decisions_->size(), 0u);
}

TEST_F(PolicyTest, AnswersForAlwaysCoverEveryLaterCallOfANonShellTool) {
  auto p = policy();
  answer_next({D::AllowAlways});
  EXPECT_EQ(p->request(call("read_file", R"({"path":"a"})"), {}), D::AllowAlways);
  EXPECT_EQ(p->request(call("read_file", R"({"path":"b"})"), {}), D::AllowAlways);
  EXPECT_EQ(asked(), 1u);

  // A later turn of the same session builds a new policy over the same map.
  EXPECT_EQ(policy()->request(call("read_file", "{}"), {}), D::AllowAlways);
  EXPECT_EQ(asked(), 1u);

  // A new session record starts empty and asks again.
  decisions_ = std::make_shared<PermissionDecisions>();
  answer_next({D::RejectAlways});
  // A rejection for always is remembered just like a permission: the next call, with another path,
  // is refused without a question.
  EXPECT_EQ(policy()->request(call("read_file", "{}"), {}), D::RejectAlways);
  EXPECT_EQ(policy()->request(call("read_file", R"({"path":"c"})"), {}), D::RejectAlways);
  EXPECT_EQ(asked(), 2u);
}

TEST_F(PolicyTest, ShellAnswersAreKeyedOnCanonicalArguments) {
  auto p = policy();
  // The second answer is meant for the other command at the end. If the reordered arguments were
  // taken for a new call, they would use it up and be rejected.
  answer_next({D::AllowAlways, D::RejectOnce});
  EXPECT_EQ(p->request(call("execute_command",
                            R"({"command":"ls","timeout":5,"env":{"b":1,"a":[2,{"y":1,"x":2}]}})"),
                       {}),
            D::AllowAlways);
  // Same object: other key order, other spacing, nested objects reordered.
  EXPECT_EQ(p->request(call("execute_command",
                            "{ \"env\" : {\"a\":[2,{\"x\":2,\"y\":1}], \"b\":1},\n \"timeout\":5, "
                            "\"command\":\"ls\" }"),
                       {}),
            D::AllowAlways);
  EXPECT_EQ(asked(), 1u);
  // Another command asks again.
  EXPECT_EQ(p->request(call("execute_command", R"({"command":"rm","timeout":5})"), {}),
            D::RejectOnce);
  EXPECT_EQ(asked(), 2u);
}

TEST_F(PolicyTest, UnparsedShellArgumentsMatchOnlyTheExactText) {
  auto p = policy();
  // A single space is not JSON, so the raw text follows the marker unchanged. Parsed arguments are
  // written out with sorted keys and no spacing instead.
  EXPECT_EQ(p->key_of(call("execute_command", " ")), "execute_command:unparsed: ");
  EXPECT_EQ(p->key_of(call("execute_command", R"({"b":1, "a":2})")),
            R"(execute_command:{"a":2,"b":1})");
  EXPECT_EQ(p->key_of(call("read_file", R"({"b":1})")), "read_file");

  answer_next({D::AllowAlways, D::RejectOnce});
  EXPECT_EQ(p->request(call("execute_command", "ls -la"), {}), D::AllowAlways);
  EXPECT_EQ(p->request(call("execute_command", "ls -la"), {}), D::AllowAlways);
  // Two spaces instead of one make a different key. Text that does not parse is not normalised, so
  // the user is asked again.
  EXPECT_EQ(p->request(call("execute_command", "ls  -la"), {}), D::RejectOnce);
  EXPECT_EQ(asked(), 2u);
}

TEST_F(PolicyTest, OnceAnswersLeaveNoTrace) {
  auto p = policy();
  // Three identical calls take three answers, so neither a permission nor a rejection given once
  // carries over to the next call.
  answer_next({D::AllowOnce, D::RejectOnce, D::AllowOnce});
  EXPECT_EQ(p->request(call("read_file", "{}"), {}), D::AllowOnce);
  EXPECT_EQ(p->request(call("read_file", "{}"), {}), D::RejectOnce);
  EXPECT_EQ(p->request(call("read_file", "{}"), {}), D::AllowOnce);
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(decisions_->size(), 0u);
}

TEST_F(PolicyTest, SubagentRequestsAreMarkedAndShareTheSessionsAnswers) {
  auto p = policy();
  SubagentPermissionHandler sub("reviewer", p);
  answer_next({D::AllowAlways});
  // The name already in the request is overwritten, so a question carries the name of the handler
  // it passed through, not one the caller supplied.
  EXPECT_EQ(sub.request({"c7", "read_file", R"({"path":"x"})", "someone else"}, {}),
            D::AllowAlways);
  auto seen = user_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (PermissionRequest{"c7", "read_file", R"({"path":"x"})", "reviewer"}));
  // The agent's own later call of the same tool is covered too.
  EXPECT_EQ(p->request(call("read_file", "{}"), {}), D::AllowAlways);
  EXPECT_EQ(asked(), 1u);
}

TEST_F(PolicyTest, ConcurrentRequestsAskWithoutHoldingTheLock) {
  // Both questions must be open at the same time: each answer waits until
  // the other question has been asked. A policy that held its lock across
  // the wait would never let the second one through.
  test::Latch both_asked(2);
  auto user =
      std::make_shared<test::RecordingHandler>([&](const PermissionRequest& r, std::stop_token) {
        both_asked.count_down();
        // If the wait reports failure, the answer becomes RejectOnce and the checks at the end
        // fail.
        return both_asked.wait() ? D::AllowAlways : D::RejectOnce;
      });
  auto set = std::make_shared<AlwaysAllowedTools>();
  PermissionPolicy p(user, decisions_, set, registry_);
  D first{}, second{};
  // The two commands differ, so they have different keys and neither answer can stand in for the
  // other.
  std::thread t([&] { first = p.request(call("execute_command", R"({"command":"a"})"), {}); });
  second = p.request(call("execute_command", R"({"command":"b"})"), {});
  // `first` is written by the other thread and may be read only after the join.
  t.join();
  EXPECT_EQ(first, D::AllowAlways);
  EXPECT_EQ(second, D::AllowAlways);
  EXPECT_EQ(decisions_->size(), 2u);
}

}  // namespace
}  // namespace quillmar
