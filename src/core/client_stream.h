// What the gateway needs of a client's transport: its bytes in, and one
// writer for its replies and its close. The network layer supplies plain and
// TLS connections; tests supply scripted peers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <tuple>

#include "core/log.h"

namespace hollenby {

// Where a connection's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte, or fails (end of stream included).
  virtual asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer,
                                                std::error_code& ec) = 0;

  // Takes what has already arrived without waiting; would_block when nothing
  // has.
  virtual std::size_t TryReadSome(asio::mutable_buffer, std::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
};

// A client connection. Writes are serialized, so two packets never
// interleave, and a close waits for a pending write.
class ClientStream : public ByteSource, public std::enable_shared_from_this<ClientStream> {
 public:
  using Executor = asio::any_io_executor;

  // Every coroutine of the connection runs here.
  virtual Executor get_executor() = 0;
  virtual const NetAddress& RemoteAddress() const = 0;

  // Waits until there is something to read (or the stream failed), holding
  // no buffer meanwhile.
  virtual asio::awaitable<std::tuple<std::error_code>> WaitReadable() = 0;

  // Writes one whole packet in one write. The result is not reported: every
  // caller ignores a failed write.
  virtual asio::awaitable<void> Write(std::span<const std::uint8_t> packet) = 0;

  // Writes one whole packet at once, from the caller's thread, when no other
  // write is under way and the transport takes bytes so: the packet is then
  // on its way as one written with Write would be, and before any later one.
  // False, with nothing written, when it cannot; the caller then uses Write.
  virtual bool TryWrite(std::span<const std::uint8_t>) { return false; }

  // As Write, but the connection is closed when the write has not finished
  // within the limit (a silent TLS client never completes its handshake).
  virtual asio::awaitable<void> WriteWithin(std::span<const std::uint8_t> packet,
                                            std::chrono::steady_clock::duration limit) = 0;

  // Closes after a pending write has finished. Safe to call any number of times.
  virtual asio::awaitable<void> Close() = 0;

  // Closes at once; a pending read or write fails. Safe to call repeatedly.
  virtual void CloseNow() = 0;
};

}  // namespace hollenby
