// Reason codes and the packets the broker writes, each by name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hollenby {

// MQTT 3.1.1 CONNACK return codes and MQTT 5 reason codes share one type and
// one text table; values repeat where the two protocols reuse a number.
enum class ReasonCode : std::uint8_t {
  kSuccess = 0x00,  // also MQTT 5's normal disconnection
  kUnacceptableProtocolVersion = 0x01,
  kIdentifierRejected = 0x02,
  kServerUnavailable311 = 0x03,
  kBadUsernameOrPassword311 = 0x04,
  kNotAuthorized311 = 0x05,
  kUnspecifiedError = 0x80,
  kProtocolError = 0x82,
  kUnsupportedProtocolVersion = 0x84,
  kNotAuthorized = 0x86,
  kBadUsernameOrPassword = 0x87,
  kServerUnavailable = 0x88,
  kKeepAliveTimeout = 0x8D,
  kReceiveMaximumExceeded = 0x93,
  kTopicAliasInvalid = 0x94,
  kPacketTooLarge = 0x95,
  kQuotaExceeded = 0x97,
  kRetainNotSupported = 0x9A,
  kQosNotSupported = 0x9B,
};

std::string_view ReasonText(std::uint8_t code);
inline std::string_view ReasonText(ReasonCode code) {
  return ReasonText(static_cast<std::uint8_t>(code));
}

// 20 02 00 c: an MQTT 3.1.1 CONNACK.
constexpr std::array<std::uint8_t, 4> Connack(ReasonCode code) {
  return {0x20, 0x02, 0x00, static_cast<std::uint8_t>(code)};
}
// 20 03 00 c 00: an MQTT 5 CONNACK with an empty property block.
constexpr std::array<std::uint8_t, 5> Connack5(ReasonCode code) {
  return {0x20, 0x03, 0x00, static_cast<std::uint8_t>(code), 0x00};
}
// 20 06 00 00 03 22 m m: the MQTT 5 CONNACK that accepts a CONNECT. A client
// may use topic aliases only up to the Topic Alias Maximum (property 0x22)
// the server names here.
constexpr std::array<std::uint8_t, 8> Connack5Accepted(std::uint16_t topicAliasMaximum) {
  return {0x20,
          0x06,
          0x00,
          static_cast<std::uint8_t>(ReasonCode::kSuccess),
          0x03,
          0x22,
          static_cast<std::uint8_t>(topicAliasMaximum >> 8),
          static_cast<std::uint8_t>(topicAliasMaximum & 0xFF)};
}
// 20 0B 00 00 08 22 m m 21 r r 24 01: the CONNACK above for a broker that
// takes QoS 1: at most r QoS 1 PUBLISH packets of the client unacknowledged
// (Receive Maximum, 0x21), and QoS 2 refused (Maximum QoS 1, 0x24).
constexpr std::array<std::uint8_t, 13> Connack5AcceptedQos1(std::uint16_t topicAliasMaximum,
                                                            std::uint16_t receiveMaximum) {
  return {0x20,
          0x0B,
          0x00,
          static_cast<std::uint8_t>(ReasonCode::kSuccess),
          0x08,
          0x22,
          static_cast<std::uint8_t>(topicAliasMaximum >> 8),
          static_cast<std::uint8_t>(topicAliasMaximum & 0xFF),
          0x21,
          static_cast<std::uint8_t>(receiveMaximum >> 8),
          static_cast<std::uint8_t>(receiveMaximum & 0xFF),
          0x24,
          0x01};
}
// 40 02 i i: PUBACK, at both levels (MQTT 5 leaves out reason code 0).
constexpr std::array<std::uint8_t, 4> Puback(std::uint16_t packetId) {
  return {0x40, 0x02, static_cast<std::uint8_t>(packetId >> 8),
          static_cast<std::uint8_t>(packetId & 0xFF)};
}
// E0 02 c 00: a DISCONNECT with the code and an empty property block.
constexpr std::array<std::uint8_t, 4> Disconnect(ReasonCode code) {
  return {0xE0, 0x02, static_cast<std::uint8_t>(code), 0x00};
}

// D0 00: PINGRESP, the answer to PINGREQ at both protocol levels. Clients
// take a connection whose PINGREQ goes unanswered for dead.
constexpr std::array<std::uint8_t, 2> Pingresp() { return {0xD0, 0x00}; }

// An MQTT 5 DISCONNECT carrying the reason's text as Reason String.
std::vector<std::uint8_t> DisconnectWithReasonStr(ReasonCode code);

}  // namespace hollenby
