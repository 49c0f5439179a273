/*
 * Drives disconnect_connection of a dispatcher context against a real AppState in a temporary
 * directory. It covers a known id, an unknown id, a registry poisoned by a throwing writer, and a
 * state that has already been destroyed.
 */
#include "app/ipc/state_context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../fake_connection.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::ipc {
namespace {

class StateContextTest : public ::testing::Test {
 protected:
  StateContextTest() {
    auto conn = open_app_db(dir_.path());
    EXPECT_TRUE(conn.has_value());
    auto db = std::make_shared<AppDb>(std::move(*conn));
    auto analytics = init_analytics(*db, AnalyticsSettings{});
    EXPECT_TRUE(analytics.has_value());
    state_ = std::make_shared<AppState>(dir_.path(), db, nullptr, *analytics,
                                        std::vector<std::shared_ptr<ProfileRuntime>>{},
                                        std::nullopt, std::nullopt);
  }

  // Members are destroyed in reverse order, so state_ lets go of its database before dir_ goes
  // away; keep dir_ first.
  qm::testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
};

TEST_F(StateContextTest, DisconnectDropsTheConnectionAndReportsAPoisonedRegistry) {
  auto context = in_dispatcher_context(state_);
  register_connection(state_->connections(),
                      std::make_shared<fakes::FakeConnection>("remote:s1", std::nullopt));
  ASSERT_TRUE(context->disconnect_connection("remote:s1"));
  EXPECT_EQ(find_connection(state_->connections(), "remote:s1"), nullptr);
  // An unknown id counts as success.
  EXPECT_TRUE(context->disconnect_connection("remote:nobody"));

  // An exception leaving the write callback poisons the registry for later callers.
  EXPECT_THROW((void)state_->connections().write(
                   [](ConnectionMap&) { throw std::runtime_error("a task failed"); }),
               std::runtime_error);
  auto poisoned = context->disconnect_connection("remote:s1");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), AppError::other("poisoned lock: another task failed inside"));

  // Once the state is gone there is nothing left to drop.
  state_.reset();
  // The registry is still poisoned, so success here also shows that the context does not keep the
  // state alive.
  EXPECT_TRUE(context->disconnect_connection("remote:s1"));
}

}  // namespace
}  // namespace quillmar::app::ipc
