#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <cstddef>
#include <system_error>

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

}  // namespace hollenby
