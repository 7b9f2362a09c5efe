// Windows run modes: the real service control manager.
#include <sddl.h>
#include <windows.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/service.h"

namespace hollenby {

namespace {

std::string ErrorText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// A length of -1 makes the count include the terminator: "AB" gives n = 3 and a string of 2, whose
// own terminator is overwritten with another zero. Empty text gives n = 1 and a failed conversion
// 0; both return an empty string.
std::string Narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The length is passed explicitly, so the text needs no terminator and none is counted in n.
std::wstring Widen(std::string_view text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

Result<bool> IsInteractiveSession() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Failure{"OpenProcessToken: " + ErrorText(GetLastError())};
  }
  std::unique_ptr<void, decltype(&CloseHandle)> tokenOwner(token, &CloseHandle);
  DWORD size = 0;
  // Called without a buffer just to learn the size; it is expected to fail, so only a size still
  // at 0 counts as an error.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
    return Failure{"GetTokenInformation: " + ErrorText(GetLastError())};
  }
  // The SID pointers in the groups point into buffer, which must therefore outlive the loop.
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<std::string> sids;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    LPWSTR text = nullptr;
    // A SID that cannot be converted is left out and does not fail the whole check.
    if (!ConvertSidToStringSidW(groups->Groups[i].Sid, &text)) continue;
    sids.push_back(Narrow(text));
    // The text was allocated by ConvertSidToStringSidW, and LocalFree is the matching release.
    LocalFree(text);
  }
  return InteractiveFromGroups(sids);
}

namespace {

// The dispatcher calls back into plain functions; they reach the handler here.
struct Dispatch {
  std::wstring name;
  mqttService* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  ServiceQueue<ChangeRequest>* requests = nullptr;
};
Dispatch* dispatch = nullptr;

void Report(DWORD state, DWORD accepts, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepts;
  s.dwWin32ExitCode = exitCode;
  // The hint is in milliseconds and matters only for pending states, where it tells the service
  // manager how long to wait for the next report.
  s.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 3000 : 0;
  SetServiceStatus(dispatch->status, &s);
}

// Runs on the dispatcher's thread, which must be free again quickly, so it only queues the control
// and leaves the work to Execute.
DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      if (dispatch->requests) dispatch->requests->Push({control});
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  dispatch->status = RegisterServiceCtrlHandlerExW(dispatch->name.c_str(), ControlHandler, nullptr);
  // Without a status handle no state can be reported, so the service is not started.
  if (!dispatch->status) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));

  ServiceQueue<ChangeRequest> requests;
  ServiceQueue<ServiceStatus> changes;
  dispatch->requests = &requests;
  // Execute occupies this thread until the service ends, so a second thread passes its state
  // changes on as they come.
  std::thread reporter([&] {
    while (auto s = changes.Pop()) Report(s->State, s->Accepts);
  });
  ExecuteResult result = dispatch->handler->Execute(args, requests, changes);
  changes.Close();
  // Joined before the final report, so that SERVICE_STOPPED cannot be overtaken by an earlier
  // state, and before the queues it refers to are destroyed.
  reporter.join();
  dispatch->requests = nullptr;
  Report(SERVICE_STOPPED, 0,
         result.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : result.exitCode);
}

}  // namespace

Result<void> RunServiceDispatcher(std::string_view name, mqttService& handler) {
  Dispatch d{Widen(name), &handler};
  // Set before the dispatcher starts, because ServiceMain and ControlHandler reach the handler
  // only through this pointer. It refers to a local, which is fine as the call below blocks until
  // the service has stopped.
  dispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  // Read before any other call can change it; it is used only when the dispatcher failed.
  DWORD error = GetLastError();
  dispatch = nullptr;
  if (!ok) return Failure{ErrorText(error)};
  return {};
}

}  // namespace hollenby
