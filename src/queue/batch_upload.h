// One stream's consecutive queued events to the cloud in as few requests as
// the service lets through: the whole batch in one POST, split in halves only
// to isolate the events it refuses.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/cloud_settings.h"
#include "cloud/token.h"
#include "config/config.h"
#include "queue/event_store.h"

namespace hollenby {

struct Batch {
  std::int64_t stream = 0;
  std::string streamKey;
  std::vector<StoredEvent> events;
  // An earlier request carrying all of these events got no answer, so the
  // service may hold them already.
  bool sentBeforeUnanswered = false;
};

struct RefusedEvent {
  std::size_t index = 0;  // into Batch::events
  std::string status;     // the answer that refused it, "400 Bad Request"
};

struct BatchResult {
  // events[0, settled) need no further request: delivered, or refused.
  std::size_t settled = 0;
  std::vector<RefusedEvent> refused;
  // Why the rest waits for another try (for the log), and what the service
  // asked for; `unanswered`: the last request for the rest may have been
  // stored without our knowing.
  std::string failure;
  std::optional<std::chrono::seconds> retryAfter;
  bool unanswered = false;
  // The last try reached no one: no token, or no answer from the data
  // endpoint.
  bool noAnswer = false;
};

struct CloudSide {
  const ConnectConfig& connect;
  TokenCache& token;
  CloudClient& client;
  // When given: the settings in force, taken by each batch when it starts,
  // in place of `connect`.
  const CloudSettings* settings = nullptr;
};

// The body of a request: the payloads joined by ",", in "[" and "]". More
// than one only if each is joinable (EventStore::Read reads no others), so
// that one event's body is the one a single upload sends.
std::string BatchBody(const std::vector<StoredEvent>& events, std::size_t from, std::size_t to);

// A Retry-After value, in seconds or as an HTTP date; none when it is
// neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// Every event settled gets its line (sent, or the failure that refused it).
asio::awaitable<BatchResult> UploadBatch(CloudSide cloud, const Batch& batch);

}  // namespace hollenby
