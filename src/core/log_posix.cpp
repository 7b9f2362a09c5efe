/*
 * Gives the log its platform calls on POSIX file descriptors: open, write, size, rename, close and
 * local time. Failures come back as return values or through the error_code.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/log_platform.h"

namespace hollenby::logdetail {

Handle StandardError() { return 2; }
Handle StandardOutput() { return 1; }

bool WriteAll(Handle handle, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle), data.data(), data.size());
    // Interrupted before any byte went out, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part: with 60 of 100 bytes taken, the next round sends the last 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Handle OpenAppend(const std::filesystem::path& name, std::error_code& error) {
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) error = std::error_code(errno, std::generic_category());
  return fd < 0 ? LogFile::kNone : fd;
}

void Close(Handle handle) { ::close(static_cast<int>(handle)); }

std::uint64_t FileSize(Handle handle) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Moved MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::error_code& error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Moved::kDone;
  // Leaves `error` unset, so a missing file stays distinct from a failed move.
  if (errno == ENOENT) return Moved::kNothingThere;
  error = std::error_code(errno, std::generic_category());
  return Moved::kFailed;
}

std::tm LocalTime(std::time_t second) {
  std::tm tm{};
  localtime_r(&second, &tm);
  return tm;
}

}  // namespace hollenby::logdetail
