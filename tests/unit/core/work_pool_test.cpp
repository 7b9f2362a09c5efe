// The work pool: results come back on the awaiting coroutine's executor, a
// full pool refuses at once, a cancelled job that still waits is dropped, and
// nothing it still holds is lost when it stops.
#include "core/work_pool.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hollenby {
namespace {

using namespace std::chrono_literals;

// Holds pool threads in their jobs until opened.
class Gate {
 public:
  // A job that says it has started, then waits for the gate.
  auto Job(int value) {
    auto started = std::make_shared<std::promise<void>>();
    started_.push_back(started->get_future());
    return [this, started, value] {
      started->set_value();
      open_.wait();
      return value;
    };
  }
  // False also for a job dropped without running (its promise broken).
  bool AllStarted() {
    for (auto& s : started_) {
      if (s.wait_for(5s) != std::future_status::ready) return false;
      try {
        s.get();
      } catch (const std::future_error&) {
        return false;
      }
    }
    return true;
  }
  void Open() { opener_.set_value(); }

 private:
  std::promise<void> opener_;
  std::shared_future<void> open_ = opener_.get_future().share();
  std::vector<std::future<void>> started_;
};

// Spawns pool.Run(fn) on the executor; the future gets its result.
template <class Executor, class Fn>
std::future<std::optional<int>> Spawn(Executor ex, WorkPool& pool, Fn fn) {
  auto result = std::make_shared<std::promise<std::optional<int>>>();
  auto future = result->get_future();
  asio::co_spawn(ex, pool.Run(std::move(fn)), [result](std::exception_ptr e, std::optional<int> r) {
    if (e) r = -1;
    result->set_value(r);
  });
  return future;
}

TEST(WorkPool, RunsOffTheCallersThreadAndResumesOnItsExecutor) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  WorkPool pool(2, 4);
  std::thread::id worker;
  bool resumedOnStrand = false;
  std::optional<int> result;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        result = co_await pool.Run([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumedOnStrand = strand.running_in_this_thread();
      },
      asio::detached);
  io.run();  // returns only once the coroutine is done: the job holds work
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE(resumedOnStrand);
}

struct FullCase {
  std::size_t threads;
  std::size_t maxWaiting;
};

class WorkPoolFull : public testing::TestWithParam<FullCase> {};

// Every thread busy and maxWaiting jobs waiting: the next job is refused at
// once, and the ones taken all run once the threads are free.
TEST_P(WorkPoolFull, RefusesTheNextJobAtOnce) {
  const FullCase c = GetParam();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::jthread runner([&] { io.run(); });
  WorkPool pool(c.threads, c.maxWaiting);
  Gate gate;

  std::vector<std::future<std::optional<int>>> taken;
  for (std::size_t i = 0; i < c.threads; ++i)
    taken.push_back(Spawn(io.get_executor(), pool, gate.Job(static_cast<int>(i))));
  ASSERT_TRUE(gate.AllStarted());
  for (std::size_t i = c.threads; i < c.threads + c.maxWaiting; ++i)
    taken.push_back(Spawn(io.get_executor(), pool, [i] { return static_cast<int>(i); }));
  auto refused = Spawn(io.get_executor(), pool, [] { return 99; });

  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused.get(), std::nullopt);
  for (auto& t : taken) EXPECT_EQ(t.wait_for(0s), std::future_status::timeout);

  gate.Open();
  for (std::size_t i = 0; i < taken.size(); ++i) {
    ASSERT_EQ(taken[i].wait_for(5s), std::future_status::ready) << i;
    EXPECT_EQ(taken[i].get(), static_cast<int>(i));
  }
  guard.reset();
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkPoolFull,
                         testing::Values(FullCase{1, 0}, FullCase{1, 1}, FullCase{2, 3}),
                         [](const auto& info) {
                           return std::to_string(info.param.threads) + "Threads" +
                                  std::to_string(info.param.maxWaiting) + "Waiting";
                         });

// As Spawn, with the operation's cancellation slot bound to `slot`.
template <class Fn>
std::future<std::optional<int>> SpawnCancellable(asio::io_context& io, WorkPool& pool, Fn fn,
                                                 asio::cancellation_slot slot) {
  auto result = std::make_shared<std::promise<std::optional<int>>>();
  auto future = result->get_future();
  asio::co_spawn(
      io, pool.Run(std::move(fn)),
      asio::bind_cancellation_slot(slot, [result](std::exception_ptr e, std::optional<int> r) {
        if (e) r = -1;
        result->set_value(r);
      }));
  return future;
}

// Emits on the io thread, where the operations run, and waits until it has.
void Cancel(asio::io_context& io, asio::cancellation_signal& signal) {
  std::promise<void> done;
  asio::post(io, [&] {
    signal.emit(asio::cancellation_type::terminal);
    done.set_value();
  });
  done.get_future().wait();
}

// Work nobody waits for any more costs no thread: a cancelled job that still
// waits is answered "not run" at once, gives its waiting place back and never
// runs; a job already running is not stopped.
TEST(WorkPool, ACancelledJobThatStillWaitsIsDroppedUnrun) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::jthread runner([&] { io.run(); });
  WorkPool pool(1, 1);
  Gate gate;
  asio::cancellation_signal cancelRunning;
  asio::cancellation_signal cancelWaiting;
  auto running = SpawnCancellable(io, pool, gate.Job(1), cancelRunning.slot());
  ASSERT_TRUE(gate.AllStarted());
  std::atomic<bool> ran = false;
  auto waiting = SpawnCancellable(
      io, pool,
      [&] {
        ran = true;
        return 2;
      },
      cancelWaiting.slot());
  auto refused = Spawn(io.get_executor(), pool, [] { return 3; });
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(refused.get(), std::nullopt) << "the waiting place was free";

  Cancel(io, cancelWaiting);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  auto next = Spawn(io.get_executor(), pool, [] { return 4; });

  Cancel(io, cancelRunning);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), 1);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), 4);
  EXPECT_FALSE(ran);
  guard.reset();
}

TEST(WorkPool, AJobThatThrowsGivesNoResultAndThePoolGoesOn) {
  asio::io_context io;
  WorkPool pool(1, 4);
  auto thrown = Spawn(io.get_executor(), pool, []() -> int { throw std::runtime_error("x"); });
  auto next = Spawn(io.get_executor(), pool, [] { return 7; });
  io.run();
  EXPECT_EQ(thrown.get(), std::nullopt);
  EXPECT_EQ(next.get(), 7);
}

// A stopping pool runs nothing more: each waiting job's coroutine gets "not
// run" on its own executor.
TEST(WorkPool, StoppingAnswersWaitingJobsWithoutRunningThem) {
  asio::io_context io;
  auto pool = std::make_unique<WorkPool>(0, 2);
  std::atomic<int> ran = 0;
  auto a = Spawn(io.get_executor(), *pool, [&] { return ++ran; });
  auto b = Spawn(io.get_executor(), *pool, [&] { return ++ran; });
  io.poll();  // both started and queued
  io.restart();
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);
  pool.reset();
  io.run();
  EXPECT_EQ(a.get(), std::nullopt);
  EXPECT_EQ(b.get(), std::nullopt);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace hollenby
