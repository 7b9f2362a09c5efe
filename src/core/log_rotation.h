// The log file as the process log writes to it: its handle, name and size,
// and its rotation. Not synchronised: the process log's lock guards it, so a
// rotation falls between two whole lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/log_platform.h"
#include "core/result.h"

namespace hollenby::logdetail {

// "Hollenby Logs.log" with number 2: "Hollenby Logs.2.log"; a name without
// an extension gets the number at its end.
std::filesystem::path RotatedName(const std::filesystem::path& name, std::int64_t number);

class RotatingFile {
 public:
  // Takes the handle; the size counts what the file already holds.
  RotatingFile(Handle handle, std::filesystem::path name);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  void SetRotation(const LogRotation& rotation);

  // Writes one whole line, after moving to a new file when the line would
  // take this one past the bound. When the move fails the line goes into the
  // file open now and the failure is returned, the first time only: the next
  // try comes after another maxBytes, and a success rearms the report.
  std::optional<Failure> WriteLine(std::string_view line);

 private:
  Result<void> Rotate();

  Handle handle_;
  std::filesystem::path name_;
  std::uint64_t size_;
  std::uint64_t maxBytes_ = 0;  // 0: never rotated
  std::int64_t keep_ = 0;
  std::uint64_t limit_ = 0;  // the size past which the next rotation is tried
  bool failing_ = false;     // the last try failed, and was reported
};

}  // namespace hollenby::logdetail
