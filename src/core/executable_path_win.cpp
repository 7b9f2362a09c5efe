/*
 * Asks Windows for the running program's path, doubling the buffer until the whole path fits.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "core/executable_path.h"

namespace hollenby {

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return Failure{"GetModuleFileNameW: " +
                     std::system_category().message(static_cast<int>(GetLastError()))};
    }
    // A truncated path returns the full buffer size, so 260 of 260 means another try with 520.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

}  // namespace hollenby
