/*
 * Carries one client's bytes over a plain or TLS stream held in a variant, with std::visit picking
 * the stream for each transfer. Reads and writes first pass EnsureHandshake, so the first of them
 * on a TLS stream performs the handshake and others wait for its outcome. Writers and Close queue
 * in WaitIdle on a timer that does not expire; WakeWaiters cancels it, and each woken task checks
 * the state again. The state flags have no lock and depend on the coroutines sharing one strand.
 */
#include "host/connection.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace hollenby {

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

// An IPv4-mapped peer on port 1883 is turned back into IPv4 and ends in :1883 without brackets.
// Real IPv6 text contains colons itself, so brackets set it apart from the port.
NetAddress FormatAddress(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return {fmt::format("[{}]:{}", address.to_string(), endpoint.port())};
  return {fmt::format("{}:{}", address.to_string(), endpoint.port())};
}

namespace {
NetAddress PeerOf(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? NetAddress{"unknown"} : FormatAddress(endpoint);
}
}  // namespace

// The peer is read from stream_, as the socket parameter has been moved from by then. It is kept
// as text because a closed socket can no longer name its peer.
Connection::Connection(Socket socket)
    : stream_(std::in_place_index<0>, std::move(socket)),
      remote_(PeerOf(std::get<0>(stream_))),
      idle_(std::get<0>(stream_).get_executor(), std::chrono::steady_clock::time_point::max()) {
  handshake_ = Handshake::kDone;
}

Connection::Connection(TlsStream stream)
    : stream_(std::in_place_index<1>, std::move(stream)),
      remote_(PeerOf(std::get<1>(stream_).next_layer())),
      idle_(std::get<1>(stream_).get_executor(), std::chrono::steady_clock::time_point::max()) {}

Connection::Executor Connection::get_executor() {
  return std::visit([](auto& s) { return s.get_executor(); }, stream_);
}

void Connection::WakeWaiters() { idle_.cancel(); }

asio::awaitable<void> Connection::WaitIdle() {
  // Keep hold of ourselves: the waiter may be the last owner's only task.
  auto self = shared_from_this();
  // A loop, because cancelling the timer wakes every waiter at once: the first to resume may set
  // writing_ again, and the others must go back to waiting.
  while (open_ && (writing_ || handshake_ == Handshake::kRunning)) {
    co_await idle_.async_wait(kAsTuple);
  }
}

asio::awaitable<bool> Connection::EnsureHandshake(std::error_code& ec) {
  if (handshake_ == Handshake::kDone) co_return true;
  if (handshake_ == Handshake::kRunning) co_await WaitIdle();
  // Checked again after the wait: the state may be settled by now, or the connection closed before
  // a handshake began, which is reported as not_connected.
  if (handshake_ == Handshake::kNone && open_) {
    handshake_ = Handshake::kRunning;
    auto [error] =
        co_await std::get<1>(stream_).async_handshake(asio::ssl::stream_base::server, kAsTuple);
    handshakeError_ = error;
    handshake_ = error ? Handshake::kFailed : Handshake::kDone;
    WakeWaiters();
  }
  if (handshake_ == Handshake::kDone) co_return true;
  ec = handshake_ == Handshake::kFailed ? handshakeError_
                                        : asio::error::make_error_code(asio::error::not_connected);
  co_return false;
}

asio::awaitable<std::size_t> Connection::ReadSome(asio::mutable_buffer buffer,
                                                  std::error_code& ec) {
  ec.clear();
  if (!open_) {
    ec = asio::error::make_error_code(asio::error::bad_descriptor);
    co_return 0;
  }
  if (!co_await EnsureHandshake(ec)) co_return 0;
  auto [error, n] =
      co_await std::visit([&](auto& s) { return s.async_read_some(buffer, kAsTuple); }, stream_);
  ec = error;
  co_return n;
}

// The packet is not copied, so its bytes must stay valid until this operation has finished.
asio::awaitable<void> Connection::Write(std::span<const std::uint8_t> packet) {
  auto self = shared_from_this();
  co_await WaitIdle();
  if (!open_) co_return;
  std::error_code ec;
  if (!co_await EnsureHandshake(ec)) co_return;
  // No suspension lies between the last state check and this line, so a second writer on the
  // strand cannot slip in.
  writing_ = true;
  co_await std::visit(
      [&](auto& s) {
        return asio::async_write(s, asio::buffer(packet.data(), packet.size()), kAsTuple);
      },
      stream_);
  writing_ = false;
  WakeWaiters();
}

asio::awaitable<void> Connection::WriteWithin(std::span<const std::uint8_t> packet,
                                              std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  asio::steady_timer deadline(get_executor(), limit);
  // The limit also covers the time spent queued behind another write and in the handshake. The
  // handler holds only a weak reference, so the timer does not prolong the connection's life.
  deadline.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->CloseNow();
  });
  co_await Write(packet);
  deadline.cancel();
}

asio::awaitable<void> Connection::Close() {
  auto self = shared_from_this();
  co_await WaitIdle();
  CloseNow();
}

void Connection::CloseNow() {
  if (!open_) return;
  // Cleared before the waiters are woken, so that their loops end instead of waiting again. It
  // also makes a second call return at once.
  open_ = false;
  std::error_code ignored;
  auto& socket =
      std::visit([](auto& s) -> Socket::lowest_layer_type& { return s.lowest_layer(); }, stream_);
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  WakeWaiters();
}

}  // namespace hollenby
