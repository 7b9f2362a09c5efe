// The real hollenby binary, run from a temporary directory of its own with
// config.xml beside it, the way it is installed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "deadline.h"
#include "temp_dir.h"
#include "test_config.h"
#include "text_wait.h"

namespace hollenby::test {

struct StartOptions {
  // Added to the environment. INVOCATION_ID and NOTIFY_SOCKET are never
  // inherited from the test's own environment, so a broker runs as a console
  // program unless they are given here.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::filesystem::path workingDir = {};  // empty: the broker's directory
  std::optional<uid_t> uid = {};          // run as this user (the test must be root)
  std::optional<gid_t> gid = {};
  // Starts the broker with these soft and hard limits on open files
  // (prlimit(1) sets them and execs the broker in its place, same pid).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fileLimit = {};
  // Starts the broker with this soft limit on the size of any file it
  // writes, and SIGXFSZ ignored: a write past it fails with EFBIG, as one on
  // a full disk fails, rather than ending the process.
  std::optional<std::uint64_t> fileSizeLimit = {};
};

class BrokerProcess {
 public:
  // Copies the binary into a fresh directory; no config.xml yet.
  BrokerProcess();
  explicit BrokerProcess(const TestConfig& config);
  explicit BrokerProcess(std::string_view configXml);
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;
  // Kills the process if it still runs, and reaps it.
  ~BrokerProcess() = default;

  // The directory that holds the binary, config.xml and the log file.
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path BinaryPath() const { return dir_ / "hollenby"; }
  std::filesystem::path ConfigPath() const { return dir_ / "config.xml"; }
  std::filesystem::path LogPath() const { return dir_ / "Hollenby Logs.log"; }
  // Outside Dir(), so that taking permissions away from Dir() leaves them be.
  std::filesystem::path StdoutPath() const { return temp_ / "stdout.txt"; }
  std::filesystem::path StderrPath() const { return temp_ / "stderr.txt"; }
  // A scratch directory of the test's own, beside Dir().
  std::filesystem::path ScratchDir() const { return temp_ / "scratch"; }

  void WriteConfig(const TestConfig& config);
  void WriteConfig(std::string_view xml);

  // Starts the binary; the captured stdout and stderr start empty. May be
  // called again once the previous run has ended.
  testing::AssertionResult Start(const StartOptions& options = {});
  // Start, then wait for the plain listener's start-up line.
  testing::AssertionResult StartListening(const StartOptions& options = {},
                                          Deadline deadline = std::chrono::seconds(5));

  pid_t Pid() const { return process_.pid(); }
  // Lifts the running broker's fileSizeLimit (up to its hard limit).
  testing::AssertionResult LiftFileSizeLimit();
  ChildProcess& Process() { return process_; }
  bool Signal(int signal) { return process_.Signal(signal); }
  std::optional<ExitStatus> WaitExit(Deadline deadline = std::chrono::seconds(5)) {
    return process_.WaitExit(deadline);
  }
  // SIGTERM, then SIGKILL at the deadline.
  std::optional<ExitStatus> Stop(Deadline deadline = std::chrono::seconds(3)) {
    return process_.Stop(deadline);
  }

  std::string LogText() const { return ReadFileText(LogPath()); }
  std::string StdoutText() const { return ReadFileText(StdoutPath()); }
  std::string StderrText() const { return ReadFileText(StderrPath()); }

  // Wait for text in the log, stdout or stderr; each ends early, and fails,
  // when the process has ended without writing it.
  testing::AssertionResult WaitForLog(const TextMatcher& matcher,
                                      Deadline deadline = std::chrono::seconds(5));
  testing::AssertionResult WaitForStdout(const TextMatcher& matcher,
                                         Deadline deadline = std::chrono::seconds(5));
  testing::AssertionResult WaitForStderr(const TextMatcher& matcher,
                                         Deadline deadline = std::chrono::seconds(5));

  // Waits for " MQTT Broker running WITHOUT TLS on  <port>", which the plain
  // listener logs once it listens. Without a port: the one of the TestConfig
  // last written.
  testing::AssertionResult WaitListening(std::uint16_t port,
                                         Deadline deadline = std::chrono::seconds(5));
  testing::AssertionResult WaitListening(Deadline deadline = std::chrono::seconds(5));
  // Waits for " MQTT Broker running WITH TLS on <port>".
  testing::AssertionResult WaitTlsListening(std::uint16_t port,
                                            Deadline deadline = std::chrono::seconds(5));

 private:
  testing::AssertionResult WaitForFile(const std::filesystem::path& file, std::string_view what,
                                       const TextMatcher& matcher, Deadline deadline);
  TempDir temp_;
  std::filesystem::path dir_;
  std::string plainPort_;
  ChildProcess process_;
};

}  // namespace hollenby::test
