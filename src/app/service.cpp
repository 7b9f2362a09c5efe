#include "app/service.h"

namespace hollenby {

bool InteractiveFromGroups(const std::vector<std::string>& sids) {
  for (const auto& sid : sids) {
    if (sid == "S-1-5-4") return true;
    if (sid == "S-1-5-6") return false;
  }
  return false;
}

ExecuteResult mqttService::Execute(const std::vector<std::string>&,
                                   ServiceQueue<ChangeRequest>& requests,
                                   ServiceQueue<ServiceStatus>& changes) {
  changes.Push({kStartPending, 0});
  StartedBroker broker = startBroker_();
  if (!broker.task) return {true, broker.exitStatus};
  changes.Push({kRunning, kAcceptStop | kAcceptShutdown | kAcceptParamChange});
  for (;;) {
    // Waiting on the queue itself notices a Stop at once; the one-second
    // bound keeps the handler's rhythm when nothing arrives.
    auto request = requests.PopFor(std::chrono::seconds(1));
    if (!request) continue;
    if (request->Cmd == kCmdStop || request->Cmd == kCmdShutdown) break;
    if (request->Cmd == kCmdParamChange) broker.task->Reload();
  }
  changes.Push({kStopPending, 0});
  return {false, 0};
}

}  // namespace hollenby
