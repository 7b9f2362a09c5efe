// Windows-only parts of the run modes, visible for their unit tests.
#pragma once

#include <cstdint>

#include "app/service.h"

namespace hollenby {

// The service control handler's work: Stop, Shutdown and Interrogate go to
// the handler's change-request queue (none while Execute is not running);
// every other control is refused with ERROR_CALL_NOT_IMPLEMENTED. Returns the
// Win32 code the handler answers the service control manager with.
std::uint32_t HandleServiceControl(std::uint32_t control, ServiceQueue<ChangeRequest>* requests);

}  // namespace hollenby
