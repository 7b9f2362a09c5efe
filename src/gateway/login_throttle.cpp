/*
 * Keeps, for each client address, the times of its latest failed logins and refuses the address
 * while enough of them are recent. Failed adds a time and Refuses reads them, dropping an entry
 * whose newest failure has aged out; one mutex guards the table.
 */
#include "gateway/login_throttle.h"

#include <algorithm>
#include <utility>

namespace hollenby {

LoginThrottle::LoginThrottle(const ThrottleLimits& limits) : limits_(limits) {}

bool LoginThrottle::Current(const Failures& f, Clock::time_point now) const {
  return !f.times.empty() && now - f.times.back() < limits_.window;
}

bool LoginThrottle::Refuses(std::string_view address, Clock::time_point now) {
  if (limits_.failures == 0) return false;
  std::lock_guard lock(mu_);
  const auto it = table_.find(std::string(address));
  if (it == table_.end()) return false;
  const Failures& f = it->second;
  if (!Current(f, now)) {
    table_.erase(it);
    return false;
  }
  // The list is capped at the limit, so its front is the oldest failure that counts: with 5
  // failures at seconds 0 to 4 and a 10 second window, second 9 is refused and second 10 is not.
  return f.times.size() >= limits_.failures && now - f.times.front() < limits_.window;
}

void LoginThrottle::MakeRoom(Clock::time_point now) {
  if (table_.size() < limits_.addresses) return;
  std::erase_if(table_, [&](const auto& entry) { return !Current(entry.second, now); });
  if (table_.size() < limits_.addresses) return;
  table_.erase(std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.times.size(), a.second.times.back()) <
           std::pair(b.second.times.size(), b.second.times.back());
  }));
}

void LoginThrottle::Failed(std::string_view address, Clock::time_point now) {
  // With no addresses allowed, MakeRoom would look for an entry to erase in an empty table.
  if (limits_.failures == 0 || limits_.addresses == 0) return;
  std::lock_guard lock(mu_);
  std::string key(address);
  auto it = table_.find(key);
  if (it == table_.end()) {
    MakeRoom(now);
    it = table_.try_emplace(std::move(key)).first;
    it->second.times.reserve(limits_.failures);
  }
  auto& times = it->second.times;
  if (times.size() == limits_.failures) times.erase(times.begin());
  times.push_back(now);
}

std::size_t LoginThrottle::Size() {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace hollenby
