// The process entry: open the log beside the executable, then run the broker
// as a console program or as the service "Hollenby".
#include "app/broker.h"
#include "app/process.h"
#include "app/service.h"
#include "core/executable_path.h"
#include "core/log_catalogue.h"

namespace hollenby {
namespace {

int mainthread() {
  PrepareProcess();
  auto exe = ExecutablePath();
  if (!exe.ok()) {
    say::CannotGetExecutablePath(exe.failure());
    return 1;
  }
  const auto directory = exe->parent_path();
  // Opened once, here; it stays open until the process ends.
  auto logFile = LogFile::Open(directory / "Hollenby Logs.log");
  if (!logFile.ok()) say::FailedToInitLog(logFile.failure());

  auto interactive = IsInteractiveSession();
  if (!interactive.ok()) {
    say::FailedToDetermineTerminal(interactive.failure());
    return 1;
  }
  if (*interactive) {
    if (!logFile.ok()) return 1;
    say::RunningAsConsoleApp();
    return runBroker(directory);
  }
  // A service whose log cannot be opened still answers its service manager,
  // with a failed start.
  mqttService service([&logFile, directory]() -> StartedBroker {
    if (!logFile.ok()) return {nullptr, 1};
    return StartBrokerTask(directory);
  });
  auto served = RunServiceDispatcher("Hollenby", service);
  if (!served.ok()) {
    say::ServiceFailed(served.failure());
    return 1;
  }
  return static_cast<int>(served->exitCode);
}

}  // namespace
}  // namespace hollenby

int main() { return hollenby::mainthread(); }
