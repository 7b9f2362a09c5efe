// Reason texts and the packets the broker sends.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hollenby {

class Connection;

// MQTT 3.1.1 return codes and MQTT 5 reason codes share this table.
std::string_view ReasonText(std::uint8_t code);

// 20 02 00 c
constexpr std::array<std::uint8_t, 4> Connack(std::uint8_t code) {
  return {0x20, 0x02, 0x00, code};
}
// 20 03 00 c 00: an MQTT 5 CONNACK with an empty property block.
constexpr std::array<std::uint8_t, 5> Connack5(std::uint8_t code) {
  return {0x20, 0x03, 0x00, code, 0x00};
}
// E0 02 c 00
constexpr std::array<std::uint8_t, 4> Disconnect(std::uint8_t code) {
  return {0xE0, 0x02, code, 0x00};
}

// An MQTT 5 DISCONNECT carrying the reason's text as Reason String; also
// written to the console as a byte list.
std::vector<std::uint8_t> DisconnectWithReasonStr(std::uint8_t code);

// Writes the four-byte DISCONNECT with the code, then closes the connection.
asio::awaitable<void> sendDisconnect(Connection& connection, std::uint8_t code);

}  // namespace hollenby
