// The table of failed logins by address, on a clock the test moves: the
// window slides, refusals are not failures, and the table stays bounded
// however many addresses fail.
#include "gateway/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hollenby {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000h;

struct Step {
  enum Op { kFail, kAsk } op;
  const char* address;
  Clock::duration at;    // after kStart
  bool refused = false;  // for kAsk
};

TEST(LoginThrottle, RefusesWhileTheLastFailuresFitInTheWindow) {
  // Three failures within ten seconds.
  LoginThrottle throttle({3, 10s, 16});
  const Step steps[] = {
      {Step::kFail, "a", 0s},           {Step::kFail, "a", 1s},
      {Step::kAsk, "a", 1s, false},     {Step::kFail, "a", 2s},
      {Step::kAsk, "a", 2s, true},      {Step::kAsk, "b", 2s, false},  // another address
      {Step::kAsk, "a", 9900ms, true},  // asking is no failure: the window does not move
      {Step::kAsk, "a", 10s, false},    // the failure at 0 s has aged out
      {Step::kFail, "a", 10500ms},      // 1 s, 2 s and 10.5 s: three within ten seconds
      {Step::kAsk, "a", 10500ms, true}, {Step::kAsk, "a", 11s, false},
      {Step::kAsk, "a", 1h, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.address) + " at " +
                 std::to_string(std::chrono::duration<double>(s.at).count()) + " s");
    if (s.op == Step::kFail) {
      throttle.Failed(s.address, kStart + s.at);
    } else {
      EXPECT_EQ(throttle.Refuses(s.address, kStart + s.at), s.refused);
    }
  }
  EXPECT_EQ(throttle.Size(), 0u) << "an address whose failures aged out is forgotten when asked";
}

TEST(LoginThrottle, NoFailuresAllowedMeansNeverRefused) {
  LoginThrottle throttle({0, 10s, 16});
  for (int i = 0; i < 10; ++i) throttle.Failed("a", kStart);
  EXPECT_FALSE(throttle.Refuses("a", kStart));
  EXPECT_EQ(throttle.Size(), 0u);
}

// Full, it lets go first of addresses whose failures aged out, then of the
// one with the fewest failures, the oldest first: a throttled address stays,
// though its refused logins add no failures.
TEST(LoginThrottle, AFullTableLetsGoOfTheStalestAddress) {
  LoginThrottle throttle({2, 10s, 3});
  throttle.Failed("old", kStart);
  throttle.Failed("busy", kStart + 1s);
  throttle.Failed("busy", kStart + 2s);
  throttle.Failed("other", kStart + 3s);
  throttle.Failed("new", kStart + 4s);
  EXPECT_EQ(throttle.Size(), 3u);
  EXPECT_TRUE(throttle.Refuses("busy", kStart + 4s));
  throttle.Failed("new", kStart + 4s);
  EXPECT_TRUE(throttle.Refuses("new", kStart + 4s));
  throttle.Failed("old", kStart + 5s);
  EXPECT_FALSE(throttle.Refuses("old", kStart + 5s)) << "its first failure was forgotten";
  EXPECT_TRUE(throttle.Refuses("busy", kStart + 5s));
  EXPECT_TRUE(throttle.Refuses("new", kStart + 5s));
  EXPECT_EQ(throttle.Size(), 3u);

  // Long after, every address has aged out, and a new one finds room.
  throttle.Failed("later", kStart + 1h);
  EXPECT_EQ(throttle.Size(), 1u);
}

TEST(LoginThrottle, AFloodFromManyAddressesStaysBounded) {
  constexpr std::size_t kBound = 64;
  LoginThrottle throttle({5, 10s, kBound});
  for (int i = 0; i < 20000; ++i) {
    const std::string address = "10." + std::to_string(i / 65536) + "." +
                                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    throttle.Failed(address, kStart + std::chrono::milliseconds(i));
    ASSERT_LE(throttle.Size(), kBound) << i;
  }
}

}  // namespace
}  // namespace hollenby
