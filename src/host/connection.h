// One accepted client connection, plain TCP or TLS, behind one interface.
// All coroutines of a connection run on its strand; writes are serialized so
// two packets never interleave on the wire, and a close waits for a pending
// write.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <variant>

#include "host/byte_source.h"
#include "host/log.h"

namespace hollenby {

// The logged form of an endpoint; an IPv4 peer that reached a dual-stack
// listener is shown in its IPv4 form.
NetAddress FormatAddress(const asio::ip::tcp::endpoint& endpoint);

class Connection final : public ByteSource, public std::enable_shared_from_this<Connection> {
 public:
  using Socket = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<Socket>;
  using Executor = Socket::executor_type;

  explicit Connection(Socket socket);
  explicit Connection(TlsStream stream);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Executor get_executor();
  const NetAddress& RemoteAddress() const { return remote_; }
  bool IsTls() const { return stream_.index() == 1; }
  bool IsOpen() const { return open_; }

  // Reads at least one byte; on a TLS connection the first use runs the
  // handshake. End of stream and every other failure come back in ec.
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& ec) override;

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
  asio::awaitable<void> WaitIdle();
  asio::awaitable<bool> EnsureHandshake(std::error_code& ec);
  void WakeWaiters();

  std::variant<Socket, TlsStream> stream_;
  NetAddress remote_;
  asio::steady_timer
      idle_;  // never expires; cancelled to wake tasks waiting for a write or handshake
  bool open_ = true;
  bool writing_ = false;
  enum class Handshake : std::uint8_t {
    kNone,
    kRunning,
    kDone,
    kFailed
  } handshake_ = Handshake::kNone;
  std::error_code handshakeError_;
};

}  // namespace hollenby
