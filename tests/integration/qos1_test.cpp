// QoS 1 with queued delivery on the real broker: PUBACKs only for what the
// queue file holds, in order, within the window the client was told of; and
// the default configuration that still refuses QoS 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "log_lines.h"
#include "qos1_support.h"
#include "test_cert.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ElementsAreArray;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

std::vector<std::uint16_t> OneTo(std::size_t n) {
  std::vector<std::uint16_t> ids(n);
  std::iota(ids.begin(), ids.end(), std::uint16_t{1});
  return ids;
}

std::vector<std::string> Payloads(std::size_t n, int from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Numbered(from + static_cast<int>(i)));
  return out;
}

// Every PUBLISH of the list in one write, with the ids 1, 2, ...
Bytes Burst(int level, const std::string& topic, const std::vector<std::string>& payloads) {
  Bytes all;
  std::uint16_t id = 0;
  for (const auto& p : payloads) {
    const Bytes one = Qos1Publish(level, topic, p, ++id);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

class Qos1Levels : public testing::TestWithParam<int> {};

// One message: its PUBACK is 40 02 and its identifier, and the message
// reaches the cloud as a QoS 0 one does.
TEST_P(Qos1Levels, AMessageIsAcknowledgedWithItsIdentifier) {
  const int level = GetParam();
  Qos1Gateway g;
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, level));
  ASSERT_TRUE(client.Send(Qos1Publish(level, "plant/one", Numbered(1), 0x1234)));
  ASSERT_TRUE(client.ExpectRead(HexBytes("40 02 12 34")));
  ASSERT_TRUE(g.WaitHolds("plant.one", {Numbered(1)}));
}

// A burst in one write: the PUBACKs come in the order of the PUBLISHes, and
// the cloud gets the messages in that order too.
TEST_P(Qos1Levels, ABurstIsAcknowledgedInOrder) {
  const int level = GetParam();
  Qos1Gateway g;
  g.WithMetrics();
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, level));
  const auto payloads = Payloads(60);
  ASSERT_TRUE(client.Send(Burst(level, "plant/burst", payloads)));
  auto ids = ReadPubacks(client, payloads.size());
  ASSERT_TRUE(ids) << ids.failure().message;
  EXPECT_THAT(*ids, ElementsAreArray(OneTo(payloads.size())));
  ASSERT_TRUE(g.WaitHolds("plant.burst", {payloads.begin(), payloads.end()}));
  EXPECT_THAT(g.EventsOf("plant.burst"), ElementsAreArray(payloads));
  auto samples = g.Scrape();
  EXPECT_EQ(samples["hollenby_qos1_acknowledged_total"], 60);
  EXPECT_EQ(samples["hollenby_qos1_puback_wait_seconds_count"], 60);
  EXPECT_EQ(samples["hollenby_qos1_puback_wait_seconds_bucket{le=\"+Inf\"}"], 60);
}

// A PUBLISH the gateway refuses gets the answer it gets without QoS 1, and
// no PUBACK; the one before it has its PUBACK.
TEST_P(Qos1Levels, ARefusedPublishGetsItsRefusalAndNoPuback) {
  const int level = GetParam();
  Qos1Gateway g;
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, level));
  ASSERT_TRUE(client.Send(Qos1Publish(level, "plant/ok", Numbered(1), 1)));
  ASSERT_TRUE(client.ExpectRead(HexBytes("40 02 00 01")));
  if (level == 5) {
    // An alias never mapped.
    ASSERT_TRUE(client.Send(Qos1Publish(5, "", Numbered(2), 2, false, property::TopicAlias(9))));
    ASSERT_TRUE(client.ExpectRead(HexBytes("E0 02 94 00")));
  } else {
    // The retain flag.
    PublishPacket retained;
    retained.level = 4;
    retained.topic = "plant/ok";
    retained.payload = Numbered(2);
    retained.qos = 1;
    retained.retain = true;
    retained.packetId = 2;
    ASSERT_TRUE(client.Send(retained.Encode()));
  }
  ASSERT_TRUE(client.ExpectClosed());
  ASSERT_TRUE(g.WaitHolds("plant.ok", {Numbered(1)}));
  EXPECT_THAT(g.EventsOf("plant.ok"), ElementsAreArray({Numbered(1)}));
}

// QoS 2 stays refused as it was.
TEST_P(Qos1Levels, Qos2IsRefusedAsBefore) {
  const int level = GetParam();
  Qos1Gateway g;
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, level));
  PublishPacket two;
  two.level = static_cast<std::uint8_t>(level);
  two.topic = "a/b";
  two.payload = "{}";
  two.qos = 2;
  ASSERT_TRUE(client.Send(two.Encode()));
  ASSERT_TRUE(client.ExpectRead(HexBytes("20 03 00 9B 00  E0 02 00 00")));
}

// Without the element, QoS 1 is refused exactly as before, and the MQTT 5
// CONNACK is the one it was.
TEST_P(Qos1Levels, TheDefaultConfigurationStillRefusesQos1) {
  const int level = GetParam();
  Qos1Gateway g;
  g.config.maximumQos.reset();
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(client.Connect(g.Port()));
  ConnectPacket connect;
  connect.level = static_cast<std::uint8_t>(level);
  connect.keepAlive = 0;
  connect.user = g.config.users.front().name;
  connect.password = g.config.users.front().password;
  ASSERT_TRUE(client.Send(connect.Encode()));
  ASSERT_TRUE(client.ExpectRead(level == 5 ? HexBytes("20 06 00 00 03 22 04 00")
                                           : HexBytes("20 02 00 00")));
  ASSERT_TRUE(client.Send(Qos1Publish(level, "a/b", "{}", 1)));
  ASSERT_TRUE(client.ExpectRead(HexBytes("20 03 00 9B 00  E0 02 00 00")));
  ASSERT_TRUE(client.ExpectClosed());
}

INSTANTIATE_TEST_SUITE_P(Both, Qos1Levels, testing::Values(4, 5), [](const auto& info) {
  return info.param == 5 ? std::string("Mqtt5") : std::string("Mqtt311");
});

// 65 unacknowledged QoS 1 PUBLISHes from an MQTT 5 client that was told 64:
// DISCONNECT 0x93, the last packet the connection carries, so that the one
// past the window, or any other, is never acknowledged after it. They go in
// one write, and the broker reads them all before any commit can be
// answered.
TEST(Qos1, PastTheReceiveMaximumEndsAnMqtt5Connection) {
  Qos1Gateway g;
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 5));
  ASSERT_TRUE(client.Send(Burst(5, "plant/window", Payloads(65))));
  Bytes got;
  for (;;) {
    auto some = client.ReadExactly(4, 5s);
    if (!some) break;  // closed
    got.insert(got.end(), some->begin(), some->end());
  }
  const std::string text = HexDump(got);
  EXPECT_THAT(text, EndsWith("e0 02 93 00")) << text;
  EXPECT_THAT(text, Not(HasSubstr("40 02 00 41"))) << text;  // 65
}

// An MQTT 3.1.1 client is told of no window: one that sends far more than 64
// is read as its messages are committed, and every one is acknowledged.
TEST(Qos1, AnMqtt311ClientPastTheWindowIsReadOnAsItsMessagesCommit) {
  Qos1Gateway g;
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  const auto payloads = Payloads(500);
  ASSERT_TRUE(client.Send(Burst(4, "plant/many", payloads)));
  auto ids = ReadPubacks(client, payloads.size());
  ASSERT_TRUE(ids) << ids.failure().message;
  EXPECT_THAT(*ids, ElementsAreArray(OneTo(payloads.size())));
}

struct LoadCase {
  const char* name;
  std::string element;  // the MaximumQos element's text; empty: left out
  bool queue;           // ConnectConfig/Queue/File set
  std::string failure;  // empty: the broker starts
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class Qos1Load : public testing::TestWithParam<LoadCase> {};

TEST_P(Qos1Load, TheElementIsCheckedAtLoad) {
  const LoadCase& c = GetParam();
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  if (c.queue) config.queueFile = "queue.db";
  std::string xml = config.ToXml();
  if (!c.element.empty()) {
    const std::string close = "</BrokerConfig>";
    xml.insert(xml.find(close), "<MaximumQos>" + c.element + "</MaximumQos>\n  ");
  }
  BrokerProcess broker(xml);
  if (c.failure.empty()) {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.WaitListening(PortOf(config)));
    return;
  }
  ASSERT_TRUE(broker.Start());
  auto status = broker.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::Exited(1));
  EXPECT_THAT(broker.StderrText(), HasSubstr("Failed to load config: " + c.failure));
  EXPECT_THAT(broker.LogText(), HasSubstr("Failed to load config: " + c.failure));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Qos1Load,
    testing::Values(
        LoadCase{"OneWithAQueue", "1", true, ""}, LoadCase{"ZeroWithoutAQueue", "0", false, ""},
        LoadCase{"OneWithoutAQueue", "1", false,
                 "BrokerConfig/MaximumQos 1 needs queued delivery: set ConnectConfig/Queue/File, "
                 "or MaximumQos 0"},
        LoadCase{"Two", "2", true, "BrokerConfig/MaximumQos must be 0 or 1, not 2 on line "},
        LoadCase{"NotANumber", "one", true, "invalid integer \"one\" in BrokerConfig/MaximumQos"}),
    [](const auto& info) { return std::string(info.param.name); });

// A resend (DUP) is stored again; the service refuses it as a duplicate on
// its own, and that counts as delivered, with one line and no dead letter.
// The same message again without DUP is a refusal like any other.
TEST(Qos1, AResendTheServiceHoldsAlreadyCountsAsDelivered) {
  Qos1Gateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetStore({{"unique", true}}));
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  const std::string m = Numbered(7);
  ASSERT_TRUE(client.Send(Qos1Publish(4, "plant/dup", m, 1)));
  ASSERT_TRUE(client.ExpectRead(HexBytes("40 02 00 01")));
  ASSERT_TRUE(g.broker.WaitForLog(SentLine(m)));
  ASSERT_TRUE(client.Send(Qos1Publish(4, "plant/dup", m, 1, true)));
  ASSERT_TRUE(client.ExpectRead(HexBytes("40 02 00 01")));
  ASSERT_TRUE(g.broker.WaitForLog(
      " A message to stream plant.dup that its publisher sent again was stored already | HTTP "
      "Status: 409 Conflict | counted as delivered\n"));
  std::string log = g.broker.LogText();
  EXPECT_THAT(log, Not(HasSubstr("Failed to send to AVEVA"))) << log;

  ASSERT_TRUE(client.Send(Qos1Publish(4, "plant/dup", m, 2)));
  ASSERT_TRUE(client.ExpectRead(HexBytes("40 02 00 02")));
  ASSERT_TRUE(g.broker.WaitForLog(" Failed to send to AVEVA | HTTP Status: 409 Conflict"));
  log = g.broker.LogText();
  EXPECT_EQ(Qos1Gateway::Count(log, "sent again was stored already"), 1u) << log;
  EXPECT_THAT(g.EventsOf("plant.dup"), ElementsAreArray({m}));
}

// The cloud is away and the queue fills: the PUBACKs stop with the reading,
// nothing is dropped, and once the cloud is back every message sent is
// acknowledged and delivered.
TEST(Qos1, AFullQueueStopsPubacksAndReadingInsteadOfDropping) {
  Qos1Gateway g;
  g.WithMetrics();
  g.config.queueMaxBytes = 20000;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  const std::string pad(200, 'p');
  std::vector<std::string> sent;
  std::set<std::string> acknowledged;
  // One at a time, until one goes unacknowledged.
  for (std::uint16_t id = 1; id < 1000; ++id) {
    sent.push_back(R"({"i":)" + std::to_string(id) + R"(,"p":")" + pad + "\"}");
    ASSERT_TRUE(client.Send(Qos1Publish(4, "plant/full", sent.back(), id)));
    auto ack = ReadPubacks(client, 1, 2s);
    if (!ack) break;
    ASSERT_EQ(ack->front(), id);
    acknowledged.insert(sent.back());
  }
  ASSERT_LT(acknowledged.size(), sent.size()) << "the queue never filled";
  ASSERT_TRUE(g.broker.WaitForLog(" Queue full ("));
  EXPECT_EQ(g.Scrape()["hollenby_queue_full"], 1);
  // The client's next messages wait in TCP: no PUBACK for any of them.
  ASSERT_TRUE(client.Send(Qos1Publish(4, "plant/full", R"({"i":"late"})", 2000)));
  EXPECT_TRUE(client.ReadAvailable().empty());

  ASSERT_TRUE(g.cloud.SetOutage(false));
  auto rest = ReadPubacks(client, 2, 60s);
  ASSERT_TRUE(rest) << rest.failure().message;
  EXPECT_THAT(*rest,
              ElementsAreArray({static_cast<std::uint16_t>(sent.size()), std::uint16_t{2000}}));
  std::set<std::string> all(sent.begin(), sent.end());
  all.insert(R"({"i":"late"})");
  ASSERT_TRUE(g.WaitHolds("plant.full", all, 60s));
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("Dropped")));
}

// A stop commits the message a full queue held back and writes its PUBACK
// before the connection goes; the file holds it afterwards.
TEST(Qos1, AStopAcknowledgesWhatItCommits) {
  Qos1Gateway g;
  g.config.queueMaxBytes = 600;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 5));
  const std::string pad(300, 'p');
  ASSERT_TRUE(client.Send(Qos1Publish(5, "plant/stop", R"({"a":")" + pad + "\"}", 1)));
  ASSERT_TRUE(client.ExpectRead(HexBytes("40 02 00 01")));
  ASSERT_TRUE(client.Send(Qos1Publish(5, "plant/stop", R"({"b":")" + pad + "\"}", 2)));
  ASSERT_TRUE(g.broker.WaitForLog(" Queue full ("));
  EXPECT_TRUE(client.ReadAvailable().empty());
  ASSERT_TRUE(g.broker.Signal(SIGTERM));
  ASSERT_TRUE(client.ExpectRead(HexBytes("40 02 00 02")));
  auto status = g.broker.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::Exited(0));
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("could not be")));
}

// Over TLS the PUBACKs go through the connection's writer (a TLS record is
// never written from the hand-over): mosquitto_pub at QoS 1 ends only once it
// has the PUBACK of each of its lines.
TEST(Qos1, PubacksReachATlsClient) {
  Qos1Gateway g;
  auto cert = MakeTestCertificate(g.broker.ScratchDir());
  ASSERT_TRUE(cert) << cert.failure().message;
  g.config.tlsEnable = true;
  g.config.tlsPort = std::to_string(FreePort());
  g.config.certPem = cert->certFile.string();
  g.config.keyPem = cert->keyFile.string();
  ASSERT_TRUE(g.Start());
  const auto lines = g.broker.ScratchDir() / "lines.txt";
  std::string text;
  for (int i = 0; i < 50; ++i) text += Numbered(i) + "\n";
  WriteFileText(lines, text);
  SpawnOptions spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c",
                R"(exec /usr/bin/mosquitto_pub "$@" -l < "$LINES")",
                "mosquitto_pub",
                "-h",
                "127.0.0.1",
                "-p",
                g.config.tlsPort,
                "--cafile",
                cert->certFile.string(),
                "-u",
                g.config.users.front().name,
                "-P",
                g.config.users.front().password,
                "-V",
                "mqttv5",
                "-q",
                "1",
                "-t",
                "plant/tls"};
  spawn.env = {{"LINES", lines.string()}};
  spawn.stdoutFile = g.broker.ScratchDir() / "mosquitto.out";
  spawn.stderrFile = g.broker.ScratchDir() / "mosquitto.err";
  auto pub = ChildProcess::Spawn(spawn);
  ASSERT_TRUE(pub) << pub.failure().message;
  auto status = pub->WaitExit(30s);
  if (!status) pub->Stop();
  ASSERT_TRUE(status) << "no PUBACK for some line; stderr: "
                      << ReadFileText(g.broker.ScratchDir() / "mosquitto.err");
  EXPECT_EQ(*status, ExitStatus::Exited(0));
  const auto sent = Payloads(50);
  ASSERT_TRUE(g.WaitHolds("plant.tls", std::set<std::string>(sent.begin(), sent.end())));
  EXPECT_TRUE(g.broker.WaitForLog("TLS Completed and Connected"));
}

}  // namespace
}  // namespace hollenby::test
