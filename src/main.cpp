// The process entry: open the log beside the executable, then run the broker
// as a console program or as the service "Hollenby".
#include "host/broker.h"
#include "host/executable_path.h"
#include "host/log.h"
#include "host/service.h"
#ifdef _WIN32
#include "host/service_win.h"
#endif

namespace hollenby {
namespace {

void mainthread() {
  auto exe = ExecutablePath();
  if (!exe.ok()) LogFatal("Cannot get executable path: %v", exe.failure());
  if (auto opened = InitLogFile(exe->parent_path() / "Hollenby Logs.log"); !opened.ok()) {
    LogFatal("Failed to init log: %v", opened.failure());
  }
  struct CloseOnReturn {
    LogHandle handle = CurrentLogFile();
    ~CloseOnReturn() { CloseLogFile(handle); }
  } logFile;

  auto interactive = IsInteractiveSession();
  if (!interactive.ok())
    LogFatal("Failed to determine if running in terminal: %v", interactive.failure());
  if (*interactive) {
    ConsoleLine("Running as console app...");
#ifdef _WIN32
    StopOnConsoleInterrupt(StopBroker);
#endif
    runBroker();
    return;
  }
  mqttService service(StartBrokerTask);
  if (auto served = RunServiceDispatcher("Hollenby", service); !served.ok()) {
    LogFatal("Service failed: %v", served.failure());
  }
}

}  // namespace
}  // namespace hollenby

int main() {
  hollenby::mainthread();
  return 0;
}
