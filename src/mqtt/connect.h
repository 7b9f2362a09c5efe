// The CONNECT packet taken apart.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hollenby {

enum class ConnectCheck : std::uint8_t {
  kOk,
  kEndSilently,      // a field runs past the end of the body (or a logged "too short" case)
  kBadProtocolName,  // answer 20 02 00 82
  kBadLevel,         // answer 20 02 00 84
};

struct ConnectRequest {
  ConnectCheck check = ConnectCheck::kEndSilently;
  int level = 0;  // 4 (MQTT 3.1.1) or 5 (MQTT 5)
  std::uint8_t flags = 0;
  std::uint16_t keepAlive = 0;  // seconds
  std::string_view username;    // inside the body
  std::string_view password;    // inside the body
};

// Parses the CONNECT body, writing the lines the handshake names (client id
// length, the "too short" lines). Every length is checked against the body.
ConnectRequest ParseConnect(std::span<const std::uint8_t> body);

}  // namespace hollenby
