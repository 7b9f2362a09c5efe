// Client admission on the wire: the MaxClient limit across the plain and TLS
// listeners, the refusal's bytes, and slots given back when connections end;
// silent, bulky and flooding connections that would keep real clients out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <latch>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "robustness_support.h"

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

testing::AssertionResult StartTls(BrokerProcess& broker, TestConfig config, TlsBroker& out) {
  auto cert = MakeTestCertificate(broker.ScratchDir());
  if (!cert) return testing::AssertionFailure() << cert.failure().message;
  out.cert = *cert;
  out.config = std::move(config);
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
  // The limit alone is under test: every connection may wait for its CONNECT.
  TestConfig config = WireConfig(kLimit);
  config.maxPendingClients = kLimit;
  config.maxPendingPerAddress = kLimit;
  ASSERT_TRUE(StartTls(broker, config, tls));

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
  ASSERT_TRUE(StartTls(broker, WireConfig(1), tls));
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

// ---------------------------------------------------------------------------
// Connections that have not had their CONNECT read yet are bounded in all
// (by default half of MaxClient) and from one address (by default a quarter
// of that, but not below 4).

// A client from `from` connected to port; nothing sent.
testing::AssertionResult ConnectFrom(MqttClient& client, const char* from, std::uint16_t port) {
  client.ComeFrom(from);
  return client.Connect(port);
}

TEST(AdmissionPending, SilentConnectionsDoNotKeepARealClientOut) {
  const TestConfig config = WireConfig(20);  // 10 waiting at most, 4 from one address
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  const std::uint16_t port = PortOf(config);

  // As many silent connections as MaxClient from one address, and more from
  // a second: past each address's share they are refused as for MaxClient.
  struct Attacker {
    const char* from;
    int connections;
  };
  constexpr int kShare = 4;
  std::vector<std::unique_ptr<MqttClient>> held;
  int refused = 0;
  for (const Attacker attacker : {Attacker{"127.0.0.1", 20}, Attacker{"127.0.0.2", 6}}) {
    for (int i = 0; i < attacker.connections; ++i) {
      SCOPED_TRACE(std::string(attacker.from) + " connection " + std::to_string(i));
      auto client = std::make_unique<MqttClient>();
      ASSERT_TRUE(ConnectFrom(*client, attacker.from, port));
      if (i < kShare) {
        held.push_back(std::move(client));
        continue;
      }
      // Accepted in order, so the earlier ones have been let in by now.
      EXPECT_TRUE(client->ExpectRead(kRefused));
      EXPECT_TRUE(client->ExpectClosed());
      ++refused;
    }
  }
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, refused)));
  for (auto& client : held) EXPECT_TRUE(client->ReadAvailable().empty());

  // A real client from elsewhere gets in at once, and its slot stops waiting
  // as soon as its CONNECT is read, so the next one does as well.
  for (int n = 0; n < 2; ++n) {
    MqttClient real;
    real.ComeFrom("127.0.0.3");
    EXPECT_TRUE(AdmitSoon(real, port, Deadline::Now())) << "real client " << n;
  }
  // One that shares an attacker's address shares its refusal.
  MqttClient sharing;
  ASSERT_TRUE(ConnectFrom(sharing, "127.0.0.1", port));
  ASSERT_TRUE(sharing.Send(UserConnect()));
  EXPECT_TRUE(sharing.ExpectRead(kRefused));

  // A silent connection that goes gives its share back.
  held.front()->Close();
  ASSERT_TRUE(broker.WaitForLog("Failed to read packet:"));
  MqttClient after;
  after.ComeFrom("127.0.0.1");
  EXPECT_TRUE(AdmitSoon(after, port));
}

TEST(AdmissionPending, TheConfiguredBoundsHoldOverAllAddresses) {
  TestConfig config = WireConfig(20);
  config.maxPendingClients = 3;
  config.maxPendingPerAddress = 2;
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  const std::uint16_t port = PortOf(config);

  struct Arrival {
    const char* from;
    bool waits;  // admitted, waiting for its CONNECT; else refused
  };
  const Arrival arrivals[] = {
      {"127.0.0.1", true},  {"127.0.0.1", true}, {"127.0.0.1", false},  // over its address's share
      {"127.0.0.2", true},                                              // the third in all
      {"127.0.0.2", false},                                             // over the bound in all
      {"127.0.0.3", false},
  };
  std::vector<std::unique_ptr<MqttClient>> clients;
  for (const Arrival& arrival : arrivals) {
    SCOPED_TRACE(std::string(arrival.from) + " arrival " + std::to_string(clients.size()));
    auto client = std::make_unique<MqttClient>();
    ASSERT_TRUE(ConnectFrom(*client, arrival.from, port));
    if (!arrival.waits) {
      EXPECT_TRUE(client->ExpectRead(kRefused));
      EXPECT_TRUE(client->ExpectClosed());
    }
    clients.push_back(std::move(client));
  }
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, 3)));

  // A waiting one that sends its CONNECT is served and makes room.
  ASSERT_TRUE(clients[3]->Send(UserConnect()));
  EXPECT_TRUE(clients[3]->ExpectRead(kAccepted));
  MqttClient next;
  next.ComeFrom("127.0.0.3");
  EXPECT_TRUE(AdmitSoon(next, port));
}

// A CONNECT whose body is exactly `size` bytes (its client identifier fills it).
Bytes ConnectOfBody(std::size_t size) {
  ConnectPacket connect;
  connect.user = "user";
  connect.password = "secret";
  connect.clientId.clear();
  const std::size_t base = connect.Encode().size() - 2;  // one length byte
  connect.clientId.assign(size - base, 'c');
  return connect.Encode();
}

TEST(AdmissionPending, TheFirstPacketIsBoundedAt64KiB) {
  const TestConfig config = WireConfig(2);
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());

  MqttClient largest;
  ASSERT_TRUE(largest.Connect(PortOf(config)));
  ASSERT_TRUE(largest.Send(ConnectOfBody(65536)));
  EXPECT_TRUE(largest.ExpectRead(kAccepted));
  ASSERT_TRUE(broker.WaitForLog("Mqtt V 3.1.1 Connected  Success \n"));

  const std::size_t mark = broker.LogText().size();
  MqttClient over;
  ASSERT_TRUE(over.Connect(PortOf(config)));
  // The broker may stop reading and close at any point of this.
  (void)over.Send(ConnectOfBody(65537));
  EXPECT_TRUE(over.ExpectClosed());
  EXPECT_TRUE(WaitForLinesSince(broker, mark, 1));
  EXPECT_TRUE(MessagesAre(MessagesSince(broker, mark),
                          {"Failed to read packet: packet too large: remaining length 65537 "
                           "exceeds 65536"}));
}

// "A few MiB": what the broker's peak resident memory may grow by.
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine holds freed memory back on purpose, up to 256 MiB
// by default; there only a growth past it says something. The Release run
// makes the tight check.
constexpr long kGrowthLimitKiB = 320 * 1024;
#else
constexpr long kGrowthLimitKiB = 4 * 1024;
#endif

TEST(AdmissionPending, StartsOfHugeConnectsHoldNoMemory) {
  TestConfig config = WireConfig(200);  // 100 waiting at most, 25 from one address
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  const std::uint16_t port = PortOf(config);
  {
    // The code paths of a connection are paged in before measuring.
    MqttClient warm;
    ASSERT_TRUE(AdmitSoon(warm, port, Deadline::Now()));
    ASSERT_TRUE(Disconnect(warm));
  }
  const Memory before = MemoryOf(broker.Pid());
  ASSERT_GT(before.residentKiB, 0);

  // Each from an address of four, all admitted: each sends the start of a
  // 1 MiB CONNECT, half of it.
  constexpr int kConnections = 100;
  constexpr std::uint32_t kClaimed = 1u << 20;
  Bytes start = Concat(Bytes{0x10}, VarInt(kClaimed), MqttString("MQTT"), HexBytes("04 C2 00 3C"));
  start.resize(kClaimed / 2, 'x');
  const char* const from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<MqttClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    auto client = std::make_unique<MqttClient>();
    ASSERT_TRUE(ConnectFrom(*client, from[i % 4], port));
    (void)client->Send(start, 5s);
    clients.push_back(std::move(client));
  }
  for (auto& client : clients) EXPECT_TRUE(client->ExpectClosed());
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences(
      "Failed to read packet: packet too large: remaining length 1048576 exceeds 65536\n",
      kConnections)));
  EXPECT_EQ(broker.LogText().find(kRefusedLine), std::string::npos);

  const Memory after = MemoryOf(broker.Pid());
  const long growth = after.peakKiB - before.residentKiB;
  std::cout << "[ MEASURE  ] " << kConnections << " starts of " << (kClaimed >> 10)
            << " KiB CONNECTs: peak resident memory " << before.residentKiB << " -> "
            << after.peakKiB << " KiB (+" << growth << " KiB)" << std::endl;
  EXPECT_LT(growth, kGrowthLimitKiB);
}

// ---------------------------------------------------------------------------
// Refusals written at once are bounded (by default 32); past that a
// connection is closed unanswered, without a TLS handshake, and counted in a
// line a second.

// What the summary lines of the log count in all, and how many lines.
struct ClosedUnanswered {
  std::uint64_t connections = 0;
  int lines = 0;
};

ClosedUnanswered CountClosedUnanswered(std::string_view log) {
  static const std::regex kLine(
      R"( Too many refusals in progress; connections closed unanswered: (\d+)\n)");
  ClosedUnanswered count;
  const std::string text(log);
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
    count.connections += std::stoull((*it)[1].str());
    ++count.lines;
  }
  return count;
}

TEST(AdmissionConcurrent, AFloodOnTheTlsPortWhileFullIsClosedUnanswered) {
  constexpr int kInProgress = 32;
  constexpr int kFlood = 300;
  BrokerProcess broker;
  TlsBroker tls;
  ASSERT_TRUE(StartTls(broker, WireConfig(1), tls));
  MqttClient admitted;
  ASSERT_TRUE(AdmitSoon(admitted, tls.plainPort, Deadline::Now()));
  const auto baseline = ReadFootprint(broker.Pid());
  ASSERT_TRUE(baseline) << baseline.failure().message;

  // TCP connections that never start their handshake: the first refusals
  // wait for it, every later one is closed at once with nothing written.
  const auto from = Clock::now();
  std::vector<std::unique_ptr<MqttClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    auto client = std::make_unique<MqttClient>();
    ASSERT_TRUE(client->Connect(tls.tlsPort)) << "connection " << i;
    if (i >= kInProgress) {
      EXPECT_TRUE(client->ExpectClosed(1s)) << "connection " << i;
    }
    flood.push_back(std::move(client));
  }
  // A real TLS client meets the same: no handshake.
  TlsMqttClient overTls({.caFile = tls.cert.certFile});
  EXPECT_FALSE(overTls.Connect(tls.tlsPort));
  const int closedUnanswered = kFlood - kInProgress + 1;

  ASSERT_TRUE(broker.WaitForLog(
      TextMatcher::Where(
          [&](std::string_view log) {
            return CountClosedUnanswered(log).connections >= closedUnanswered;
          },
          "summary lines counting " + std::to_string(closedUnanswered) + " connections"),
      5s));
  const double seconds = Seconds(Clock::now() - from);
  const ClosedUnanswered counted = CountClosedUnanswered(broker.LogText());
  EXPECT_EQ(counted.connections, closedUnanswered);
  EXPECT_LE(counted.lines, static_cast<int>(seconds) + 1) << "in " << seconds << " s";
  const std::string log = broker.LogText();
  EXPECT_TRUE(TextMatcher::Occurrences(kRefusedLine, kInProgress).Matches(log));
  EXPECT_FALSE(TextMatcher::Occurrences(kRefusedLine, kInProgress + 1).Matches(log));
  EXPECT_TRUE(TextMatcher::Occurrences("TLS Completed and Connected\n", kInProgress).Matches(log));
  EXPECT_FALSE(
      TextMatcher::Occurrences("TLS Completed and Connected\n", kInProgress + 1).Matches(log));

  // Only the refusals in progress hold descriptors (a client sees the end
  // of its connection just before the broker lets go of the descriptor) ...
  const int most = baseline->fds + kInProgress;
  EXPECT_TRUE(WaitForFootprint(
      broker.Pid(), 0, [&](const Footprint& f) { return f.fds <= most; },
      std::to_string(most) + " descriptors at most", 1s));
  // ... and they give them back when their time runs out.
  for (int i = 0; i < kInProgress; ++i) {
    EXPECT_TRUE(flood[i]->ExpectClosed(10s)) << "connection " << i;
  }
  EXPECT_TRUE(WaitForFootprint(
      broker.Pid(), 0, [&](const Footprint& f) { return f.fds <= baseline->fds; },
      std::to_string(baseline->fds) + " descriptors at most", 1s));

  // The admitted client was served all the while.
  EXPECT_TRUE(Disconnect(admitted));
}

}  // namespace
}  // namespace hollenby::test
