// A point in time by which a wait must end. Every wait in the harness takes
// one, so a broken broker makes a test fail quickly instead of hanging it.
#pragma once

#include <chrono>
#include <climits>

namespace hollenby::test {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Implicit, so that waits read as WaitForLog("...", 3s).
  template <class Rep, class Period>
  Deadline(std::chrono::duration<Rep, Period> fromNow)
      : at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(fromNow)) {}

  static Deadline At(Clock::time_point at) { return Deadline(at); }
  // Already passed: a wait with it only takes what is there now.
  static Deadline Now() { return Deadline(Clock::now()); }

  Clock::time_point at() const { return at_; }
  bool Passed() const { return Clock::now() >= at_; }
  Clock::duration Remaining() const {
    auto left = at_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }
  // For poll(): rounded up so that a wait never ends before the deadline.
  int PollTimeoutMs() const {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(Remaining()).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at_;
};

}  // namespace hollenby::test
