// The process log and the console. Every line is built whole in memory and
// handed to the writer in one piece, so lines from concurrent tasks never
// interleave.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "result.h"

namespace hollenby {

// A peer's address, already in its logged form (host:port, IPv6 in brackets).
struct NetAddress {
  std::string text;
};

// Default forms of operands.
inline void AppendOperand(std::string& out, std::string_view s) { out.append(s); }
inline void AppendOperand(std::string& out, const char* s) { out.append(s); }
inline void AppendOperand(std::string& out, const std::string& s) { out.append(s); }
inline void AppendOperand(std::string& out, char c) { out.push_back(c); }
inline void AppendOperand(std::string& out, const Failure& f) { out.append(f.message); }
inline void AppendOperand(std::string& out, const NetAddress& a) { out.append(a.text); }
void AppendInteger(std::string& out, long long value);
void AppendUnsigned(std::string& out, unsigned long long value);
void AppendOperand(std::string& out, const std::error_code& ec);
void AppendOperand(std::string& out, std::span<const std::uint8_t> bytes);
inline void AppendOperand(std::string& out, const std::vector<std::uint8_t>& bytes) {
  AppendOperand(out, std::span<const std::uint8_t>(bytes));
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void AppendOperand(std::string& out,
                                                                              T value) {
  if constexpr (std::is_signed_v<T>) {
    AppendInteger(out, static_cast<long long>(value));
  } else {
    AppendUnsigned(out, static_cast<unsigned long long>(value));
  }
}

namespace logdetail {

// One argument seen through the format directives %s, %d and %v: all three
// print the default form.
struct FormatArg {
  const void* object;
  void (*append)(std::string&, const void*);
};

template <class T>
FormatArg MakeArg(const T& value) {
  return {&value,
          [](std::string& out, const void* p) { AppendOperand(out, *static_cast<const T*>(p)); }};
}

void Format(std::string& out, std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Join(const Args&... operands) {
  std::string line;
  bool first = true;
  ((first ? void(first = false) : line.push_back(' '), AppendOperand(line, operands)), ...);
  return line;
}

template <class... Args>
std::string Formatted(std::string_view format, const Args&... args) {
  std::string out;
  const FormatArg list[] = {MakeArg(args)..., FormatArg{nullptr, nullptr}};
  Format(out, format, std::span<const FormatArg>(list, sizeof...(Args)));
  return out;
}

void WriteLog(std::string message);
void WriteStdout(std::string text);
bool FileOpen();
[[noreturn]] void Exit(int status);

}  // namespace logdetail

template <class... Args>
void LogLine(const Args&... operands) {
  logdetail::WriteLog(logdetail::Join(operands...));
}

template <class... Args>
void LogFormatted(std::string_view format, const Args&... args) {
  logdetail::WriteLog(logdetail::Formatted(format, args...));
}

// Written only while the log file is open.
template <class... Args>
void LogMessage(std::string_view format, const Args&... args) {
  if (logdetail::FileOpen()) logdetail::WriteLog(logdetail::Formatted(format, args...));
}

template <class... Args>
[[noreturn]] void LogFatal(std::string_view format, const Args&... args) {
  logdetail::WriteLog(logdetail::Formatted(format, args...));
  logdetail::Exit(1);
}

template <class... Args>
void ConsoleLine(const Args&... operands) {
  std::string line = logdetail::Join(operands...);
  line.push_back('\n');
  logdetail::WriteStdout(std::move(line));
}

// The format supplies its own line end.
template <class... Args>
void ConsoleFormatted(std::string_view format, const Args&... args) {
  logdetail::WriteStdout(logdetail::Formatted(format, args...));
}

// Opens (appending, creating with mode 0644) the log file and points the
// process log at it. On failure the log keeps its previous destination.
Result<void> InitLogFile(const std::filesystem::path& name);

// The handle stored by the latest InitLogFile call, for mainthread to close
// the one it opened when it returns. -1 when none.
using LogHandle = std::intptr_t;
LogHandle CurrentLogFile();
void CloseLogFile(LogHandle handle);

// Ends the process at once with the given status, after the log is flushed.
[[noreturn]] inline void ExitProcess(int status) { logdetail::Exit(status); }

}  // namespace hollenby
