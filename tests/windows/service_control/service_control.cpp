// Stands in for "sc control NAME paramchange", which Wine's sc.exe does not
// have: sends the control to the service through the service control
// manager, as sc does.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[2], "paramchange") != 0) {
    std::fprintf(stderr, "usage: service_control NAME paramchange\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    std::fprintf(stderr, "OpenSCManager: error %lu\n", GetLastError());
    return 1;
  }
  int status = 0;
  // The access the parameter-change control needs.
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE);
  if (!service) {
    std::fprintf(stderr, "OpenService %s: error %lu\n", argv[1], GetLastError());
    status = 1;
  } else {
    SERVICE_STATUS state{};
    if (!ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &state)) {
      std::fprintf(stderr, "ControlService: error %lu\n", GetLastError());
      status = 1;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return status;
}
