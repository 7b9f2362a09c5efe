#include "gateway/keep_alive.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hollenby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class KeepAliveWatchdogTest : public ::testing::Test {
 protected:
  ~KeepAliveWatchdogTest() override { schedule.Stop(); }

  // Runs the io_context until `done` holds, for at most `limit`.
  template <class Done>
  bool RunUntil(Done done, Clock::duration limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      io.run_one_until(end);
    }
    return done();
  }

  // A timer in the io_context, so that a packet arrives while it runs.
  void At(Clock::duration after, std::function<void()> f) {
    auto timer = std::make_shared<asio::steady_timer>(io, after);
    timer->async_wait([timer, f = std::move(f)](std::error_code) { f(); });
  }

  double SecondsSince(Clock::time_point t) const {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }

  asio::io_context io;
  // Keeps run_one_until waiting for its deadline when nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  KeepAliveSchedule schedule{io.get_executor()};
  std::vector<std::string> fired;
};

TEST_F(KeepAliveWatchdogTest, ExpiresTheKeepAliveAfterTheLastPacket) {
  const auto start = Clock::now();
  std::optional<double> at;
  KeepAliveWatchdog watch(schedule, 1s, [&] {
    at = SecondsSince(start);
    return true;
  });
  At(600ms, [&] { watch.Signal(); });  // the second starts again here
  ASSERT_TRUE(RunUntil([&] { return at.has_value(); }));
  EXPECT_GE(*at, 1.6);
  EXPECT_LT(*at, 2.0);
}

TEST_F(KeepAliveWatchdogTest, WatchdogsExpireInDeadlineOrderAndADestroyedOneNever) {
  KeepAliveWatchdog late(schedule, 2s, [&] {
    fired.push_back("late");
    return true;
  });
  auto gone = std::make_unique<KeepAliveWatchdog>(schedule, 1s, [&] {
    fired.push_back("gone");
    return true;
  });
  KeepAliveWatchdog early(schedule, 1s, [&] {
    fired.push_back("early");
    return true;
  });
  gone.reset();
  ASSERT_TRUE(RunUntil([&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST_F(KeepAliveWatchdogTest, AnExpiredWatchdogThatGoesOnWaitsForTheNextPacket) {
  Clock::time_point last = Clock::now();
  std::vector<double> after;  // seconds from the packet before each expiry
  KeepAliveWatchdog watch(schedule, 1s, [&] {
    after.push_back(SecondsSince(last));
    return false;  // timed anew only by the next packet
  });
  ASSERT_TRUE(RunUntil([&] { return after.size() == 1; }));
  // Nothing fires while no packet comes.
  EXPECT_FALSE(RunUntil([&] { return after.size() > 1; }, 1500ms));
  last = Clock::now();
  watch.Signal();
  ASSERT_TRUE(RunUntil([&] { return after.size() == 2; }));
  for (double s : after) {
    EXPECT_GE(s, 1.0);
    EXPECT_LT(s, 1.4);
  }
}

TEST_F(KeepAliveWatchdogTest, AStoppedScheduleFiresNothing) {
  bool expired = false;
  KeepAliveWatchdog watch(schedule, 1s, [&] { return expired = true; });
  schedule.Stop();
  EXPECT_FALSE(RunUntil([&] { return expired; }, 1500ms));
}

}  // namespace
}  // namespace hollenby
