// Failed logins by client address (the host, without the port): after a few
// in a short while, that address's logins are refused without a password
// check, so one address cannot keep the hashing threads busy with guesses.
// Refused logins are not failures, so an address is let in again once its
// failures have aged out of the window. The table holds a bounded number of
// addresses, so a flood from many of them costs bounded memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hollenby {

struct ThrottleLimits {
  std::size_t failures = 5;  // this many within the window refuse; 0: never
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  std::size_t addresses = 4096;  // held at most
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(const ThrottleLimits& limits = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // True while `failures` logins from the address failed within the window
  // before now. Safe from any thread.
  bool Refuses(std::string_view address, Clock::time_point now = Clock::now());

  // One failed login from the address. When the table is full, addresses
  // whose failures have all aged out go first, then the one with the fewest
  // failures (of those, the one whose last failure is the oldest): a
  // throttled address is the last to be let go.
  void Failed(std::string_view address, Clock::time_point now = Clock::now());

  // Addresses held now.
  std::size_t Size();

 private:
  // The times of an address's latest failures, oldest first; at most
  // `failures` of them.
  struct Failures {
    std::vector<Clock::time_point> times;
  };
  bool Current(const Failures& f, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  const ThrottleLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Failures> table_;
};

}  // namespace hollenby
