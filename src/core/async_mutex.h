// A lock for coroutines: waiting for it suspends the coroutine instead of
// blocking the thread, and the lock is handed to waiters in arrival order.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/parked_handler.h"

namespace hollenby {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token>
  auto AsyncLock(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(ParkedHandler::Park(std::move(handler)));
        },
        token);
  }

  asio::awaitable<Guard> Lock() {
    // A free lock is taken on the spot, without a trip through the executor.
    if (!TryLock()) co_await AsyncLock(asio::use_awaitable);
    co_return Guard(this);
  }

  bool TryLock() {
    std::lock_guard lock(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void Unlock() {
    std::unique_ptr<ParkedHandler> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->Resume();  // the lock passes straight to the next waiter
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<ParkedHandler>> waiters_;
};

}  // namespace hollenby
