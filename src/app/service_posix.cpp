// Linux run modes: systemd stands in for the service manager. It starts the
// service with INVOCATION_ID set, stops it with SIGTERM, and learns of the
// service's state through sd_notify.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/service.h"

namespace hollenby {

Result<bool> IsInteractiveSession() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation == nullptr || *invocation == '\0';
}

namespace {

void Report(const ServiceStatus& status) {
  switch (status.State) {
    case kRunning:
      sd_notify(0, "READY=1");
      break;
    case kStopPending:
      sd_notify(0, "STOPPING=1");
      break;
    default:
      break;
  }
}

}  // namespace

Result<ExecuteResult> RunServiceDispatcher(std::string_view name, mqttService& handler) {
  // Blocked here, before any thread starts, so that every thread inherits the
  // mask and SIGTERM/SIGINT reach only the waiter below.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);  // systemctl reload
  if (int err = pthread_sigmask(SIG_BLOCK, &stopSignals, &previous); err != 0) {
    return Failure{std::string("block signals: ") + std::strerror(err)};
  }

  ServiceQueue<ChangeRequest> requests;
  ServiceQueue<ServiceStatus> changes;
  std::atomic<bool> stopped{false};

  std::thread signalWaiter([&] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stopSignals, &signal) != 0) continue;
      if (stopped.load()) return;
      requests.Push({signal == SIGHUP ? kCmdParamChange : kCmdStop});
    }
  });
  ExecuteResult result;
  std::thread execute([&] {
    result = handler.Execute({std::string(name)}, requests, changes);
    changes.Close();
  });

  while (auto status = changes.Pop()) Report(*status);
  execute.join();

  stopped.store(true);
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

namespace {

// The console's stop: the signal handler only writes a byte to a pipe, and a
// thread of its own reads it and calls stop.
struct ConsoleStop {
  int pipe[2] = {-1, -1};
  std::thread watcher;
};
std::mutex consoleStopMu;
std::unique_ptr<ConsoleStop> consoleStop;
std::atomic<int> consoleStopWrite{-1};

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (int fd = consoleStopWrite.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

void StopOnConsoleInterrupt(std::function<void()> stop) {
  std::lock_guard lock(consoleStopMu);
  if (consoleStop) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    consoleStopWrite.store(-1);
    ::close(consoleStop->pipe[1]);  // the watcher sees the end and returns
    consoleStop->watcher.join();
    ::close(consoleStop->pipe[0]);
    consoleStop.reset();
  }
  if (!stop) return;
  auto console = std::make_unique<ConsoleStop>();
  if (::pipe2(console->pipe, O_CLOEXEC) != 0) return;  // the signals keep their default action
  console->watcher = std::thread([fd = console->pipe[0], stop = std::move(stop)] {
    char byte;
    for (;;) {
      ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      stop();
    }
  });
  consoleStopWrite.store(console->pipe[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  consoleStop = std::move(console);
}

namespace {

// SIGHUP in console mode, the same way as the stop: a byte down a pipe, read
// by a thread of its own.
std::mutex consoleReloadMu;
std::unique_ptr<ConsoleStop> consoleReload;
std::atomic<int> consoleReloadWrite{-1};

void OnHangup(int) {
  const int saved = errno;
  const char byte = 1;
  if (int fd = consoleReloadWrite.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

void ReloadOnHangup(std::function<void()> reload) {
  std::lock_guard lock(consoleReloadMu);
  if (consoleReload) {
    std::signal(SIGHUP, SIG_DFL);
    consoleReloadWrite.store(-1);
    ::close(consoleReload->pipe[1]);
    consoleReload->watcher.join();
    ::close(consoleReload->pipe[0]);
    consoleReload.reset();
  }
  if (!reload) return;
  auto console = std::make_unique<ConsoleStop>();
  if (::pipe2(console->pipe, O_CLOEXEC) != 0) return;
  console->watcher = std::thread([fd = console->pipe[0], reload = std::move(reload)] {
    char byte;
    for (;;) {
      ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      reload();
    }
  });
  consoleReloadWrite.store(console->pipe[1]);
  struct sigaction action {};
  action.sa_handler = OnHangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
  consoleReload = std::move(console);
}

}  // namespace hollenby
