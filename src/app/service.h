// Run modes: the service handler, fed by the platform's service manager
// (the Windows SCM, or systemd on Linux) through two queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hollenby {

// Control requests from the service manager.
// kCmdParamChange: reload the configuration (SIGHUP on Linux).
enum ServiceCommand : std::uint32_t {
  kCmdStop = 1,
  kCmdInterrogate = 4,
  kCmdShutdown = 5,
  kCmdParamChange = 6
};
struct ChangeRequest {
  std::uint32_t Cmd = 0;
};

// Status reports to the service manager.
enum ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4
};
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kAcceptParamChange = 8;
struct ServiceStatus {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A queue between the service manager's task and the handler's.
template <class T>
class ServiceQueue {
 public:
  void Push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits at most `limit` for an item.
  std::optional<T> PopFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  // Waits for an item; none once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The broker running on a task of its own; stopping it and waiting for the
// task happen when the handle goes.
class BrokerTask {
 public:
  virtual ~BrokerTask() = default;
  // Re-reads the configuration; returns once it is applied or refused.
  virtual void Reload() = 0;
};

struct ExecuteResult {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
};

// A broker brought up on a task of its own, or the exit status of a start
// that failed (its line already written).
struct StartedBroker {
  std::unique_ptr<BrokerTask> task;
  std::uint32_t exitStatus = 0;
};

// The service handler. The start of the broker is given to it, so that it can
// be run against in-memory queues. It reports Running only once the broker
// has started; a failed start ends the service with the start's exit status
// as its service-specific code.
class mqttService {
 public:
  using BrokerStarter = std::function<StartedBroker()>;
  explicit mqttService(BrokerStarter startBroker) : startBroker_(std::move(startBroker)) {}

  ExecuteResult Execute(const std::vector<std::string>& args, ServiceQueue<ChangeRequest>& requests,
                        ServiceQueue<ServiceStatus>& changes);

 private:
  BrokerStarter startBroker_;
};

// True when the process runs in an interactive session (console program).
Result<bool> IsInteractiveSession();

// The interactive-session rule over the string SIDs of a token's groups, in
// order: the interactive logon group (S-1-5-4) before any service logon
// group (S-1-5-6).
bool InteractiveFromGroups(const std::vector<std::string>& sids);

// Runs the platform's service dispatcher for the named service until the
// service has stopped; returns how Execute ended.
Result<ExecuteResult> RunServiceDispatcher(std::string_view name, mqttService& handler);

// Console mode: Ctrl+C (and, outside Windows, SIGTERM) calls `stop` on a
// thread of its own instead of ending the process on the spot. An empty
// `stop` gives the signals back their default action.
void StopOnConsoleInterrupt(std::function<void()> stop);

// Console mode: SIGHUP calls `reload` on a thread of its own (one call at a
// time) instead of ending the process. An empty `reload` gives SIGHUP back
// its default action. Nothing on Windows, whose consoles have no such signal.
void ReloadOnHangup(std::function<void()> reload);

}  // namespace hollenby
