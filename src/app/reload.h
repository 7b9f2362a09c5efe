// What a reload of config.xml may change while the broker runs, and what
// keeps its running value until a restart.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.h"

namespace hollenby {

// The elements whose value in `loaded` differs from the running one and
// takes effect only after a restart: the listeners, the TLS switch, the
// packet size, the connection limits and the queue. Named as in config.xml.
std::vector<std::string_view> RestartNeeded(const Config& running, const Config& loaded);

// `loaded` with every element RestartNeeded names set back to its running
// value, so that what a reload applies never mixes in a value that does not
// take effect.
Config KeepRestartValues(const Config& running, Config loaded);

}  // namespace hollenby
