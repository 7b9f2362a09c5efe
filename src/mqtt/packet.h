// MQTT packet framing: the fixed header, the body, variable byte integers and
// the sizes of MQTT 5 property values.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "core/client_stream.h"
#include "core/result.h"

namespace hollenby {

struct Packet {
  std::uint8_t Type = 0;       // first byte >> 4
  std::uint8_t FirstByte = 0;  // for PUBLISH: bit 0 retain, bits 1-2 QoS
  std::int64_t RemainingLength = 0;
  std::vector<std::uint8_t> Body;  // exactly RemainingLength bytes unless BodyDiscarded
  bool BodyDiscarded = false;      // the body was consumed but not stored (over the limit)
};

// A connection's own buffered reader with a 4096-byte buffer.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit BufferedReader(ByteSource& source) : source_(source) {}

  asio::awaitable<std::error_code> ReadByte(std::uint8_t& byte);
  // Takes a byte that is already buffered without suspending; false when
  // none is (the fixed header is then read through ReadByte).
  bool TakeBuffered(std::uint8_t& byte) {
    if (begin_ == end_) return false;
    byte = buffer_[begin_++];
    return true;
  }
  // With nothing buffered: takes what has already arrived, without waiting.
  // False when nothing had; the error, if the source failed, is left for the
  // next read to report.
  bool TryFill();
  // Gives the buffer back while it holds nothing, so that an idle connection
  // costs no buffer.
  void ReleaseIfEmpty() {
    if (begin_ == end_) buffer_.reset();
  }
  // Appends exactly n bytes to out, growing it only with bytes that arrived.
  asio::awaitable<std::error_code> ReadInto(std::vector<std::uint8_t>& out, std::size_t n);
  // Consumes exactly n bytes without keeping them.
  asio::awaitable<std::error_code> Discard(std::size_t n);
  // Bytes already buffered and not yet consumed.
  std::size_t Buffered() const { return end_ - begin_; }

 private:
  asio::awaitable<std::error_code> Fill();

  ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What ReadPacket does with a body longer than the limit.
struct BodyLimit {
  enum class Over : std::uint8_t {
    kFail,     // a read failure, before any of the body is read
    kDiscard,  // consumed, not stored; Packet::BodyDiscarded is set
  };
  std::int64_t maxBody = INT64_MAX;
  Over over = Over::kDiscard;
};

// The first packet of a connection is bounded by this many body bytes: a
// CONNECT is small (its Will is not kept), and each connection still waiting
// for its CONNECT may hold up to this much.
inline constexpr std::int64_t kMaxFirstPacketBody = 64 << 10;

// One whole packet. A failure (end of stream, reset, TLS handshake failure,
// a malformed remaining length, a body over a kFail limit) carries the
// message for the log; the caller treats Type, FirstByte and RemainingLength
// as 0 then.
asio::awaitable<Result<Packet>> ReadPacket(BufferedReader& reader, BodyLimit limit = {});

struct VarInt {
  std::uint32_t value = 0;
  std::size_t consumed = 0;
};

// Decodes at most four bytes; stops at the end of the range with what it has.
VarInt DecodeVarInt(std::span<const std::uint8_t> bytes);

// Appends the MQTT encoding of value.
void EncodeVarInt(std::vector<std::uint8_t>& out, std::uint32_t value);

// Bytes occupied by the value of the MQTT 5 property with this identifier,
// given the bytes after the identifier up to the end of the packet. Unknown
// identifiers occupy 0. The count may run past the end of rest.
std::size_t SkipProperty(std::uint8_t identifier, std::span<const std::uint8_t> rest);

}  // namespace hollenby
