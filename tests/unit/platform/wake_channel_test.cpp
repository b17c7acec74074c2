#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "platform/wake_channel.h"

namespace tsg {
namespace {

class WakeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = utils::wake_scope();
    utils::set_wake_scope("wake-test-" + std::to_string(::getpid()));
  }
  void TearDown() override { utils::set_wake_scope(previous_); }
  std::string previous_;
};

TEST_F(WakeChannelTest, APokeFromAnotherThreadWakesTheWaiterAndABurstWakesItOnce) {
  utils::WakeChannel channel("topic");
  ASSERT_TRUE(channel.listening());
  EXPECT_FALSE(channel.wait(0.05));  // nothing poked: the time runs out
  std::thread poker([] {
    for (int i = 0; i < 3; ++i) utils::wake("topic");
  });
  poker.join();
  EXPECT_TRUE(channel.wait(30));
  EXPECT_FALSE(channel.wait(0.05));  // the burst was taken at once
  utils::wake("another topic");
  EXPECT_FALSE(channel.wait(0.05));
  EXPECT_FALSE(channel.wait(30, [] { return true; }));  // a stop ends the wait
}

TEST_F(WakeChannelTest, ATakenNameOrNoScopeOnlySleeps) {
  utils::WakeChannel first("topic");
  utils::WakeChannel second("topic");
  EXPECT_TRUE(first.listening());
  EXPECT_FALSE(second.listening());
  utils::set_wake_scope("");
  utils::WakeChannel unscoped("topic");
  EXPECT_FALSE(unscoped.listening());
  utils::wake("topic");  // without a scope nothing is sent
  EXPECT_FALSE(first.wait(0.05));
}

}  // namespace
}  // namespace tsg
