// An admitted connection on the wire: the connection loop with its size and
// retain refusals, DISCONNECT, the keep-alive watchdog, and PUBLISH handling
// with topic aliases, at both protocol levels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines the failing uploads write; their text is not the concern here.
bool IsUploadLine(std::string_view message) {
  for (std::string_view prefix :
       {"token request failed:", " Failed to get token:", "Error sending to AVEVA:",
        "create token request:", "Error creating request:"}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// Nothing arrives and the connection stays open for `span`.
testing::AssertionResult ExpectSilent(MqttClient& client, Clock::duration span) {
  Deadline until(span);
  pollfd p{client.fd(), POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, until.PollTimeoutMs());
    if (n == 0) return testing::AssertionSuccess();
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  Bytes got = client.ReadAvailable();
  if (got.empty())
    return testing::AssertionFailure() << "the connection closed while it should have stayed quiet";
  return testing::AssertionFailure()
         << "received [" << HexDump(got) << "] while the connection should stay quiet";
}

// A broker whose uploads fail at once, and clients that have completed their
// handshake with it.
class Wire {
 public:
  explicit Wire(std::int64_t maxPacketSize = 65536) {
    config.plainPort = std::to_string(FreePort());
    config.maxPacketSize = maxPacketSize;
    config.users = {{"user", "s3cret-Pw", "Yes"}};
    config.tokenUrl = "https://127.0.0.1:1/token";
    config.baseUrl = "https://127.0.0.1:1";
  }

  // Starts the broker and waits for all its start-up lines, so that every
  // later line is the doing of the test.
  testing::AssertionResult Start() { return StartQuiet(broker, config); }

  std::uint16_t Port() const { return PortOf(config); }

  // Connects and completes the handshake; returns once the broker has logged
  // it. `acceptedAt` is when the CONNACK arrived.
  testing::AssertionResult Open(MqttClient& client, int level, std::uint16_t keepAlive = 0,
                                Clock::time_point* acceptedAt = nullptr) {
    if (auto connected = client.Connect(Port()); !connected) return connected;
    ConnectPacket connect;
    connect.level = static_cast<std::uint8_t>(level);
    connect.keepAlive = keepAlive;
    connect.user = "user";
    connect.password = "s3cret-Pw";
    if (auto sent = client.Send(connect.Encode()); !sent) return sent;
    if (auto read = client.ExpectRead(level == 5 ? HexBytes("20 06 00 00 03 22 04 00")
                                                 : HexBytes("20 02 00 00"));
        !read) {
      return read;
    }
    if (acceptedAt) *acceptedAt = Clock::now();
    return broker.WaitForLog(TextMatcher::Occurrences(" Connected ", ++opened_));
  }

  std::size_t Mark() const { return broker.LogText().size(); }

  // The messages of the lines logged after `mark`, time stamps checked and
  // cut off, upload lines left out; `uploads` counts the upload attempts.
  std::vector<std::string> MessagesSince(std::size_t mark, int* uploads = nullptr) const {
    std::vector<std::string> messages;
    if (uploads) *uploads = 0;
    for (auto& message : test::MessagesSince(broker, mark)) {
      if (IsUploadLine(message)) {
        if (uploads && message.starts_with("Error sending to AVEVA:")) ++*uploads;
        continue;
      }
      messages.push_back(std::move(message));
    }
    return messages;
  }

  TestConfig config;
  BrokerProcess broker;

 private:
  int opened_ = 0;
};

// A PUBLISH whose body is exactly `bodySize` bytes.
Bytes PublishOfSize(int level, std::size_t bodySize, std::uint8_t firstByte = 0x30) {
  Bytes body = MqttString("t");
  if (level == 5) body.push_back(0x00);
  body.resize(bodySize, 'x');
  return Packet(firstByte, body);
}

// ---------------------------------------------------------------------------
// The connection loop and PUBLISH handling, case by case.

struct LoopCase {
  std::string name = {};
  int level = 4;
  std::int64_t maxPacketSize = 65536;
  std::vector<Bytes> packets = {};      // sent after the CONNACK
  Bytes answer = {};                    // exactly these bytes come back
  bool staysOpen = false;               // then a DISCONNECT is answered with E0 02 00 00 first
  std::vector<std::string> lines = {};  // exactly these lines, upload lines left out
  int uploads = 0;                      // upload attempts
  std::string console = {};             // a line stdout must hold
  bool halfClose = false;               // shut our sending side after the packets
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

std::vector<LoopCase> LoopCases() {
  std::vector<LoopCase> cases;
  for (int level : {4, 5}) {
    const std::string L = "Level" + std::to_string(level);
    auto add = [&](LoopCase c) {
      c.name = L + c.name;
      c.level = level;
      cases.push_back(std::move(c));
    };
    const Bytes disconnect95 = HexBytes("E0 02 95 00");

    // Size: refused when the remaining length is not below MaxPacketSize,
    // whatever the packet, before anything else is looked at.
    add({.name = "Body99UnderMaxPacketSize100IsTaken",
         .maxPacketSize = 100,
         .packets = {PublishOfSize(level, 99)},
         .staysOpen = true,
         .uploads = 1});
    add({.name = "Body100AtMaxPacketSize100IsRefused",
         .maxPacketSize = 100,
         .packets = {PublishOfSize(level, 100)},
         .answer = disconnect95});
    add({.name = "Subscribe100AtMaxPacketSize100IsRefused",
         .maxPacketSize = 100,
         .packets = {Packet(0x82, Concat(U16(1), MqttString(std::string(95, 'a')), Bytes{0x00}))},
         .answer = disconnect95});
    add({.name = "SizeIsTestedBeforeRetain",
         .maxPacketSize = 100,
         .packets = {PublishOfSize(level, 100, 0x31)},
         .answer = disconnect95});
    add({.name = "MaxPacketSize0RefusesPingReq",
         .maxPacketSize = 0,
         .packets = {PingReqPacket()},
         .answer = disconnect95});
    add({.name = "MaxPacketSize0RefusesDisconnect",
         .maxPacketSize = 0,
         .packets = {DisconnectPacket()},
         .answer = disconnect95});
    add({.name = "MaxPacketSize0TakesAReadFailureAsTooLarge",
         .maxPacketSize = 0,
         .answer = disconnect95,
         .halfClose = true});
    add({.name = "NegativeMaxPacketSizeRefusesPingReq",
         .maxPacketSize = -1,
         .packets = {PingReqPacket()},
         .answer = disconnect95});

    // Retain, on any packet type.
    const Bytes retainAnswer = level == 5 ? HexBytes("20 02 00 9A") : Bytes{};
    add({.name = "RetainedPublishIsRefused",
         .packets = {PublishOfSize(level, 20, 0x31)},
         .answer = retainAnswer,
         .lines = {"Retain Not supported  1"}});
    add({.name = "RetainIsTestedBeforeQos",
         .packets = {PublishOfSize(level, 20, 0x33)},
         .answer = retainAnswer,
         .lines = {"Retain Not supported  1"}});
    add({.name = "RetainBitOnPingReqIsRefused",
         .packets = {HexBytes("C1 00")},
         .answer = retainAnswer,
         .lines = {"Retain Not supported  1"}});

    // PINGREQ is answered, one PINGRESP each, at both levels.
    add({.name = "PingReqIsAnsweredWithPingResp",
         .packets = {PingReqPacket(), Publish(level, "a/b", "P"), PingReqPacket()},
         .answer = HexBytes("D0 00  D0 00"),
         .staysOpen = true,
         .uploads = 1});

    // Everything but PUBLISH, PINGREQ and DISCONNECT is read and dropped.
    ConnectPacket again;
    again.level = static_cast<std::uint8_t>(level);
    again.user = "nobody";
    add({.name = "OtherPacketsGetNoAnswer",
         .packets = {HexBytes("82 06 00 01 00 01 'a' 00"), HexBytes("A2 05 00 02 00 01 'a'"),
                     again.Encode(), HexBytes("40 02 00 01"), HexBytes("F0 00")},
         .staysOpen = true});

    // DISCONNECT from the client.
    add({.name = "DisconnectIsAnswered",
         .packets = {DisconnectPacket()},
         .answer = HexBytes("E0 02 00 00"),
         .console = level == 5 ? " Client sent DISCONNECT, reason codes)\n"
                               : " Client sent DISCONNECT (MQTT 3.1.1)\n"});
    add({.name = "DisconnectWithReasonAndPropertiesIsAnswered",
         .packets = {HexBytes("E0 07 04 05 11 00 00 00 0A")},
         .answer = HexBytes("E0 02 00 00"),
         .console = level == 5 ? " Client sent DISCONNECT, reason codes)\n"
                               : " Client sent DISCONNECT (MQTT 3.1.1)\n"});
    add({.name = "ClientThatClosesIsLoggedAsDisconnected",
         .lines = {"Client disconnected: *"},
         .halfClose = true});

    // PUBLISH.
    add({.name = "PublishIsUploaded",
         .packets = {Publish(level, "plant/line1/temp", R"({"t":21.5})")},
         .staysOpen = true,
         .uploads = 1});
    add({.name = "PublishWithEmptyTopicAndPayloadIsUploaded",
         .packets = {Publish(level, "", "")},
         .staysOpen = true,
         .uploads = 1});
    for (std::uint8_t first : {0x32, 0x34, 0x36}) {
      PublishPacket qos;
      qos.level = static_cast<std::uint8_t>(level);
      qos.topic = "a/b";
      qos.payload = "P";
      qos.qos = static_cast<std::uint8_t>((first >> 1) & 3);
      add({.name = "Qos" + std::to_string(qos.qos) + "IsRefused",
           .packets = {qos.Encode()},
           .answer = HexBytes("20 03 00 9B 00  E0 02 00 00")});
    }
    add({.name = "TopicPastTheEndEndsSilently", .packets = {HexBytes("30 03 00 05 'a'")}});
  }

  auto add5 = [&](LoopCase c) {
    c.name = "Level5" + c.name;
    c.level = 5;
    cases.push_back(std::move(c));
  };
  using namespace property;
  add5({.name = "AliasMappedThenResolved",
        .packets = {Publish(5, "a/b", "P", TopicAlias(7)), Publish(5, "", "Q", TopicAlias(7))},
        .staysOpen = true,
        .lines = {"Mapped alias 7 -> a/b", " Resolved alias 7 -> a/b"},
        .uploads = 2});
  add5({.name = "AliasMappedAgainReplacesItsTopic",
        .packets = {Publish(5, "a/b", "P", TopicAlias(7)), Publish(5, "c/d", "Q", TopicAlias(7)),
                    Publish(5, "", "R", TopicAlias(7))},
        .staysOpen = true,
        .lines = {"Mapped alias 7 -> a/b", "Mapped alias 7 -> c/d", " Resolved alias 7 -> c/d"},
        .uploads = 3});
  add5({.name = "AliasNeverMappedEndsTheConnection",
        .packets = {Publish(5, "", "Q", TopicAlias(9))},
        .answer = HexBytes("E0 02 94 00"),
        .lines = {" Topic Alias 9 not mapped yet", " Topic Alias 9 not mapped yet"}});
  add5({.name = "Alias0EndsTheConnection",
        .packets = {Publish(5, "a/b", "P", TopicAlias(0))},
        .answer = HexBytes("20 03 00 94 00"),
        .lines = {" Topic Alias invalid: 0"}});
  add5({.name = "AliasCutShortEndsTheConnection",
        .packets = {HexBytes("30 08 00 03 'a/b' 02 23 00")},
        .answer = HexBytes("E0 02 94 00"),
        .lines = {" Invalid Topic Alias length"}});
  add5({.name = "MessageExpiryIsLoggedAndTheMessageUploaded",
        .packets = {Publish(5, "a/b", "P", MessageExpiryInterval(60))},
        .staysOpen = true,
        .lines = {"Publication Expiry Interval: 60"},
        .uploads = 1});
  add5({.name = "MessageExpiryCutShortEndsTheConnection",
        .packets = {HexBytes("30 0A 00 03 'a/b' 04 02 00 00 3C")},
        .lines = {" Invalid Publication Expiry Interval length"}});
  add5({.name = "UserPropertyDoesNotMoveThePayload",
        .packets = {Publish(5, "a/b", "P", UserProperty("k", "v"))},
        .staysOpen = true,
        .uploads = 1});
  add5({.name = "PropertiesPastTheEndEndSilently",
        .packets = {HexBytes("30 07 00 03 'a/b' 09 23")}});

  // Level 4 has no properties: bytes that would be a topic alias are payload.
  cases.push_back({.name = "Level4ReadsNoProperties",
                   .packets = {Publish(4, "", std::string("\x03\x23\x00\x09", 4))},
                   .staysOpen = true,
                   .uploads = 1});
  return cases;
}

class Loop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(Loop, AnswersAndLogsExactly) {
  const LoopCase& c = GetParam();
  Wire wire(c.maxPacketSize);
  ASSERT_TRUE(wire.Start());
  MqttClient client;
  ASSERT_TRUE(wire.Open(client, c.level));
  const std::size_t mark = wire.Mark();

  for (const auto& packet : c.packets) ASSERT_TRUE(client.Send(packet));
  if (c.halfClose) {
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  }
  if (!c.answer.empty()) {
    EXPECT_TRUE(client.ExpectRead(c.answer));
  }
  if (c.staysOpen) {
    ASSERT_TRUE(client.Send(DisconnectPacket()));
    EXPECT_TRUE(client.ExpectRead(HexBytes("E0 02 00 00")));
  }
  EXPECT_TRUE(client.ExpectClosed());

  // Every line of these cases is written before the connection closes.
  int uploads = 0;
  EXPECT_TRUE(MessagesAre(wire.MessagesSince(mark, &uploads), c.lines));
  EXPECT_EQ(uploads, c.uploads);
  if (!c.console.empty()) {
    EXPECT_TRUE(wire.broker.WaitForStdout(TextMatcher::Where(
        [&](std::string_view out) {
          return ("\n" + std::string(out)).find("\n" + c.console) != std::string::npos;
        },
        "the line \"" + c.console + "\"")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Loop, ::testing::ValuesIn(LoopCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Aliases, BelongToTheirConnection) {
  Wire wire;
  ASSERT_TRUE(wire.Start());
  MqttClient first;
  MqttClient second;
  ASSERT_TRUE(wire.Open(first, 5));
  ASSERT_TRUE(wire.Open(second, 5));
  const std::size_t mark = wire.Mark();

  ASSERT_TRUE(first.Send(Publish(5, "a/b", "P", property::TopicAlias(7))));
  ASSERT_TRUE(wire.broker.WaitForLog("Error sending to AVEVA:"));
  ASSERT_TRUE(second.Send(Publish(5, "", "Q", property::TopicAlias(7))));
  EXPECT_TRUE(second.ExpectRead(HexBytes("E0 02 94 00")));
  EXPECT_TRUE(second.ExpectClosed());
  EXPECT_TRUE(MessagesAre(
      wire.MessagesSince(mark),
      {"Mapped alias 7 -> a/b", " Topic Alias 7 not mapped yet", " Topic Alias 7 not mapped yet"}));
  // The first connection is untouched and still resolves its alias.
  ASSERT_TRUE(first.Send(Publish(5, "", "R", property::TopicAlias(7))));
  EXPECT_TRUE(wire.broker.WaitForLog(" Resolved alias 7 -> a/b\n"));
}

// ---------------------------------------------------------------------------
// Memory: a packet over MaxPacketSize is drained, not stored.

TEST(LoopSize, AnOversizedPublishIsRefusedWithoutItsMemory) {
  Wire wire(1000);
  ASSERT_TRUE(wire.Start());
  // The refusal's code paths are paged in before measuring, as many times as
  // there are io threads: the measured refusal may run on any of them.
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    MqttClient warm;
    ASSERT_TRUE(wire.Open(warm, 4));
    ASSERT_TRUE(warm.Send(PublishOfSize(4, 4000)));
    ASSERT_TRUE(warm.ExpectRead(HexBytes("E0 02 95 00")));
    ASSERT_TRUE(warm.ExpectClosed());
  }
  const Memory before = MemoryOf(wire.broker.Pid());
  ASSERT_GT(before.peakKiB, 0);

  constexpr std::size_t kBody = (1u << 20) + 1000;
  MqttClient client;
  ASSERT_TRUE(wire.Open(client, 4));
  ASSERT_TRUE(client.Send(PublishOfSize(4, kBody), 10s));
  EXPECT_TRUE(client.ExpectRead(HexBytes("E0 02 95 00"), 10s));
  EXPECT_TRUE(client.ExpectClosed());

  const Memory after = MemoryOf(wire.broker.Pid());
  EXPECT_LT(after.peakKiB - before.peakKiB, 256)
      << "peak resident memory grew from " << before.peakKiB << " KiB to " << after.peakKiB
      << " KiB (now " << after.residentKiB << " KiB) for a " << (kBody >> 10) << " KiB packet";
}

// ---------------------------------------------------------------------------
// The keep-alive watchdog.

TEST(KeepAlive, Level5SilentClientIsDisconnectedAfterItsKeepAlive) {
  Wire wire;
  ASSERT_TRUE(wire.Start());
  MqttClient client;
  Clock::time_point acceptedAt;
  ASSERT_TRUE(wire.Open(client, 5, 2, &acceptedAt));
  const std::size_t mark = wire.Mark();

  // Reading waits past 1.5 times the keep-alive, so that a late watchdog is caught.
  ASSERT_TRUE(client.ExpectRead(HexBytes("E0 02 8D 00"), 4s));
  const auto disconnectAt = Clock::now();
  EXPECT_TRUE(client.ExpectClosed(2s));
  const auto closedAt = Clock::now();

  EXPECT_GE(Seconds(disconnectAt - acceptedAt), 1.9);
  EXPECT_LE(Seconds(disconnectAt - acceptedAt), 2.6);
  EXPECT_GE(Seconds(closedAt - disconnectAt), 0.03);
  EXPECT_LE(Seconds(closedAt - disconnectAt), 0.5);
  EXPECT_TRUE(wire.broker.WaitForLog("Client disconnected:"));
  EXPECT_TRUE(MessagesAre(wire.MessagesSince(mark), {"Client disconnected: *"}));
}

TEST(KeepAlive, PingReqIsAnsweredAndRearmsTheWatchdog) {
  Wire wire;
  ASSERT_TRUE(wire.Start());
  MqttClient client;
  ASSERT_TRUE(wire.Open(client, 5, 2));

  // Twice the keep-alive in all, each PINGREQ well inside it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ExpectSilent(client, 1s)) << "before PINGREQ " << i + 1;
    ASSERT_TRUE(client.Send(PingReqPacket()));
    ASSERT_TRUE(client.ExpectRead(HexBytes("D0 00"))) << "PINGREQ " << i + 1;
  }
  const auto lastPing = Clock::now();
  // The keep-alive now counts from the last PINGREQ.
  ASSERT_TRUE(client.ExpectRead(HexBytes("E0 02 8D 00"), 4s));
  const double waited = Seconds(Clock::now() - lastPing);
  EXPECT_GE(waited, 1.9);
  EXPECT_LE(waited, 2.6);
  EXPECT_TRUE(client.ExpectClosed(2s));
}

TEST(KeepAlive, Level4SilentClientStaysConnectedAndIsServedLater) {
  Wire wire;
  ASSERT_TRUE(wire.Start());
  MqttClient client;
  ASSERT_TRUE(wire.Open(client, 4, 2));
  const std::size_t mark = wire.Mark();

  ASSERT_TRUE(ExpectSilent(client, 5s));
  ASSERT_TRUE(client.Send(Publish(4, "a/b", "P")));
  ASSERT_TRUE(client.Send(Publish(4, "a/b", "Q")));
  ASSERT_TRUE(ExpectSilent(client, 2500ms));  // armed again, still never ends the connection
  ASSERT_TRUE(client.Send(DisconnectPacket()));
  EXPECT_TRUE(client.ExpectRead(HexBytes("E0 02 00 00")));
  EXPECT_TRUE(client.ExpectClosed());
  int uploads = 0;
  EXPECT_TRUE(MessagesAre(wire.MessagesSince(mark, &uploads), {}));
  EXPECT_EQ(uploads, 2);
}

class KeepAliveZero : public ::testing::TestWithParam<int> {};

TEST_P(KeepAliveZero, HasNoWatchdogAndPacketsAreHandled) {
  const int level = GetParam();
  Wire wire;
  ASSERT_TRUE(wire.Start());
  MqttClient client;
  ASSERT_TRUE(wire.Open(client, level, 0));
  const std::size_t mark = wire.Mark();

  ASSERT_TRUE(ExpectSilent(client, 1500ms));
  ASSERT_TRUE(client.Send(Publish(level, "a/b", "P")));
  ASSERT_TRUE(ExpectSilent(client, 1500ms));
  ASSERT_TRUE(client.Send(DisconnectPacket()));
  EXPECT_TRUE(client.ExpectRead(HexBytes("E0 02 00 00")));
  EXPECT_TRUE(client.ExpectClosed());
  int uploads = 0;
  EXPECT_TRUE(MessagesAre(wire.MessagesSince(mark, &uploads), {}));
  EXPECT_EQ(uploads, 1);
}

INSTANTIATE_TEST_SUITE_P(Levels, KeepAliveZero, ::testing::Values(4, 5),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

}  // namespace
}  // namespace hollenby::test
