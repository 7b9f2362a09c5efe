// MQTT packets as bytes, for tests that speak to the broker byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hollenby::test {

using Bytes = std::vector<std::uint8_t>;

// Bytes from an annotated listing: hex pairs ("20 02 00 00" or "2002"),
// quoted text taken as its ASCII bytes ('MQTT' or "MQTT"), and "#" comments
// to the end of the line; spaces, commas and "|" only separate. Throws
// std::invalid_argument on anything else.
Bytes HexBytes(std::string_view listing);

// "20 02 00 00".
std::string HexDump(std::span<const std::uint8_t> bytes);

Bytes VarInt(std::uint32_t value);        // MQTT variable byte integer
Bytes U16(std::uint16_t value);           // big-endian
Bytes U32(std::uint32_t value);           // big-endian
Bytes MqttString(std::string_view text);  // 16-bit length, then the bytes
Bytes Text(std::string_view text);        // the bytes alone

// Appends every part to `out`.
inline void Append(Bytes& out, std::span<const std::uint8_t> part) {
  // Byte by byte: g++ 12 warns, wrongly, of an overflow in a range insert here.
  out.reserve(out.size() + part.size());
  for (std::uint8_t b : part) out.push_back(b);
}
template <class... Parts>
Bytes Concat(const Parts&... parts) {
  Bytes out;
  (Append(out, parts), ...);
  return out;
}

// Fixed header (first byte, remaining length) followed by the body.
Bytes Packet(std::uint8_t firstByte, std::span<const std::uint8_t> body);

struct ConnectPacket {
  std::uint8_t level = 4;
  std::string protocolName = "MQTT";
  std::string clientId = "test-client";
  std::uint16_t keepAlive = 60;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Replaces the computed flags (clean session, plus 0x80 and 0x40 for a
  // present user name and password).
  std::optional<std::uint8_t> flags;
  Bytes properties;  // level 5: the property bytes after the property length
  Bytes willFields;  // raw bytes placed right after the client identifier

  Bytes Encode() const;
};

struct PublishPacket {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packetId = 1;  // written only for QoS above 0
  std::uint8_t level = 4;
  Bytes properties;  // level 5: the property bytes after the property length

  Bytes Encode() const;
};

// A QoS 0 PUBLISH at the protocol level (4 or 5).
Bytes Publish(int level, std::string topic, std::string payload, Bytes properties = {});

// MQTT 5 properties, to be concatenated into a packet's `properties`.
namespace property {
Bytes MessageExpiryInterval(std::uint32_t seconds);                 // 0x02
Bytes TopicAlias(std::uint16_t alias);                              // 0x23
Bytes UserProperty(std::string_view name, std::string_view value);  // 0x26
}  // namespace property

inline Bytes DisconnectPacket() { return {0xE0, 0x00}; }
inline Bytes PingReqPacket() { return {0xC0, 0x00}; }

}  // namespace hollenby::test
