// A child process started by a test: spawned with its own working directory,
// environment and captured output, signalled and reaped only through its own
// pidfd, and killed and reaped at the latest when the object goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "deadline.h"
#include "unique_fd.h"

namespace hollenby::test {

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise ended by `signal`
  int code = 0;
  int signal = 0;

  static ExitStatus Exited(int code) { return {true, code, 0}; }
  static ExitStatus Signaled(int signal) { return {false, 0, signal}; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;     // after argv[0], which is the program path
  std::filesystem::path workingDir;  // empty: the test's own
  // Set on top of the test's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the inherited environment (before `env` is applied).
  std::vector<std::string> unsetEnv;
  std::filesystem::path stdoutFile;  // truncated; empty: /dev/null
  std::filesystem::path stderrFile;  // truncated; empty: /dev/null
  // Standard input read from this descriptor (the child gets its own copy);
  // -1: /dev/null.
  int stdinFd = -1;
  // Standard input, output and error all on this terminal (a pseudo-
  // terminal's far side), in place of the three above; -1: none.
  int terminalFd = -1;
  // Run under this user and group instead of the test's (needs root).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  static Result<ChildProcess> Spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Readable once the process has ended; -1 when none was started.
  int EndFd() const { return pidfd_.get(); }
  // Has the process ended (it is reaped here if it has)?
  bool Ended();

  // Sends a signal to this process only; false once it has been reaped.
  bool Signal(int signal);
  // Waits for the end of the process and reaps it; nullopt at the deadline.
  std::optional<ExitStatus> WaitExit(Deadline deadline);
  // SIGTERM, then SIGKILL if it has not ended by the deadline.
  std::optional<ExitStatus> Stop(Deadline deadline = std::chrono::seconds(3));
  // SIGKILL and reap.
  void Kill();

 private:
  void Reap(int waitStatus);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace hollenby::test
