// A TCP load balancer in front of brokers: Debian's HAProxy or nginx's stream
// module, run as a child of the test with a configuration of its own on
// loopback ports (never the system's service). Each passes the client's
// address on in a PROXY header.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "deadline.h"
#include "temp_dir.h"

namespace hollenby::test {

struct BalancedBroker {
  std::uint16_t port = 0;
  // HAProxy only: the health probe, GET /ready on this port. The first
  // broker's first passed probe tells that HAProxy is up.
  std::uint16_t readyPort = 0;
};

enum class BalancerKind { kHaproxy, kNginx };

struct BalancerOptions {
  BalancerKind kind = BalancerKind::kHaproxy;
  std::vector<BalancedBroker> brokers;
  int proxyVersion = 2;  // HAProxy: send-proxy (1) or send-proxy-v2 (2); nginx sends 1
};

class Balancer {
 public:
  Balancer() = default;
  // As Stop: a killed nginx master leaves its worker running.
  ~Balancer() { Stop(); }
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // The program's path, when it is installed.
  static std::filesystem::path Program(BalancerKind kind);

  // Writes the configuration and starts the balancer on a free port; done
  // once it has logged that it is up.
  testing::AssertionResult Start(const BalancerOptions& options,
                                 Deadline deadline = std::chrono::seconds(10));
  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return process_.pid(); }
  std::string LogText() const;
  // Waits for the text in the balancer's log (its standard error).
  testing::AssertionResult WaitForLog(const std::string& text,
                                      Deadline deadline = std::chrono::seconds(10));
  void Stop() { process_.Stop(); }

 private:
  TempDir dir_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace hollenby::test
