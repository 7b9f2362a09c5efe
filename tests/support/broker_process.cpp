/*
 * Runs a private copy of the broker binary and waits for text in its log, stdout or stderr. The
 * constructor lays out the directories, WriteConfig puts config.xml beside the binary, and Start
 * turns StartOptions into a ChildProcess, wrapped in prlimit and a shell when limits are asked
 * for. The waits go through WaitForFile, which also watches for the end of the process.
 * WriteConfig with a TestConfig records the plain port that WaitListening uses when it is given
 * none.
 */
#include "broker_process.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace hollenby::test {

namespace fs = std::filesystem;

// dir_ is built from temp_, which is declared before it and so exists already. process_ is
// declared last and destroyed first, so the broker is dead before its directory object goes.
BrokerProcess::BrokerProcess() : dir_(temp_ / "broker") {
  // Other users (a test may run the broker as nobody) need to reach the
  // binary and its directory.
  fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  fs::create_directory(dir_);
  fs::create_directory(ScratchDir());
  // Set explicitly, because the umask cuts the mode that create_directory gives.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(HOLLENBY_BINARY, BinaryPath());
  fs::permissions(BinaryPath(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
}

BrokerProcess::BrokerProcess(const TestConfig& config) : BrokerProcess() { WriteConfig(config); }

BrokerProcess::BrokerProcess(std::string_view configXml) : BrokerProcess() {
  WriteConfig(configXml);
}

void BrokerProcess::WriteConfig(const TestConfig& config) {
  plainPort_ = config.plainPort;
  WriteFileText(ConfigPath(), config.ToXml());
}

// Leaves plainPort_ as it was: after raw XML alone, WaitListening needs an explicit port.
void BrokerProcess::WriteConfig(std::string_view xml) { WriteFileText(ConfigPath(), xml); }

testing::AssertionResult BrokerProcess::Start(const StartOptions& options) {
  // Ended also reaps a finished run, which is what makes a second Start possible.
  if (process_.started() && !process_.Ended()) {
    return testing::AssertionFailure() << "the broker is already running";
  }
  SpawnOptions spawn;
  spawn.program = BinaryPath();
  spawn.workingDir = options.workingDir.empty() ? dir_ : options.workingDir;
  spawn.env = options.env;
  // Dropped from the inherited environment only; a value in options.env is still passed on.
  spawn.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                    "WATCHDOG_PID",  "LISTEN_FDS",    "LISTEN_PID"};
  spawn.stdoutFile = StdoutPath();
  spawn.stderrFile = StderrPath();
  spawn.uid = options.uid;
  spawn.gid = options.gid;
  std::vector<std::string> limits;
  if (options.fileLimit) {
    limits.push_back("--nofile=" + std::to_string(options.fileLimit->first) + ":" +
                     std::to_string(options.fileLimit->second));
  }
  if (options.fileSizeLimit) {
    // Only the soft limit is lowered. The unlimited hard limit is the room LiftFileSizeLimit has
    // to raise it again.
    limits.push_back("--fsize=" + std::to_string(*options.fileSizeLimit) + ":unlimited");
  }
  if (!limits.empty()) {
    spawn.args = limits;
    // The broker's path must go into the arguments before spawn.program is overwritten. A
    // fileLimit of {256, 1024} runs "prlimit --nofile=256:1024 -- <dir>/hollenby".
    spawn.args.insert(spawn.args.end(), {"--", spawn.program.string()});
    spawn.program = "/usr/bin/prlimit";
  }
  // Spawn resets signals to their defaults, so SIGXFSZ can only be ignored after it, in a shell.
  // Here spawn.program is already prlimit: it becomes $0 and its arguments "$@". Each step execs
  // the next, so the pid stays the broker's.
  if (options.fileSizeLimit) {
    // An ignored signal stays ignored across the exec of prlimit and of the
    // broker.
    spawn.args.insert(spawn.args.begin(),
                      {"-c", "trap '' XFSZ; exec \"$0\" \"$@\"", spawn.program.string()});
    spawn.program = "/bin/sh";
  }
  auto child = ChildProcess::Spawn(spawn);
  if (!child) return testing::AssertionFailure() << child.failure().message;
  process_ = std::move(child.value());
  return testing::AssertionSuccess();
}

testing::AssertionResult BrokerProcess::LiftFileSizeLimit() {
  struct rlimit current {};
  if (::prlimit(Pid(), RLIMIT_FSIZE, nullptr, &current) != 0) {
    return testing::AssertionFailure() << "prlimit: " << std::strerror(errno);
  }
  // A process may raise its soft limit up to the hard one without privilege, so the hard limit is
  // read first and kept.
  const struct rlimit lifted { current.rlim_max, current.rlim_max };
  if (::prlimit(Pid(), RLIMIT_FSIZE, &lifted, nullptr) != 0) {
    return testing::AssertionFailure() << "prlimit: " << std::strerror(errno);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult BrokerProcess::StartListening(const StartOptions& options,
                                                       Deadline deadline) {
  if (auto started = Start(options); !started) return started;
  return WaitListening(deadline);
}

testing::AssertionResult BrokerProcess::WaitForFile(const fs::path& file, std::string_view what,
                                                    const TextMatcher& matcher, Deadline deadline) {
  int endFd = process_.started() ? process_.EndFd() : -1;
  auto result = WaitForFileText(file, matcher, deadline, endFd, what);
  // Ended is also true when nothing was started; WaitExit then gives nullopt and no status is
  // added.
  if (!result && process_.Ended()) {
    if (auto status = process_.WaitExit(Deadline::Now()))
      result << "\n(broker ended with " << *status << ")";
  }
  return result;
}

testing::AssertionResult BrokerProcess::WaitForLog(const TextMatcher& matcher, Deadline deadline) {
  return WaitForFile(LogPath(), "the log", matcher, deadline);
}

testing::AssertionResult BrokerProcess::WaitForStdout(const TextMatcher& matcher,
                                                      Deadline deadline) {
  return WaitForFile(StdoutPath(), "stdout", matcher, deadline);
}

testing::AssertionResult BrokerProcess::WaitForStderr(const TextMatcher& matcher,
                                                      Deadline deadline) {
  return WaitForFile(StderrPath(), "stderr", matcher, deadline);
}

testing::AssertionResult BrokerProcess::WaitListening(std::uint16_t port, Deadline deadline) {
  // The newline ends the port number, so waiting for 1883 does not match a line for 18830.
  return WaitForLog(" MQTT Broker running WITHOUT TLS on  " + std::to_string(port) + "\n",
                    deadline);
}

testing::AssertionResult BrokerProcess::WaitListening(Deadline deadline) {
  if (plainPort_.empty()) return testing::AssertionFailure() << "no plain port known; give one";
  return WaitForLog(" MQTT Broker running WITHOUT TLS on  " + plainPort_ + "\n", deadline);
}

testing::AssertionResult BrokerProcess::WaitTlsListening(std::uint16_t port, Deadline deadline) {
  return WaitForLog(" MQTT Broker running WITH TLS on " + std::to_string(port) + "\n", deadline);
}

}  // namespace hollenby::test
