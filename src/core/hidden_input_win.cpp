#include <windows.h>

#include <iterator>
#include <string>
#include <system_error>

#include "core/hidden_input.h"

namespace hollenby {

namespace {

// For the control handler, which runs on a thread of its own.
HANDLE restoreHandle = INVALID_HANDLE_VALUE;
DWORD restoreMode = 0;

BOOL WINAPI RestoreOnControl(DWORD /*event*/) {
  SetConsoleMode(restoreHandle, restoreMode);
  return FALSE;  // the default handler then ends the process
}

Failure LastErrorFailure(const char* what) {
  return Failure{std::string(what) + ": " +
                 std::system_category().message(static_cast<int>(GetLastError()))};
}

}  // namespace

struct HiddenInput::Saved {
  HANDLE console;
  DWORD mode;
};

bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

Result<HiddenInput> HiddenInput::Open() {
  auto saved = std::make_unique<Saved>();
  saved->console = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(saved->console, &saved->mode)) return LastErrorFailure("GetConsoleMode");
  restoreHandle = saved->console;
  restoreMode = saved->mode;
  SetConsoleCtrlHandler(RestoreOnControl, TRUE);
  HiddenInput input(std::move(saved));  // from here the destructor restores
  const DWORD hidden = (input.saved_->mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                       ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
  if (!SetConsoleMode(input.saved_->console, hidden)) return LastErrorFailure("SetConsoleMode");
  return input;
}

HiddenInput::HiddenInput(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

HiddenInput::HiddenInput(HiddenInput&& other) noexcept = default;

HiddenInput::~HiddenInput() {
  if (!saved_) return;
  SetConsoleMode(saved_->console, saved_->mode);
  SetConsoleCtrlHandler(RestoreOnControl, FALSE);
}

// Read as UTF-16 from the console, whatever its code page, so that the bytes
// are those a client sends for the same password.
Result<std::string> HiddenInput::ReadLine() {
  std::wstring line;
  for (;;) {
    wchar_t buffer[256];
    DWORD n = 0;
    if (!ReadConsoleW(saved_->console, buffer, static_cast<DWORD>(std::size(buffer)), &n,
                      nullptr)) {
      return LastErrorFailure("ReadConsoleW");
    }
    if (n == 0) {
      if (line.empty()) return Failure{"end of input"};
      break;
    }
    line.append(buffer, n);
    if (line.back() == L'\n') break;
  }
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  if (line == L"\x1a") return Failure{"end of input"};  // Ctrl+Z, the console's end of input
  if (line.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace hollenby
