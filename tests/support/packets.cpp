/*
 * Builds MQTT packets byte by byte, and turns annotated hex listings into bytes and bytes back
 * into hex. Small encoders for integers and strings are joined by Concat into a body, and Packet
 * then puts the fixed header in front, because the remaining length is known only once the body is
 * complete. Field values are not checked against the protocol, so a test can also build packets
 * that a broker ought to refuse.
 */
#include "packets.h"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace hollenby::test {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which the caller
// uses to detect a bad pair.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Bytes HexBytes(std::string_view listing) {
  Bytes out;
  std::size_t i = 0;
  while (i < listing.size()) {
    char c = listing[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '|') {
      ++i;
    } else if (c == '#') {
      while (i < listing.size() && listing[i] != '\n') ++i;
    } else if (c == '\'' || c == '"') {
      // Text ends at the next quote of the same kind, so the other kind, "#" and separators may
      // stand inside it; there are no escapes.
      auto end = listing.find(c, i + 1);
      if (end == listing.npos) throw std::invalid_argument("unterminated text in byte listing");
      for (std::size_t k = i + 1; k < end; ++k)
        out.push_back(static_cast<std::uint8_t>(listing[k]));
      i = end + 1;
    } else {
      int high = HexValue(c);
      // Both digits must be adjacent: "2 0" fails, as does a lone digit at the end of the listing.
      int low = i + 1 < listing.size() ? HexValue(listing[i + 1]) : -1;
      if (high < 0 || low < 0) {
        throw std::invalid_argument("bad byte listing at: " + std::string(listing.substr(i)));
      }
      out.push_back(static_cast<std::uint8_t>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

std::string HexDump(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

Bytes VarInt(std::uint32_t value) {
  Bytes out;
  // Seven bits per byte, lowest group first, with 0x80 set while more follow: 321 gives C1 02. The
  // loop body runs before the test so that 0 still yields one byte.
  do {
    std::uint8_t digit = value % 128;
    value /= 128;
    if (value > 0) digit |= 0x80;
    out.push_back(digit);
  } while (value > 0);
  return out;
}

Bytes U16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes U32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes MqttString(std::string_view text) {
  // "MQTT" becomes 00 04 4D 51 54 54. The length field has 16 bits, so the text must not exceed
  // 65535 bytes.
  return Concat(U16(static_cast<std::uint16_t>(text.size())), Text(text));
}

Bytes Packet(std::uint8_t firstByte, std::span<const std::uint8_t> body) {
  return Concat(Bytes{firstByte}, VarInt(static_cast<std::uint32_t>(body.size())), body);
}

Bytes ConnectPacket::Encode() const {
  // With both a user and a password the result is 0x02 | 0x80 | 0x40 = 0xC2.
  std::uint8_t connectFlags = 0x02;
  if (user) connectFlags |= 0x80;
  if (password) connectFlags |= 0x40;
  Bytes body =
      Concat(MqttString(protocolName), Bytes{level, flags.value_or(connectFlags)}, U16(keepAlive));
  // At level 5 the length is written even without properties, as a single 00; level 4 has no such
  // field.
  if (level == 5)
    Append(body, Concat(VarInt(static_cast<std::uint32_t>(properties.size())), properties));
  Append(body, MqttString(clientId));
  Append(body, willFields);
  if (user) Append(body, MqttString(*user));
  if (password) Append(body, MqttString(*password));
  return Packet(0x10, body);
}

Bytes PublishPacket::Encode() const {
  // QoS 1 with dup and retain gives 0x30 | 0x08 | 0x02 | 0x01 = 0x3B. The mask keeps a larger qos
  // out of the neighbouring bits, yet lets the value 3 through.
  std::uint8_t first =
      static_cast<std::uint8_t>(0x30 | (dup ? 0x08 : 0) | ((qos & 0x03) << 1) | (retain ? 1 : 0));
  Bytes body = MqttString(topic);
  if (qos > 0) Append(body, U16(packetId));
  if (level == 5)
    Append(body, Concat(VarInt(static_cast<std::uint32_t>(properties.size())), properties));
  // The payload carries no length of its own; it runs to the end of the packet.
  Append(body, Text(payload));
  return Packet(first, body);
}

Bytes Publish(int level, std::string topic, std::string payload, Bytes properties) {
  PublishPacket publish;
  publish.level = static_cast<std::uint8_t>(level);
  publish.topic = std::move(topic);
  publish.payload = std::move(payload);
  publish.properties = std::move(properties);
  return publish.Encode();
}

namespace property {

Bytes MessageExpiryInterval(std::uint32_t seconds) { return Concat(Bytes{0x02}, U32(seconds)); }
Bytes TopicAlias(std::uint16_t alias) { return Concat(Bytes{0x23}, U16(alias)); }
Bytes UserProperty(std::string_view name, std::string_view value) {
  return Concat(Bytes{0x26}, MqttString(name), MqttString(value));
}

}  // namespace property

}  // namespace hollenby::test
