/*
 * Binds IPv4 TCP sockets so that a test can learn an unused port number or keep a port busy. Both
 * public functions go through one helper that creates and binds the socket, listens if asked, and
 * reads the port back. One of them drops the socket and returns just the number, the other hands
 * the open socket to the caller.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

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

}  // namespace

std::uint16_t FreePort() {
  // The system may hand out a port it just freed again: a test that asks for
  // two ports (plain and TLS) must never get the same one twice.
  static std::mutex mu;
  // Static, so numbers stay unique for the whole process, across threads too.
  static std::set<std::uint16_t> given;
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto socket = Bind(INADDR_LOOPBACK, 0, false);
    if (!socket)
      throw std::system_error(std::make_error_code(std::errc::address_not_available),
                              socket.failure().message);
    // insert yields false for a number given out before; that socket goes away with this round and
    // the next one binds afresh.
    if (given.insert(socket->port).second) return socket->port;
  }
  throw std::system_error(std::make_error_code(std::errc::address_not_available),
                          "no port that was not handed out before");
}

Result<ListeningSocket> Listen(std::uint16_t port) { return Bind(INADDR_ANY, port, true); }

}  // namespace hollenby::test
