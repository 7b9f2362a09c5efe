// The process log and the console. A line is formatted whole in memory and
// handed to the writer in one piece, so lines from concurrent tasks never
// interleave. The texts themselves live in core/log_catalogue.h; code
// elsewhere logs through the catalogue, not through these entry points.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/result.h"

namespace hollenby {

// A peer's address, already in its logged form (host:port, IPv6 in brackets).
struct NetAddress {
  std::string text;
};

// Text that came from outside the process (a client, a peer, the cloud).
struct Untrusted {
  std::string_view text;
};

// Bytes shown as a list of decimal values, "[224 38 135]".
struct ByteList {
  std::span<const std::uint8_t> bytes;
};

namespace logdetail {

using Buffer = fmt::memory_buffer;

enum class Destination : std::uint8_t {
  kLog,                  // the log file; standard error until it is open
  kFileOnly,             // the log file; nothing while it is not open
  kLogAndStandardError,  // as kLog, and on standard error as well
};

void Write(Destination destination, std::string_view message);
// Not WriteConsole: <windows.h> makes that name a macro in some includers.
void WriteToConsole(std::string_view text);
bool FileOpen();

// Formats the message and hands it to the writer in one piece.
template <class... Args>
void Emit(Destination destination, fmt::format_string<Args...> format, Args&&... args) {
  Buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  Write(destination, {message.data(), message.size()});
}

}  // namespace logdetail

// One entry point per destination. The log adds the time stamp and, unless
// the message ends with one, the line end; the console takes the text as it
// stands.
template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  logdetail::Emit(logdetail::Destination::kLog, format, std::forward<Args>(args)...);
}

template <class... Args>
void LogToFile(fmt::format_string<Args...> format, Args&&... args) {
  // Asked for every uploaded message: skip the formatting when it would be dropped.
  if (!logdetail::FileOpen()) return;
  logdetail::Emit(logdetail::Destination::kFileOnly, format, std::forward<Args>(args)...);
}

template <class... Args>
void LogAndStandardError(fmt::format_string<Args...> format, Args&&... args) {
  logdetail::Emit(logdetail::Destination::kLogAndStandardError, format,
                  std::forward<Args>(args)...);
}

template <class... Args>
void Console(fmt::format_string<Args...> format, Args&&... args) {
  logdetail::Buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  logdetail::WriteToConsole({text.data(), text.size()});
}

// Standard error, as it stands, without a time stamp.
void WriteStandardError(std::string_view text);

// The open log file: lines go to it while this object lives, to standard
// error before and after. Opened appending, created with mode 0644.
class LogFile {
 public:
  // A later open takes over the lines, and the earlier file is closed.
  static Result<LogFile> Open(const std::filesystem::path& name);
  LogFile(LogFile&& other) noexcept
      : generation_(other.generation_), owner_(std::exchange(other.owner_, false)) {}
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile();

  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

 private:
  explicit LogFile(std::uint64_t generation) : generation_(generation), owner_(true) {}
  std::uint64_t generation_;  // which open this is
  bool owner_;
};

inline constexpr std::int64_t kMaxLogKeep = 1000;

// Before a line would take the log file past maxBytes, the file is renamed
// with the number 1 ("Hollenby Logs.log" to "Hollenby Logs.1.log"), the older
// ones move up a number, the one past `keep` goes, and a new file is begun.
struct LogRotation {
  std::int64_t maxBytes = 0;  // 0 or below: never rotated
  std::int64_t keep = 0;      // old files kept; clamped to 0..kMaxLogKeep
};

// Applies to the log file open now, until it closes; without one, nothing.
void SetLogRotation(const LogRotation& rotation);

}  // namespace hollenby

template <>
struct fmt::formatter<hollenby::Failure> : fmt::formatter<std::string_view> {
  auto format(const hollenby::Failure& f, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(f.message, ctx);
  }
};

template <>
struct fmt::formatter<hollenby::NetAddress> : fmt::formatter<std::string_view> {
  auto format(const hollenby::NetAddress& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.text, ctx);
  }
};

template <>
struct fmt::formatter<std::error_code> : fmt::formatter<std::string_view> {
  auto format(const std::error_code& ec, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ec.message(), ctx);
  }
};

namespace hollenby::logdetail {

// The bytes that end a plain run of outside text: the escaped ASCII controls,
// and C2 and E2, which lead the escaped Unicode controls. Any other byte,
// ASCII or not, is copied as it is.
inline constexpr auto kRunEnds = [] {
  std::array<bool, 256> ends{};
  for (int c = 0; c < 0x20; ++c) ends[c] = c != '\t';
  ends[0x7F] = ends[0xC2] = ends[0xE2] = true;
  return ends;
}();

struct UnicodeControl {
  std::uint16_t code = 0;
  std::uint8_t length = 0;  // 0: none here
};

// The Unicode control (C1, line or paragraph separator, bidirectional) whose
// UTF-8 form begins `text`. A lone or cut-off lead byte is none: text that is
// not UTF-8 stays as it came.
constexpr UnicodeControl UnicodeControlAt(std::string_view text) {
  if (text.size() < 2) return {};
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (text[0] == '\xC2') {
    if (b1 >= 0x80 && b1 <= 0x9F) return {b1, 2};  // U+0080..U+009F
    return {};
  }
  if (text[0] != '\xE2' || text.size() < 3) return {};
  const auto b2 = static_cast<unsigned char>(text[2]);
  const auto code = static_cast<std::uint16_t>(0x2000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
  if (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) return {code, 3};  // U+2028..U+202E
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return {code, 3};  // U+2066..U+2069
  return {};
}

}  // namespace hollenby::logdetail

// Outside text cannot forge or split a line, nor make a viewer show it other
// than as it is: a line feed is written as the two characters \n, a carriage
// return as \r, every other byte below 0x20 but tab, and 0x7F, as \x and two
// lowercase hex digits; the C1 controls (U+0080..U+009F), the line and
// paragraph separators and the bidirectional controls (U+2028..U+202E,
// U+2066..U+2069) as \u and four lowercase hex digits. Everything else,
// backslashes, other non-ASCII text and bytes that are not UTF-8, stays as it is.
template <>
struct fmt::formatter<hollenby::Untrusted> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const hollenby::Untrusted& u, format_context& ctx) const {
    using hollenby::logdetail::kRunEnds;
    using hollenby::logdetail::UnicodeControlAt;
    static constexpr char kHex[] = "0123456789abcdef";
    auto out = ctx.out();
    std::string_view rest = u.text;
    while (!rest.empty()) {
      std::size_t plain = 0;
      hollenby::logdetail::UnicodeControl unicode;
      for (; plain < rest.size(); ++plain) {
        const auto c = static_cast<unsigned char>(rest[plain]);
        if (!kRunEnds[c]) continue;
        if (c < 0x80) break;
        unicode = UnicodeControlAt(rest.substr(plain));
        if (unicode.length) break;
      }
      // A long run in one append rather than a byte at a time: most text is
      // one run. A short one is quicker copied than formatted.
      if (plain > 16) {
        out = fmt::format_to(out, "{}", fmt::string_view(rest.data(), plain));
      } else {
        out = std::copy(rest.data(), rest.data() + plain, out);
      }
      if (plain == rest.size()) break;
      if (unicode.length) {
        out = fmt::format_to(out, "\\u{:04x}", unicode.code);
        rest.remove_prefix(plain + unicode.length);
        continue;
      }
      const auto c = static_cast<unsigned char>(rest[plain]);
      if (c == '\n') {
        *out++ = '\\';
        *out++ = 'n';
      } else if (c == '\r') {
        *out++ = '\\';
        *out++ = 'r';
      } else {
        *out++ = '\\';
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0x0F];
      }
      rest.remove_prefix(plain + 1);
    }
    return out;
  }
};

template <>
struct fmt::formatter<hollenby::ByteList> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const hollenby::ByteList& list, format_context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (std::size_t i = 0; i < list.bytes.size(); ++i) {
      if (i) *out++ = ' ';
      out = fmt::format_to(out, "{}", list.bytes[i]);
    }
    *out++ = ']';
    return out;
  }
};
