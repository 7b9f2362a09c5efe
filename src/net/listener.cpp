/*
 * Opens listening TCP sockets and feeds accepted clients to a callback. Listen takes a port number
 * or service name and covers all local addresses, trying one dual-stack IPv6 socket before plain
 * IPv4; ListenOn takes one exact endpoint. Both go through OpenAndListen and return failures as
 * text. AcceptLoop then runs on the resulting acceptor until it is closed, setting the options of
 * each socket before handing it on.
 */
#include "net/listener.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#ifndef _WIN32
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace hollenby {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

Result<std::uint16_t> ParsePort(const std::string& text) {
  // Port 0 makes the system choose a free port.
  if (text.empty()) return std::uint16_t{0};
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Five digits at most keep stoul within range, so it cannot throw. "99999" gets this far and
    // fails the next check; "000080" is refused for its length.
    if (text.size() <= 5) {
      unsigned long value = std::stoul(text);
      if (value <= 65535) return static_cast<std::uint16_t>(value);
    }
    return Failure{"listen tcp :" + text + ": address " + text + ": invalid port"};
  }
  if (servent* service = getservbyname(text.c_str(), "tcp")) {
    // The service database gives the port in network byte order.
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(service->s_port)));
  }
  return Failure{"listen tcp :" + text + ": address " + text + ": unknown port"};
}

Result<void> OpenAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  std::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return Failure{"socket: " + ec.message()};
  // Has to be set before bind. It lets the IPv6 socket take IPv4 clients too, whatever the
  // system's default is.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // On POSIX systems this lets a restarted server bind again while old connections on the port
  // linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Failure{"bind: " + ec.message()};
  if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec)
    return Failure{"listen: " + ec.message()};
  return {};
}

// Peers that vanish without a FIN (a dead NAT entry, a pulled cable) are
// found by keep-alive probes; small server packets go out at once.
void ConfigureAccepted(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
  // In seconds, apart from the count: a silent peer is given up after about 15 + 4 * 15 = 75
  // seconds.
  int idle = 15, interval = 15, count = 4;
  auto fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Running out of descriptors or memory does not clear up in a microsecond;
// retrying at once would only spin and flood the log.
bool ResourceExhausted(const std::error_code& ec) {
  // Covers both the process's own descriptor limit and the system-wide one.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

// Any failure of the first attempt leads to the IPv4 one, not just missing IPv6. If both fail, the
// message is that of the first.
Result<tcp::acceptor> Listen(asio::io_context& io, const std::string& portText) {
  auto port = ParsePort(portText);
  if (!port.ok()) return port.failure();
  tcp::acceptor acceptor(io);
  auto dual = OpenAndListen(acceptor, tcp::endpoint(asio::ip::address_v6::any(), *port), true);
  if (dual.ok()) return acceptor;
  // A system without IPv6 still listens on every IPv4 address.
  tcp::acceptor v4(io);
  if (auto r = OpenAndListen(v4, tcp::endpoint(asio::ip::address_v4::any(), *port), false);
      !r.ok()) {
    return Failure{"listen tcp :" + portText + ": " + dual.failure().message};
  }
  return v4;
}

std::string FormatListenAddress(const tcp::endpoint& endpoint) {
  const auto& a = endpoint.address();
  // Brackets keep the port apart from the address: any IPv6 address on port 1883 reads
  // "[::]:1883".
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), endpoint.port());
  return fmt::format("{}:{}", a.to_string(), endpoint.port());
}

// There is no fallback here: an endpoint that cannot be bound is a failure.
Result<tcp::acceptor> ListenOn(asio::io_context& io, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(io);
  if (auto r = OpenAndListen(acceptor, endpoint, false); !r.ok()) {
    return Failure{
        fmt::format("listen tcp {}: {}", FormatListenAddress(endpoint), r.failure().message)};
  }
  return acceptor;
}

// io and acceptor are held by reference and must outlive the loop.
asio::awaitable<void> AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor,
                                 void (*onError)(const std::error_code&),
                                 std::function<void(tcp::socket)> onAccepted) {
  for (;;) {
    // Each socket gets its own strand, so one client's handlers never overlap even when several
    // threads run io.
    auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(io), kAsTuple);
    if (ec) {
      // Closing the acceptor cancels the pending accept, which is the normal way out and not
      // reported as an error.
      if (ec == asio::error::operation_aborted) co_return;
      onError(ec);
      if (ResourceExhausted(ec)) {
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(kAsTuple);
      }
      continue;
    }
    tcp::socket socket(std::move(accepted));
    ConfigureAccepted(socket);
    // Ownership of the socket passes to the callback. It runs inside the loop, so the next accept
    // waits until it returns.
    onAccepted(std::move(socket));
  }
}

}  // namespace hollenby
