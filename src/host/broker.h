// Broker start-up: log file, configuration, listeners.
#pragma once

#include <memory>

#include "host/service.h"

namespace hollenby {

// Returns only when the broker failed to start, or when it was stopped.
void runBroker();

// runBroker on a task of its own; the handle stops it and waits for it.
std::unique_ptr<BrokerTask> StartBrokerTask();

// Makes a running runBroker return (one still starting returns once started).
void StopBroker();

}  // namespace hollenby
