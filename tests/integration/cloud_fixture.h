// tools/fake_cloud as a test peer: one process per fixture, on a port of its
// own, with its throwaway CA, its record of every request and its /control
// API spoken over HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "core/result.h"
#include "deadline.h"
#include "harness.h"
#include "temp_dir.h"

namespace hollenby::test {

struct FakeCloudOptions {
  // Sign the server certificate with a CA that is not the one written out.
  bool untrusted = false;
  // The credentials the token endpoint takes (TestConfig's defaults).
  std::string clientId = "client-id";
  std::string clientSecret = "client-secret";
  // Also serve the endpoints by plain HTTP on a port of their own.
  bool plain = false;
};

// One token or data request as the stand-in received it.
struct CloudRequest {
  std::string kind;    // "token" or "data"
  std::string scheme;  // "https", or "http" on the plain port
  std::string method;
  std::string path;  // as sent, still percent-encoded
  std::map<std::string, std::string> headers;
  std::string body;  // the exact bytes; of a declared encoding, the decoded ones
  // Declared with Content-Encoding: the bytes as sent.
  std::optional<std::string> encodedBody;
  std::string stream;  // data only: the decoded stream segment

  // The header's value; empty when absent.
  std::string Header(const std::string& name) const;
};

struct CloudStats {
  long connections = 0;       // TCP connections accepted, control ones included
  long plainConnections = 0;  // on the plain port
  long tokenRequests = 0;
  long dataRequests = 0;
  long events = 0;   // kept by the data endpoint, in all
  long dropped = 0;  // requests cut by the outage
};

// Stream -> the events the data endpoint kept, in order, each as compact JSON
// text (object keys in their order).
using CloudEvents = std::map<std::string, std::vector<std::string>>;

class FakeCloud {
 public:
  FakeCloud() = default;
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;
  ~FakeCloud();

  // Spawns fake_cloud and waits for its "listening on PORT" line.
  testing::AssertionResult Start(const FakeCloudOptions& options = {},
                                 Deadline deadline = std::chrono::seconds(10));

  std::uint16_t Port() const { return port_; }
  // With FakeCloudOptions::plain.
  std::uint16_t PlainPort() const { return plainPort_; }
  // The CA certificate the broker's CaFile should name.
  std::filesystem::path CaFile() const { return dir_ / "ca.pem"; }
  std::string BaseUrl() const;
  std::string TokenUrl() const { return BaseUrl() + "/token"; }
  std::string PlainBaseUrl() const;
  std::string StdoutText() const;
  std::string StderrText() const;

  // Fixes the answer of an endpoint: {"status":N,"body":"...",...}, or an
  // array of them served in turn.
  testing::AssertionResult AnswerToken(const nlohmann::json& answer);
  testing::AssertionResult AnswerData(const nlohmann::json& answer);
  // Answers served in turn, each for its "times" (default 1), then the default.
  testing::AssertionResult ScriptData(const nlohmann::json& script);
  // The data endpoint's checks: {"unique":B,"refuse_containing":"...","max_body":N,
  // "refuse_malformed":B}.
  testing::AssertionResult SetStore(const nlohmann::json& checks);
  // While on, token and data requests are cut unanswered.
  testing::AssertionResult SetOutage(bool on);
  // Default answers, no checks, no outage; no requests, events or counts.
  testing::AssertionResult Reset();

  Result<std::vector<CloudRequest>> Requests();
  Result<CloudEvents> Events();
  // Each call opens one connection of its own, which the count includes.
  Result<CloudStats> Stats();

  // Waits until `count` requests of `kind` have been recorded.
  testing::AssertionResult WaitForRequests(std::string_view kind, std::size_t count,
                                           Deadline deadline = std::chrono::seconds(5));

 private:
  Result<std::string> Control(const std::string& method, const std::string& what,
                              const std::string& body = {});

  TempDir dir_;
  ChildProcess process_;
  bool untrusted_ = false;
  std::uint16_t port_ = 0;
  std::uint16_t plainPort_ = 0;
};

// The broker wired to a fake cloud: the token and data endpoints and CaFile
// point at the cloud unless a test sets them first.
class CloudGateway {
 public:
  CloudGateway();

  testing::AssertionResult StartCloud(const FakeCloudOptions& options = {});
  // Starts the broker and waits for all its start-up lines, so that every
  // later line is the doing of the test.
  testing::AssertionResult StartBroker();
  testing::AssertionResult Start(const FakeCloudOptions& options = {});

  std::uint16_t Port() const { return static_cast<std::uint16_t>(std::stoi(config.plainPort)); }

  // Connects and logs in at level 4 as the first configured user.
  testing::AssertionResult Open(MqttClient& client, const std::string& clientId = "cloud-test");
  // Sends a level 4 PUBLISH of each payload on topic, all in one write.
  testing::AssertionResult PublishAll(MqttClient& client, const std::string& topic,
                                      const std::vector<std::string>& payloads);

  TestConfig config;
  // The broker's working directory; empty: the broker's own directory.
  std::filesystem::path workingDir;
  // See StartOptions.
  std::optional<std::uint64_t> fileSizeLimit;
  FakeCloud cloud;
  BrokerProcess broker;
};

// The log line of an upload the cloud took.
inline std::string SentLine(const std::string& payload) {
  return " Sent to AVEVA | HTTP Status: 204 No Content | Payload: " + payload;
}

}  // namespace hollenby::test
