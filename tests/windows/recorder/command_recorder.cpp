// Stands in for a system program under Wine, whose own icacls changes
// nothing: appends its arguments as Windows parsed them, one a line, and an
// empty line to PROGRAM.calls beside itself (icacls.exe.calls), then ends
// with status 0.
// windows.h first: shellapi.h needs its declarations.
#include <windows.h>
// (kept apart so that include sorting leaves the order)
#include <shellapi.h>

#include <memory>
#include <string>

namespace {

struct LocalFreer {
  void operator()(wchar_t** p) const { LocalFree(p); }
};
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};

std::string Utf8(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  std::unique_ptr<wchar_t*, LocalFreer> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (!argv) return 1;
  std::wstring text;
  for (int i = 1; i < argc; ++i) text += argv.get()[i] + std::wstring(L"\n");
  text += L"\n";

  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return 1;
  std::wstring calls = std::wstring(self, length) + L".calls";
  HANDLE raw = CreateFileW(calls.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return 1;
  std::unique_ptr<void, HandleCloser> file(raw);
  std::string bytes = Utf8(text);
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return 1;
  return written == bytes.size() ? 0 : 1;
}
