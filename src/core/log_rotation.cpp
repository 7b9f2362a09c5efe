#include "core/log_rotation.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/metrics.h"

namespace hollenby::logdetail {

namespace fs = std::filesystem;

namespace {

// A file's name as a failure shows it: the directory is the log's, known.
std::string Shown(const fs::path& path) {
  const std::u8string text = path.filename().u8string();
  return std::string(text.begin(), text.end());
}

// Some systems' texts end with a line end, which would split the line.
std::string ErrorText(const std::error_code& error) {
  std::string text = error.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Nothing at `from` is no failure: there was nothing to move on.
Result<void> Move(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (MoveReplacing(from, to, error) != Moved::kFailed) return {};
  return Failure{fmt::format("rename {} to {}: {}", Shown(from), Shown(to), ErrorText(error))};
}

}  // namespace

fs::path RotatedName(const fs::path& name, std::int64_t number) {
  fs::path file = name.stem();
  file += fmt::format(".{}", number);
  file += name.extension();
  return name.parent_path() / file;
}

RotatingFile::RotatingFile(Handle handle, fs::path name)
    : handle_(handle), name_(std::move(name)), size_(FileSize(handle)) {}

RotatingFile::~RotatingFile() { Close(handle_); }

void RotatingFile::SetRotation(const LogRotation& rotation) {
  maxBytes_ = static_cast<std::uint64_t>(std::max<std::int64_t>(rotation.maxBytes, 0));
  keep_ = std::clamp<std::int64_t>(rotation.keep, 0, kMaxLogKeep);
  limit_ = maxBytes_;
  failing_ = false;
}

std::optional<Failure> RotatingFile::WriteLine(std::string_view line) {
  std::optional<Failure> report;
  // A line longer than the bound gets a file of its own, never a split.
  if (maxBytes_ > 0 && size_ > 0 && size_ + line.size() > limit_) {
    if (auto rotated = Rotate(); rotated.ok()) {
      failing_ = false;
    } else {
      limit_ = size_ + maxBytes_;
      if (!failing_) report = rotated.failure();
      failing_ = true;
    }
  }
  if (!WriteAll(handle_, line)) ProcessMetrics().logWriteFailures.Add();
  size_ += line.size();
  return report;
}

Result<void> RotatingFile::Rotate() {
  // Oldest first, each onto the name just freed; the one at `keep` is
  // replaced. A failure stops the rotation where it is: every file is still
  // under some name, and the log goes on in the open one.
  for (std::int64_t n = keep_ - 1; n >= 1; --n) {
    if (auto moved = Move(RotatedName(name_, n), RotatedName(name_, n + 1)); !moved.ok()) {
      return moved;
    }
  }
  const fs::path first = RotatedName(name_, 1);
  // Renamed while still open, so that the open file takes every line until
  // its successor is there.
  if (auto moved = Move(name_, first); !moved.ok()) return moved;
  std::error_code error;
  const Handle next = OpenAppend(name_, error);
  if (next == LogFile::kNone) {
    // The log keeps its name if it can; the open file takes the lines anyway.
    std::error_code ignored;
    MoveReplacing(first, name_, ignored);
    return Failure{fmt::format("open {}: {}", Shown(name_), ErrorText(error))};
  }
  Close(std::exchange(handle_, next));
  size_ = FileSize(next);
  limit_ = maxBytes_;
  if (keep_ == 0) {
    std::error_code removed;
    if (!fs::remove(first, removed) && removed) {
      return Failure{fmt::format("remove {}: {}", Shown(first), ErrorText(removed))};
    }
  }
  return {};
}

}  // namespace hollenby::logdetail
