// Refusals a flood repeats are logged by burst, not one by one: the first of
// a kind from an address gets its own line, later ones from that address are
// counted, and once a second one line per kind gives the counts by address.
// An address is in a burst while its refusals of that kind come less than a
// second apart. The addresses held are bounded, and so is what a flood from
// many addresses costs: past the bound, refusals from new addresses are
// counted without a line of their own.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/log.h"

namespace hollenby {

enum class Repeated : std::uint8_t {
  kRefusal,      // a CONNECT refused with its usual answer and line
  kChecksBusy,   // "server unavailable": no password check free
  kThrottled,    // "server unavailable": too many failed logins from the address
  kDropped,      // a login dropped unchecked, its client gone
  kProxyHeader,  // a trusted proxy's connection closed for its PROXY header
  kCount,
};

class RefusalSummary {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPeriod = std::chrono::seconds(1);
  // Addresses held for each kind, and named in a summary line.
  static constexpr std::size_t kAddressesHeld = 1024;
  static constexpr std::size_t kAddressesNamed = 8;

  RefusalSummary() = default;
  RefusalSummary(const RefusalSummary&) = delete;
  RefusalSummary& operator=(const RefusalSummary&) = delete;

  // The summary's timer runs on executor. Without it, counts wait for Flush
  // or Stop.
  void Start(asio::any_io_executor executor);
  // Writes what is still counted and drops the timer; call while its
  // execution context still exists.
  void Stop();

  // True when this refusal is to get its own line: the first of its kind
  // from the address for a period. Otherwise it is counted, and its summary
  // line comes at most a period later. Safe from any thread.
  bool OwnLine(Repeated kind, const NetAddress& from, Clock::time_point now = Clock::now());

  // Writes a summary line for each kind with counts, and forgets addresses
  // quiet for a period.
  void Flush(Clock::time_point now = Clock::now());

 private:
  struct Burst {
    Clock::time_point last;   // the latest refusal
    std::uint64_t count = 0;  // counted since the last summary
  };
  struct Kind {
    std::unordered_map<std::string, Burst> bursts;
    std::uint64_t unheld = 0;  // counted from addresses past the bound
  };
  // With the mutex held.
  void ArmLocked();

  std::mutex mu_;
  std::array<Kind, static_cast<std::size_t>(Repeated::kCount)> kinds_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

}  // namespace hollenby
