/*
 * Starts child processes with a chosen environment, output and user, and follows each through a
 * pidfd until it is reaped. Spawn gathers strings, pointer arrays and descriptors in a Plan and
 * hands it to SpawnAsUser when a uid is given, otherwise to SpawnPlain. From then on pid_, pidfd_
 * and status_ carry the state. Ended and Kill collect the child with waitpid, and Reap stores the
 * result; once status_ is set, the pid is neither signalled nor waited for again, as the system
 * may have reused it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

extern char** environ;

namespace hollenby::test {

namespace {

// Through syscall(): glibc 2.36 declares the wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Takes the error as an argument because posix_spawn returns its error, and a forked child sends
// its own through a pipe.
Failure Errno(std::string_view what, int error) {
  return Failure{std::string(what) + ": " + std::strerror(error)};
}

Result<UniqueFd> OpenOutput(const std::filesystem::path& file) {
  const char* name = file.empty() ? "/dev/null" : file.c_str();
  UniqueFd fd(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Errno(std::string("open ") + name, errno);
  return fd;
}

std::vector<std::string> BuildEnvironment(const SpawnOptions& options) {
  // Drops variables that are unset and those that options.env replaces, so the child sees one
  // value. With PATH=/x in env, the inherited PATH entry is skipped and "PATH=/x" is appended
  // below.
  auto dropped = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    auto named = [&](std::string_view other) { return other == name; };
    return std::any_of(options.unsetEnv.begin(), options.unsetEnv.end(), named) ||
           std::any_of(options.env.begin(), options.env.end(),
                       [&](const auto& kv) { return named(kv.first); });
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    if (!dropped(*entry)) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The pointers borrow from the strings, so the vector must not change afterwards. exec needs the
// closing null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Every signal back to its default action in the child: the test ignores
// SIGPIPE, and an ignored signal would otherwise survive the exec.
sigset_t SignalsToReset() {
  sigset_t set;
  sigfillset(&set);
  // The system refuses a new action for SIGKILL and SIGSTOP, so they are left out.
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSTOP);
  return set;
}

// Holds all that the child needs up to its exec. argv and envp point into the two string vectors,
// and the descriptors are the parent's copies, closed when Spawn returns.
struct Plan {
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  UniqueFd in, out, err;
};

Result<pid_t> SpawnPlain(const SpawnOptions& options, Plan& plan) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, plan.in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, plan.out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, plan.err.get(), 2);
  if (!options.workingDir.empty()) {
    // The exec comes after this change of directory, so a relative program path is looked up from
    // workingDir. The output files were opened earlier, from the test's directory.
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  // File actions run in the order added: closing from 3 up must follow the dup2 calls, whose
  // sources usually lie there.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t reset = SignalsToReset();
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  // A blocked signal survives an exec just as an ignored one does, so the mask is emptied too.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.argv[0], &actions, &attr, plan.argv.data(), plan.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errno("posix_spawn " + options.program.string(), rc);
  return pid;
}

// posix_spawn cannot change the user, so this case forks. Only
// async-signal-safe calls run in the child before the exec.
Result<pid_t> SpawnAsUser(const SpawnOptions& options, Plan& plan) {
  // Tells the parent how the exec went. Success closes the write end through O_CLOEXEC and the
  // parent reads end of file; on failure the child writes its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Errno("pipe2", errno);
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  const char* dir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
  uid_t uid = *options.uid;
  // Without a gid the group takes the uid's number: uid 65534 runs with gid 65534.
  gid_t gid = options.gid.value_or(static_cast<gid_t>(uid));
  sigset_t reset = SignalsToReset();
  pid_t pid = ::fork();
  if (pid < 0) return Errno("fork", errno);
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&reset, sig) == 1) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The order matters: groups and gid have to change before setuid gives up the right to do so,
    // and chdir still runs with the test's rights. The chain stops at the first failure, leaving
    // its errno for the report.
    bool ok = ::dup2(plan.in.get(), 0) >= 0 && ::dup2(plan.out.get(), 1) >= 0 &&
              ::dup2(plan.err.get(), 2) >= 0 && (!dir || ::chdir(dir) == 0) &&
              ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
    // Only marks the descriptors close-on-exec, so the report pipe still works if execve fails.
    if (ok) {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    }
    int error = errno;
    // _exit skips the exit handlers and stdio buffers copied from the test, which would otherwise
    // run and print twice.
    [[maybe_unused]] auto n = ::write(reportWrite.get(), &error, sizeof error);
    ::_exit(127);
  }
  // While the parent held a write end itself, the read below would never see end of file.
  reportWrite.Reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // No ChildProcess owns this child yet, so it is reaped here.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return Errno("starting " + options.program.string() + " as uid " + std::to_string(uid), error);
  }
  return pid;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.exited) return out << "exit status " << status.code;
  return out << "killed by signal " << status.signal << " (" << strsignal(status.signal) << ")";
}

Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& options) {
  Plan plan;
  plan.argStrings.push_back(options.program.string());
  plan.argStrings.insert(plan.argStrings.end(), options.args.begin(), options.args.end());
  plan.envStrings = BuildEnvironment(options);
  // Taken only once both string vectors are complete, since growing them could move the strings.
  plan.argv = Pointers(plan.argStrings);
  plan.envp = Pointers(plan.envStrings);
  if (options.terminalFd >= 0) {
    // Each stream gets a duplicate, so closing the plan leaves the caller's descriptor open.
    for (UniqueFd* fd : {&plan.in, &plan.out, &plan.err}) {
      *fd = UniqueFd(::fcntl(options.terminalFd, F_DUPFD_CLOEXEC, 0));
      if (!fd->valid()) return Errno("dup of the terminal", errno);
    }
  } else {
    plan.in = options.stdinFd >= 0 ? UniqueFd(::fcntl(options.stdinFd, F_DUPFD_CLOEXEC, 0))
                                   : UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!plan.in.valid()) return Errno("standard input", errno);
    auto out = OpenOutput(options.stdoutFile);
    if (!out) return out.failure();
    auto err = OpenOutput(options.stderrFile);
    if (!err) return err.failure();
    plan.out = std::move(out.value());
    plan.err = std::move(err.value());
  }

  auto pid = options.uid ? SpawnAsUser(options, plan) : SpawnPlain(options, plan);
  if (!pid) return pid.failure();
  ChildProcess child;
  child.pid_ = *pid;
  // The child is not reaped before this, so its pid cannot have been reused.
  child.pidfd_ = UniqueFd(PidfdOpen(child.pid_));
  if (!child.pidfd_.valid()) {
    int error = errno;
    child.Kill();
    return Errno("pidfd_open", error);
  }
  return child;
}

// The source is left with pid -1, which makes its destructor's Kill do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be killed and reaped first, or nothing would own it any more.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

// Exit code 3 becomes Exited(3), death by SIGKILL Signaled(9).
void ChildProcess::Reap(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    status_ = ExitStatus::Exited(WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    status_ = ExitStatus::Signaled(WTERMSIG(waitStatus));
  }
}

bool ChildProcess::Ended() {
  if (status_ || pid_ <= 0) return true;
  int waitStatus = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, and status_ stays empty.
  if (::waitpid(pid_, &waitStatus, WNOHANG) == pid_) Reap(waitStatus);
  return status_.has_value();
}

bool ChildProcess::Signal(int signal) {
  if (pid_ <= 0 || status_ || !pidfd_.valid()) return false;
  return PidfdSendSignal(pidfd_.get(), signal) == 0;
}

std::optional<ExitStatus> ChildProcess::WaitExit(Deadline deadline) {
  if (pid_ <= 0) return std::nullopt;
  for (;;) {
    // Checked before the poll, so a child that has already ended gives its status even when the
    // deadline has passed.
    if (Ended()) return status_;
    pollfd fd{pidfd_.get(), POLLIN, 0};
    int n = ::poll(&fd, 1, deadline.PollTimeoutMs());
    // After EINTR the loop goes round and computes the timeout afresh, so interruptions do not
    // extend the wait.
    if (n < 0 && errno != EINTR) return std::nullopt;
    // One last look, for a child that ended just as the poll timed out.
    if (n == 0) return Ended() ? status_ : std::nullopt;
  }
}

std::optional<ExitStatus> ChildProcess::Stop(Deadline deadline) {
  if (pid_ <= 0) return std::nullopt;
  // For a child already reaped this does nothing, and WaitExit returns the stored status at once.
  Signal(SIGTERM);
  if (auto status = WaitExit(deadline)) return status;
  Kill();
  return status_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || status_) return;
  Signal(SIGKILL);
  int waitStatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &waitStatus, 0);
  } while (r < 0 && errno == EINTR);
  // The status may still be a normal exit, if the child had ended unreaped before the SIGKILL.
  if (r == pid_) Reap(waitStatus);
}

}  // namespace hollenby::test
