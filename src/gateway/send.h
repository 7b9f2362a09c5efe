// The one way the gateway writes a packet to a client.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>

#include "core/client_stream.h"
#include "mqtt/reason.h"

namespace hollenby {

// Time given to a DISCONNECT to reach the client before the close.
inline constexpr auto kLingerBeforeClose = std::chrono::milliseconds(50);

// The packet is taken by value, so it lives in this frame across the write
// whatever the caller passed.
template <class Packet>
asio::awaitable<void> Send(ClientStream& connection, Packet packet) {
  co_await connection.Write(std::span<const std::uint8_t>(packet.data(), packet.size()));
}

// The four-byte DISCONNECT with the code, then the close.
inline asio::awaitable<void> sendDisconnect(ClientStream& connection, ReasonCode code) {
  co_await Send(connection, Disconnect(code));
  co_await connection.Close();
}

inline asio::awaitable<void> Pause(ClientStream& connection,
                                   std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(connection.get_executor(), d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace hollenby
