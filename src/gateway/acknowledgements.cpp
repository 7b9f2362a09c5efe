#include "gateway/acknowledgements.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <utility>
#include <vector>

#include "core/metrics.h"
#include "mqtt/reason.h"

namespace hollenby {

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> Sleep(asio::steady_timer& timer) {
  timer.expires_at(Clock::time_point::max());
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

void AckTracker::Paid(std::size_t n) {
  if (owed_.fetch_sub(static_cast<std::int64_t>(n)) > static_cast<std::int64_t>(n)) return;
  if (!waiting_.load()) return;
  std::lock_guard lock(mu_);
  idle_.notify_all();
}

bool AckTracker::WaitPaid(std::chrono::steady_clock::duration limit) {
  // Set before the count is read: a Paid that reads it unset has paid
  // already.
  waiting_.store(true);
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return owed_.load() <= 0; });
}

void AckTracker::HandOver(std::shared_ptr<AckWindow> window) {
  std::lock_guard lock(handOverMu_);
  due_.push_back(std::move(window));
}

void AckTracker::HandOverDue() {
  std::vector<std::shared_ptr<AckWindow>> due;
  {
    std::lock_guard lock(handOverMu_);
    due.swap(due_);
  }
  for (auto& w : due) {
    auto executor = w->connection_->get_executor();
    asio::dispatch(executor, [w = std::move(w)] { w->TakeCommitted(); });
  }
}

void AckTracker::Forget() {
  std::vector<std::shared_ptr<AckWindow>> due;
  std::lock_guard lock(handOverMu_);
  due.swap(due_);
}

AckWindow::AckWindow(std::shared_ptr<ClientStream> connection, AckTracker& tracker)
    : connection_(std::move(connection)),
      tracker_(tracker),
      writerWake_(connection_->get_executor()),
      readerWake_(connection_->get_executor()) {}

std::shared_ptr<AckWindow> AckWindow::Start(std::shared_ptr<ClientStream> connection,
                                            AckTracker& tracker) {
  auto window = std::make_shared<AckWindow>(std::move(connection), tracker);
  asio::co_spawn(window->connection_->get_executor(), WritePubacks(window), asio::detached);
  return window;
}

std::function<void()> AckWindow::Take(std::uint16_t packetId) {
  entries_.push_back({packetId});
  const std::uint64_t sequence = nextSequence_++;
  return [self = shared_from_this(), sequence] { self->Committed(sequence); };
}

void AckWindow::Committed(std::uint64_t sequence) {
  tracker_.Owe();
  FromQueue& q = fromQueue_;
  q.committedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // Only the queue's thread writes the count, so a plain store raises it.
  // It comes before the flag is read, and TakeCommitted clears the flag
  // before it reads the count (sequentially consistent, both): a hand-over
  // still pending sees it.
  if (sequence + 1 > q.committedThrough.load(std::memory_order_relaxed)) {
    q.committedThrough.store(sequence + 1);
  }
  // One hand-over per group, not one per message.
  if (q.handOverPending.exchange(true)) return;
  tracker_.HandOver(shared_from_this());
}

void AckWindow::TakeCommitted() {
  FromQueue& q = fromQueue_;
  q.handOverPending.exchange(false);
  const std::uint64_t through = q.committedThrough.load();
  const Clock::time_point at{Clock::duration(q.committedAt.load(std::memory_order_relaxed))};
  if (through <= takenThrough_) return;
  const std::uint64_t taken = through - takenThrough_;
  takenThrough_ = through;
  if (closed_) {
    tracker_.Paid(taken);
    return;
  }
  for (std::uint64_t s = std::max(firstSequence_, through - taken); s < through; ++s) {
    Entry& e = entries_[s - firstSequence_];
    e.stored = true;
    e.storedAt = at;
  }
  // Written from here when the transport takes them at once: waking the
  // writer would cost two more turns of the io threads before the device
  // has them.
  if (writerAsleep_) {
    const std::size_t n = DuePubacks();
    if (n > 0 && connection_->TryWrite(pubacks_)) {
      Written(n);
      return;
    }
  }
  writerWake_.cancel();
}

std::size_t AckWindow::DuePubacks() {
  pubacks_.clear();
  std::size_t n = 0;
  for (const Entry& e : entries_) {
    if (!e.stored) break;
    const auto puback = Puback(e.packetId);
    pubacks_.insert(pubacks_.end(), puback.begin(), puback.end());
    ++n;
  }
  return n;
}

void AckWindow::Written(std::size_t n) {
  Metrics& metrics = ProcessMetrics();
  const auto now = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    metrics.pubackWaitSeconds.Observe(now - entries_.front().storedAt);
    entries_.pop_front();
  }
  firstSequence_ += n;
  metrics.qos1Acknowledged.Add(n);
  tracker_.Paid(n);
  readerWake_.cancel();
}

asio::awaitable<void> AckWindow::WaitBelow(std::size_t n) {
  while (!closed_ && entries_.size() >= n) co_await Sleep(readerWake_);
}

void AckWindow::Close() {
  if (closed_) return;
  closed_ = true;
  std::size_t owed = 0;
  for (const Entry& e : entries_) owed += e.stored ? 1 : 0;
  firstSequence_ += entries_.size();
  entries_.clear();
  if (owed > 0) tracker_.Paid(owed);
  writerWake_.cancel();
  readerWake_.cancel();
}

// One write for every PUBACK that is due, so that a group commit costs the
// connection one system call, not one per message.
asio::awaitable<void> AckWindow::WritePubacks(std::shared_ptr<AckWindow> self) {
  for (;;) {
    while (!self->closed_ && (self->entries_.empty() || !self->entries_.front().stored)) {
      self->writerAsleep_ = true;
      co_await Sleep(self->writerWake_);
      self->writerAsleep_ = false;
    }
    if (self->closed_) co_return;
    const std::size_t n = self->DuePubacks();
    co_await self->connection_->Write(std::span<const std::uint8_t>(self->pubacks_));
    if (self->closed_) co_return;  // Close has paid for them
    self->Written(n);
  }
}

}  // namespace hollenby
