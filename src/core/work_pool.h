// A few threads for work too slow for an io thread (a password hash takes a
// good part of a second). A coroutine awaits its job's result and resumes on
// its own executor; no io thread ever blocks on the pool. The jobs waiting
// for a thread are bounded in number: past that a job is refused at once, so
// that a flood of slow work costs neither memory nor an io thread. A job whose
// awaiting operation is cancelled before a thread takes it is dropped unrun,
// so work nobody waits for any more costs no thread's time.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace hollenby {

class WorkPool {
 public:
  WorkPool(std::size_t threads, std::size_t maxWaiting);
  // Runs no job that still waits (each one's coroutine is answered "not
  // run"), lets the running ones finish, and joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // fn's result, computed on a pool thread; none when no thread was free and
  // maxWaiting jobs were already waiting, when the pool stopped before fn
  // ran, when fn threw (nothing is thrown across the threads), or when the
  // operation was cancelled before a thread took the job (a job already
  // running is not stopped). Cancellation is asio's per-operation kind, as
  // the loser of an awaitable `||` gets, emitted on the awaiting executor.
  // Not a coroutine itself: the operation owns fn until it starts.
  template <class Fn>
  asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> Run(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<R>)>(
        [this, fn = std::move(fn)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_ptr<Job> job = std::make_unique<JobFor<Fn, decltype(handler)>>(
              std::move(fn), std::move(handler), NextId());
          // Before the job is queued, so that no completion can overtake it.
          if (slot.is_connected()) {
            slot.assign([this, id = job->id](asio::cancellation_type type) {
              if (type != asio::cancellation_type::none) Drop(id);
            });
          }
          if (!TryQueue(job)) job->Complete(false);
        },
        asio::use_awaitable);
  }

 private:
  struct Job {
    explicit Job(std::uint64_t i) : id(i) {}
    virtual ~Job() = default;
    // Posts the result (when `run`, that of the work) to the awaiting
    // coroutine's executor. Called once, on any thread.
    virtual void Complete(bool run) noexcept = 0;
    const std::uint64_t id;  // unique for the pool's life, unlike an address
  };

  template <class Fn, class Handler>
  struct JobFor final : Job {
    using R = std::invoke_result_t<Fn&>;
    JobFor(Fn f, Handler h, std::uint64_t id)
        : Job(id),
          fn(std::move(f)),
          handler(std::move(h)),
          slot(asio::get_associated_cancellation_slot(handler)),
          // Keeps the awaiting side's event loop from running out of work
          // while the job is away.
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}

    void Complete(bool run) noexcept override {
      std::optional<R> result;
      if (run) {
        try {
          result.emplace(fn());
        } catch (...) {
          result.reset();
        }
      }
      // The slot is let go on the awaiting executor, where it is emitted.
      asio::post(work, [h = std::move(handler), r = std::move(result), s = slot]() mutable {
        if (s.is_connected()) s.clear();
        std::move(h)(std::move(r));
      });
    }

    Fn fn;
    Handler handler;
    asio::associated_cancellation_slot_t<Handler> slot;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  // Takes the job when a thread is free or fewer than maxWaiting wait;
  // leaves it to the caller otherwise.
  bool TryQueue(std::unique_ptr<Job>& job);
  // Completes the job "not run" if it still waits; a job a thread has taken
  // (or that is gone) is left as it is.
  void Drop(std::uint64_t id);
  std::uint64_t NextId();
  void Serve();

  const std::size_t threadCount_;
  const std::size_t maxWaiting_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> waiting_;
  std::size_t busy_ = 0;  // threads running a job
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hollenby
