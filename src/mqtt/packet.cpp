#include "mqtt/packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <string>

namespace hollenby {

namespace {

// End of stream reads as "EOF" at a packet boundary and "unexpected EOF"
// inside a packet; anything else carries the system's own message.
Failure ReadFailure(const std::error_code& ec, bool insidePacket) {
  if (ec == asio::error::eof) return Failure{insidePacket ? "unexpected EOF" : "EOF"};
  return Failure{ec.message()};
}

}  // namespace

asio::awaitable<std::error_code> BufferedReader::Fill() {
  // Allocated on first use only, so a connection that never sends costs no buffer.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  begin_ = end_ = 0;
  std::error_code ec;
  std::size_t n = co_await source_.ReadSome(asio::buffer(buffer_.get(), kBufferSize), ec);
  if (ec) co_return ec;
  // A source must deliver at least one byte; one that does not would spin forever.
  if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
  end_ = std::min(n, kBufferSize);
  co_return std::error_code{};
}

bool BufferedReader::TryFill() {
  if (begin_ != end_) return true;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  begin_ = end_ = 0;
  std::error_code ec;
  std::size_t n = source_.TryReadSome(asio::buffer(buffer_.get(), kBufferSize), ec);
  end_ = std::min(n, kBufferSize);
  return end_ > 0 || (ec && ec != asio::error::would_block);
}

asio::awaitable<std::error_code> BufferedReader::ReadByte(std::uint8_t& byte) {
  if (begin_ == end_) {
    if (auto ec = co_await Fill()) co_return ec;
  }
  byte = buffer_[begin_++];
  co_return std::error_code{};
}

asio::awaitable<std::error_code> BufferedReader::ReadInto(std::vector<std::uint8_t>& out,
                                                          std::size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (auto ec = co_await Fill()) co_return ec;
    }
    std::size_t take = std::min(n, end_ - begin_);
    const std::uint8_t* from = buffer_.get() + begin_;
    out.insert(out.end(), from, from + take);
    begin_ += take;
    n -= take;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> BufferedReader::Discard(std::size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (auto ec = co_await Fill()) co_return ec;
    }
    std::size_t take = std::min(n, end_ - begin_);
    begin_ += take;
    n -= take;
  }
  co_return std::error_code{};
}

asio::awaitable<Result<Packet>> ReadPacket(BufferedReader& reader, BodyLimit limit) {
  Packet packet;
  std::uint8_t first = 0;
  if (!reader.TakeBuffered(first)) {
    if (auto ec = co_await reader.ReadByte(first)) co_return ReadFailure(ec, false);
  }

  std::int64_t length = 0;
  std::int64_t multiplier = 1;
  for (int count = 1;; ++count) {
    std::uint8_t byte = 0;
    if (!reader.TakeBuffered(byte)) {
      if (auto ec = co_await reader.ReadByte(byte)) co_return ReadFailure(ec, true);
    }
    length += (byte & 0x7F) * multiplier;
    if ((byte & 0x80) == 0) break;
    if (count == 4) co_return Failure{"malformed remaining length"};
    multiplier *= 128;
  }

  if (length > limit.maxBody) {
    if (limit.over == BodyLimit::Over::kFail) {
      co_return Failure{
          fmt::format("packet too large: remaining length {} exceeds {}", length, limit.maxBody)};
    }
    if (auto ec = co_await reader.Discard(static_cast<std::size_t>(length))) {
      co_return ReadFailure(ec, true);
    }
    packet.BodyDiscarded = true;
  } else if (length > 0) {
    // The body grows with the bytes as they arrive, never with the claim alone.
    if (auto ec = co_await reader.ReadInto(packet.Body, static_cast<std::size_t>(length))) {
      co_return ReadFailure(ec, true);
    }
  }

  packet.Type = first >> 4;
  packet.FirstByte = first;
  packet.RemainingLength = length;
  co_return packet;
}

VarInt DecodeVarInt(std::span<const std::uint8_t> bytes) {
  VarInt result;
  std::uint32_t multiplier = 1;
  while (result.consumed < bytes.size()) {
    std::uint8_t byte = bytes[result.consumed++];
    result.value += (byte & 0x7Fu) * multiplier;
    if ((byte & 0x80) == 0) break;
    multiplier *= 128;
    if (multiplier > 128u * 128u * 128u) break;
  }
  return result;
}

void EncodeVarInt(std::vector<std::uint8_t>& out, std::uint32_t value) {
  do {
    std::uint8_t byte = value % 128;
    value /= 128;
    if (value > 0) byte |= 0x80;
    out.push_back(byte);
  } while (value > 0);
}

std::size_t SkipProperty(std::uint8_t identifier, std::span<const std::uint8_t> rest) {
  auto lengthPrefixed = [&]() -> std::size_t {
    if (rest.size() < 2) return 0;
    return ((std::size_t{rest[0]} << 8) | rest[1]) + 2;
  };
  switch (identifier) {
    case 1:   // Payload Format Indicator
    case 23:  // Request Problem Information
    case 25:  // Request Response Information
      return 1;
    case 19:  // Server Keep Alive
    case 34:  // Topic Alias Maximum
      return 2;
    case 2:   // Message Expiry Interval
    case 17:  // Session Expiry Interval
      return 4;
    case 3:   // Content Type
    case 8:   // Response Topic
    case 9:   // Correlation Data
    case 18:  // Assigned Client Identifier
    case 21:  // Authentication Method
    case 22:  // Authentication Data
    case 31:  // Reason String
      return lengthPrefixed();
    case 11:  // Subscription Identifier
      return DecodeVarInt(rest).consumed;
    default:
      return 0;
  }
}

}  // namespace hollenby
