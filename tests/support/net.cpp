#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace hollenby::test {

namespace {

Result<ListeningSocket> Bind(std::uint32_t address, std::uint16_t port, bool listen) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Failure{std::string("socket: ") + std::strerror(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Failure{"bind port " + std::to_string(port) + ": " + std::strerror(errno)};
  }
  if (listen && ::listen(fd.get(), 16) != 0)
    return Failure{std::string("listen: ") + std::strerror(errno)};
  // With port 0 the kernel picks the number at bind, so it can only be learned by asking the
  // socket afterwards.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Failure{std::string("getsockname: ") + std::strerror(errno)};
  }
  return ListeningSocket{std::move(fd), ntohs(addr.sin_port)};
}

// Ports in [first, last] that no outgoing connection is given: below the
// kernel's ephemeral range where it can be read, and never below 10000.
std::pair<std::uint16_t, std::uint16_t> QuietRange() {
  unsigned low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned a = 0, b = 0;
    if (std::fscanf(f, "%u %u", &a, &b) == 2 && a > 0) low = a;
    std::fclose(f);
  }
  if (low <= 12000) return {1024, 9999};  // an unusual range: stay well clear of it
  return {10000, static_cast<std::uint16_t>(low - 1)};
}

}  // namespace

std::uint16_t FreePort() {
  // The same port is never handed out twice in one process: a test that asks
  // for two ports (plain and TLS) must get two.
  static std::mutex mu;
  static std::set<std::uint16_t> given;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static const auto range = QuietRange();
  std::lock_guard lock(mu);
  std::uniform_int_distribution<unsigned> pick(range.first, range.second);
  std::string last = "no port tried";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (given.count(port)) continue;
    auto socket = Bind(INADDR_ANY, port, false);
    if (!socket) {
      last = socket.failure().message;
      continue;
    }
    given.insert(port);
    return port;
  }
  throw std::system_error(std::make_error_code(std::errc::address_not_available),
                          "no free port: " + last);
}

Result<ListeningSocket> Listen(std::uint16_t port) { return Bind(INADDR_ANY, port, true); }

}  // namespace hollenby::test
