// QoS 1 on the real broker: a gateway with queued delivery and
// BrokerConfig/MaximumQos 1 beside the stand-in cloud, and the packets and
// answers of an acknowledged PUBLISH.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "monitoring_client.h"
#include "queued_gateway.h"

namespace hollenby::test {

// The MQTT 5 CONNACK of a broker that takes QoS 1: Topic Alias Maximum 1024,
// Receive Maximum 64, Maximum QoS 1.
inline Bytes Connack5Qos1() { return HexBytes("20 0B 00 00 | 08 22 04 00 21 00 40 24 01"); }

inline Bytes Qos1Publish(int level, std::string topic, std::string payload, std::uint16_t id,
                         bool dup = false, Bytes properties = {}) {
  PublishPacket p;
  p.level = static_cast<std::uint8_t>(level);
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  p.qos = 1;
  p.dup = dup;
  p.packetId = id;
  p.properties = std::move(properties);
  return p.Encode();
}

inline std::string Numbered(int i) { return R"({"q":)" + std::to_string(i) + "}"; }

// Reads n PUBACKs: their packet identifiers, in the order they came; a
// failure names any other byte.
inline Result<std::vector<std::uint16_t>> ReadPubacks(
    MqttClient& client, std::size_t n, Deadline deadline = std::chrono::seconds(10)) {
  auto got = client.ReadExactly(4 * n, deadline);
  if (!got) return got.failure();
  std::vector<std::uint16_t> ids;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* b = got->data() + 4 * i;
    if (b[0] != 0x40 || b[1] != 0x02) {
      return Failure{"not a PUBACK at " + std::to_string(4 * i) + ": " + HexDump(*got)};
    }
    ids.push_back(static_cast<std::uint16_t>(b[2] << 8 | b[3]));
  }
  return ids;
}

class Qos1Gateway : public QueuedGateway {
 public:
  Qos1Gateway() { config.maximumQos = 1; }

  // Connects and completes the handshake at the level, checking the CONNACK.
  testing::AssertionResult Open(MqttClient& client, int level,
                                const std::string& clientId = "qos1-test") {
    if (auto connected = client.Connect(Port()); !connected) return connected;
    ConnectPacket connect;
    connect.level = static_cast<std::uint8_t>(level);
    connect.clientId = clientId;
    connect.keepAlive = 0;
    connect.user = config.users.front().name;
    connect.password = config.users.front().password;
    if (auto sent = client.Send(connect.Encode()); !sent) return sent;
    return client.ExpectRead(level == 5 ? Connack5Qos1() : HexBytes("20 02 00 00"));
  }

  // Starts the broker again after a kill or a stop and waits for its
  // start-up lines.
  testing::AssertionResult Restart() {
    const std::size_t before = Count(broker.LogText(), "TLS disabled in config");
    if (auto started = StartBroker(); !started) return started;
    return broker.WaitForLog(TextMatcher::Occurrences("TLS disabled in config", before + 1));
  }

  // The events the cloud keeps on the stream.
  std::vector<std::string> EventsOf(const std::string& stream) {
    auto events = cloud.Events();
    if (!events) {
      ADD_FAILURE() << events.failure().message;
      return {};
    }
    auto it = events->find(stream);
    return it == events->end() ? std::vector<std::string>{} : it->second;
  }

  // Waits until the cloud holds every payload of `wanted` on the stream.
  testing::AssertionResult WaitHolds(const std::string& stream, const std::set<std::string>& wanted,
                                     Deadline deadline = std::chrono::seconds(30)) {
    std::size_t missing = wanted.size();
    for (;;) {
      const auto held = EventsOf(stream);
      const std::set<std::string> have(held.begin(), held.end());
      missing = 0;
      for (const auto& w : wanted) missing += have.count(w) ? 0 : 1;
      if (missing == 0) return testing::AssertionSuccess();
      if (deadline.Passed()) break;
      // Each delivery writes its line: wait for the next one rather than poll.
      const std::size_t lines = Count(broker.LogText(), " Sent to AVEVA | ");
      (void)broker.WaitForLog(
          TextMatcher::Occurrences(" Sent to AVEVA | ", lines + 1),
          Deadline::At(std::min(deadline.at(), Deadline::Clock::now() + std::chrono::seconds(2))));
    }
    return testing::AssertionFailure() << missing << " of " << wanted.size()
                                       << " acknowledged messages never reached " << stream;
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

}  // namespace hollenby::test
