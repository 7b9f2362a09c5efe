/*
 * Adds up connections and writes one line for a whole batch: the first count after a quiet time
 * arms the timer, later ones join it, and the line is written after the lock is released.
 */
#include "gateway/unanswered_summary.h"

#include <utility>

#include "core/log_catalogue.h"

namespace hollenby {

void UnansweredSummary::Start(asio::any_io_executor executor) {
  std::lock_guard lock(mu_);
  timer_.emplace(std::move(executor));
}

void UnansweredSummary::Count() {
  std::lock_guard lock(mu_);
  ++count_;
  if (armed_ || !timer_) return;
  armed_ = true;
  timer_->expires_after(kPeriod);
  timer_->async_wait([this](std::error_code ec) {
    // A wait aborted by Stop must not reach Fired, since Stop takes the count itself.
    if (!ec) Fired();
  });
}

void UnansweredSummary::Fired() {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    count = Take();
  }
  if (count > 0) say::ClosedUnanswered(count);
}

void UnansweredSummary::Stop() {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    timer_.reset();
    armed_ = false;
    count = Take();
  }
  if (count > 0) say::ClosedUnanswered(count);
}

std::uint64_t UnansweredSummary::Take() { return std::exchange(count_, 0); }

}  // namespace hollenby
