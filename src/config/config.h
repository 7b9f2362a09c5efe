// The configuration records: plain values, filled once from config.xml at
// start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_range.h"
#include "core/result.h"

namespace hollenby {

struct User {
  std::string Username;
  std::string Password;
  std::string Permission;
};

struct PortsConfig {
  std::string Plain;
  std::string TLS;
  // Extension: where /metrics and /health are served; empty: nowhere.
  std::string Metrics;
};

// How long every upload must have failed before /health says so.
inline constexpr std::int64_t kDefaultHealthUploadFailureSeconds = 60;

struct TLSConfig {
  bool Enable = false;
  std::string CertPem;
  std::string KeyPem;
};

// Bounds of one connection's topic alias table when the elements are absent:
// far above what real clients use, far below what would hurt the broker.
inline constexpr std::int64_t kDefaultTopicAliasMaximum = 1024;
inline constexpr std::int64_t kDefaultTopicAliasBytes = 64 * 1024;

// Old log files kept when LogRotation/Keep is absent.
inline constexpr std::int64_t kDefaultLogKeep = 5;

// Extension: the log file's rotation, off unless MaxBytes is above 0.
struct LogRotationConfig {
  std::int64_t MaxBytes = 0;
  std::int64_t Keep = kDefaultLogKeep;
};

struct BrokerConfig {
  std::vector<User> Users;
  std::int64_t MaxPacketSize = 0;
  PortsConfig Ports;
  TLSConfig TLS;
  // Extensions. The highest topic alias a client may use (advertised in the
  // MQTT 5 CONNACK), and the topic bytes one connection's aliases may hold.
  std::int64_t TopicAliasMaximum = kDefaultTopicAliasMaximum;
  std::int64_t TopicAliasBytes = kDefaultTopicAliasBytes;
  std::int64_t HealthUploadFailureSeconds = kDefaultHealthUploadFailureSeconds;
  LogRotationConfig LogRotation;
  // Extensions bounding connections whose CONNECT is not yet answered: in
  // all, and from one address; and refusals written at once, past which
  // further ones are closed unanswered. Absent: derived from MaxClient when
  // admission starts.
  std::optional<std::int64_t> MaxPendingClients;
  std::optional<std::int64_t> MaxPendingPerAddress;
  std::optional<std::int64_t> MaxRefusalsInProgress;
  // Extension: balancers whose connections begin with a PROXY header naming
  // the real client (ProxyProtocol/TrustedProxy); none: no header is read.
  std::vector<AddressRange> TrustedProxies;
  // Extension: 1 takes QoS 1 PUBLISH packets and acknowledges each once the
  // queue file holds it; 0 refuses them. Needs queued delivery.
  std::int64_t MaximumQos = 0;
};

struct ClientConfig {
  std::int64_t MaxClient = 0;
};

// Built-in base address of the data endpoint when BaseUrl is absent.
inline constexpr const char* kDefaultBaseUrl = "https://uswe.datahub.connect.aveva.com";

// Queued delivery's bounds when their elements are absent. A stream has one
// request out at a time, so a batch carries what one stream may deliver per
// round trip: 10,000 small messages, or 1 MiB, whichever comes first.
inline constexpr std::int64_t kDefaultQueueMaxBytes = std::int64_t{1} << 30;
inline constexpr std::int64_t kDefaultBatchEvents = 10000;
inline constexpr std::int64_t kDefaultBatchBytes = std::int64_t{1} << 20;
inline constexpr std::int64_t kDefaultRequestsInFlight = 16;
// The service takes a request body of at most 28.6 MB as sent and 190 MB
// inflated. A batch's body stays under both, gzip's growth on bytes that do
// not compress included.
inline constexpr std::int64_t kMaxBatchBytes = 28'000'000;

// Extension: queued delivery, on when File names the queue file.
struct QueueConfig {
  std::string File;
  std::int64_t MaxBytes = kDefaultQueueMaxBytes;
  std::int64_t BatchEvents = kDefaultBatchEvents;
  std::int64_t BatchBytes = kDefaultBatchBytes;
  std::int64_t RequestsInFlight = kDefaultRequestsInFlight;
};

// Extension: how data request bodies go; kNone is the plain body.
enum class BodyCompression : std::uint8_t { kNone, kGzip };

struct ConnectConfig {
  std::string TenantId;
  std::string NamespaceId;
  std::string StreamId;
  std::string ClientId;
  std::string ClientSecret;
  std::string TokenUrl;
  std::string Scope;
  std::string BaseUrl;  // empty: kDefaultBaseUrl
  std::string CaFile;   // empty: the system's trusted roots
  QueueConfig Queue;
  BodyCompression Compression = BodyCompression::kNone;
};

struct Config {
  BrokerConfig Broker;
  ClientConfig Client;
  ConnectConfig Connect;
};

// Reads and decodes the file; never returns a partly filled record.
Result<Config> LoadConfig(const std::filesystem::path& fileName);

// Decodes a document already in memory (LoadConfig's second half).
Result<Config> DecodeConfig(std::string_view document);

}  // namespace hollenby
