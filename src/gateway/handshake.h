// The first half of a connection's life: the CONNECT and its answer.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "config/config.h"
#include "core/client_stream.h"
#include "core/log.h"
#include "gateway/session.h"
#include "mqtt/packet.h"
#include "mqtt/publish.h"

namespace hollenby {

// What the handshake settled for the rest of the connection.
struct Session {
  int level = 0;  // 4 (MQTT 3.1.1) or 5
  std::uint16_t keepAlive = 0;
  AliasBounds aliasBounds;  // the maximum was advertised to an MQTT 5 client
};

// The configured alias bounds, brought into the range the protocol carries:
// below 0 counts as 0, a maximum above 65535 as 65535.
AliasBounds TopicAliasBounds(const BrokerConfig& broker);

// Reads the CONNECT, answers it and writes its lines; a refusal repeated
// from the client's address (its host, without the port) is summed up
// rather than logged on its own. None when the connection is to end.
// firstPacketRead, when given, is called once the first packet has been read
// or its read has failed, before any answer.
asio::awaitable<std::optional<Session>> Handshake(
    ClientStream& connection, BrokerContext& broker, const NetAddress& client,
    BufferedReader& reader, const std::function<void()>& firstPacketRead = {});

}  // namespace hollenby
