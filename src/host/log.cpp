/*
 * Turns operands into text and writes finished lines to the log file or, when there is none, to
 * standard error. Format fills in the directives; WriteLog then adds the time and the line end and
 * hands the result to WriteAll under the log's lock. InitLogFile and CloseLogFile change the
 * destination under that same lock, so a switch cannot fall in the middle of a line. Console
 * output has a lock of its own and does not wait for the log.
 */
#include "host/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hollenby {

void AppendInteger(std::string& out, long long value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void AppendUnsigned(std::string& out, unsigned long long value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void AppendOperand(std::string& out, const std::error_code& ec) { out.append(ec.message()); }

// Prints the bytes as decimal numbers: 1, 2, 255 becomes [1 2 255], and an empty span becomes [].
void AppendOperand(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    AppendUnsigned(out, bytes[i]);
  }
  out.push_back(']');
}

namespace {

// Equals both what a failed open returns and INVALID_HANDLE_VALUE seen as an integer.
constexpr LogHandle kNoFile = -1;

#ifdef _WIN32
void WriteAll(LogHandle handle, std::string_view data) {
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(handle), data.data(), static_cast<DWORD>(data.size()),
            &written, nullptr);
}
LogHandle StderrHandle() { return reinterpret_cast<LogHandle>(GetStdHandle(STD_ERROR_HANDLE)); }
LogHandle StdoutHandle() { return reinterpret_cast<LogHandle>(GetStdHandle(STD_OUTPUT_HANDLE)); }
#else
// Failed writes are ignored; a short write is continued.
void WriteAll(LogHandle handle, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle), data.data(), data.size());
    // An interrupted call has written nothing, so the same bytes are tried again; any other error,
    // or a write of zero bytes, gives up rather than loop for ever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}
LogHandle StderrHandle() { return 2; }
LogHandle StdoutHandle() { return 1; }
#endif

// Except for fileOpen, the members are read and written with mu held. destination and file can
// differ: after a failed InitLogFile, file is kNoFile while destination keeps its earlier handle.
struct ProcessLog {
  std::mutex mu;
  LogHandle destination = kNoFile;  // kNoFile: standard error
  bool microseconds = false;
  LogHandle file = kNoFile;           // LogFile
  std::atomic<bool> fileOpen{false};  // file != kNoFile, readable without the lock
  // The local time text is the costly part of a line; it changes once a second.
  std::time_t cachedSecond = -1;
  char cachedStamp[32] = {};
  std::size_t cachedStampLen = 0;
};

ProcessLog& Log() {
  static ProcessLog* log = new ProcessLog;  // never destroyed: tasks may log until the very end
  return *log;
}

std::mutex& ConsoleMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// "2024/03/05 14:07:09" for the given second, cached per second.
std::string_view Stamp(ProcessLog& log, std::time_t second) {
  if (second != log.cachedSecond) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &second);
#else
    localtime_r(&second, &tm);
#endif
    log.cachedStampLen =
        std::strftime(log.cachedStamp, sizeof log.cachedStamp, "%Y/%m/%d %H:%M:%S", &tm);
    log.cachedSecond = second;
  }
  return {log.cachedStamp, log.cachedStampLen};
}

}  // namespace

namespace logdetail {

// The verb is not checked against the argument: "size %d" with 512 gives "size 512", as would %s.
// A directive without an argument prints as %!d(MISSING), surplus arguments are dropped, and a
// lone % at the end is kept as it is.
void Format(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next < args.size()) {
      args[next].append(out, args[next].object);
      ++next;
    } else {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
  }
}

void WriteLog(std::string message) {
  if (message.empty() || message.back() != '\n') message.push_back('\n');
  // Taken before the lock, so of two competing lines the one written later may carry the slightly
  // earlier time.
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t second = static_cast<std::time_t>(micros / 1000000);
  auto& log = Log();
  std::lock_guard lock(log.mu);
  std::string line;
  // Room for the prefix: 19 characters of date and time, 7 for the microseconds and 1 space make
  // 27.
  line.reserve(message.size() + 28);
  line.append(Stamp(log, second));
  // The remainder is padded to six digits: 5000042 microseconds give second 5 and the suffix
  // .000042.
  if (log.microseconds) fmt::format_to(std::back_inserter(line), ".{:06d}", micros % 1000000);
  line.push_back(' ');
  line.append(message);
  WriteAll(log.destination == kNoFile ? StderrHandle() : log.destination, line);
}

void WriteStdout(std::string text) {
  std::lock_guard lock(ConsoleMutex());
  WriteAll(StdoutHandle(), text);
}

bool FileOpen() {
  // Asked for every uploaded message: a flag, not the line lock.
  return Log().fileOpen.load(std::memory_order_acquire);
}

void Exit(int status) {
  std::fflush(nullptr);
  // Skips static destructors and exit handlers, which could otherwise pull objects away from
  // threads still running.
  std::_Exit(status);
}

}  // namespace logdetail

Result<void> InitLogFile(const std::filesystem::path& name) {
#ifdef _WIN32
  // Shared for reading and writing so that a second open appends to the same file.
  HANDLE h = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  LogHandle handle = h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<LogHandle>(h);
  std::error_code error(static_cast<int>(GetLastError()), std::system_category());
#else
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  LogHandle handle = fd;
  // Fetched right after the open, before another call can overwrite it; it has meaning only when
  // the open failed.
  std::error_code error(errno, std::generic_category());
#endif
  auto& log = Log();
  std::lock_guard lock(log.mu);
  // Stored on failure too: LogMessage then falls silent, while LogLine still writes to the
  // previous destination. An earlier file is not closed here, so its handle remains the caller's
  // to close.
  log.file = handle;
  log.fileOpen.store(handle != kNoFile, std::memory_order_release);
  if (handle == kNoFile) {
    return Failure{"open " + name.string() + ": " + error.message()};
  }
  log.destination = handle;
  log.microseconds = true;
  return {};
}

LogHandle CurrentLogFile() {
  auto& log = Log();
  std::lock_guard lock(log.mu);
  return log.file;
}

// The microseconds setting stays on, so lines that fall back to standard error still show them.
void CloseLogFile(LogHandle handle) {
  if (handle == kNoFile) return;
  auto& log = Log();
  std::lock_guard lock(log.mu);
  // Lines keep going to a handle that is still open; the one being closed is
  // only replaced when it is the current destination.
  if (log.destination == handle) log.destination = kNoFile;
  if (log.file == handle) {
    log.file = kNoFile;
    log.fileOpen.store(false, std::memory_order_release);
  }
#ifdef _WIN32
  // Closed with the lock held, so that no line is being written to the handle at that moment.
  CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
  ::close(static_cast<int>(handle));
#endif
}

}  // namespace hollenby
