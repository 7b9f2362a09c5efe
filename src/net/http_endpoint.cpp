#include "net/http_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/connection_slots.h"

namespace hollenby {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// The added newline keeps the body from ever being empty; ServeOne relies on that to tell that an
// answer has been chosen.
HttpAnswer Plain(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

enum class Head : std::uint8_t { kIncomplete, kComplete, kTooLarge };

// Whether the bytes read so far hold a whole request head of at most
// kMaxRequestHead bytes; what follows the head is not read.
Head HeadOf(std::string_view received) {
  if (const auto end = received.find("\r\n\r\n"); end != received.npos) {
    return end + 4 <= kMaxRequestHead ? Head::kComplete : Head::kTooLarge;
  }
  // Its end would take at least one byte more.
  return received.size() < kMaxRequestHead ? Head::kIncomplete : Head::kTooLarge;
}

HttpAnswer AnswerTo(std::string_view head, const HttpHandler& handler, bool& headOnly) {
  auto line = ParseRequestLine(head);
  if (!line.ok()) return Plain(400, "not an HTTP/1.x request");
  if (line->method != "GET" && line->method != "HEAD") return Plain(405, "only GET and HEAD");
  headOnly = line->method == "HEAD";
  return handler(line->path);
}

// Reads one request head and writes its answer.
asio::awaitable<void> Exchange(tcp::socket& socket, const HttpHandler& handler) {
  std::string head;
  std::array<char, 1024> chunk{};
  Head state = Head::kIncomplete;
  while (state == Head::kIncomplete) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec) co_return;
    head.append(chunk.data(), n);
    state = HeadOf(head);
  }
  bool headOnly = false;
  const HttpAnswer answer = state == Head::kTooLarge ? Plain(431, "request head too large")
                                                     : AnswerTo(head, handler, headOnly);
  const std::string wire = FormatAnswer(answer, headOnly);
  co_await asio::async_write(socket, asio::buffer(wire), kAsTuple);
}

// A connection and its place, given back before the connection closes: a
// client that sees the close may connect again at once.
struct Held {
  tcp::socket socket;
  std::optional<ConnectionSlots::Slot> slot;

  void End() {
    slot.reset();
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

asio::awaitable<void> EndAtDeadline(Held& held, std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(kAsTuple);
  if (!ec) held.End();  // else the exchange ended first
}

asio::awaitable<void> ServeOne(Held held, const HttpHandler& handler,
                               std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Both run in this frame, which ends only once both have ended: the first
  // to end cancels the other and waits for it. The deadline closes the
  // socket, so that an exchange the cancellation missed (it came between
  // two steps) fails at its next step.
  co_await (Exchange(held.socket, handler) || EndAtDeadline(held, deadline));
  held.End();
}

}  // namespace

Result<tcp::endpoint> ParseListenAddress(std::string_view text) {
  auto fail = [&] {
    return Failure{fmt::format("invalid listen address \"{}\" (PORT or ADDRESS:PORT)", text)};
  };
  std::string_view host = "127.0.0.1";
  std::string_view port = text;
  // The last colon separates the port: "[::1]:9883" gives "[::1]" and "9883". A bare "::1" gives
  // the host ":" and is refused below.
  if (const auto colon = text.rfind(':'); colon != text.npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != host.npos) {
      return fail();  // an IPv6 address needs its brackets
    }
  }
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // "70000" fails as out of range and "80x" because characters are left over. Port 0 passes and
  // lets the system choose.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return fail();
  std::error_code bad;
  const auto address = asio::ip::make_address(std::string(host), bad);
  if (bad) return fail();
  return tcp::endpoint(address, number);
}

// The returned views point into head, which must outlive them. In "GET /metrics HTTP/1.1" the
// spaces are at 3 and 12, so the path is the 8 characters from position 4.
Result<RequestLine> ParseRequestLine(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (firstSpace == line.npos || lastSpace == firstSpace) return Failure{"no request line"};
  const std::string_view version = line.substr(lastSpace + 1);
  if (!version.starts_with("HTTP/1.")) return Failure{"not HTTP/1.x"};
  return RequestLine{line.substr(0, firstSpace),
                     line.substr(firstSpace + 1, lastSpace - firstSpace - 1)};
}

std::string FormatAnswer(const HttpAnswer& answer, bool headOnly) {
  std::string wire = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n\r\n",
      answer.status, ReasonPhrase(answer.status), answer.contentType, answer.body.size());
  // Content-Length above still gives the full body's size, which HTTP permits for HEAD.
  if (!headOnly) wire += answer.body;
  return wire;
}

asio::awaitable<void> ServeHttp(asio::io_context& io, tcp::acceptor& acceptor, HttpHandler handler,
                                HttpLimits limits) {
  ConnectionSlots slots(limits.connections);
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kAsTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors: the MQTT listeners have the same trouble and say so.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    std::error_code gone;
    const tcp::endpoint peer = socket.remote_endpoint(gone);
    if (gone) continue;
    auto slot = slots.Take(peer.address());
    if (!slot) continue;  // the socket closes here
    auto executor = socket.get_executor();
    // The slot goes with the task's frame at the latest, however the task ends.
    asio::co_spawn(
        executor,
        [](Held held, std::shared_ptr<const HttpHandler> h,
           std::chrono::milliseconds deadline) -> asio::awaitable<void> {
          co_await ServeOne(std::move(held), *h, deadline);
        }(Held{std::move(socket), std::move(slot)}, shared, limits.deadline),
        asio::detached);
  }
}

}  // namespace hollenby
