// The real broker behind a real TCP load balancer (HAProxy, nginx's stream
// module) that passes each client's address on in a PROXY header.
#include "balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "monitoring_client.h"
#include "mqtt_client.h"
#include "net.h"
#include "packets.h"
#include "test_cert.h"
#include "unique_fd.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

const Bytes kAccepted = HexBytes("20 02 00 00");
// "Server unavailable" in the MQTT 5 form, as admission refuses.
const Bytes kTooMany = HexBytes("20 03 00 88 00");
// A first packet without a body: its line names the client's address.
const Bytes kEmptyConnect = HexBytes("10 00");

class Behind : public CloudGateway {
 public:
  Behind() {
    // The balancer reaches the broker from 127.0.0.1; the clients come
    // from 127.0.0.2 and 127.0.0.3.
    config.trustedProxies = {"127.0.0.1"};
    metricsPort = FreePort();
    config.metrics = "127.0.0.1:" + std::to_string(metricsPort);
  }

  testing::AssertionResult StartAll() {
    if (auto up = Start(); !up) return up;
    return broker.WaitForLog("Metrics on http://127.0.0.1:" + std::to_string(metricsPort));
  }

  testing::AssertionResult Login(MqttClient& client, std::uint16_t port) {
    if (auto connected = client.Connect(port); !connected) return connected;
    ConnectPacket connect;
    connect.user = config.users.front().name;
    connect.password = config.users.front().password;
    if (auto sent = client.Send(connect.Encode()); !sent) return sent;
    return client.ExpectRead(kAccepted);
  }

  double Sample(const std::string& series) {
    const auto samples = Samples(HttpGet(metricsPort, "/metrics").body);
    const auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }

  std::uint16_t metricsPort = 0;
};

bool Installed(BalancerKind kind) { return !Balancer::Program(kind).empty(); }

#define REQUIRE_BALANCER(kind) \
  if (!Installed(kind)) GTEST_SKIP() << "not installed: run scripts/setup.sh as root"

// The attack: silent connections through the balancer from one address used
// to count against one share (the balancer's), so that a client at another
// address behind it was refused "server unavailable".
TEST(Balancer, SilentClientsOfOneAddressDoNotShutOutAnotherBehindHaproxy) {
  REQUIRE_BALANCER(BalancerKind::kHaproxy);
  Behind g;
  g.config.maxClient = 10;  // 5 pending at most, 4 from one address
  ASSERT_TRUE(g.StartAll());
  Balancer haproxy;
  ASSERT_TRUE(haproxy.Start({.brokers = {{g.Port(), g.metricsPort}}}));

  constexpr int kSilent = 5;
  std::vector<std::unique_ptr<MqttClient>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<MqttClient>());
    silent.back()->ComeFrom("127.0.0.2");
    ASSERT_TRUE(silent.back()->Connect(haproxy.Port()));
  }
  // One past the share of 127.0.0.2 is refused; the four others wait.
  std::vector<pollfd> fds;
  for (auto& s : silent) fds.push_back({s->fd(), POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), Deadline(5s).PollTimeoutMs()), 1)
      << std::strerror(errno);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    EXPECT_TRUE(silent[i]->ExpectRead(kTooMany));
    silent[i]->Close();
  }

  MqttClient other;
  other.ComeFrom("127.0.0.3");
  EXPECT_TRUE(g.Login(other, haproxy.Port()));
  for (auto& s : silent) {
    if (s->connected()) {
      EXPECT_TRUE(s->ReadAvailable().empty());
    }
  }

  // The log names the client behind the balancer, not the balancer.
  MqttClient empty;
  empty.ComeFrom("127.0.0.3");
  ASSERT_TRUE(empty.Connect(haproxy.Port()));
  ASSERT_TRUE(empty.Send(kEmptyConnect));
  EXPECT_TRUE(g.broker.WaitForLog("Empty payload received, ignoring connection from 127.0.0.3:"));
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("connection from 127.0.0.1")));
  EXPECT_EQ(g.Sample("hollenby_connections_refused_total{reason=\"too_many_clients\"}"), 1);
}

// nginx sends the text form of the header.
TEST(Balancer, ClientsBehindNginxAreServedUnderTheirOwnAddress) {
  REQUIRE_BALANCER(BalancerKind::kNginx);
  Behind g;
  ASSERT_TRUE(g.StartAll());
  Balancer nginx;
  ASSERT_TRUE(nginx.Start({.kind = BalancerKind::kNginx, .brokers = {{g.Port()}}}));
  MqttClient client;
  client.ComeFrom("127.0.0.3");
  ASSERT_TRUE(g.Login(client, nginx.Port()));
  ASSERT_TRUE(client.Send(Publish(4, "plant/line", "behind nginx")));
  EXPECT_TRUE(g.broker.WaitForLog(SentLine("behind nginx")));
  MqttClient empty;
  empty.ComeFrom("127.0.0.2");
  ASSERT_TRUE(empty.Connect(nginx.Port()));
  ASSERT_TRUE(empty.Send(kEmptyConnect));
  EXPECT_TRUE(g.broker.WaitForLog("Empty payload received, ignoring connection from 127.0.0.2:"));
}

// The header comes before the TLS handshake, which then runs as usual.
TEST(Balancer, TlsClientsBehindHaproxyVersion1) {
  REQUIRE_BALANCER(BalancerKind::kHaproxy);
  Behind g;
  auto cert = MakeTestCertificate(g.broker.ScratchDir());
  ASSERT_TRUE(cert.ok()) << cert.failure().message;
  const std::uint16_t tlsPort = FreePort();
  g.config.tlsEnable = true;
  g.config.tlsPort = std::to_string(tlsPort);
  g.config.certPem = cert->certFile.string();
  g.config.keyPem = cert->keyFile.string();
  ASSERT_TRUE(g.StartAll());
  Balancer haproxy;
  ASSERT_TRUE(haproxy.Start({.brokers = {{tlsPort, g.metricsPort}}, .proxyVersion = 1}));
  TlsMqttClient client({.caFile = cert->certFile});
  client.ComeFrom("127.0.0.3");
  ASSERT_TRUE(g.Login(client, haproxy.Port()));
  TlsMqttClient empty({.caFile = cert->certFile});
  empty.ComeFrom("127.0.0.2");
  ASSERT_TRUE(empty.Connect(haproxy.Port()));
  ASSERT_TRUE(empty.Send(kEmptyConnect));
  EXPECT_TRUE(g.broker.WaitForLog("Empty payload received, ignoring connection from 127.0.0.2:"));
  // A TLS client straight from the trusted address sends no header.
  TlsMqttClient direct({.caFile = cert->certFile});
  EXPECT_FALSE(direct.Connect(tlsPort));
  EXPECT_TRUE(g.broker.WaitForLog("PROXY header refused from trusted proxy 127.0.0.1 (missing)"));
}

TEST(Balancer, ATrustedAddressWithoutAHeaderIsNotServedOthersAreServedAsBefore) {
  Behind g;
  ASSERT_TRUE(g.StartAll());
  EXPECT_EQ(g.Sample("hollenby_proxy_headers_refused_total{reason=\"missing\"}"), 0);

  MqttClient fromProxy;  // 127.0.0.1, with a CONNECT where the header belongs
  ASSERT_TRUE(fromProxy.Connect(g.Port()));
  ConnectPacket connect;
  connect.user = g.config.users.front().name;
  connect.password = g.config.users.front().password;
  ASSERT_TRUE(fromProxy.Send(connect.Encode()));
  EXPECT_TRUE(fromProxy.ExpectClosed());
  EXPECT_TRUE(g.broker.WaitForLog("PROXY header refused from trusted proxy 127.0.0.1 (missing)"));

  // A binary header declaring a block past the bound.
  MqttClient oversized;
  ASSERT_TRUE(oversized.Connect(g.Port()));
  ASSERT_TRUE(oversized.Send(HexBytes("0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A 21 11 FF FF")));
  EXPECT_TRUE(oversized.ExpectClosed());
  // Refused again within a second: summed, not one line each.
  for (int i = 0; i < 3; ++i) {
    MqttClient again;
    ASSERT_TRUE(again.Connect(g.Port()));
    ASSERT_TRUE(again.Send(Text("PROXY TCP4 10.0.0.1\r\n")));
    EXPECT_TRUE(again.ExpectClosed());
  }
  EXPECT_TRUE(g.broker.WaitForLog("PROXY headers refused, connections closed: 4 from 127.0.0.1"));
  EXPECT_EQ(g.Sample("hollenby_proxy_headers_refused_total{reason=\"missing\"}"), 1);
  EXPECT_EQ(g.Sample("hollenby_proxy_headers_refused_total{reason=\"oversized\"}"), 1);
  EXPECT_EQ(g.Sample("hollenby_proxy_headers_refused_total{reason=\"malformed\"}"), 3);

  // Another address is served as before, without a header; a header from
  // it is just bytes, which the MQTT reader refuses.
  MqttClient direct;
  direct.ComeFrom("127.0.0.2");
  EXPECT_TRUE(g.Login(direct, g.Port()));
  MqttClient spoofing;
  spoofing.ComeFrom("127.0.0.2");
  ASSERT_TRUE(spoofing.Connect(g.Port()));
  // Read as a packet of type 5 with 0x52 bytes: given them, it is refused.
  ASSERT_TRUE(
      spoofing.Send(Text("PROXY TCP4 192.0.2.9 127.0.0.1 5000 1883\r\n" + std::string(80, 'x'))));
  EXPECT_TRUE(spoofing.ExpectClosed());
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("192.0.2.9")));
}

// HAProxy probes /ready: a cloud outage leaves the instance in rotation
// (its queue takes the messages); a full queue and a stop take it out.
TEST(Balancer, ReadyFollowsTheQueueAndTheStopNotTheCloud) {
  REQUIRE_BALANCER(BalancerKind::kHaproxy);
  Behind g;
  g.config.queueFile = "queue.db";
  g.config.queueMaxBytes = 4000;
  ASSERT_TRUE(g.StartAll());
  Balancer haproxy;
  ASSERT_TRUE(haproxy.Start({.brokers = {{g.Port(), g.metricsPort}}}));

  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  client.ComeFrom("127.0.0.3");
  ASSERT_TRUE(g.Login(client, haproxy.Port()));
  ASSERT_TRUE(client.Send(Publish(4, "plant/outage", "first")));
  ASSERT_TRUE(g.broker.WaitForLog("token request failed: ", 20s));
  ASSERT_TRUE(g.broker.WaitForLog(" Delivery of a batch of ", 20s));
  const HttpResult health = HttpGet(g.metricsPort, "/health");
  EXPECT_EQ(health.status, 503) << health.body;
  const HttpResult ready = HttpGet(g.metricsPort, "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  Bytes all;
  for (int i = 0; i < 300; ++i) {
    const Bytes one = Publish(4, "plant/outage", std::to_string(i) + std::string(40, 'x'));
    all.insert(all.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(client.Send(all));
  ASSERT_TRUE(g.broker.WaitForLog(" Queue full ("));
  const HttpResult full = HttpGet(g.metricsPort, "/ready");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"status\":\"not ready\",\"reason\":\"the queue is full\"}\n");
  EXPECT_TRUE(haproxy.WaitForLog("gateways/gw1 is DOWN"));

  ASSERT_TRUE(g.cloud.SetOutage(false));
  ASSERT_TRUE(g.broker.WaitForLog(" Queue has room again", 30s));
  EXPECT_TRUE(haproxy.WaitForLog("gateways/gw1 is UP"));
  // The client's messages still on their way fill the queue again as it
  // drains: ready for good once the last one is delivered.
  ASSERT_TRUE(g.broker.WaitForLog("Payload: 299" + std::string(40, 'x'), 30s));
  EXPECT_EQ(HttpGet(g.metricsPort, "/ready").status, 200);

  // The stop: /ready fails first, the listeners go after the drain.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(g.broker.Signal(SIGTERM));
  ASSERT_TRUE(g.broker.WaitForLog("Stopping: /ready answers 503, the listeners close in 2000 ms"));
  const HttpResult stopping = HttpGet(g.metricsPort, "/ready");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "{\"status\":\"not ready\",\"reason\":\"stopping\"}\n");
  EXPECT_EQ(HttpGet(g.metricsPort, "/health").status, 200) << "health keeps its meaning";
  MqttClient late;  // still served while the balancer learns of the stop
  late.ComeFrom("127.0.0.2");
  EXPECT_TRUE(g.Login(late, g.Port()));
  EXPECT_EQ(g.broker.WaitExit(10s), ExitStatus::Exited(0));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
}

// The clients whose messages a broker's log shows as sent.
std::set<int> ClientsIn(const std::string& log) {
  static const std::regex kSent(R"(Payload: \{"c":(\d+),)");
  std::set<int> clients;
  for (std::sregex_iterator it(log.begin(), log.end(), kSent), end; it != end; ++it) {
    clients.insert(std::stoi((*it)[1]));
  }
  return clients;
}

// The messages, as "client/number", whose log lines say the cloud took them.
std::set<std::string> SentIn(const std::string& log) {
  static const std::regex kSent(
      R"(Sent to AVEVA \| HTTP Status: 204[^\n]*Payload: \{"c":(\d+),"n":(\d+)\})");
  std::set<std::string> sent;
  for (std::sregex_iterator it(log.begin(), log.end(), kSent), end; it != end; ++it) {
    sent.insert((*it)[1].str() + "/" + (*it)[2].str());
  }
  return sent;
}

// Two instances behind HAProxy, taking QoS 1 with queued delivery; one is
// killed mid-run and its clients carry on through the balancer on the other.
// Once the killed one is back, every message a client saw acknowledged has
// reached the cloud of one instance or the other.
TEST(Balancer, ClientsOfAKilledInstanceReconnectThroughHaproxyToTheOther) {
  REQUIRE_BALANCER(BalancerKind::kHaproxy);
  constexpr int kClients = 8;
  Behind a;
  Behind b;
  for (Behind* g : {&a, &b}) {
    g->config.queueFile = "queue.db";
    g->config.maximumQos = 1;
  }
  ASSERT_TRUE(a.StartAll());
  ASSERT_TRUE(b.StartAll());
  Balancer haproxy;
  ASSERT_TRUE(haproxy.Start({.brokers = {{a.Port(), a.metricsPort}, {b.Port(), b.metricsPort}}}));
  ASSERT_TRUE(haproxy.WaitForLog("Health check for server gateways/gw2 succeeded"));

  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  UniqueFd readEnd(input[0]);
  UniqueFd writeEnd(input[1]);
  TempDir out;
  SpawnOptions spawn;
  spawn.program = "/usr/bin/python3";
  spawn.args = {
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "interop" / "paho_failover.py")
          .string(),
      "--port",
      std::to_string(haproxy.Port()),
      "--user",
      a.config.users.front().name,
      "--password",
      a.config.users.front().password,
      "--clients",
      std::to_string(kClients),
      "--qos",
      "1"};
  spawn.stdinFd = readEnd.get();
  spawn.stdoutFile = out / "stdout.txt";
  spawn.stderrFile = out / "stderr.txt";
  auto paho = ChildProcess::Spawn(spawn);
  ASSERT_TRUE(paho.ok()) << paho.failure().message;
  readEnd = UniqueFd();
  auto output = [&] { return ReadFileText(out / "stdout.txt") + ReadFileText(out / "stderr.txt"); };

  ASSERT_TRUE(WaitForFileText(out / "stdout.txt", TextMatcher::Occurrences("connect ", kClients),
                              10s, paho->EndFd()))
      << output();
  // Every client has been heard by one of the two.
  ASSERT_TRUE(a.broker.WaitForLog(TextMatcher::Where(
                                      [&](std::string_view log) {
                                        return ClientsIn(std::string(log)).size() +
                                                   ClientsIn(b.broker.LogText()).size() ==
                                               kClients;
                                      },
                                      "every client's messages on one instance or the other"),
                                  10s));
  const std::set<int> onA = ClientsIn(a.broker.LogText());
  ASSERT_FALSE(onA.empty()) << "leastconn sent every client to one instance";
  ASSERT_LT(onA.size(), static_cast<std::size_t>(kClients));

  a.broker.Process().Kill();
  ASSERT_TRUE(WaitForFileText(out / "stdout.txt",
                              TextMatcher::Occurrences("connect ", kClients + onA.size()), 15s,
                              paho->EndFd()))
      << output();
  EXPECT_TRUE(b.broker.WaitForLog(
      TextMatcher::Where(
          [&](std::string_view log) { return ClientsIn(std::string(log)).size() == kClients; },
          "messages of every client"),
      15s));

  writeEnd = UniqueFd();
  EXPECT_EQ(paho->WaitExit(15s), ExitStatus::Exited(0)) << output();
  const std::string said = ReadFileText(out / "stdout.txt");
  for (const int c : onA) EXPECT_THAT(said, HasSubstr("lost " + std::to_string(c) + "\n"));
  for (int c = 0; c < kClients; ++c) {
    EXPECT_THAT(said, testing::ContainsRegex("published " + std::to_string(c) + " [0-9]+\n"));
  }

  std::set<std::string> acked;
  static const std::regex kAcked(R"(acked (\d+) (\d+))");
  for (std::sregex_iterator it(said.begin(), said.end(), kAcked), end; it != end; ++it) {
    acked.insert((*it)[1].str() + "/" + (*it)[2].str());
  }
  ASSERT_FALSE(acked.empty()) << output();
  // What the killed instance had acknowledged waits in its queue file.
  ASSERT_TRUE(a.StartBroker());
  auto missing = [&] {
    std::set<std::string> sent = SentIn(a.broker.LogText());
    sent.merge(SentIn(b.broker.LogText()));
    std::vector<std::string> out;
    std::set_difference(acked.begin(), acked.end(), sent.begin(), sent.end(),
                        std::back_inserter(out));
    return out;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The last delivery may be either instance's: each wait ends with the
  // line that completes the set, or after a second to look at the other log.
  const TextMatcher complete = TextMatcher::Where(
      [&](std::string_view) { return missing().empty(); }, "every acknowledged message sent");
  while (!missing().empty() && std::chrono::steady_clock::now() < until) {
    (void)a.broker.WaitForLog(complete, 1s);
    (void)b.broker.WaitForLog(complete, 1s);
  }
  const auto left = missing();
  EXPECT_TRUE(left.empty()) << left.size() << " of " << acked.size()
                            << " acknowledged messages never reached the cloud, first "
                            << (left.empty() ? "" : left.front());
  std::size_t events = 0;
  for (Behind* g : {&a, &b}) {
    auto kept = g->cloud.Events();
    ASSERT_TRUE(kept.ok()) << kept.failure().message;
    events += (*kept)["plant.failover"].size();
  }
  // Resent messages may arrive twice; none that was acknowledged is missing.
  EXPECT_GE(events, acked.size());
}

}  // namespace
}  // namespace hollenby::test
