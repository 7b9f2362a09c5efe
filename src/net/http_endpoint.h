// A small HTTP/1.1 endpoint for monitoring: GET only, one request per
// connection, answers made whole by a handler. Made for scrapers on a trusted
// network, bounded anyway: a few connections at once and a share of them per
// address, a small request head, a deadline for each connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hollenby {

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Called on an io thread for each GET (and HEAD) with the request's path,
// query included; must not block.
using HttpHandler = std::function<HttpAnswer(std::string_view path)>;

// "PORT" listens on 127.0.0.1; "ADDRESS:PORT" on that address (an IPv6
// address in brackets: "[::1]:9883").
Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);

// The request line of a request head: its method and path, or a failure
// when the head is not an HTTP/1.x request.
struct RequestLine {
  std::string_view method;
  std::string_view path;
};
Result<RequestLine> ParseRequestLine(std::string_view head);

// The whole answer as it goes on the wire; a HEAD gets the head only.
std::string FormatAnswer(const HttpAnswer& answer, bool headOnly);

// A request head, its blank line included, is at most this long.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

struct HttpLimits {
  // Connections served at once: scrapers come one at a time, more at once is
  // someone else. One address holds at most half of them (at least one);
  // connections past either bound are closed unanswered.
  int connections = 8;
  // From the accept to the close, however far the exchange has come.
  std::chrono::milliseconds deadline = std::chrono::seconds(5);
};

// Serves until the acceptor is closed.
asio::awaitable<void> ServeHttp(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                                HttpHandler handler, HttpLimits limits = {});

}  // namespace hollenby
