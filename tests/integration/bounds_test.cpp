// One client cannot take the broker's memory or its descriptors: the topic
// alias table is bounded by number and by bytes, a cloud answer is read with
// a bound, and the open file limit is raised to fit MaxClient, all on the
// real binary with the stand-in cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"
#include "robustness_support.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;

// "A few MiB": what the broker's peak resident memory may grow by while one
// client tries to take it.
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine holds freed memory back on purpose, up to 256 MiB
// by default; there only a growth past it says something. The Release run
// makes the tight check.
constexpr long kGrowthLimitKiB = 320 * 1024;
#else
constexpr long kGrowthLimitKiB = 4 * 1024;
#endif

// Forgets the peak resident memory of the process so far: VmHWM counts from
// now on, from what the process holds now.
testing::AssertionResult ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) return testing::AssertionFailure() << "cannot reset VmHWM of " << pid;
  return testing::AssertionSuccess();
}

std::string Printable(std::string_view text, std::size_t most = 200) {
  return text.size() <= most ? std::string(text) : std::string(text.substr(0, most)) + "...";
}

// ---------------------------------------------------------------------------
// Topic aliases: a client that maps aliases one after another, each with a
// topic of its own, as fast as it can.

struct AliasCase {
  const char* name;
  std::optional<std::int64_t> maximum;  // BrokerConfig/TopicAliasMaximum
  std::optional<std::int64_t> bytes;    // BrokerConfig/TopicAliasBytes
  std::string connack;                  // the accepted CONNACK
  int publishes;                        // tried: alias n + 1 for the n-th
  std::size_t topicSize;
  std::string answer;  // once the bound is passed
  std::string line;
  int uploads;  // the publishes before the bound
  friend void PrintTo(const AliasCase& c, std::ostream* out) { *out << c.name; }
};

// A topic of exactly `size` bytes, different for each n.
std::string AliasTopic(int n, std::size_t size) {
  std::string topic = "a/" + std::to_string(n) + "/";
  topic.resize(std::max(size, topic.size()), 'x');
  return topic;
}

class AliasBound : public testing::TestWithParam<AliasCase> {};

TEST_P(AliasBound, EndsTheConnectionAndHoldsMemory) {
  const AliasCase& c = GetParam();
  CloudRig rig;
  rig.config.topicAliasMaximum = c.maximum;
  rig.config.topicAliasBytes = c.bytes;
  ASSERT_TRUE(rig.Start());

  // The token, the cloud connection and the upload path are made before
  // measuring.
  {
    MqttClient warm;
    ASSERT_TRUE(rig.Open(warm, 4, "warm"));
    ASSERT_TRUE(rig.Publish(warm, 4, "warm/up", "{}"));
    ASSERT_TRUE(rig.cloud.WaitForRequests("data", 1, 10s));
    ASSERT_TRUE(CloudRig::Disconnect(warm));
  }
  ASSERT_TRUE(ResetPeak(rig.broker.Pid()));
  const Memory before = MemoryOf(rig.broker.Pid());

  MqttClient client;
  ASSERT_TRUE(client.Connect(rig.Port()));
  ConnectPacket connect;
  connect.level = 5;
  connect.keepAlive = 0;
  connect.user = rig.config.users.front().name;
  connect.password = rig.config.users.front().password;
  ASSERT_TRUE(client.Send(connect.Encode()));
  ASSERT_TRUE(client.ExpectRead(HexBytes(c.connack)));

  // Written as fast as the broker takes them, without waiting for answers.
  // Once the broker has ended the connection the rest cannot be written,
  // which is no failure.
  std::size_t sent = 0;
  for (int n = 0; n < c.publishes; ++n) {
    const Bytes packet = Publish(5, AliasTopic(n, c.topicSize), "{}",
                                 property::TopicAlias(static_cast<std::uint16_t>(n + 1)));
    if (!client.Send(packet, 20s)) break;
    sent += packet.size();
  }
  EXPECT_TRUE(client.ExpectRead(HexBytes(c.answer), 20s));
  EXPECT_TRUE(client.ExpectClosed(5s));
  EXPECT_TRUE(rig.broker.WaitForLog(c.line + "\n"));

  ASSERT_TRUE(rig.cloud.WaitForRequests("data", 1 + c.uploads, 20s));
  auto stats = rig.cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  EXPECT_EQ(stats->dataRequests, 1 + c.uploads);

  const Memory after = MemoryOf(rig.broker.Pid());
  const long growth = after.peakKiB - before.residentKiB;
  std::cout << "[ MEASURE  ] " << c.name << ": " << sent / 1024
            << " KiB of publishes written; peak resident memory " << before.residentKiB << " -> "
            << after.peakKiB << " KiB (+" << growth << " KiB)" << std::endl;
  EXPECT_LT(growth, kGrowthLimitKiB);

  // The broker serves others as before.
  MqttClient next;
  ASSERT_TRUE(rig.Open(next, 4, "next"));
  ASSERT_TRUE(CloudRig::Disconnect(next));
}

const AliasCase kAliasCases[] = {
    {"AboveTheDefaultMaximum", std::nullopt, std::nullopt, "20 06 00 00 03 22 04 00", 2000, 16,
     "E0 02 94 00", " Topic Alias 1025 above the maximum of 1024", 1024},
    {"AboveAConfiguredMaximum", 10, std::nullopt, "20 06 00 00 03 22 00 0A", 2000, 16,
     "E0 02 94 00", " Topic Alias 11 above the maximum of 10", 10},
    // 2,000 topics of 60,000 bytes would be 120 MB.
    {"OverTheDefaultTopicBytes", std::nullopt, std::nullopt, "20 06 00 00 03 22 04 00", 2000, 60000,
     "E0 02 97 00",
     " Topic Alias 2 would make the aliased topics 120000 bytes, over the limit of 65536",
     // The one upload goes out, but a stream name of 60,000 bytes is refused
     // (URI too long) before the stand-in records it.
     0},
    {"OverConfiguredTopicBytes", std::nullopt, 1000, "20 06 00 00 03 22 04 00", 2000, 300,
     "E0 02 97 00",
     " Topic Alias 4 would make the aliased topics 1200 bytes, over the limit of 1000", 3},
};

INSTANTIATE_TEST_SUITE_P(Bounds, AliasBound, testing::ValuesIn(kAliasCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A huge answer from the cloud: a proxy's error page, a hostile endpoint.

constexpr std::string_view kErrorPage =
    "<html><head><title>502 Bad Gateway</title></head><body>upstream unreachable</body></html> ";
constexpr std::uint64_t kRepeat = 200'000;  // 18 MB in all

struct HugeAnswerCase {
  const char* name;
  bool token;  // the token endpoint answers it, else the data endpoint
  int status;
  std::string before;  // the start of the line that shows the body
  std::string after;   // its end
  friend void PrintTo(const HugeAnswerCase& c, std::ostream* out) { *out << c.name; }
};

class HugeAnswer : public testing::TestWithParam<HugeAnswerCase> {};

TEST_P(HugeAnswer, IsReadWithABoundCutInItsLineAndTheConnectionReused) {
  const HugeAnswerCase& c = GetParam();
  CloudRig rig;
  ASSERT_TRUE(rig.StartCloud());
  // A token that is due again at once (3,540 seconds are cut from its life),
  // so that every upload asks the token endpoint first.
  const nlohmann::json shortLived = {{"body", R"({"access_token":"t","expires_in":60})"}};
  ASSERT_TRUE(rig.cloud.AnswerToken(shortLived));
  ASSERT_TRUE(rig.StartBroker());
  MqttClient client;
  ASSERT_TRUE(rig.Open(client, 4));
  ASSERT_TRUE(rig.Publish(client, 4, "plant/a", "{\"n\":1}"));
  ASSERT_TRUE(rig.broker.WaitForLog(SentLine("{\"n\":1}"), 10s));

  auto opened = rig.cloud.Stats();
  ASSERT_TRUE(opened) << opened.failure().message;
  const nlohmann::json huge = {
      {"status", c.status}, {"body", std::string(kErrorPage)}, {"repeat", kRepeat}};
  ASSERT_TRUE(c.token ? rig.cloud.AnswerToken(huge) : rig.cloud.AnswerData(huge));
  ASSERT_TRUE(ResetPeak(rig.broker.Pid()));
  const Memory before = MemoryOf(rig.broker.Pid());

  const std::uint64_t length = kErrorPage.size() * kRepeat;
  std::string shown;
  for (std::uint64_t i = 0; shown.size() < 300; ++i) shown += kErrorPage;
  shown.resize(300);
  const std::string line =
      c.before + shown + "... [" + std::to_string(length) + " bytes in all]" + c.after;
  ASSERT_TRUE(rig.Publish(client, 4, "plant/a", "{\"n\":2}"));
  ASSERT_TRUE(rig.broker.WaitForLog(TextMatcher::Where(
                                        [&](std::string_view log) {
                                          for (const auto& m : LogMessages(log)) {
                                            if (m == line) return true;
                                          }
                                          return false;
                                        },
                                        "the line \"" + Printable(line) + "\""),
                                    20s))
      << Printable(rig.broker.LogText(), 4000);
  const Memory after = MemoryOf(rig.broker.Pid());
  const long growth = after.peakKiB - before.residentKiB;
  std::cout << "[ MEASURE  ] " << c.name << ": a " << length / 1024
            << " KiB answer; peak resident memory " << before.residentKiB << " -> " << after.peakKiB
            << " KiB (+" << growth << " KiB)" << std::endl;
  EXPECT_LT(growth, kGrowthLimitKiB);

  // Back to normal answers: the next upload goes over the same connection.
  ASSERT_TRUE(c.token ? rig.cloud.AnswerToken(shortLived)
                      : rig.cloud.AnswerData({{"status", 204}}));
  ASSERT_TRUE(rig.Publish(client, 4, "plant/a", "{\"n\":3}"));
  ASSERT_TRUE(rig.broker.WaitForLog(SentLine("{\"n\":3}"), 10s));
  auto now = rig.cloud.Stats();
  ASSERT_TRUE(now) << now.failure().message;
  // Three control calls opened connections of their own: the two answers and
  // this Stats.
  EXPECT_EQ(now->connections - opened->connections - 3, 0)
      << "the upload after the huge answer opened a new connection";
}

const HugeAnswerCase kHugeAnswerCases[] = {
    {"FromTheDataEndpoint", false, 502,
     " Failed to send to AVEVA | HTTP Status: 502 Bad Gateway | "
     "Response: ",
     " | Payload: {\"n\":2}"},
    {"FromTheTokenEndpoint", true, 401, "token endpoint returned 401 Unauthorized: ", ""},
};

INSTANTIATE_TEST_SUITE_P(Bounds, HugeAnswer, testing::ValuesIn(kHugeAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Open files: every client holds one.

// The soft limit on open files of a running process.
std::optional<std::uint64_t> SoftFileLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::regex row(R"(^Max open files\s+(\d+)\s+(\d+))");
  for (std::string line; std::getline(limits, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) return std::stoull(m[1]);
  }
  return std::nullopt;
}

struct FileLimitCase {
  const char* name;
  std::uint64_t soft, hard;
  std::int64_t maxClient;
  bool warned;
  friend void PrintTo(const FileLimitCase& c, std::ostream* out) { *out << c.name; }
};

class FileLimit : public testing::TestWithParam<FileLimitCase> {};

TEST_P(FileLimit, SoftLimitIsRaisedAndATooLowHardLimitIsNamed) {
  const FileLimitCase& c = GetParam();
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.maxClient = c.maxClient;
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening({.fileLimit = std::pair{c.soft, c.hard}}));
  // The warning comes before the listener's line.
  EXPECT_EQ(SoftFileLimit(broker.Pid()), c.hard);
  const std::string warning = "Warning: the open file limit is " + std::to_string(c.hard) +
                              ", below MaxClient " + std::to_string(c.maxClient) +
                              " plus 64 for the broker's own files; raise the hard limit "
                              "(LimitNOFILE in the systemd unit, ulimit -Hn)";
  std::size_t warnings = 0;
  for (const auto& m : LogMessages(broker.LogText())) warnings += m.starts_with("Warning:");
  EXPECT_EQ(warnings, c.warned ? 1u : 0u) << broker.LogText();
  if (c.warned) {
    EXPECT_TRUE(broker.WaitForLog(warning + "\n", Deadline::Now()));
  }
}

const FileLimitCase kFileLimitCases[] = {
    {"RoomForMaxClient", 256, 4096, 100, false},
    {"JustRoomForMaxClientAndTheReserve", 256, 512, 448, false},
    {"OneClientTooMany", 256, 512, 449, true},
    {"FarTooLow", 256, 512, 5000, true},
    {"SoftAlreadyAtHard", 512, 512, 100, false},
};

INSTANTIATE_TEST_SUITE_P(Bounds, FileLimit, testing::ValuesIn(kFileLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With a soft limit of 128 the broker still takes 300 clients at once.
TEST(FileLimitRaised, ClientsPastTheStartingSoftLimitAreServed) {
  constexpr int kClients = 300;
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.maxClient = kClients;
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening({.fileLimit = std::pair{128u, 1024u}}));
  std::vector<std::unique_ptr<MqttClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<MqttClient>());
    ASSERT_TRUE(clients.back()->Connect(PortOf(config))) << "client " << i;
    ConnectPacket connect;
    connect.clientId = "c";
    connect.clientId += std::to_string(i);
    connect.user = config.users.front().name;
    connect.password = config.users.front().password;
    ASSERT_TRUE(clients.back()->Send(connect.Encode())) << "client " << i;
    ASSERT_TRUE(clients.back()->ExpectRead(HexBytes("20 02 00 00"))) << "client " << i;
  }
  auto held = ReadFootprint(broker.Pid());
  ASSERT_TRUE(held) << held.failure().message;
  EXPECT_GT(held->fds, kClients);
}

}  // namespace
}  // namespace hollenby::test
