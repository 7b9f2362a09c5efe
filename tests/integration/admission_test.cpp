// Client admission on the wire: the MaxClient limit across the plain and TLS
// listeners, the refusal's bytes, and slots given back when connections end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Bytes kAccepted = HexBytes("20 02 00 00");
const Bytes kRefused = HexBytes("20 03 00 88 00");
constexpr const char* kRefusedLine = "Server Unavailable. Too many clients.\n";

TestConfig WireConfig(std::int64_t maxClient) {
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.maxClient = maxClient;
  config.tokenUrl = "https://127.0.0.1:1/token";
  config.baseUrl = "https://127.0.0.1:1";
  return config;
}

Bytes UserConnect(int level = 4) {
  ConnectPacket connect;
  connect.level = static_cast<std::uint8_t>(level);
  connect.user = "user";
  connect.password = "secret";
  return connect.Encode();
}

// One server packet whose remaining length fits in one byte.
Result<Bytes> ReadAnswer(MqttClient& client, Deadline deadline = 3s) {
  auto head = client.ReadExactly(2, deadline);
  if (!head) return head;
  auto rest = client.ReadExactly((*head)[1], deadline);
  if (!rest) return rest;
  return Concat(*head, *rest);
}

std::string Describe(const Result<Bytes>& answer) {
  return answer ? "[" + HexDump(*answer) + "]" : answer.failure().message;
}

// Connects, sends a level 4 CONNECT and expects it accepted. A slot is given
// back just after its connection has closed, so a client that comes in at
// that moment may still be refused; such a refusal is tried again until the
// deadline.
testing::AssertionResult AdmitSoon(MqttClient& client, std::uint16_t port, Deadline deadline = 1s) {
  for (int attempt = 1;; ++attempt) {
    if (auto connected = client.Connect(port); !connected) return connected;
    if (auto sent = client.Send(UserConnect()); !sent) return sent;
    auto answer = ReadAnswer(client);
    if (answer && *answer == kAccepted) return testing::AssertionSuccess();
    if (!answer || *answer != kRefused || deadline.Passed()) {
      return testing::AssertionFailure()
             << "attempt " << attempt << " answered " << Describe(answer);
    }
    client.Close();
  }
}

testing::AssertionResult Disconnect(MqttClient& client) {
  if (auto sent = client.Send(DisconnectPacket()); !sent) return sent;
  if (auto read = client.ExpectRead(HexBytes("E0 02 00 00")); !read) return read;
  return client.ExpectClosed();
}

TEST(Admission, MaxClient2RefusesTheThirdAndAdmitsAgainOnceASlotIsFree) {
  const TestConfig config = WireConfig(2);
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  const std::uint16_t port = PortOf(config);

  MqttClient first, second, third;
  ASSERT_TRUE(AdmitSoon(first, port, Deadline::Now()));
  ASSERT_TRUE(AdmitSoon(second, port, Deadline::Now()));

  // Refused before anything is read: the CONNECT is not even looked at.
  ASSERT_TRUE(third.Connect(port));
  ASSERT_TRUE(third.Send(UserConnect(5)));
  EXPECT_TRUE(third.ExpectRead(kRefused));
  EXPECT_TRUE(third.ExpectClosed());
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, 1)));

  // A slot comes back with a client DISCONNECT ...
  ASSERT_TRUE(Disconnect(first));
  MqttClient fourth;
  EXPECT_TRUE(AdmitSoon(fourth, port));

  // ... and with a client that just goes away.
  second.Close();
  ASSERT_TRUE(broker.WaitForLog("Client disconnected:"));
  MqttClient fifth;
  EXPECT_TRUE(AdmitSoon(fifth, port));

  // Full again.
  MqttClient sixth;
  ASSERT_TRUE(sixth.Connect(port));
  EXPECT_TRUE(sixth.ExpectRead(kRefused));
  EXPECT_TRUE(sixth.ExpectClosed());
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, 2)));
}

class AdmissionNoClients : public ::testing::TestWithParam<bool> {};

TEST_P(AdmissionNoClients, EveryConnectionIsRefused) {
  const bool elementMissing = GetParam();
  const TestConfig config = WireConfig(0);
  std::string xml = config.ToXml();
  if (elementMissing) {
    const std::string element = "    <MaxClient>0</MaxClient>\n";
    auto at = xml.find(element);
    ASSERT_NE(at, std::string::npos);
    xml.erase(at, element.size());
  }
  BrokerProcess broker(xml);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(broker.WaitListening(PortOf(config)));

  // Nothing is read first, so a client that sends nothing gets the same five bytes.
  MqttClient silent, level4, level5;
  ASSERT_TRUE(silent.Connect(PortOf(config)));
  EXPECT_TRUE(silent.ExpectRead(kRefused));
  EXPECT_TRUE(silent.ExpectClosed());
  for (auto [client, level] : {std::pair{&level4, 4}, std::pair{&level5, 5}}) {
    ASSERT_TRUE(client->Connect(PortOf(config)));
    ASSERT_TRUE(client->Send(UserConnect(level)));
    EXPECT_TRUE(client->ExpectRead(kRefused));
    EXPECT_TRUE(client->ExpectClosed());
  }
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, 3)));
  EXPECT_THAT(broker.LogText(), ::testing::Not(::testing::HasSubstr("Connected ")));
}

INSTANTIATE_TEST_SUITE_P(MaxClient, AdmissionNoClients, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Missing" : "Zero"; });

// A broker listening on a plain and a TLS port.
struct TlsBroker {
  TestConfig config;
  TestCertificate cert;
  std::uint16_t plainPort = 0;
  std::uint16_t tlsPort = 0;
};

testing::AssertionResult StartTls(BrokerProcess& broker, std::int64_t maxClient, TlsBroker& out) {
  auto cert = MakeTestCertificate(broker.ScratchDir());
  if (!cert) return testing::AssertionFailure() << cert.failure().message;
  out.cert = *cert;
  out.config = WireConfig(maxClient);
  out.plainPort = PortOf(out.config);
  out.tlsPort = FreePort();
  out.config.tlsEnable = true;
  out.config.tlsPort = std::to_string(out.tlsPort);
  out.config.certPem = out.cert.certFile.string();
  out.config.keyPem = out.cert.keyFile.string();
  broker.WriteConfig(out.config);
  if (auto started = broker.StartListening(); !started) return started;
  return broker.WaitTlsListening(out.tlsPort);
}

TEST(AdmissionConcurrent, TheLimitHoldsAcrossBothListeners) {
  constexpr int kLimit = 5;
  constexpr int kPerListener = 10;
  BrokerProcess broker;
  TlsBroker tls;
  ASSERT_TRUE(StartTls(broker, kLimit, tls));

  std::vector<std::unique_ptr<MqttClient>> clients;
  for (int i = 0; i < 2 * kPerListener; ++i) {
    if (i % 2 == 0) {
      clients.push_back(std::make_unique<MqttClient>());
    } else {
      clients.push_back(
          std::make_unique<TlsMqttClient>(TlsClientOptions{.caFile = tls.cert.certFile}));
    }
  }
  std::vector<std::string> outcomes(clients.size());
  {
    std::latch go(static_cast<std::ptrdiff_t>(clients.size()));
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        MqttClient& client = *clients[i];
        const std::uint16_t port = i % 2 == 0 ? tls.plainPort : tls.tlsPort;
        go.arrive_and_wait();
        if (auto connected = client.Connect(port, 10s); !connected) {
          outcomes[i] = "connect: " + std::string(connected.message());
          return;
        }
        if (auto sent = client.Send(UserConnect(), 10s); !sent) {
          outcomes[i] = "send: " + std::string(sent.message());
          return;
        }
        outcomes[i] = Describe(ReadAnswer(client, 10s));
      });
    }
  }

  const std::string accepted = "[" + HexDump(kAccepted) + "]";
  const std::string refused = "[" + HexDump(kRefused) + "]";
  int acceptedCount = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE((i % 2 == 0 ? "plain client " : "TLS client ") + std::to_string(i));
    if (outcomes[i] == accepted) {
      ++acceptedCount;
    } else {
      EXPECT_EQ(outcomes[i], refused);
      EXPECT_TRUE(clients[i]->ExpectClosed());
    }
  }
  EXPECT_EQ(acceptedCount, kLimit);
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, 2 * kPerListener - kLimit)));
  EXPECT_FALSE(broker.WaitForLog(
      TextMatcher::Occurrences(kRefusedLine, 2 * kPerListener - kLimit + 1), Deadline::Now()));

  // Every slot comes back, and no more than the limit are handed out again.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (outcomes[i] == accepted) {
      ASSERT_TRUE(Disconnect(*clients[i]));
    }
  }
  std::array<MqttClient, kLimit> again;
  for (auto& client : again) ASSERT_TRUE(AdmitSoon(client, tls.plainPort));
  TlsMqttClient over({.caFile = tls.cert.certFile});
  ASSERT_TRUE(over.Connect(tls.tlsPort));
  EXPECT_TRUE(over.ExpectRead(kRefused));
  EXPECT_TRUE(over.ExpectClosed());
}

TEST(AdmissionConcurrent, ASilentClientOnTheTlsPortDoesNotHoldUpRefusals) {
  BrokerProcess broker;
  TlsBroker tls;
  ASSERT_TRUE(StartTls(broker, 1, tls));
  MqttClient admitted;
  ASSERT_TRUE(AdmitSoon(admitted, tls.plainPort, Deadline::Now()));

  // Its refusal waits for a TLS handshake that never comes.
  MqttClient silent;
  ASSERT_TRUE(silent.Connect(tls.tlsPort));
  ASSERT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, 1)));

  const auto from = Clock::now();
  MqttClient plain;
  ASSERT_TRUE(plain.Connect(tls.plainPort));
  ASSERT_TRUE(plain.Send(UserConnect()));
  EXPECT_TRUE(plain.ExpectRead(kRefused, 1s));
  EXPECT_TRUE(plain.ExpectClosed(1s));
  TlsMqttClient overTls({.caFile = tls.cert.certFile});
  ASSERT_TRUE(overTls.Connect(tls.tlsPort, 1s));
  EXPECT_TRUE(overTls.ExpectRead(kRefused, 1s));
  EXPECT_TRUE(overTls.ExpectClosed(1s));
  EXPECT_LT(Clock::now() - from, 2s);

  // The admitted client is served all the while.
  EXPECT_TRUE(Disconnect(admitted));
  // The waiting refusal is given up in the end rather than held for ever.
  EXPECT_TRUE(silent.ExpectClosed(15s));
}

}  // namespace
}  // namespace hollenby::test
