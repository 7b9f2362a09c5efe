/*
 * Resolves the Linux link /proc/self/exe to the program's path; a failed read comes back as a
 * Failure.
 */
#include <system_error>

#include "core/executable_path.h"

namespace hollenby {

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failure{"readlink /proc/self/exe: " + ec.message()};
  return path;
}

}  // namespace hollenby
