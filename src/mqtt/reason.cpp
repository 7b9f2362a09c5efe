/*
 * Turns reason codes into text and builds the DISCONNECT packet that carries this text to the
 * client. The packet's length fields are computed from the text, so a string in the table can
 * change without touching the builder. The views point at string literals and stay valid for the
 * whole run.
 */
#include "mqtt/reason.h"

#include "mqtt/packet.h"

namespace hollenby {

std::string_view ReasonText(std::uint8_t code) {
  // A constant table: nothing to fill at start-up, nothing to lock when read.
  switch (code) {
    case 0x00:
      return "Success ";
    case 0x01:
      return "Unacceptable Protocol Version";
    case 0x02:
      return "Identifier Rejected";
    case 0x03:
      return "Server Unavailable";
    case 0x04:
      return "Bad Username or Password";
    case 0x05:
      return "Not Authorized";
    case 0x80:
      return "Unspecified error";
    case 0x82:
      return "Protocol Error";
    case 0x84:
      return "Unsupported Protocol Version";
    case 0x86:
      return "Not authorized";
    case 0x87:
      return "Bad but good Username or Password";
    case 0x88:
      return "Server unavailable";
    case 0x8D:
      return "Keep Alive timeout";
    case 0x94:
      return "Topic Alias invalid";
    case 0x95:
      return "Packet too large";
    case 0x9A:
      return "Retain not supported";
    case 0x9B:
      return "QoS not supported";
    default:
      return "Unknown Reason code";
  }
}

std::vector<std::uint8_t> DisconnectWithReasonStr(ReasonCode code) {
  std::string_view text = ReasonText(code);
  auto n = static_cast<std::uint32_t>(text.size());
  // The property is its identifier, two length bytes and the text, hence the 3.
  std::uint32_t propertyBlock = n + 3;

  // Encoded before the header because its own size counts towards the remaining length. For 0x8D
  // the text has 18 bytes: the block is 21, its length takes one byte, and with the reason code
  // the remaining length is 23, so the packet begins E0 17 8D 15 1F 00 12.
  std::vector<std::uint8_t> propertyLength;
  EncodeVarInt(propertyLength, propertyBlock);
  std::vector<std::uint8_t> packet{0xE0};
  EncodeVarInt(packet, propertyBlock + static_cast<std::uint32_t>(propertyLength.size()) + 1);
  packet.push_back(static_cast<std::uint8_t>(code));
  packet.insert(packet.end(), propertyLength.begin(), propertyLength.end());
  packet.push_back(0x1F);  // Reason String
  packet.push_back(static_cast<std::uint8_t>(n >> 8));
  packet.push_back(static_cast<std::uint8_t>(n & 0xFF));
  packet.insert(packet.end(), text.begin(), text.end());

  return packet;
}

}  // namespace hollenby
