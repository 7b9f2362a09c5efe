/*
 * Runs the service handler on a second thread and talks to it as a service manager would, through
 * two queues: requests go in, status changes come out. The handler gets its broker from a factory
 * in the fixture, which hands out a FakeBroker or a failure code and counts what happens in
 * atomics shared by both threads. Tests usually take the StartPending and Running reports first,
 * so that the broker is up before they push a request. A separate test at the end covers how a
 * list of group identifiers tells an interactive session from a service.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/service.h"

namespace hollenby {
namespace {

using namespace std::chrono_literals;

// Counts itself in on construction and out on destruction, so the live count shows whether the
// handler still holds a broker. It keeps references to the fixture's counters and must not outlive
// them.
struct FakeBroker final : BrokerTask {
  FakeBroker(std::atomic<int>& live, std::atomic<int>& reloads) : live_(live), reloads_(reloads) {
    ++live_;
  }
  ~FakeBroker() override { --live_; }
  void Reload() override {
    // Reloaded while running, never after the stop.
    EXPECT_EQ(live_, 1);
    ++reloads_;
  }
  std::atomic<int>& live_;
  std::atomic<int>& reloads_;
};

class ExecuteTest : public ::testing::Test {
 protected:
  std::atomic<int> started{0};
  std::atomic<int> live{0};
  std::atomic<int> reloads{0};
  // Not atomic: set it only while no handler is running, before the call to Run.
  std::uint32_t failedStart = 0;  // 0: the broker starts
  mqttService service{[this]() -> StartedBroker {
    // Counts attempts, including those that fail.
    ++started;
    if (failedStart) return {nullptr, failedStart};
    return {std::make_unique<FakeBroker>(live, reloads), 0};
  }};
  ServiceQueue<ChangeRequest> requests;
  ServiceQueue<ServiceStatus> changes;

  // The future's destructor waits for Execute to return, so after a successful start a test has to
  // push a stop or shutdown before it ends.
  std::future<ExecuteResult> Run() {
    return std::async(std::launch::async,
                      [this] { return service.Execute({"Hollenby"}, requests, changes); });
  }

  // Waits up to two seconds. On a timeout it records a failure and returns a default status, so
  // the caller's comparison still has a value.
  ServiceStatus NextStatus() {
    auto s = changes.PopFor(std::chrono::milliseconds(2000));
    EXPECT_TRUE(s.has_value());
    return s.value_or(ServiceStatus{});
  }
};

TEST_F(ExecuteTest, ReportsStartRunningAndStopAroundTheBroker) {
  auto done = Run();
  EXPECT_EQ(NextStatus(), (ServiceStatus{kStartPending, 0}));
  EXPECT_EQ(NextStatus(),
            (ServiceStatus{kRunning, kAcceptStop | kAcceptShutdown | kAcceptParamChange}));
  // Pins the mask as a number: 13 is 8 + 4 + 1.
  EXPECT_EQ(kAcceptStop | kAcceptShutdown | kAcceptParamChange, 13u);
  requests.Push({kCmdStop});
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  auto result = done.get();
  EXPECT_FALSE(result.serviceSpecific);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(NextStatus(), (ServiceStatus{kStopPending, 0}));
  // Execute has returned by now, so a look without waiting is enough to show that no further
  // status follows.
  EXPECT_FALSE(changes.TryPop().has_value());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(live, 0) << "the broker task is stopped when the handler returns";
}

// A broker that cannot start never reports Running: the service manager sees
// the service stop with the start's status as its own code.
TEST_F(ExecuteTest, AFailedStartStopsTheServiceWithItsStatus) {
  // Both rounds share the fixture; the first handler has finished before failedStart changes
  // again.
  for (std::uint32_t status : {1u, 2u}) {
    failedStart = status;
    auto done = Run();
    EXPECT_EQ(NextStatus(), (ServiceStatus{kStartPending, 0}));
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    auto result = done.get();
    EXPECT_TRUE(result.serviceSpecific);
    EXPECT_EQ(result.exitCode, status);
    EXPECT_FALSE(changes.TryPop().has_value()) << "no Running, no StopPending";
  }
  EXPECT_EQ(live, 0);
}

TEST_F(ExecuteTest, InterrogateAndUnknownRequestsAreIgnored) {
  auto done = Run();
  NextStatus();
  NextStatus();
  requests.Push({kCmdInterrogate});
  requests.Push({42});
  EXPECT_EQ(done.wait_for(1500ms), std::future_status::timeout) << "the handler must keep running";
  EXPECT_EQ(live, 1);
  requests.Push({kCmdShutdown});
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // StopPending being the very next status also shows that the two ignored requests reported
  // nothing.
  EXPECT_EQ(NextStatus(), (ServiceStatus{kStopPending, 0}));
}

TEST_F(ExecuteTest, ParamChangeReloadsTheRunningBrokerEachTime) {
  auto done = Run();
  NextStatus();
  NextStatus();
  requests.Push({kCmdParamChange});
  requests.Push({kCmdParamChange});
  // Queued behind both reloads, so a count of 2 means that neither was dropped or merged when the
  // stop came.
  requests.Push({kCmdStop});
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(live, 0);
}

TEST_F(ExecuteTest, StopIsNoticedWithinASecond) {
  auto done = Run();
  NextStatus();
  NextStatus();
  auto sent = std::chrono::steady_clock::now();
  requests.Push({kCmdStop});
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

}  // namespace
}  // namespace hollenby

namespace hollenby {
namespace {

// The first of S-1-5-4 (interactive) and S-1-5-6 (service) in the list decides: the same pair
// gives true in one order and false in the other. With neither present the answer is false.
TEST(InteractiveSession, InteractiveGroupMustComeBeforeAnyServiceGroup) {
  struct Case {
    std::vector<std::string> groups;
    bool interactive;
  } cases[] = {
      {{"S-1-1-0", "S-1-2-0", "S-1-5-4", "S-1-5-11"},
       true},                                       // a desktop logon (and every Wine process)
      {{"S-1-1-0", "S-1-5-6", "S-1-5-11"}, false},  // a service account
      {{"S-1-5-6", "S-1-5-4"}, false},
      {{"S-1-5-4", "S-1-5-6"}, true},
      {{"S-1-1-0", "S-1-5-11"}, false},
      {{}, false},
      {{"S-1-5-40", "S-1-5-64"}, false},  // prefixes of neither group count
  };
  for (const auto& c : cases) EXPECT_EQ(InteractiveFromGroups(c.groups), c.interactive);
}

}  // namespace
}  // namespace hollenby
