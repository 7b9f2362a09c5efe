// Faults around the real broker: a cloud that refuses, fails or stalls,
// connections that come and go in bursts, malformed input, and a crowd of
// publishers in front of a slow cloud. After each, a new client must still be
// served and the broker must give back what the fault took: its descriptors
// back where they were, its resident memory close to where it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "robustness_support.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine holds freed memory back on purpose, up to 256 MiB
// by default; there only a growth past it says something. The Release run
// makes the tight check, and LeakSanitizer the exact one.
constexpr long kRssSlackKiB = 320 * 1024;
#else
constexpr long kRssSlackKiB = 8 * 1024;
#endif
constexpr long kRssPerCloudConnectionKiB = 96;

// Fetched anew for every upload, so that every upload also goes through the
// token endpoint.
const json kShortLivedToken = {{"body", R"({"access_token":"tok-short","expires_in":3000})"}};

bool IsUploadOutcome(std::string_view line) {
  for (std::string_view outcome :
       {" Sent to AVEVA", "Unauthorized.", " Stream not found", " Failed to send to AVEVA",
        "Error sending to AVEVA:", "Error creating request:"}) {
    if (line.find(outcome) != line.npos) return true;
  }
  return false;
}

class FaultRig : public CloudRig {
 public:
  // Through a relay that the test can take down and bring back.
  testing::AssertionResult RouteThroughRelay() {
    relay = std::make_unique<LoopbackRelay>("127.0.0.1", cloud.Port());
    if (auto open = relay->Open(); !open) return open;
    const std::string base = "https://127.0.0.1:" + std::to_string(relay->Port());
    config.baseUrl = base;
    config.tokenUrl = base + "/token";
    cloudPort = relay->Port();
    return testing::AssertionSuccess();
  }

  // One upload from start to end, so that the log, the token, the HTTP client
  // and a kept-alive connection to the cloud exist before the baseline.
  testing::AssertionResult WarmUp() {
    MqttClient client;
    if (auto open = Open(client, 4, "warm-up"); !open) return open;
    if (auto sent = Publish(client, 4, "warm/up", "warm-up"); !sent) return sent;
    if (auto done = broker.WaitForLog(SentLine("warm-up"), 10s); !done) return done;
    if (auto gone = Disconnect(client); !gone) return gone;
    auto measured = Measure();
    if (!measured) return testing::AssertionFailure() << measured.failure().message;
    baseline = *measured;
    return testing::AssertionSuccess();
  }

  // The client's message reaches the cloud.
  testing::AssertionResult ServesAgain(MqttClient& client, const std::string& payload,
                                       Deadline deadline = 10s) {
    if (auto sent = Publish(client, 5, "after/fault", payload); !sent) return sent;
    if (auto done = broker.WaitForLog(SentLine(payload), deadline); !done) return done;
    auto requests = cloud.Requests();
    if (!requests) return testing::AssertionFailure() << requests.failure().message;
    for (const auto& r : *requests) {
      if (r.kind == "data" && r.stream == "after.fault" && r.body == "[" + payload + "]") {
        return testing::AssertionSuccess();
      }
    }
    return testing::AssertionFailure() << "the cloud never received " << payload;
  }

  // Every descriptor but those of kept-alive connections to the cloud is back
  // at the baseline, at most `cloudConnections` of those are held, and
  // resident memory is close to where it was.
  testing::AssertionResult GaveBack(int cloudConnections) {
    if (broker.Process().Ended()) {
      return testing::AssertionFailure() << "the broker has ended; stderr: " << broker.StderrText();
    }
    const int others = baseline.OtherFds();
    if (auto back = WaitForFootprint(
            broker.Pid(), cloudPort,
            [&](const Footprint& f) {
              return f.OtherFds() <= others && f.cloudSockets <= cloudConnections;
            },
            std::to_string(others) + " descriptors besides at most " +
                std::to_string(cloudConnections) + " to the cloud");
        !back) {
      return back;
    }
    auto now = Measure();
    if (!now) return testing::AssertionFailure() << now.failure().message;
    // A kept TLS connection holds its buffers and session.
    const long held = std::max(0, now->cloudSockets - baseline.cloudSockets);
    const long allowed = baseline.rssKiB + kRssSlackKiB + held * kRssPerCloudConnectionKiB;
    if (now->rssKiB > allowed) {
      return testing::AssertionFailure()
             << "resident memory grew from " << baseline.rssKiB << " KiB to " << now->rssKiB
             << " KiB, more than the " << allowed << " KiB allowed with " << held
             << " more connections to the cloud";
    }
    std::cout << "[ MEASURE  ] descriptors " << baseline.fds << " -> " << now->fds << " ("
              << baseline.cloudSockets << " -> " << now->cloudSockets << " to the cloud), resident "
              << baseline.rssKiB << " KiB -> " << now->rssKiB << " KiB" << std::endl;
    return testing::AssertionSuccess();
  }

  // Waits until the log holds `count` upload outcome lines, good or bad.
  testing::AssertionResult WaitForOutcomes(long count, Deadline deadline) {
    return broker.WaitForLog(TextMatcher::Where(
                                 [count](std::string_view log) {
                                   long n = 0;
                                   for (const auto& line : SplitLines(log)) {
                                     n += IsUploadOutcome(line);
                                   }
                                   return n >= count;
                                 },
                                 std::to_string(count) + " upload outcome lines"),
                             deadline);
  }

  // The outcome lines of the uploads that did not go through.
  std::string UploadFailures() const {
    std::string text;
    for (const auto& line : SplitLines(broker.LogText())) {
      if (IsUploadOutcome(line) && line.find(" Sent to AVEVA") == line.npos) text += line + "\n";
    }
    return text;
  }

  long LogCount(const std::string& text) const {
    const std::string log = broker.LogText();
    long n = 0;
    for (auto at = log.find(text); at != log.npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  std::unique_ptr<LoopbackRelay> relay;
  Footprint baseline;
};

// ---------------------------------------------------------------------------
// The cloud misbehaves; the broker logs each upload's failure, keeps serving,
// recovers once the cloud does, and leaks nothing.

struct CloudFaultCase {
  std::string name;
  bool throughRelay = false;
  std::function<testing::AssertionResult(FaultRig&)> inject;
  std::function<testing::AssertionResult(FaultRig&)> clear;
  int clients = 4;
  int messagesEach = 5;
  // Each appears once per upload made under the fault.
  std::vector<std::string> linesPerUpload;
  // The token cannot be had: each upload logs " Failed to get token: ", and
  // this line comes once per token request made. The uploads that wait for
  // a request, or come in the second after it failed, take its failure.
  std::string tokenFailureLine = {};
  long dataRequestsPerUpload = 1;  // that reach the cloud
  // The exchange hangs at this endpoint ("token" or "data") and each upload
  // ends only at its time limit.
  std::string heldAt = {};
  std::chrono::seconds limit{0};
};

void PrintTo(const CloudFaultCase& c, std::ostream* out) { *out << c.name; }

class CloudFault : public testing::TestWithParam<CloudFaultCase> {};

TEST_P(CloudFault, BrokerKeepsServingAndGivesBackWhatTheFaultTook) {
  const CloudFaultCase& c = GetParam();
  FaultRig rig;
  ASSERT_TRUE(rig.StartCloud());
  ASSERT_TRUE(rig.cloud.AnswerToken(kShortLivedToken));
  if (c.throughRelay) {
    ASSERT_TRUE(rig.RouteThroughRelay());
  }
  ASSERT_TRUE(rig.StartBroker());
  ASSERT_TRUE(rig.WarmUp());
  auto before = rig.cloud.Stats();
  ASSERT_TRUE(before) << before.failure().message;

  ASSERT_TRUE(c.inject(rig));
  const auto faultStart = Clock::now();
  std::vector<std::unique_ptr<MqttClient>> clients;
  for (int i = 0; i < c.clients; ++i) {
    clients.push_back(std::make_unique<MqttClient>());
    ASSERT_TRUE(rig.Open(*clients.back(), 4, "faulty-" + std::to_string(i)));
    for (int n = 0; n < c.messagesEach; ++n) {
      ASSERT_TRUE(
          rig.Publish(*clients.back(), 4, "fault/c" + std::to_string(i), "m" + std::to_string(n)));
    }
  }
  const long uploads = c.clients * c.messagesEach;
  auto allLogged = [&](Deadline deadline) {
    for (const auto& line : c.linesPerUpload) {
      if (auto seen = rig.broker.WaitForLog(TextMatcher::Occurrences(line, uploads), deadline);
          !seen) {
        return seen;
      }
    }
    return testing::AssertionSuccess();
  };
  // Exactly one outcome per upload: nothing retried, nothing lost. `alsoShared`:
  // uploads besides these that took a failed token request's failure.
  auto expectOnePerUpload = [&](long alsoShared) {
    for (const auto& line : c.linesPerUpload) EXPECT_EQ(rig.LogCount(line), uploads) << line;
    if (c.tokenFailureLine.empty()) return;
    EXPECT_EQ(rig.LogCount(" Failed to get token: "), uploads + alsoShared);
    const long requests = rig.LogCount(c.tokenFailureLine);
    EXPECT_GE(requests, 1);
    EXPECT_LE(requests, uploads);
  };
  if (c.heldAt.empty()) {
    ASSERT_TRUE(allLogged(15s));
    // Before the newcomer's upload, which may come in the failure's second.
    expectOnePerUpload(0);
  } else {
    // The exchanges have reached the cloud and are held there. The warm-up
    // made one request of each kind.
    ASSERT_TRUE(rig.cloud.WaitForRequests(c.heldAt, 1 + static_cast<std::size_t>(uploads)));
  }

  // A newcomer is let in at once, during a hang as after a failure.
  MqttClient newcomer;
  ASSERT_TRUE(rig.Open(newcomer, 5, "newcomer", 2s));
  ASSERT_TRUE(c.clear(rig));
  // Behind a hung token request the newcomer's upload waits for it, and
  // takes its failure; then it still goes out.
  ASSERT_TRUE(rig.ServesAgain(newcomer, "recovered", c.limit + 10s));

  if (!c.heldAt.empty()) {
    ASSERT_TRUE(allLogged(c.limit + 15s));
    const auto took = Clock::now() - faultStart;
    EXPECT_GE(took, c.limit - 1s) << "the hung exchange ended before its time limit";
    EXPECT_LT(took, c.limit + 10s);
    expectOnePerUpload(c.heldAt == "token" ? 1 : 0);
  }
  auto after = rig.cloud.Stats();
  ASSERT_TRUE(after) << after.failure().message;
  EXPECT_EQ(after->dataRequests - before->dataRequests, uploads * c.dataRequestsPerUpload + 1);

  // The connections that lived through the fault still work.
  ASSERT_TRUE(rig.Publish(*clients.front(), 4, "after/fault", "old-connection"));
  ASSERT_TRUE(rig.broker.WaitForLog(SentLine("old-connection")));

  for (auto& client : clients) ASSERT_TRUE(FaultRig::Disconnect(*client));
  ASSERT_TRUE(FaultRig::Disconnect(newcomer));
  // One kept-alive connection per client that uploaded at the same time.
  EXPECT_TRUE(rig.GaveBack(c.clients + 2));
  EXPECT_EQ(rig.LogCount("Too many clients"), 0);
}

testing::AssertionResult RestoreToken(FaultRig& rig) {
  return rig.cloud.AnswerToken(kShortLivedToken);
}

testing::AssertionResult RestoreData(FaultRig& rig) {
  return rig.cloud.AnswerData({{"status", 204}});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloudFault,
    testing::Values(
        CloudFaultCase{.name = "CloudRefusesConnections",
                       .throughRelay = true,
                       .inject = [](FaultRig& rig) { return rig.relay->Close(); },
                       .clear = [](FaultRig& rig) { return rig.relay->Open(); },
                       .linesPerUpload = {"Error sending to AVEVA: "},
                       .tokenFailureLine = "token request failed: ",
                       .dataRequestsPerUpload = 0},
        CloudFaultCase{.name = "DataEndpointAnswers500",
                       .inject =
                           [](FaultRig& rig) {
                             return rig.cloud.AnswerData({{"status", 500}, {"body", "boom"}});
                           },
                       .clear = RestoreData,
                       .linesPerUpload = {" Failed to send to AVEVA | HTTP Status: 500 Internal "
                                          "Server Error | Response: boom | Payload: m"}},
        CloudFaultCase{
            .name = "TokenEndpointAnswers500",
            .inject =
                [](FaultRig& rig) {
                  return rig.cloud.AnswerToken({{"status", 500}, {"body", "down"}});
                },
            .clear = RestoreToken,
            .linesPerUpload = {SentLine("m")},
            .tokenFailureLine = "token endpoint returned 500 Internal Server Error: down"},
        CloudFaultCase{.name = "TokenEndpointAnswersGarbage",
                       .inject =
                           [](FaultRig& rig) {
                             return rig.cloud.AnswerToken(
                                 {{"body", "\x01\x7f{\"access_token\":\"half"},
                                  {"content_type", "text/x"}});
                           },
                       .clear = RestoreToken,
                       .linesPerUpload = {SentLine("m")},
                       .tokenFailureLine = "decode token response: "},
        CloudFaultCase{.name = "TokenEndpointHangs",
                       .inject =
                           [](FaultRig& rig) {
                             return rig.cloud.AnswerToken({{"hang", true}});
                           },
                       .clear = RestoreToken,
                       .clients = 1,
                       .messagesEach = 1,
                       .linesPerUpload = {SentLine("m")},
                       .tokenFailureLine = "token request failed: ",
                       .heldAt = "token",
                       .limit = 10s},
        CloudFaultCase{// The only slow one: the data upload's 30-second limit is fixed.
                       .name = "DataEndpointAcceptsAndNeverAnswers",
                       .inject =
                           [](FaultRig& rig) {
                             return rig.cloud.AnswerData({{"hang", true}});
                           },
                       .clear = RestoreData,
                       .clients = 1,
                       .messagesEach = 1,
                       .linesPerUpload = {"Error sending to AVEVA: "},
                       .heldAt = "data",
                       .limit = 30s}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A thousand connections opened and closed in bursts of a hundred; half of
// them never send a CONNECT.

TEST(Churn, ThousandConnectionsInBurstsLeaveNothingBehind) {
  constexpr int kBursts = 10;
  constexpr int kBurst = 100;
  FaultRig rig;
  // Room for a burst and for the slots of the last one on their way back;
  // a whole burst from one address may wait for its CONNECTs.
  rig.config.maxClient = 2 * kBurst;
  rig.config.maxPendingClients = kBurst;
  rig.config.maxPendingPerAddress = kBurst;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WarmUp());

  long silentEnds = 0;   // "Failed to read packet:"
  long droppedEnds = 0;  // "Client disconnected:"
  for (int burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    std::vector<std::unique_ptr<MqttClient>> clients;
    for (int i = 0; i < kBurst; ++i) {
      clients.push_back(std::make_unique<MqttClient>());
      ASSERT_TRUE(clients.back()->Connect(rig.Port()));
    }
    // Odd ones log in; the even ones never send anything.
    for (int i = 1; i < kBurst; i += 2) {
      ASSERT_TRUE(rig.Handshake(*clients[i], i % 4 == 1 ? 4 : 5, "churn-" + std::to_string(i)));
    }
    for (int i = 0; i < kBurst; ++i) {
      MqttClient& client = *clients[i];
      if (i % 2 == 0) {
        // Silent: half go with a FIN, half with a reset.
        if (i % 4 == 0) {
          client.Close();
        } else {
          client.Reset();
        }
        ++silentEnds;
      } else if (i % 8 == 1 || i % 8 == 5) {
        ASSERT_TRUE(FaultRig::Disconnect(client));
      } else {
        if (i % 8 == 3) {
          client.Close();
        } else {
          client.Reset();
        }
        ++droppedEnds;
      }
    }
    // Every connection of the burst has ended on the broker's side too.
    ASSERT_TRUE(rig.broker.WaitForLog(
        TextMatcher::Occurrences("Failed to read packet:", static_cast<std::size_t>(silentEnds))));
    ASSERT_TRUE(rig.broker.WaitForLog(
        TextMatcher::Occurrences("Client disconnected:", static_cast<std::size_t>(droppedEnds))));
  }
  EXPECT_EQ(rig.LogCount("Failed to read packet:"), silentEnds);
  EXPECT_EQ(rig.LogCount("Too many clients"), 0);

  MqttClient newcomer;
  ASSERT_TRUE(rig.Open(newcomer, 5, "newcomer"));
  ASSERT_TRUE(rig.ServesAgain(newcomer, "after-churn"));
  ASSERT_TRUE(FaultRig::Disconnect(newcomer));
  EXPECT_TRUE(rig.GaveBack(2));

  // No slot was lost: the whole limit can be taken at once. A slot comes back
  // just after its connection closes, so a refusal is tried again for a moment.
  std::vector<std::unique_ptr<MqttClient>> full;
  for (int i = 0; i < rig.config.maxClient; ++i) {
    full.push_back(std::make_unique<MqttClient>());
    const Deadline retryUntil = 2s;
    for (;;) {
      ASSERT_TRUE(full.back()->Connect(rig.Port()));
      ConnectPacket connect;
      connect.clientId = "full-" + std::to_string(i);
      connect.keepAlive = 0;
      connect.user = rig.config.users.front().name;
      connect.password = rig.config.users.front().password;
      ASSERT_TRUE(full.back()->Send(connect.Encode()));
      auto answer = full.back()->ReadExactly(4);
      ASSERT_TRUE(answer) << "client " << i << ": " << answer.failure().message;
      if (*answer == HexBytes("20 02 00 00")) break;
      ASSERT_EQ(*answer, HexBytes("20 03 00 88")) << "client " << i;
      ASSERT_FALSE(retryUntil.Passed()) << "client " << i << " is refused: a slot was lost";
      full.back()->Close();
    }
  }
}

// ---------------------------------------------------------------------------
// Malformed input, before and after the CONNECT: the broker ends each such
// connection by itself (or once the client has nothing more to send), and
// goes on serving.

enum class Stage : std::uint8_t { kFirstPacket, kAfterConnect4, kAfterConnect5 };

struct Malformed {
  std::string name;
  Stage stage;
  Bytes bytes;
  // The client ends its sending side after the bytes; without it the broker
  // must close the connection on its own.
  bool halfClose = true;
  // Any answer is acceptable (random input may well form a valid packet).
  bool anyAnswer = false;
};

Bytes Prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// The packet with its remaining length raised by `extra` and its body
// unchanged: it claims more than it carries.
Bytes LongerThanBody(const Bytes& packet, std::uint32_t extra) {
  std::size_t at = 1;
  std::uint32_t length = 0;
  for (std::uint32_t shift = 0;; shift += 7) {
    length |= std::uint32_t{packet[at] & 0x7Fu} << shift;
    if ((packet[at++] & 0x80) == 0) break;
  }
  return Concat(Bytes{packet[0]}, VarInt(length + extra), Bytes(packet.begin() + at, packet.end()));
}

std::vector<Malformed> MalformedInputs(const TestConfig& config) {
  std::vector<Malformed> out;
  const auto& user = config.users.front();
  ConnectPacket connect4;
  connect4.clientId = "bad";
  connect4.keepAlive = 0;
  connect4.user = user.name;
  connect4.password = user.password;
  ConnectPacket connect5 = connect4;
  connect5.level = 5;
  connect5.properties = HexBytes("11 00 00 00 3C  21 00 10");  // session expiry, receive max
  PublishPacket publish4;
  publish4.topic = "bad/topic";
  publish4.payload = "{\"v\":1}";
  PublishPacket publish5 = publish4;
  publish5.level = 5;
  publish5.properties = Concat(property::TopicAlias(3), property::MessageExpiryInterval(60));

  struct Whole {
    std::string name;
    Stage stage;
    Bytes packet;
  };
  for (const Whole& w : {Whole{"Connect4", Stage::kFirstPacket, connect4.Encode()},
                         Whole{"Connect5", Stage::kFirstPacket, connect5.Encode()},
                         Whole{"Publish4", Stage::kAfterConnect4, publish4.Encode()},
                         Whole{"Publish5", Stage::kAfterConnect5, publish5.Encode()}}) {
    // Cut anywhere before its end.
    for (std::size_t n = 1; n < w.packet.size(); ++n) {
      out.push_back({w.name + "TruncatedTo" + std::to_string(n), w.stage, Prefix(w.packet, n)});
    }
    // A remaining length beyond what is sent.
    for (std::uint32_t extra : {1u, 100u, 5000u, 300000u, 5000000u}) {
      out.push_back({w.name + "LengthPastBodyBy" + std::to_string(extra), w.stage,
                     LongerThanBody(w.packet, extra)});
    }
  }

  // A remaining length whose fourth byte still carries the continuation bit.
  for (Stage stage : {Stage::kFirstPacket, Stage::kAfterConnect4, Stage::kAfterConnect5}) {
    const std::uint8_t type = stage == Stage::kFirstPacket ? 0x10 : 0x30;
    out.push_back(
        {"FiveByteLengthFF", stage, Concat(Bytes{type}, HexBytes("FF FF FF FF 7F")), false});
    out.push_back({"FiveByteLength80", stage,
                   Concat(Bytes{type}, HexBytes("80 80 80 80 01 00 00 00 00 00 00")), false});
    out.push_back(
        {"FourContinuationBytesThenEnd", stage, Concat(Bytes{type}, HexBytes("FF FF FF FF"))});
  }

  // Lengths inside the body that run past its end: the broker ends these by
  // itself, without an answer.
  const Bytes header5 = HexBytes("00 04 'MQTT' 05 C2 00 00");
  auto connectBody = [](const Bytes& body) { return Packet(0x10, body); };
  out.push_back({"ConnectPropertiesPastEnd", Stage::kFirstPacket,
                 connectBody(Concat(header5, VarInt(200), HexBytes("11 00 00 00 3C"))), false});
  out.push_back({"ConnectPropertyLengthOverlong", Stage::kFirstPacket,
                 connectBody(Concat(header5, HexBytes("FF FF FF FF 7F 00 01 'x'"))), false});
  out.push_back({"ConnectClientIdPastEnd", Stage::kFirstPacket,
                 connectBody(Concat(header5, HexBytes("00 00 40 'ab'"))), false});
  out.push_back({"ConnectUserNamePastEnd", Stage::kFirstPacket,
                 connectBody(Concat(header5, HexBytes("00 00 01 'a' 00 30 'sen'"))), false});
  out.push_back({"ConnectPasswordPastEnd", Stage::kFirstPacket,
                 connectBody(Concat(header5, HexBytes("00 00 01 'a'"), MqttString(user.name),
                                    HexBytes("FF FF 'pw'"))),
                 false});
  out.push_back({"PublishTopicPastEnd", Stage::kAfterConnect4,
                 Packet(0x30, HexBytes("00 40 'a/b' 'xyz'")), false});
  out.push_back({"PublishPropertiesPastEnd", Stage::kAfterConnect5,
                 Packet(0x30, Concat(MqttString("a/b"), VarInt(90), property::TopicAlias(4),
                                     Text("payload"))),
                 false});
  out.push_back({"PublishAliasPastEnd", Stage::kAfterConnect5,
                 Packet(0x30, Concat(MqttString("a/b"), VarInt(3), HexBytes("23 00"))), false});
  out.push_back({"PublishExpiryPastEnd", Stage::kAfterConnect5,
                 Packet(0x30, Concat(MqttString("a/b"), VarInt(5), HexBytes("02 00 00"))), false});
  // Decoded leniently: four bytes of property length, and the rest is payload.
  out.push_back(
      {"PublishPropertyLengthOverlong", Stage::kAfterConnect5,
       Packet(0x30, Concat(MqttString("a/b"), HexBytes("80 80 80 80 80 01"), Text("payload")))});

  // Noise, the same on every run.
  std::mt19937 random(20240611);
  for (Stage stage : {Stage::kFirstPacket, Stage::kAfterConnect4, Stage::kAfterConnect5}) {
    for (int i = 0; i < 30; ++i) {
      Bytes noise(std::uniform_int_distribution<std::size_t>(1, 700)(random));
      for (auto& b : noise) b = static_cast<std::uint8_t>(random());
      // Half of them start like the packet that is expected there.
      if (i % 2 == 0) noise[0] = stage == Stage::kFirstPacket ? 0x10 : 0x30;
      out.push_back({"Random" + std::to_string(i), stage, noise, true, true});
    }
  }
  return out;
}

std::string StageName(Stage stage) {
  switch (stage) {
    case Stage::kFirstPacket:
      return "first packet";
    case Stage::kAfterConnect4:
      return "after a level 4 CONNECT";
    case Stage::kAfterConnect5:
      return "after a level 5 CONNECT";
  }
  return "?";
}

// Reads whatever comes until the broker closes.
testing::AssertionResult DrainUntilClosed(MqttClient& client, Deadline deadline) {
  for (;;) {
    auto closed = client.ExpectClosed(deadline);
    if (closed || deadline.Passed()) return closed;
  }
}

TEST(MalformedInput, EachConnectionEndsAndTheBrokerGoesOn) {
  FaultRig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WarmUp());

  for (const Malformed& m : MalformedInputs(rig.config)) {
    SCOPED_TRACE(m.name + " " + StageName(m.stage) + ": [" + HexDump(m.bytes) + "]");
    MqttClient client;
    if (m.stage == Stage::kFirstPacket) {
      ASSERT_TRUE(client.Connect(rig.Port()));
    } else {
      ASSERT_TRUE(rig.Open(client, m.stage == Stage::kAfterConnect5 ? 5 : 4, "malformed"));
    }
    // The broker may close while the bytes are still on their way.
    (void)client.Send(m.bytes);
    if (m.halfClose) ::shutdown(client.fd(), SHUT_WR);
    if (m.anyAnswer) {
      EXPECT_TRUE(DrainUntilClosed(client, 5s));
    } else {
      EXPECT_TRUE(client.ExpectClosed(5s));
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(rig.LogCount("Too many clients"), 0);

  MqttClient newcomer;
  ASSERT_TRUE(rig.Open(newcomer, 5, "newcomer"));
  ASSERT_TRUE(rig.ServesAgain(newcomer, "after-malformed"));
  ASSERT_TRUE(FaultRig::Disconnect(newcomer));
  EXPECT_TRUE(rig.GaveBack(2));
}

// ---------------------------------------------------------------------------
// Two hundred clients publish at once while the cloud is slow: each message is
// uploaded exactly once, none is lost on the way through the broker.

TEST(Load, TwoHundredPublishersInFrontOfASlowCloud) {
  constexpr int kClients = 200;
  constexpr int kEach = 2;
  FaultRig rig;
  rig.config.maxClient = kClients + 8;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WarmUp());

  // The same burst twice: the first fills the allocator's free lists with what
  // 200 uploads at once take; the second may reuse but not add to them.
  long outcomes = 1;  // the warm-up's
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = "r" + std::to_string(round);
    std::vector<std::unique_ptr<MqttClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<MqttClient>());
      ASSERT_TRUE(
          rig.Open(*clients.back(), i % 2 ? 5 : 4, "load-" + tag + "-" + std::to_string(i)));
    }
    ASSERT_TRUE(rig.cloud.AnswerData({{"status", 204}, {"delay_ms", 300}}));
    auto before = rig.cloud.Stats();
    ASSERT_TRUE(before) << before.failure().message;

    // Every message is on the wire before the first upload can have ended; the
    // second of each client waits in the broker behind the first.
    for (int n = 0; n < kEach; ++n) {
      for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(
            rig.Publish(*clients[i], i % 2 ? 5 : 4, "load/" + tag + "/c" + std::to_string(i),
                        "{\"c\":" + std::to_string(i) + ",\"n\":" + std::to_string(n) + "}"));
      }
    }
    // While the uploads are under way, a newcomer is let in at once.
    MqttClient newcomer;
    ASSERT_TRUE(rig.Open(newcomer, 5, "newcomer-" + tag, 2s));

    // One outcome line per upload, whatever the outcome; then all must be good.
    outcomes += kClients * kEach;
    ASSERT_TRUE(rig.WaitForOutcomes(outcomes, 60s));
    EXPECT_EQ(rig.LogCount(" Sent to AVEVA | HTTP Status: 204 No Content"), outcomes)
        << rig.UploadFailures();
    auto after = rig.cloud.Stats();
    ASSERT_TRUE(after) << after.failure().message;
    EXPECT_EQ(after->dataRequests - before->dataRequests, kClients * kEach);

    auto requests = rig.cloud.Requests();
    ASSERT_TRUE(requests) << requests.failure().message;
    std::map<std::string, int> seen;
    const std::string prefix = "load." + tag + ".";
    for (const auto& r : *requests) {
      if (r.kind == "data" && r.stream.starts_with(prefix)) ++seen[r.stream + " " + r.body];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kEach));
    for (int i = 0; i < kClients; ++i) {
      for (int n = 0; n < kEach; ++n) {
        const std::string key = prefix + "c" + std::to_string(i) + " [{\"c\":" + std::to_string(i) +
                                ",\"n\":" + std::to_string(n) + "}]";
        EXPECT_EQ(seen[key], 1) << key;
      }
    }

    ASSERT_TRUE(rig.cloud.AnswerData({{"status", 204}}));
    ASSERT_TRUE(rig.ServesAgain(newcomer, "after-load-" + tag));
    ++outcomes;
    for (auto& client : clients) ASSERT_TRUE(FaultRig::Disconnect(*client));
    ASSERT_TRUE(FaultRig::Disconnect(newcomer));
    if (round == 0) {
      // The second round is measured from here, once every connection of the
      // first has gone.
      const int others = rig.baseline.OtherFds();
      ASSERT_TRUE(WaitForFootprint(
          rig.broker.Pid(), rig.cloudPort,
          [&](const Footprint& f) {
            return f.OtherFds() <= others && f.cloudSockets <= kClients + 2;
          },
          "the first round's descriptors given back"));
      auto settled = rig.Measure();
      ASSERT_TRUE(settled) << settled.failure().message;
      rig.baseline = *settled;
    }
  }
  // The connections to the cloud are kept for reuse, one per upload that ran
  // at the same time at most; everything else is given back.
  EXPECT_TRUE(rig.GaveBack(kClients + 2));
}

// ---------------------------------------------------------------------------
// The cloud closes kept-alive connections it finds idle (fake_cloud after
// 5 seconds, real services after an idle time of their own). Messages that
// come after that must not be lost on the closed connections, and those must
// be given back.

TEST(Load, UploadsAfterTheCloudClosedIdleConnectionsArrive) {
  constexpr int kBurst = 20;
  constexpr int kLater = 5;
  FaultRig rig;
  rig.config.maxClient = kBurst + 8;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WarmUp());

  // A burst of uploads at the same time: a connection to the cloud for each.
  std::vector<std::unique_ptr<MqttClient>> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.push_back(std::make_unique<MqttClient>());
    ASSERT_TRUE(rig.Open(*clients.back(), 4, "burst-" + std::to_string(i)));
  }
  ASSERT_TRUE(rig.cloud.AnswerData({{"status", 204}, {"delay_ms", 300}}));
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(rig.Publish(*clients[i], 4, "burst/c" + std::to_string(i), "b"));
  }
  ASSERT_TRUE(rig.WaitForOutcomes(1 + kBurst, 10s));
  ASSERT_EQ(rig.LogCount(SentLine("b")), kBurst) << rig.UploadFailures();
  ASSERT_TRUE(rig.cloud.AnswerData({{"status", 204}}));

  // The cloud closes them on its side once they have been idle for a while.
  ASSERT_TRUE(WaitForFootprint(
      rig.broker.Pid(), rig.cloudPort,
      [&](const Footprint& f) {
        return f.cloudSockets >= kBurst / 2 && f.closedByCloud == f.cloudSockets;
      },
      "only connections to the cloud that the cloud has closed", 15s));

  for (int k = 0; k < kLater; ++k) {
    ASSERT_TRUE(rig.Publish(*clients[k], 4, "later/c" + std::to_string(k), "l"));
  }
  ASSERT_TRUE(rig.WaitForOutcomes(1 + kBurst + kLater, 10s));
  EXPECT_EQ(rig.LogCount(SentLine("l")), kLater) << rig.UploadFailures();

  for (auto& client : clients) ASSERT_TRUE(FaultRig::Disconnect(*client));
  // The closed connections are not kept.
  EXPECT_TRUE(rig.GaveBack(kLater + 1));
}

}  // namespace
}  // namespace hollenby::test
