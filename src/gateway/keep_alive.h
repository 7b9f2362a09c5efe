// Keep-alive deadlines of all connections behind one timer: an idle
// connection then holds no timer and no pending wait of its own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace hollenby {

class KeepAliveSchedule;

// One connection's keep-alive: every packet moves the deadline to now + K;
// the schedule looks at it when its last known deadline comes, so a packet
// costs a store. Leaves the schedule when destroyed.
class KeepAliveWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts timing at once. onExpired runs on one of the schedule's threads
  // when K seconds pass without a packet, while the watchdog cannot be
  // destroyed; it returns true to end the watchdog, false to wait for the next
  // packet before timing anew.
  KeepAliveWatchdog(KeepAliveSchedule& schedule, std::chrono::seconds period,
                    std::function<bool()> onExpired);
  ~KeepAliveWatchdog();
  KeepAliveWatchdog(const KeepAliveWatchdog&) = delete;
  KeepAliveWatchdog& operator=(const KeepAliveWatchdog&) = delete;

  // A packet has arrived: the K seconds start again.
  void Signal();

 private:
  friend class KeepAliveSchedule;
  static constexpr std::size_t kUnscheduled = static_cast<std::size_t>(-1);

  KeepAliveSchedule& schedule_;
  const std::chrono::seconds period_;
  std::function<bool()> onExpired_;
  std::atomic<Clock::rep> deadline_{0};  // ticks of Clock
  std::atomic<bool> scheduled_{false};
  // Under the schedule's mutex.
  Clock::time_point check_{};  // when the schedule looks next
  std::size_t slot_ = kUnscheduled;
  bool over_ = false;
};

class KeepAliveSchedule {
 public:
  // The timer runs on executor.
  explicit KeepAliveSchedule(asio::any_io_executor executor);
  KeepAliveSchedule(const KeepAliveSchedule&) = delete;
  KeepAliveSchedule& operator=(const KeepAliveSchedule&) = delete;

  // Drops the timer; call while its execution context still exists. Watchdogs
  // may still leave afterwards.
  void Stop();

 private:
  friend class KeepAliveWatchdog;
  using Clock = KeepAliveWatchdog::Clock;

  void Add(KeepAliveWatchdog& k);
  void Remove(KeepAliveWatchdog& k);
  // With the mutex held.
  void Insert(KeepAliveWatchdog& k);
  void Erase(KeepAliveWatchdog& k);
  void Fired(std::uint64_t generation);
  void ArmFor(Clock::time_point at);
  void Place(std::size_t i, KeepAliveWatchdog* k);
  void SiftUp(std::size_t i);
  void SiftDown(std::size_t i);

  std::mutex mu_;
  std::vector<KeepAliveWatchdog*> heap_;  // earliest check first
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;  // a wait is under way, for the timer's expiry
  std::uint64_t generation_ = 0;
};

}  // namespace hollenby
