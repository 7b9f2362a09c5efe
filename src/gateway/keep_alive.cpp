#include "gateway/keep_alive.h"

#include <utility>

namespace hollenby {

namespace {

using Clock = KeepAliveWatchdog::Clock;

Clock::time_point FromTicks(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

}  // namespace

KeepAliveWatchdog::KeepAliveWatchdog(KeepAliveSchedule& schedule, std::chrono::seconds period,
                                     std::function<bool()> onExpired)
    : schedule_(schedule), period_(period), onExpired_(std::move(onExpired)) {
  Signal();
}

KeepAliveWatchdog::~KeepAliveWatchdog() { schedule_.Remove(*this); }

void KeepAliveWatchdog::Signal() {
  deadline_.store((Clock::now() + period_).time_since_epoch().count(), std::memory_order_relaxed);
  // Only a new watchdog, or an expired one (MQTT 3.1.1), joins the schedule.
  if (!scheduled_.load(std::memory_order_acquire)) schedule_.Add(*this);
}

KeepAliveSchedule::KeepAliveSchedule(asio::any_io_executor executor)
    : timer_(std::in_place, std::move(executor)) {}

void KeepAliveSchedule::Stop() {
  std::lock_guard lock(mu_);
  timer_.reset();
}

void KeepAliveSchedule::Add(KeepAliveWatchdog& k) {
  std::lock_guard lock(mu_);
  if (k.slot_ != KeepAliveWatchdog::kUnscheduled || k.over_) return;
  Insert(k);
}

void KeepAliveSchedule::Remove(KeepAliveWatchdog& k) {
  std::lock_guard lock(mu_);
  Erase(k);
}

void KeepAliveSchedule::Insert(KeepAliveWatchdog& k) {
  k.check_ = FromTicks(k.deadline_.load(std::memory_order_relaxed));
  heap_.push_back(&k);
  k.slot_ = heap_.size() - 1;
  k.scheduled_.store(true, std::memory_order_release);
  SiftUp(k.slot_);
  ArmFor(heap_.front()->check_);
}

void KeepAliveSchedule::Erase(KeepAliveWatchdog& k) {
  if (k.slot_ == KeepAliveWatchdog::kUnscheduled) return;
  const std::size_t i = k.slot_;
  k.slot_ = KeepAliveWatchdog::kUnscheduled;
  k.scheduled_.store(false, std::memory_order_release);
  KeepAliveWatchdog* last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;
  Place(i, last);
  SiftUp(i);
  SiftDown(last->slot_);
  // A timer set for an earlier check only fires early; nothing to move.
}

// The timer only ever moves earlier: setting it costs a system call, and a
// fire before the earliest check just sets it again.
void KeepAliveSchedule::ArmFor(Clock::time_point at) {
  if (!timer_ || (armed_ && timer_->expiry() <= at)) return;
  armed_ = true;
  timer_->expires_at(at);
  timer_->async_wait([this, generation = ++generation_](std::error_code ec) {
    if (!ec) Fired(generation);
  });
}

void KeepAliveSchedule::Fired(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!timer_ || generation != generation_) return;  // stopped, or moved meanwhile
  armed_ = false;
  const Clock::time_point now = Clock::now();
  while (!heap_.empty() && heap_.front()->check_ <= now) {
    KeepAliveWatchdog* k = heap_.front();
    const Clock::time_point deadline = FromTicks(k->deadline_.load(std::memory_order_relaxed));
    if (deadline > now) {  // packets came meanwhile: look again then
      k->check_ = deadline;
      SiftDown(0);
      continue;
    }
    Erase(*k);
    // Under the mutex: the watchdog's owner cannot destroy it meanwhile.
    k->over_ = k->onExpired_();
  }
  if (!heap_.empty()) ArmFor(heap_.front()->check_);
}

void KeepAliveSchedule::Place(std::size_t i, KeepAliveWatchdog* k) {
  heap_[i] = k;
  k->slot_ = i;
}

void KeepAliveSchedule::SiftUp(std::size_t i) {
  KeepAliveWatchdog* k = heap_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (heap_[parent]->check_ <= k->check_) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, k);
}

void KeepAliveSchedule::SiftDown(std::size_t i) {
  KeepAliveWatchdog* k = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->check_ < heap_[child]->check_) ++child;
    if (k->check_ <= heap_[child]->check_) break;
    Place(i, heap_[child]);
    i = child;
  }
  Place(i, k);
}

}  // namespace hollenby
