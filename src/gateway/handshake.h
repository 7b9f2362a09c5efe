// The first half of a connection's life: the CONNECT and its answer.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "config/config.h"
#include "core/client_stream.h"
#include "mqtt/packet.h"

namespace hollenby {

// What the handshake settled for the rest of the connection.
struct Session {
  int level = 0;  // 4 (MQTT 3.1.1) or 5
  std::uint16_t keepAlive = 0;
};

// Reads the CONNECT, answers it and writes its lines. None when the
// connection is to end.
asio::awaitable<std::optional<Session>> Handshake(ClientStream& connection, const Config& config,
                                                  BufferedReader& reader);

}  // namespace hollenby
