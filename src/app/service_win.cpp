// Windows run modes: the interactive-session test on the process token and
// the real service control manager.
#include "app/service_win.h"

#include <windows.h>
// sddl.h needs the types of windows.h.
#include <sddl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/service.h"

namespace hollenby {

// The queues carry the service control manager's own codes.
static_assert(kCmdStop == SERVICE_CONTROL_STOP && kCmdInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kCmdShutdown == SERVICE_CONTROL_SHUTDOWN &&
              kCmdParamChange == SERVICE_CONTROL_PARAMCHANGE);
static_assert(kStopped == SERVICE_STOPPED && kStartPending == SERVICE_START_PENDING &&
              kStopPending == SERVICE_STOP_PENDING && kRunning == SERVICE_RUNNING);
// Report copies Accepts into dwControlsAccepted untranslated, so the bits must match: the running
// broker's mask is 1 | 4 | 8 = 13.
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN &&
              kAcceptParamChange == SERVICE_ACCEPT_PARAMCHANGE);

namespace {

std::string ErrorText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// A length of -1 makes the count include the terminating NUL: "abc" gives n = 4 and a string of 3,
// and the second call's NUL lands on the string's own terminator. A failed conversion gives n = 0
// and an empty string.
std::string Narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The length is passed explicitly because a string_view need not end in a NUL; the count therefore
// has no terminator to subtract.
std::wstring Widen(std::string_view text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
// ConvertSidToStringSidW allocates its text with the local allocator, so it must be released with
// LocalFree, not delete.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

Result<bool> IsInteractiveSession() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Failure{"OpenProcessToken: " + ErrorText(GetLastError())};
  }
  std::unique_ptr<void, HandleCloser> token(raw);
  DWORD size = 0;
  // This first call has no buffer and is expected to fail; it only fetches the size. Any error
  // other than ERROR_INSUFFICIENT_BUFFER is a real failure.
  GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return Failure{"GetTokenInformation: " + ErrorText(GetLastError())};
  }
  // TOKEN_GROUPS holds pointers: the buffer must be aligned for them.
  std::vector<std::uintptr_t> buffer(size / sizeof(std::uintptr_t) + 1);
  // The division rounds down and the extra element makes up for it: with 8-byte pointers, a size
  // of 100 gives 13 elements, 104 bytes.
  if (!GetTokenInformation(token.get(), TokenGroups, buffer.data(), size, &size)) {
    return Failure{"GetTokenInformation: " + ErrorText(GetLastError())};
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<std::string> sids;
  sids.reserve(groups->GroupCount);
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(groups->Groups[i].Sid, &text)) {
      return Failure{"ConvertSidToStringSidW: " + ErrorText(GetLastError())};
    }
    std::unique_ptr<void, LocalFreer> owner(text);
    sids.push_back(Narrow(text));
  }
  // The SIDs are passed in token order, which matters: the first of the two logon groups found
  // decides, and a token with neither counts as a service.
  bool interactive = InteractiveFromGroups(sids);
#ifdef HOLLENBY_TEST_FORCE_SERVICE
  // Test build for the service test under Wine, whose tokens all carry the
  // interactive group.
  interactive = false;
#endif
  return interactive;
}

std::uint32_t HandleServiceControl(std::uint32_t control, ServiceQueue<ChangeRequest>* requests) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_PARAMCHANGE:
      // With no queue the control is dropped but still answered with NO_ERROR. An Interrogate is
      // queued too, and Execute takes it out without acting on it.
      if (requests) requests->Push({control});
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

namespace {

// The dispatcher calls back into plain functions; they reach the handler here.
struct Dispatch {
  std::wstring name;
  mqttService* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  // Set while Execute runs; the control handler runs on the dispatcher's
  // thread, concurrently with ServiceMain.
  std::atomic<ServiceQueue<ChangeRequest>*> requests{nullptr};
  ExecuteResult result;
};
// Points at RunServiceDispatcher's local and is set only while the dispatcher call runs, since the
// callbacks here dereference it without a check.
Dispatch* dispatch = nullptr;

// A failed start with exit status 3 is reported as ERROR_SERVICE_SPECIFIC_ERROR with 3 in the
// service-specific field; otherwise the exit code goes out as a plain Win32 code. The checkpoint
// needs no lock: the reporter thread calls this first, and ServiceMain only after joining it.
void Report(DWORD state, DWORD accepts, const ExecuteResult& result = {}) {
  static DWORD checkPoint = 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepts;
  s.dwWin32ExitCode = result.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : result.exitCode;
  s.dwServiceSpecificExitCode = result.serviceSpecific ? result.exitCode : 0;
  s.dwCheckPoint = pending ? ++checkPoint : 0;
  s.dwWaitHint = pending ? 3000 : 0;
  SetServiceStatus(dispatch->status, &s);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  return HandleServiceControl(control, dispatch->requests.load());
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  dispatch->status = RegisterServiceCtrlHandlerExW(dispatch->name.c_str(), ControlHandler, nullptr);
  if (!dispatch->status) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));

  ServiceQueue<ChangeRequest> requests;
  ServiceQueue<ServiceStatus> changes;
  dispatch->requests.store(&requests);
  // Execute blocks this thread until the service ends, so a second thread passes each status on as
  // it is pushed.
  std::thread reporter([&] {
    while (auto s = changes.Pop()) Report(s->State, s->Accepts);
  });
  ExecuteResult result = dispatch->handler->Execute(args, requests, changes);
  dispatch->requests.store(nullptr);
  // Pop still hands out what was queued before the close, so the join guarantees that StopPending
  // is reported before Stopped.
  changes.Close();
  reporter.join();
  // Stored before Stopped is reported, because that report lets the dispatcher return and
  // RunServiceDispatcher read the result.
  dispatch->result = result;
  Report(SERVICE_STOPPED, 0, result);
}

}  // namespace

Result<ExecuteResult> RunServiceDispatcher(std::string_view name, mqttService& handler) {
  Dispatch d;
  d.name = Widen(name);
  d.handler = &handler;
  dispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  // Read straight after the call, before another API call can overwrite it; it is used only when
  // the dispatcher failed.
  DWORD error = GetLastError();
  dispatch = nullptr;
  if (!ok) return Failure{ErrorText(error)};
  return d.result;
}

namespace {

// The console's handler is process-wide by nature; so is what it calls.
std::mutex consoleStopMu;
std::function<void()> consoleStop;

// Windows runs this on a thread of its own. TRUE keeps the default handler from ending the
// process, while FALSE leaves other events, such as closing the console, to it. The lock is held
// while the callback runs, so the callback must not call StopOnConsoleInterrupt.
BOOL WINAPI ConsoleHandler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(consoleStopMu);
  if (consoleStop) consoleStop();
  return TRUE;
}

}  // namespace

void StopOnConsoleInterrupt(std::function<void()> stop) {
  std::lock_guard lock(consoleStopMu);
  // Tested before the move, which leaves `stop` in an unspecified state.
  const bool install = static_cast<bool>(stop);
  consoleStop = std::move(stop);
  SetConsoleCtrlHandler(ConsoleHandler, install ? TRUE : FALSE);
}

void ReloadOnHangup(std::function<void()>) {}

}  // namespace hollenby
