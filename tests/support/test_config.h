// config.xml text for a broker under test, built from fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollenby::test {

struct TestUser {
  std::string name;
  std::string password;
  std::string permission = "Yes";
};

struct TestConfig {
  std::vector<TestUser> users = {{"user", "secret", "Yes"}};
  std::int64_t maxPacketSize = 65536;
  std::string plainPort;  // the text of Ports/Plain, used verbatim
  std::string tlsPort;    // the text of Ports/Tls
  bool tlsEnable = false;
  std::string certPem;  // file names
  std::string keyPem;
  std::int64_t maxClient = 10;
  // Left out of the file when absent.
  std::optional<std::int64_t> topicAliasMaximum;
  std::optional<std::int64_t> topicAliasBytes;
  std::string metrics;  // the text of Ports/Metrics
  std::optional<std::int64_t> healthUploadFailureSeconds;
  // LogRotation/MaxBytes and Keep; the block is left out when both are absent.
  std::optional<std::int64_t> logMaxBytes;
  std::optional<std::int64_t> logKeep;
  std::optional<std::int64_t> maxPendingClients;
  std::optional<std::int64_t> maxPendingPerAddress;
  std::optional<std::int64_t> maxRefusalsInProgress;
  std::vector<std::string> trustedProxies;  // ProxyProtocol/TrustedProxy
  std::optional<std::int64_t> maximumQos;

  std::string tenantId = "tenant";
  std::string namespaceId = "namespace";
  std::string streamId = "stream";
  std::string clientId = "client-id";
  std::string clientSecret = "client-secret";
  std::string tokenUrl;
  std::string scope;
  std::string baseUrl;  // left out of the file when empty
  std::string caFile;   // left out of the file when empty
  // Queue/File; the Queue block is left out when it is empty.
  std::string queueFile;
  std::optional<std::int64_t> queueMaxBytes;
  std::optional<std::int64_t> queueBatchEvents;
  std::optional<std::int64_t> queueBatchBytes;
  std::optional<std::int64_t> queueRequestsInFlight;
  std::string compression;  // the text of ConnectConfig/Compression; left out when empty

  std::string ToXml() const;
};

// Text escaped for XML character data and attribute values.
std::string XmlEscape(std::string_view text);

}  // namespace hollenby::test
