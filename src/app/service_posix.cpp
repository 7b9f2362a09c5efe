// Linux run modes: systemd stands in for the service manager. It starts the
// service with INVOCATION_ID set, stops it with SIGTERM, and learns of the
// service's state through sd_notify.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

Result<void> RunServiceDispatcher(std::string_view name, mqttService& handler) {
  // Blocked here, before any thread starts, so that every thread inherits the
  // mask and SIGTERM/SIGINT reach only the waiter below.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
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
      requests.Push({kCmdStop});
    }
  });
  std::thread execute([&] {
    handler.Execute({std::string(name)}, requests, changes);
    changes.Close();
  });

  while (auto status = changes.Pop()) Report(*status);
  execute.join();

  stopped.store(true);
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {};
}

}  // namespace hollenby
