/*
 * Watches many keep-alive deadlines with one timer, over a min-heap ordered by check_. Signal
 * normally just moves deadline_, so check_ may lag behind until Fired reaches the entry and
 * catches it up. slot_ is the entry's heap index and lets the destructor take it out, so the
 * schedule must outlive its entries.
 */
#include "mqtt/keep_alive.h"

#include <utility>

namespace hollenby {

KeepAlive::KeepAlive(KeepAliveSchedule& schedule, std::chrono::seconds period,
                     std::function<bool()> onExpired)
    : schedule_(schedule), period_(period), onExpired_(std::move(onExpired)) {}

KeepAlive::~KeepAlive() { schedule_.Remove(*this); }

void KeepAlive::Start(const asio::any_io_executor& executor) {
  deadline_ = Clock::now() + period_;
  schedule_.Add(*this, executor);
}

void KeepAlive::Signal() {
  deadline_ = Clock::now() + period_;
  // An entry whose onExpired_ returned false has left the heap and comes back here; true keeps it
  // out. The empty executor is enough once Start has created the timer.
  if (slot_ == kUnscheduled && !over_) schedule_.Add(*this, {});
}

void KeepAliveSchedule::Stop() {
  stopped_ = true;
  timer_.reset();
}

void KeepAliveSchedule::Add(KeepAlive& k, const asio::any_io_executor& executor) {
  if (stopped_) return;
  if (!timer_ && executor) timer_.emplace(executor);
  k.check_ = k.deadline_;
  heap_.push_back(&k);
  k.slot_ = heap_.size() - 1;
  SiftUp(k.slot_);
  ArmFor(heap_.front()->check_);
}

void KeepAliveSchedule::Remove(KeepAlive& k) {
  if (k.slot_ == KeepAlive::kUnscheduled) return;
  const std::size_t i = k.slot_;
  k.slot_ = KeepAlive::kUnscheduled;
  KeepAlive* last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;
  Place(i, last);
  SiftUp(i);
  // The entry moved into the gap may belong higher or lower, so both sifts run, the second from
  // wherever the first left it.
  SiftDown(last->slot_);
  // A timer set for an earlier check only fires early; nothing to move.
}

// The timer only ever moves earlier: setting it costs a system call, and a
// fire before the earliest check just sets it again.
void KeepAliveSchedule::ArmFor(Clock::time_point at) {
  if (!timer_ || (armed_ && armedFor_ <= at)) return;
  armed_ = true;
  armedFor_ = at;
  timer_->expires_at(at);
  // A new expiry cancels the old wait, but a completion already queued still arrives without an
  // error; its stale generation makes Fired ignore it.
  timer_->async_wait([this, generation = ++generation_](std::error_code ec) {
    if (!ec) Fired(generation);
  });
}

void KeepAliveSchedule::Fired(std::uint64_t generation) {
  if (stopped_ || generation != generation_) return;
  armed_ = false;
  const Clock::time_point now = Clock::now();
  while (!heap_.empty() && heap_.front()->check_ <= now) {
    KeepAlive* k = heap_.front();
    if (k->deadline_ > now) {  // packets came meanwhile: look again then
      // With a 60 s period, a start at 0 and a signal at 50, the check at 60 finds deadline 110
      // and moves there.
      k->check_ = k->deadline_;
      SiftDown(0);
      continue;
    }
    // Leaves the heap before the callback, so the loop goes on to the next entry.
    Remove(*k);
    k->over_ = k->onExpired_();
  }
  if (!heap_.empty()) ArmFor(heap_.front()->check_);
}

void KeepAliveSchedule::Place(std::size_t i, KeepAlive* k) {
  heap_[i] = k;
  k->slot_ = i;
}

void KeepAliveSchedule::SiftUp(std::size_t i) {
  KeepAlive* k = heap_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (heap_[parent]->check_ <= k->check_) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, k);
}

void KeepAliveSchedule::SiftDown(std::size_t i) {
  KeepAlive* k = heap_[i];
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
