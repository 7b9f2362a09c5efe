// One accepted client connection, plain TCP or TLS, behind one interface.
// All coroutines of a connection run on its strand.
//
// TLS runs OpenSSL directly on the non-blocking socket rather than through
// buffered stream layers: an idle TLS connection then holds only OpenSSL's
// session state, which matters at tens of thousands of connections.
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "core/address_range.h"
#include "core/client_stream.h"
#include "core/log.h"
#include "net/proxy_header.h"

namespace hollenby {

// The logged form of an endpoint; an IPv4 peer that reached a dual-stack
// listener is shown in its IPv4 form.
NetAddress FormatAddress(const asio::ip::tcp::endpoint& endpoint);

// Whether the socket's peer is in one of the ranges.
bool PeerIn(const asio::ip::tcp::socket& socket, std::span<const AddressRange> ranges);

class Connection final : public ClientStream {
 public:
  using Socket = asio::ip::tcp::socket;

  // tls: the server settings for a TLS connection, null for plain TCP. The
  // handshake runs on the first read or write.
  explicit Connection(Socket socket, SSL_CTX* tls = nullptr);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Executor get_executor() override { return socket_.get_executor(); }
  const NetAddress& RemoteAddress() const override { return remote_; }
  bool IsOpen() const { return open_; }

  // Reads the PROXY header a trusted balancer sends first, from the socket
  // itself (before any TLS byte) and not a byte past it. kDone: the client
  // it names, if any, is this connection's address from now on.
  // kIncomplete: the limit passed, or the peer closed, before its end.
  asio::awaitable<ProxyHeaderState> TakeProxyHeader(std::chrono::steady_clock::duration limit);

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& ec) override;
  std::size_t TryReadSome(asio::mutable_buffer buffer, std::error_code& ec) override;

  // Not a coroutine of its own: an idle connection waits here, and every
  // frame counts at ten thousand connections.
  asio::awaitable<std::tuple<std::error_code>> WaitReadable() override {
    return socket_.async_wait(Socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> Write(std::span<const std::uint8_t> packet) override;
  // Plain connections only: a TLS record is written by Write.
  bool TryWrite(std::span<const std::uint8_t> packet) override;
  asio::awaitable<void> WriteWithin(std::span<const std::uint8_t> packet,
                                    std::chrono::steady_clock::duration limit) override;
  asio::awaitable<void> Close() override;
  void CloseNow() override;

 private:
  enum class Handshake : std::uint8_t { kNone, kRunning, kDone, kFailed };
  enum class TlsStep : std::uint8_t { kDone, kWantRead, kWantWrite, kFailed };

  asio::awaitable<void> WaitIdle();
  // What TryWrite could not write at once, written before any other packet.
  static asio::awaitable<void> WriteRest(std::shared_ptr<Connection> self,
                                         std::vector<std::uint8_t> rest);
  asio::awaitable<bool> EnsureHandshake(std::error_code& ec);
  // Waits for the socket as OpenSSL asked; false when the wait failed.
  asio::awaitable<bool> WaitFor(TlsStep step, std::error_code& ec);
  TlsStep Classify(int result, std::error_code& ec);
  void WakeWaiters();

  Socket socket_;
  SSL* ssl_ = nullptr;
  NetAddress remote_;
  // Never expires; cancelled to wake tasks waiting for a write or the
  // handshake. Made only when a task has to wait, which few connections do.
  std::unique_ptr<asio::steady_timer> idle_;
  bool open_ = true;
  bool writing_ = false;
  Handshake handshake_ = Handshake::kDone;
  std::error_code handshakeError_;
};

}  // namespace hollenby
