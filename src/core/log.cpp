#include "core/log.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/log_catalogue.h"
#include "core/log_platform.h"
#include "core/log_rotation.h"

namespace hollenby {

namespace logdetail {

namespace {

struct ProcessLog {
  std::mutex mu;
  std::optional<RotatingFile> file;   // the open log file, if any
  std::uint64_t generation = 0;       // counts the opens
  std::atomic<bool> fileOpen{false};  // file is set, readable without the lock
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
  std::optional<Failure> rotationFailed;
  {
    std::lock_guard lock(log.mu);
    if (!log.file && destination == Destination::kFileOnly) return;
    const std::string_view stamp = Stamp(log, static_cast<std::time_t>(micros / 1000000));
    const bool lineEnd = message.empty() || message.back() != '\n';
    // Lines in the file carry microseconds; those on standard error do not.
    auto line = [&](bool withMicros) {
      Buffer text;
      text.append(stamp);
      if (withMicros) fmt::format_to(std::back_inserter(text), ".{:06d}", micros % 1000000);
      text.push_back(' ');
      text.append(message);
      if (lineEnd) text.push_back('\n');
      return text;
    };
    if (log.file) {
      const Buffer text = line(true);
      rotationFailed = log.file->WriteLine({text.data(), text.size()});
    }
    if (!log.file || destination == Destination::kLogAndStandardError) {
      const Buffer text = line(false);
      WriteAll(StandardError(), {text.data(), text.size()});
    }
  }
  // Written as any line is, so after the lock is let go.
  if (rotationFailed) say::FailedToRotateLog(*rotationFailed);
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
  log.file.emplace(handle, name);
  log.fileOpen.store(true, std::memory_order_release);
  return LogFile(++log.generation);
}

LogFile::~LogFile() {
  if (!owner_) return;
  auto& log = logdetail::TheLog();
  std::lock_guard lock(log.mu);
  if (log.generation != generation_) return;
  log.file.reset();
  log.fileOpen.store(false, std::memory_order_release);
}

void SetLogRotation(const LogRotation& rotation) {
  auto& log = logdetail::TheLog();
  std::lock_guard lock(log.mu);
  if (log.file) log.file->SetRotation(rotation);
}

}  // namespace hollenby
