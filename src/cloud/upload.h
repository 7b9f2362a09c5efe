// One MQTT payload to its cloud stream: one POST, one log line.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cloud/cloud_client.h"
#include "cloud/token.h"
#include "config/config.h"

namespace hollenby {

// The data endpoint of a stream, each path value percent-encoded as a segment.
std::string StreamDataUrl(const ConnectConfig& connect, std::string_view streamKey);

// A POST of `body` to the stream's data endpoint under the cached token.
asio::awaitable<HttpRequest> DataRequest(const ConnectConfig& connect, TokenCache& token,
                                         std::string_view streamKey, std::string body);

// Never fails: every outcome ends in one log line. The payload and the key are
// views: the caller keeps them alive until the upload is done.
asio::awaitable<void> SendToAveva(const ConnectConfig& connect, TokenCache& token,
                                  CloudClient& client, std::span<const std::uint8_t> payload,
                                  std::string_view streamKey);

}  // namespace hollenby
