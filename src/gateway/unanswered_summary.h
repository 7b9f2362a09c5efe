// Connections closed unanswered are counted, not logged one by one: a flood
// of them would otherwise flood the log as well.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace hollenby {

class UnansweredSummary {
 public:
  static constexpr auto kPeriod = std::chrono::seconds(1);

  UnansweredSummary() = default;
  UnansweredSummary(const UnansweredSummary&) = delete;
  UnansweredSummary& operator=(const UnansweredSummary&) = delete;

  // The summary's timer runs on executor. Without it, counts wait for Stop.
  void Start(asio::any_io_executor executor);

  // Counts one connection; its line comes at most kPeriod later, with the
  // others counted meanwhile. Safe from any thread.
  void Count();

  // Writes what is still counted and drops the timer; call while its
  // execution context still exists.
  void Stop();

 private:
  void Fired();
  // With the mutex held: takes the count, for a line written without it.
  std::uint64_t Take();

  std::mutex mu_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace hollenby
