// Listening sockets and the accept loop: accept for ever, hand every
// connection on.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <system_error>

#include "core/result.h"

namespace hollenby {

// Listens on every local address (dual stack where the system has IPv6) at
// the port named by the text: digits, a service name, or empty for any free
// port. A failure reads like "listen tcp :<port>: <reason>".
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, const std::string& portText);

// "127.0.0.1:9883", "[::1]:9883".
std::string FormatListenAddress(const asio::ip::tcp::endpoint& endpoint);

// Listens on the one address. A failure reads like "listen tcp <address>:<port>: <reason>".
Result<asio::ip::tcp::acceptor> ListenOn(asio::io_context& io,
                                         const asio::ip::tcp::endpoint& endpoint);

// Accepts until the acceptor is closed. Each accepted socket gets a strand of
// its own and the server's socket options; onError writes the line for a
// failed accept, after which accepting goes on.
asio::awaitable<void> AcceptLoop(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                                 void (*onError)(const std::error_code&),
                                 std::function<void(asio::ip::tcp::socket)> onAccepted);

}  // namespace hollenby
