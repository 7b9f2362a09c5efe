#pragma once

#include <filesystem>

#include "core/result.h"

namespace hollenby {

// The full path of the running executable.
Result<std::filesystem::path> ExecutablePath();

}  // namespace hollenby
