// Windows-only parts of the run modes, visible for their unit tests.
#pragma once

#include <cstdint>
#include <functional>

#include "app/service.h"

namespace hollenby {

// The service control handler's work: Stop, Shutdown and Interrogate go to
// the handler's change-request queue (none while Execute is not running);
// every other control is refused with ERROR_CALL_NOT_IMPLEMENTED. Returns the
// Win32 code the handler answers the service control manager with.
std::uint32_t HandleServiceControl(std::uint32_t control, ServiceQueue<ChangeRequest>* requests);

// Console mode: Ctrl+C and Ctrl+Break call `stop` (on the thread Windows
// creates for the signal) instead of killing the process on the spot. An
// empty `stop` lets them go unanswered.
void StopOnConsoleInterrupt(std::function<void()> stop);

}  // namespace hollenby
