#include <windows.h>

#include "core/log_platform.h"

namespace hollenby::logdetail {

Handle StandardError() { return reinterpret_cast<Handle>(GetStdHandle(STD_ERROR_HANDLE)); }
Handle StandardOutput() { return reinterpret_cast<Handle>(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool WriteAll(Handle handle, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), data.data(), static_cast<DWORD>(data.size()),
                   &written, nullptr) ||
        written == 0) {
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

Handle OpenAppend(const std::filesystem::path& name, std::error_code& error) {
  // Shared for reading and writing, so that others can read the log meanwhile
  // and a second open appends to the same file; and for deleting, without
  // which an open file cannot be renamed, and rotation renames it.
  HANDLE h = CreateFileW(name.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return LogFile::kNone;
  }
  return reinterpret_cast<Handle>(h);
}

void Close(Handle handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::uint64_t FileSize(Handle handle) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &size) || size.QuadPart < 0) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

Moved MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::error_code& error) {
  // Fails with a sharing violation while any other handle of either file
  // does not allow deleting.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return Moved::kDone;
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) return Moved::kNothingThere;
  error = std::error_code(static_cast<int>(code), std::system_category());
  return Moved::kFailed;
}

std::tm LocalTime(std::time_t second) {
  std::tm tm{};
  localtime_s(&tm, &second);
  return tm;
}

}  // namespace hollenby::logdetail
