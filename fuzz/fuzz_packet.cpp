// Packet framing: ReadPacket over a byte stream cut into arbitrary reads,
// checked against the framing worked out independently from the same bytes;
// DecodeVarInt, EncodeVarInt and SkipProperty over the same bytes.
//
// Input: byte 0 picks the body limit (bits 0-1) and the size of each read
// (bits 2-7, 0 meaning as much as fits); byte 1 holds the small body limit
// (bits 0-6) and whether the stream ends in a reset rather than end of
// stream (bit 7); the rest is the stream of packets.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "mqtt/packet.h"

namespace hollenby {
namespace {

class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(std::span<const std::uint8_t> data, std::size_t chunk, std::error_code end)
      : data_(data), chunk_(chunk), end_(end) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& ec) override {
    if (data_.empty()) {
      ec = end_;
      co_return 0;
    }
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size()});
    std::memcpy(buffer.data(), data_.data(), n);
    data_ = data_.subspan(n);
    ec = {};
    co_return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::error_code end_;
};

// What ReadPacket must make of the stream at offset `at`.
struct Expected {
  bool ok = false;
  bool eofAtBoundary = false;  // failure with nothing of the packet read
  bool malformed = false;      // a fourth length byte with bit 7 set
  bool tooLarge = false;       // over a kFail limit
  std::uint8_t first = 0;
  std::int64_t length = 0;
  std::size_t bodyAt = 0;
  std::size_t next = 0;  // offset of the following packet
};

Expected Frame(std::span<const std::uint8_t> s, std::size_t at, const BodyLimit& limit) {
  Expected e;
  if (at >= s.size()) {
    e.eofAtBoundary = true;
    return e;
  }
  e.first = s[at];
  std::size_t p = at + 1;
  std::int64_t length = 0;
  for (int i = 0;; ++i) {
    if (p >= s.size()) return e;
    const std::uint8_t b = s[p++];
    length |= std::int64_t{b & 0x7F} << (7 * i);
    if ((b & 0x80) == 0) break;
    if (i == 3) {
      e.malformed = true;
      return e;
    }
  }
  e.length = length;
  e.bodyAt = p;
  if (length > limit.maxBody && limit.over == BodyLimit::Over::kFail) {
    e.tooLarge = true;
    return e;
  }
  if (s.size() - p < static_cast<std::size_t>(length)) return e;
  e.ok = true;
  e.next = p + static_cast<std::size_t>(length);
  return e;
}

asio::awaitable<void> ReadAll(std::span<const std::uint8_t> stream, std::size_t chunk,
                              BodyLimit limit, std::error_code end) {
  ChunkedSource source(stream, chunk, end);
  BufferedReader reader(source);
  std::size_t at = 0;
  for (;;) {
    const Expected e = Frame(stream, at, limit);
    Result<Packet> got = co_await ReadPacket(reader, limit);
    if (!e.ok) {
      FUZZ_CHECK(!got.ok());
      const std::string_view message = got.failure().message;
      if (e.malformed || e.tooLarge) {
        FUZZ_CHECK(message != "EOF" && message != "unexpected EOF" && message != end.message());
      } else if (end != asio::error::eof) {
        FUZZ_CHECK(message == end.message());
      } else {
        FUZZ_CHECK(message == (e.eofAtBoundary ? "EOF" : "unexpected EOF"));
      }
      co_return;
    }
    FUZZ_CHECK(got.ok());
    const Packet& packet = *got;
    FUZZ_CHECK(packet.FirstByte == e.first);
    FUZZ_CHECK(packet.Type == e.first >> 4);
    FUZZ_CHECK(packet.RemainingLength == e.length);
    if (e.length > limit.maxBody) {
      FUZZ_CHECK(packet.BodyDiscarded);
      FUZZ_CHECK(packet.Body.empty());
    } else {
      FUZZ_CHECK(!packet.BodyDiscarded);
      FUZZ_CHECK(packet.Body.size() == static_cast<std::size_t>(e.length));
      FUZZ_CHECK(std::equal(packet.Body.begin(), packet.Body.end(), stream.begin() + e.bodyAt));
    }
    at = e.next;
  }
}

void CheckVarInts(std::span<const std::uint8_t> bytes) {
  const VarInt decoded = DecodeVarInt(bytes);
  FUZZ_CHECK(decoded.consumed <= std::min<std::size_t>(4, bytes.size()));
  FUZZ_CHECK(decoded.consumed > 0 || bytes.empty());
  FUZZ_CHECK(decoded.value < (1u << 28));
  // Decoding stops at the first byte without the continuation bit, or after four.
  for (std::size_t i = 0; i + 1 < decoded.consumed; ++i) FUZZ_CHECK(bytes[i] & 0x80);
  std::uint32_t reference = 0;
  for (std::size_t i = 0; i < decoded.consumed; ++i) {
    reference |= std::uint32_t{bytes[i] & 0x7Fu} << (7 * i);
  }
  FUZZ_CHECK(decoded.value == reference);

  // Every value up to the four-byte maximum survives a round trip in the
  // fewest bytes.
  std::vector<std::uint8_t> encoded;
  EncodeVarInt(encoded, decoded.value);
  const VarInt again = DecodeVarInt(encoded);
  FUZZ_CHECK(again.value == decoded.value);
  FUZZ_CHECK(again.consumed == encoded.size());
  FUZZ_CHECK(encoded.size() <= decoded.consumed || decoded.consumed == 0);
  if (bytes.size() >= 4) {
    std::uint32_t raw;
    std::memcpy(&raw, bytes.data(), 4);
    encoded.clear();
    EncodeVarInt(encoded, raw);
    FUZZ_CHECK(encoded.size() >= 1 && encoded.size() <= 5);
    FUZZ_CHECK(encoded.back() < 0x80);
    if (raw < (1u << 28)) FUZZ_CHECK(DecodeVarInt(encoded).value == raw);
  }
}

void CheckSkipProperty(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  for (unsigned id = 0; id < 64; ++id) {
    const std::size_t n = SkipProperty(static_cast<std::uint8_t>(id), bytes.subspan(1));
    FUZZ_CHECK(n <= 0xFFFF + 2);
  }
  SkipProperty(bytes[0], bytes.subspan(1));
}

}  // namespace
}  // namespace hollenby

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hollenby;
  fuzz::QuietLog();
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  BodyLimit limit;
  switch (mode & 3) {
    case 0:
      break;
    case 1:
      limit = {data[1] & 0x7F, BodyLimit::Over::kFail};
      break;
    case 2:
      limit = {data[1] & 0x7F, BodyLimit::Over::kDiscard};
      break;
    case 3:
      limit = {kMaxFirstPacketBody, BodyLimit::Over::kFail};
      break;
  }
  const std::error_code end = (data[1] & 0x80)
                                  ? asio::error::make_error_code(asio::error::connection_reset)
                                  : asio::error::make_error_code(asio::error::eof);
  const std::size_t chunk = (mode >> 2) == 0 ? BufferedReader::kBufferSize : (mode >> 2);
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, ReadAll(stream, chunk, limit, end), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  io.run();
  FUZZ_CHECK(finished);

  CheckVarInts(stream);
  CheckSkipProperty(stream);
  return 0;
}
