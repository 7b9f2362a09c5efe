// The life of one admitted client connection: the CONNECT handshake, then the
// connection loop with its keep-alive watchdog, handing every accepted
// message to the upload seam.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "config/config.h"
#include "core/client_stream.h"
#include "gateway/acknowledgements.h"
#include "gateway/keep_alive.h"
#include "gateway/login.h"
#include "gateway/refusal_summary.h"
#include "mqtt/publish.h"

namespace hollenby {

// The seam to the cloud side: delivers one accepted message. The connection
// reads its next packet only after the returned operation has finished. The
// gateway knows nothing of HTTP, and the cloud side nothing of MQTT.
using Uploader = std::function<asio::awaitable<void>(std::span<const std::uint8_t> payload,
                                                     std::string_view streamKey)>;

// The seam for a QoS 1 message: hands it over as Uploader does, and calls
// `stored`, from any thread, once the message is safe on disk (never when
// it is not). `resent`: the PUBLISH had DUP set.
using AcknowledgedUploader = std::function<asio::awaitable<void>(
    std::span<const std::uint8_t> payload, std::string_view streamKey, bool resent,
    std::function<void()> stored)>;

// What every connection shares: the configuration, the upload, the
// keep-alive schedule, the user check and the summary of repeated refusals.
// Outlives every connection.
struct BrokerContext {
  const Config& config;
  Uploader upload;
  KeepAliveSchedule& keepAlive;
  LoginCheck& login;
  RefusalSummary& refusals;
  // The topic alias bounds for the next connection, when they may change
  // while the broker runs; otherwise those of `config`.
  std::function<AliasBounds()> aliasBounds = {};
  // With BrokerConfig/MaximumQos 1: the seam for QoS 1 messages, and the
  // PUBACKs owed across the process.
  AcknowledgedUploader uploadAcknowledged = {};
  AckTracker* acks = nullptr;
};

// The whole life of one admitted connection; the connection is closed when
// it returns. connectRead, when given, is called once the first packet has
// been read (or its read has failed), before it is answered: a client that
// has its answer is no longer waited for.
asio::awaitable<void> HandleClient(std::shared_ptr<ClientStream> connection, BrokerContext& broker,
                                   std::function<void()> connectRead = {});

}  // namespace hollenby
