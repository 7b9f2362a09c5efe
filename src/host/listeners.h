// The plain and TLS listeners: accept for ever, hand every connection to
// client admission.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "mqtt/session.h"
#include "result.h"

namespace hollenby {

// Listens on every local address (dual stack where the system has IPv6) at
// the port named by the text: digits, a service name, or empty for any free
// port.
Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, const std::string& portText);

asio::awaitable<void> PlainListener(asio::io_context& io, BrokerContext& broker);
asio::awaitable<void> TlsListener(asio::io_context& io, BrokerContext& broker);

}  // namespace hollenby
