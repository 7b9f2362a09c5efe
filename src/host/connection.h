// One accepted client connection, plain TCP or TLS, behind one interface.
// All coroutines of a connection run on its strand; writes are serialized so
// two packets never interleave on the wire, and a close waits for a pending
// write.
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

#include "host/byte_source.h"
#include "host/log.h"

namespace hollenby {

// The logged form of an endpoint; an IPv4 peer that reached a dual-stack
// listener is shown in its IPv4 form.
NetAddress FormatAddress(const asio::ip::tcp::endpoint& endpoint);

class Connection final : public ByteSource, public std::enable_shared_from_this<Connection> {
 public:
  using Socket = asio::ip::tcp::socket;
  using Executor = Socket::executor_type;

  // tls: the server settings for a TLS connection, null for plain TCP. The
  // handshake runs on the first read or write.
  explicit Connection(Socket socket, SSL_CTX* tls = nullptr);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Executor get_executor() { return socket_.get_executor(); }
  const NetAddress& RemoteAddress() const { return remote_; }
  bool IsTls() const { return ssl_ != nullptr; }
  bool IsOpen() const { return open_; }

  // Reads at least one byte. End of stream and every other failure come back
  // in ec.
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& ec) override;
  std::size_t TryReadSome(asio::mutable_buffer buffer, std::error_code& ec) override;

  // Waits until the socket has something to read (or fails), holding no
  // buffer meanwhile. Not a coroutine of its own: an idle connection waits
  // here, and every frame counts at ten thousand connections.
  auto WaitReadable() {
    return socket_.async_wait(Socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  }

  // Writes one whole packet in one write. The result is not reported: every
  // caller ignores a failed write.
  asio::awaitable<void> Write(std::span<const std::uint8_t> packet);

  // As Write, but the connection is closed when the write has not finished
  // within the limit (a silent TLS client never completes its handshake).
  asio::awaitable<void> WriteWithin(std::span<const std::uint8_t> packet,
                                    std::chrono::steady_clock::duration limit);

  // Closes after a pending write has finished. Safe to call any number of times.
  asio::awaitable<void> Close();

  // Closes at once; a pending read or write fails. Safe to call repeatedly.
  void CloseNow();

 private:
  enum class Handshake : std::uint8_t { kNone, kRunning, kDone, kFailed };
  enum class TlsStep : std::uint8_t { kDone, kWantRead, kWantWrite, kFailed };

  asio::awaitable<void> WaitIdle();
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
