// Admission and the life of one client connection: CONNECT handshake,
// connection loop and keep-alive watchdog.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "config/config.h"
#include "host/connection.h"
#include "mqtt/keep_alive.h"

namespace hollenby {

// Delivers one accepted message; the connection reads its next packet only
// after the returned operation has finished.
using Uploader = std::function<asio::awaitable<void>(std::span<const std::uint8_t> payload,
                                                     std::string_view streamKey)>;

// What the connections on one thread share: the configuration, the upload
// and the keep-alive schedule.
struct BrokerContext {
  Config& config;
  Uploader upload;
  KeepAliveSchedule& keepAlive;
};

// Admits the connection (a task of its own runs HandleClient) or refuses it
// for the client limit. Returns at once either way.
void HandleNewClient(std::shared_ptr<Connection> connection, BrokerContext& broker);

// Gives an admitted connection's slot back.
void ReleaseClientSlot();

// The number of admitted connections that have not ended yet.
std::int64_t CurrentClientCount();

// The whole life of one admitted connection.
asio::awaitable<void> HandleClient(std::shared_ptr<Connection> connection, BrokerContext& broker);

}  // namespace hollenby
