/*
 * Runs jobs on a fixed number of threads, each looping in Serve. A queued job is completed once:
 * with true by the thread that takes it, with false by Drop or by the destructor. mu_ guards the
 * queue, the busy count, the ids and the stop flag, and is released before Complete is called, so
 * a slow job does not hold up the others.
 */
#include "core/work_pool.h"

#include <algorithm>

namespace hollenby {

WorkPool::WorkPool(std::size_t threads, std::size_t maxWaiting)
    : threadCount_(threads), maxWaiting_(maxWaiting) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

WorkPool::~WorkPool() {
  std::deque<std::unique_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(waiting_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  // After the joins, so jobs already running have finished before the leftovers are told.
  for (auto& job : left) job->Complete(false);
}

// On false the job stays with the caller. With maxWaiting 10 and 3 of 4 threads busy, 11 jobs may
// be in the queue.
bool WorkPool::TryQueue(std::unique_ptr<Job>& job) {
  {
    std::lock_guard lock(mu_);
    // A job that a free thread is about to take does not wait.
    if (stopping_ || waiting_.size() >= maxWaiting_ + (threadCount_ - busy_)) return false;
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

std::uint64_t WorkPool::NextId() {
  std::lock_guard lock(mu_);
  return nextId_++;
}

void WorkPool::Drop(std::uint64_t id) {
  std::unique_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& j) { return j->id == id; });
    if (it == waiting_.end()) return;
    job = std::move(*it);
    waiting_.erase(it);
  }
  job->Complete(false);
}

void WorkPool::Serve() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      ++busy_;
    }
    job->Complete(true);
    // Destroyed before the lock is taken, so its destructor does not run under mu_.
    job.reset();
    std::lock_guard lock(mu_);
    --busy_;
  }
}

}  // namespace hollenby
