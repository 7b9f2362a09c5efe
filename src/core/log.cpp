#include "core/log.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/log_platform.h"

namespace hollenby {

namespace logdetail {

namespace {

struct ProcessLog {
  std::mutex mu;
  Handle file = LogFile::kNone;       // the open log file, if any
  std::atomic<bool> fileOpen{false};  // file != kNone, readable without the lock
  // The local time text is the costly part of a line; it changes once a second.
  std::time_t cachedSecond = -1;
  char cachedStamp[32] = {};
  std::size_t cachedStampLen = 0;
};

ProcessLog& TheLog() {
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
    std::tm tm = LocalTime(second);
    log.cachedStampLen =
        std::strftime(log.cachedStamp, sizeof log.cachedStamp, "%Y/%m/%d %H:%M:%S", &tm);
    log.cachedSecond = second;
  }
  return {log.cachedStamp, log.cachedStampLen};
}

}  // namespace

void Write(Destination destination, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  auto& log = TheLog();
  std::lock_guard lock(log.mu);
  if (log.file == LogFile::kNone && destination == Destination::kFileOnly) return;
  const std::string_view stamp = Stamp(log, static_cast<std::time_t>(micros / 1000000));
  const bool lineEnd = message.empty() || message.back() != '\n';
  // Lines in the file carry microseconds; those on standard error do not.
  auto write = [&](Handle to, bool withMicros) {
    Buffer line;
    line.append(stamp);
    if (withMicros) fmt::format_to(std::back_inserter(line), ".{:06d}", micros % 1000000);
    line.push_back(' ');
    line.append(message);
    if (lineEnd) line.push_back('\n');
    WriteAll(to, {line.data(), line.size()});
  };
  const bool toFile = log.file != LogFile::kNone;
  write(toFile ? log.file : StandardError(), toFile);
  if (toFile && destination == Destination::kLogAndStandardError) write(StandardError(), false);
}

void WriteToConsole(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  WriteAll(StandardOutput(), text);
}

bool FileOpen() { return TheLog().fileOpen.load(std::memory_order_acquire); }

}  // namespace logdetail

void WriteStandardError(std::string_view text) {
  logdetail::WriteAll(logdetail::StandardError(), text);
}

Result<LogFile> LogFile::Open(const std::filesystem::path& name) {
  std::error_code error;
  Handle handle = logdetail::OpenAppend(name, error);
  if (handle == kNone) return Failure{"open " + name.string() + ": " + error.message()};
  auto& log = logdetail::TheLog();
  std::lock_guard lock(log.mu);
  // Opened once by the process; a later open (a test's) takes over the lines.
  log.file = handle;
  log.fileOpen.store(true, std::memory_order_release);
  return LogFile(handle);
}

LogFile::~LogFile() {
  if (!owner_) return;
  {
    auto& log = logdetail::TheLog();
    std::lock_guard lock(log.mu);
    if (log.file == handle_) {
      log.file = kNone;
      log.fileOpen.store(false, std::memory_order_release);
    }
  }
  logdetail::Close(handle_);
}

}  // namespace hollenby
