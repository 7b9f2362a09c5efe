/*
 * Renders a HAProxy or nginx configuration into a temporary directory, runs the balancer as a
 * foreground child and waits until its log shows that it is up. Start ties this together: it looks
 * up the binary, takes a port, writes the file and spawns the process with standard error captured
 * in balancer.log. Start, WaitForLog and LogText read that one file, so both configurations have
 * to log to standard error.
 */
#include "balancer.h"

#include <fmt/format.h>

#include <fstream>

#include "net.h"
#include "text_wait.h"

namespace hollenby::test {

namespace {

std::string HaproxyConfig(const BalancerOptions& o, std::uint16_t port) {
  std::string c = fmt::format(
      "global\n"
      "  log stderr format raw local0 info\n"
      "  maxconn 4096\n"
      "defaults\n"
      "  mode tcp\n"
      "  log global\n"
      "  option log-health-checks\n"
      "  option redispatch\n"
      "  retries 3\n"
      "  timeout connect 2s\n"
      "  timeout client 120s\n"
      "  timeout server 120s\n"
      "frontend mqtt\n"
      "  bind 127.0.0.1:{}\n"
      "  default_backend gateways\n"
      "backend gateways\n"
      "  balance leastconn\n"
      "  option httpchk GET /ready\n"
      "  default-server inter 300ms fall 1 rise 1\n",
      port);
  for (std::size_t i = 0; i < o.brokers.size(); ++i) {
    const BalancedBroker& b = o.brokers[i];
    c += fmt::format("  server gw{} 127.0.0.1:{} {}", i + 1, b.port,
                     o.proxyVersion == 1 ? "send-proxy" : "send-proxy-v2");
    // Without a readyPort the server is not probed and logs no check, so the first broker needs
    // one for Start to see HAProxy come up.
    if (b.readyPort != 0) c += fmt::format(" check port {}", b.readyPort);
    c += "\n";
  }
  return c;
}

std::string NginxConfig(const BalancerOptions& o, std::uint16_t port,
                        const std::filesystem::path& dir) {
  // Doubled braces are fmt's escape for a literal one. "daemon off" keeps the master as the
  // spawned process, so its pidfd stays meaningful.
  std::string c = fmt::format(
      "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
      "daemon off;\n"
      "worker_processes 1;\n"
      "pid {}/nginx.pid;\n"
      "error_log stderr notice;\n"
      "events {{ worker_connections 1024; }}\n"
      "stream {{\n"
      "  upstream gateways {{\n"
      "    least_conn;\n",
      dir.string());
  for (const BalancedBroker& b : o.brokers) c += fmt::format("    server 127.0.0.1:{};\n", b.port);
  c += fmt::format(
      "  }}\n"
      "  server {{\n"
      "    listen 127.0.0.1:{};\n"
      "    proxy_pass gateways;\n"
      "    proxy_protocol on;\n"
      "  }}\n"
      "}}\n",
      port);
  return c;
}

}  // namespace

std::filesystem::path Balancer::Program(BalancerKind kind) {
  const std::filesystem::path program =
      kind == BalancerKind::kHaproxy ? "/usr/sbin/haproxy" : "/usr/sbin/nginx";
  if (!std::filesystem::exists(program)) return {};
  // The stream module is a separate file that the configuration loads, so nginx without it counts
  // as not installed.
  if (kind == BalancerKind::kNginx &&
      !std::filesystem::exists("/usr/lib/nginx/modules/ngx_stream_module.so")) {
    return {};
  }
  return program;
}

testing::AssertionResult Balancer::Start(const BalancerOptions& options, Deadline deadline) {
  const auto program = Program(options.kind);
  if (program.empty()) return testing::AssertionFailure() << "balancer not installed";
  port_ = FreePort();
  const auto config = dir_ / "balancer.conf";
  SpawnOptions spawn;
  spawn.program = program;
  spawn.workingDir = dir_.path();
  spawn.stderrFile = dir_ / "balancer.log";
  spawn.stdoutFile = dir_ / "balancer.out";
  std::string up;
  if (options.kind == BalancerKind::kHaproxy) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // spawn.
    std::ofstream(config) << HaproxyConfig(options, port_);
    // -db: in the foreground, no daemon.
    spawn.args = {"-db", "-f", config.string()};
    // Checks run once the listeners are bound and the loop polls.
    up = "Health check for server gateways/gw1 succeeded";
  } else {
    std::ofstream(config) << NginxConfig(options, port_, dir_.path());
    spawn.args = {"-p", dir_.path().string(), "-c", config.string(), "-e", "stderr"};
    // Logged at notice level, so error_log must not be set any stricter.
    up = "start worker process";
  }
  auto started = ChildProcess::Spawn(spawn);
  if (!started) return testing::AssertionFailure() << started.failure().message;
  process_ = std::move(started).value();
  // Spawn truncated the log, so a line from an earlier run cannot match here.
  if (auto r = WaitForFileText(dir_ / "balancer.log", up, deadline, process_.EndFd(), "balancer");
      !r) {
    return r << "\n" << LogText();
  }
  return testing::AssertionSuccess();
}

std::string Balancer::LogText() const { return ReadFileText(dir_ / "balancer.log"); }

testing::AssertionResult Balancer::WaitForLog(const std::string& text, Deadline deadline) {
  return WaitForFileText(dir_ / "balancer.log", text, deadline, process_.EndFd(), "balancer");
}

}  // namespace hollenby::test
