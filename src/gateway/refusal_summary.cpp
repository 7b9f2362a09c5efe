/*
 * Turns a flood of refusals into a few log lines. OwnLine decides whether a refusal gets its own
 * line or is counted under its kind; a count arms a one-shot timer unless a wait is already under
 * way, and the timer's Flush collects the counts under the mutex and writes one line per kind that
 * has some. The timer exists only between Start and Stop, and Stop flushes what is left.
 */
#include "gateway/refusal_summary.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log_catalogue.h"

namespace hollenby {

namespace {

struct Summary {
  Repeated kind = Repeated::kRefusal;
  std::uint64_t total = 0;
  std::vector<say::AddressCount> named;
  std::uint64_t others = 0;
};

void Write(const Summary& s) {
  const say::AddressCounts from{s.named, s.others};
  switch (s.kind) {
    case Repeated::kRefusal:
      say::RefusalsSummed(s.total, from);
      break;
    case Repeated::kChecksBusy:
      say::LoginChecksBusySummed(s.total, from);
      break;
    case Repeated::kThrottled:
      say::LoginsThrottledSummed(s.total, from);
      break;
    case Repeated::kDropped:
      say::LoginsDroppedSummed(s.total, from);
      break;
    case Repeated::kProxyHeader:
      say::ProxyHeadersRefusedSummed(s.total, from);
      break;
    case Repeated::kCount:
      break;
  }
}

}  // namespace

void RefusalSummary::Start(asio::any_io_executor executor) {
  std::lock_guard lock(mu_);
  timer_.emplace(std::move(executor));
}

void RefusalSummary::Stop() {
  {
    std::lock_guard lock(mu_);
    timer_.reset();
    armed_ = false;
  }
  // Flush locks the mutex itself, so the block above has to release it first.
  Flush();
}

void RefusalSummary::ArmLocked() {
  if (armed_ || !timer_) return;
  armed_ = true;
  timer_->expires_after(kPeriod);
  timer_->async_wait([this](std::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      // Cleared before Flush: a refusal counted after Flush has taken the counts then arms a new
      // wait instead of relying on this one.
      armed_ = false;
    }
    Flush();
  });
}

bool RefusalSummary::OwnLine(Repeated kind, const NetAddress& from, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Kind& k = kinds_[static_cast<std::size_t>(kind)];
  auto it = k.bursts.find(from.text);
  if (it == k.bursts.end()) {
    if (k.bursts.size() >= kAddressesHeld) {
      // Bursts that have ended and have nothing left to report make room.
      std::erase_if(k.bursts, [now](const auto& b) {
        return b.second.count == 0 && now - b.second.last >= kPeriod;
      });
    }
    if (k.bursts.size() >= kAddressesHeld) {
      ++k.unheld;
      ArmLocked();
      return false;
    }
    k.bursts.emplace(from.text, Burst{now, 0});
    return true;
  }
  Burst& burst = it->second;
  const bool quiet = now - burst.last >= kPeriod;
  burst.last = now;
  // Counts not yet reported keep even a late refusal in the count. Refusals at 0, 0.5 and 1.4
  // seconds give one line and two counts; after a flush at 1.5, one at 2.6 gets its own line,
  // being 1.2 seconds after the last.
  if (quiet && burst.count == 0) return true;
  ++burst.count;
  ArmLocked();
  return false;
}

void RefusalSummary::Flush(Clock::time_point now) {
  std::vector<Summary> summaries;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      Kind& k = kinds_[i];
      Summary s;
      s.kind = static_cast<Repeated>(i);
      std::vector<say::AddressCount> counted;
      for (auto& [address, burst] : k.bursts) {
        if (burst.count > 0) counted.push_back({NetAddress{address}, burst.count});
        burst.count = 0;
      }
      std::erase_if(k.bursts, [now](const auto& b) { return now - b.second.last >= kPeriod; });
      s.others = std::exchange(k.unheld, 0);
      for (const auto& c : counted) s.total += c.count;
      s.total += s.others;
      if (s.total == 0) continue;
      const std::size_t named = std::min(counted.size(), kAddressesNamed);
      std::partial_sort(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(named),
                        counted.end(), [](const auto& a, const auto& b) {
                          return a.count != b.count ? a.count > b.count
                                                    : a.address.text < b.address.text;
                        });
      // Ten addresses with counts 10 down to 1 and 4 unheld refusals give a total of 59: eight
      // named with 52 together, and 3 + 4 = 7 as others.
      for (std::size_t j = named; j < counted.size(); ++j) s.others += counted[j].count;
      counted.resize(named);
      s.named = std::move(counted);
      summaries.push_back(std::move(s));
    }
  }
  // Written after the mutex is released, so OwnLine does not wait for the log.
  for (const Summary& s : summaries) Write(s);
}

}  // namespace hollenby
