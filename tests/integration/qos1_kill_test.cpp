// kill -9 under QoS 1: a publisher keeps 20 messages in flight, the broker
// is killed after some thousand PUBACKs while the publisher goes on sending,
// and after the restart every message that was acknowledged reaches the
// stand-in cloud. Duplicates are allowed (at-least-once) and reported. Once
// with the raw test client, once each with Paho (Python), mosquitto_pub and
// MQTT.js, which connect again on their own and send again what has no
// PUBACK. Each test runs its own broker and cloud.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "interop_clients.h"
#include "qos1_support.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKillAfter = 2000;  // PUBACKs before the kill
constexpr int kMessages = 5000;           // what the third-party clients send

class Qos1Kill : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g.Start()); }

  std::vector<std::string> Args(const std::string& protocol) const {
    return {
        "--port",     std::to_string(g.Port()),        "--user",     g.config.users.front().name,
        "--password", g.config.users.front().password, "--protocol", protocol};
  }

  void KillAndRestart() {
    ASSERT_TRUE(g.broker.Signal(SIGKILL));
    ASSERT_TRUE(g.broker.WaitExit(10s));
    ASSERT_TRUE(g.Restart());
  }

  // Every acknowledged message reaches the cloud; the duplicates it got
  // are reported.
  void ExpectDelivered(const std::string& stream, const std::set<std::string>& acknowledged) {
    ASSERT_TRUE(g.WaitHolds(stream, acknowledged, 90s));
    const auto held = g.EventsOf(stream);
    const std::set<std::string> unique(held.begin(), held.end());
    const std::size_t duplicates = held.size() - unique.size();
    RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
    RecordProperty("delivered", static_cast<int>(held.size()));
    RecordProperty("duplicates", static_cast<int>(duplicates));
    std::cout << "[ qos1 kill ] " << acknowledged.size() << " acknowledged, " << held.size()
              << " delivered, " << duplicates << " duplicates\n";
  }

  // Runs a client to its end, killing the broker once `progress` is in its
  // output.
  ChildProcess RunAcross(SpawnOptions spawn, const TextMatcher& progress) {
    auto child = ChildProcess::Spawn(spawn);
    if (!child) {
      ADD_FAILURE() << child.failure().message;
      return {};
    }
    EXPECT_TRUE(WaitForFileText(spawn.stdoutFile, progress, 60s, child->EndFd(), "client output"))
        << ReadFileText(spawn.stderrFile);
    KillAndRestart();
    return std::move(*child);
  }

  std::filesystem::path Scratch(const std::string& name) {
    std::filesystem::create_directories(g.broker.ScratchDir());
    return g.broker.ScratchDir() / name;
  }

  Qos1Gateway g;
};

// "acked i" lines: message i's payload.
std::set<std::string> AckedLines(const std::string& output) {
  std::set<std::string> out;
  static const std::regex line(R"(^acked (\d+)$)");
  for (const auto& l : SplitLines(output)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.insert(Numbered(std::stoi(m[1])));
  }
  return out;
}

TEST_F(Qos1Kill, RawClient) {
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  std::map<std::uint16_t, std::string> inFlight;
  std::set<std::string> acknowledged;
  bool killed = false;
  int next = 0;
  for (;;) {
    bool lost = false;
    while (inFlight.size() < 20) {
      const auto id = static_cast<std::uint16_t>(next % 60000 + 1);
      const std::string payload = Numbered(next++);
      if (!client.Send(Qos1Publish(4, "plant/raw", payload, id), 2s)) {
        lost = true;
        break;
      }
      inFlight[id] = payload;
      // Killed with 20 in flight, in the middle of sending.
      if (!killed && acknowledged.size() >= kKillAfter && inFlight.size() == 20) {
        ASSERT_TRUE(g.broker.Signal(SIGKILL));
        killed = true;
      }
    }
    if (lost) break;
    auto ack = ReadPubacks(client, 1, 5s);
    if (!ack) break;
    auto it = inFlight.find(ack->front());
    ASSERT_NE(it, inFlight.end()) << "a PUBACK for " << ack->front() << ", not in flight";
    acknowledged.insert(it->second);
    inFlight.erase(it);
  }
  ASSERT_TRUE(killed);
  ASSERT_TRUE(g.broker.WaitExit(10s));
  ASSERT_TRUE(g.Restart());
  EXPECT_GE(acknowledged.size(), kKillAfter);
  ExpectDelivered("plant.raw", acknowledged);
}

TEST_F(Qos1Kill, PahoConnectsAgainAndSendsAgain) {
  SpawnOptions spawn;
  spawn.program = kDebianPython;
  spawn.args = {(kInteropDir / "paho_qos1.py").string()};
  for (auto& a : Args("3.1.1")) spawn.args.push_back(a);
  for (auto a : {"--count", "5000", "--progress", "2000", "--timeout", "90", "plant/paho"}) {
    spawn.args.push_back(a);
  }
  spawn.stdoutFile = Scratch("paho.out");
  spawn.stderrFile = Scratch("paho.err");
  ChildProcess paho = RunAcross(spawn, TextMatcher::LineMatching("^progress 2000$"));
  auto status = paho.WaitExit(100s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::Exited(0)) << ReadFileText(spawn.stderrFile);
  const auto acknowledged = AckedLines(ReadFileText(spawn.stdoutFile));
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kMessages));
  ExpectDelivered("plant.paho", acknowledged);
}

TEST_F(Qos1Kill, MqttJsConnectsAgainAndSendsAgain) {
  NodeInstall node;
  ASSERT_TRUE(EnsureMqttJs(node));
  SpawnOptions spawn;
  spawn.program = node.node;
  spawn.args = {(kInteropDir / "mqttjs_qos1.js").string()};
  for (auto& a : Args("5")) spawn.args.push_back(a);
  for (auto a : {"--count", "5000", "--progress", "2000", "--timeout", "90", "plant/mqttjs"}) {
    spawn.args.push_back(a);
  }
  spawn.env = {{"NODE_PATH", node.modules.string()}};
  spawn.stdoutFile = Scratch("mqttjs.out");
  spawn.stderrFile = Scratch("mqttjs.err");
  ChildProcess mqttjs = RunAcross(spawn, TextMatcher::LineMatching("^progress 2000$"));
  auto status = mqttjs.WaitExit(100s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::Exited(0)) << ReadFileText(spawn.stderrFile);
  const auto acknowledged = AckedLines(ReadFileText(spawn.stdoutFile));
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kMessages));
  ExpectDelivered("plant.mqttjs", acknowledged);
}

// mosquitto_pub -l sends a line per message; with -d it names each PUBACK by
// the message's number, which counts the lines from 1.
TEST_F(Qos1Kill, MosquittoPubLines) {
  const auto input = Scratch("lines.txt");
  {
    std::ofstream out(input);
    for (int i = 0; i < kMessages; ++i) out << Numbered(i) << "\n";
  }
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SpawnOptions spawn;
  spawn.program = "/usr/bin/mosquitto_pub";
  spawn.args = {"-h", "127.0.0.1",
                "-p", std::to_string(g.Port()),
                "-u", g.config.users.front().name,
                "-P", g.config.users.front().password,
                "-i", "mosquitto-qos1",
                "-q", "1",
                "-l", "-d",
                "-t", "plant/mosquitto"};
  spawn.stdinFd = fd;
  spawn.stdoutFile = Scratch("mosquitto.out");
  spawn.stderrFile = Scratch("mosquitto.err");
  const std::string kill = "received PUBACK (Mid: " + std::to_string(kKillAfter) + ",";
  ChildProcess pub = RunAcross(spawn, TextMatcher(kill));
  ::close(fd);
  // It may connect again and finish, or give up; what it had acknowledged
  // is what counts.
  auto status = pub.WaitExit(100s);
  if (!status) pub.Stop();
  std::set<std::string> acknowledged;
  static const std::regex puback(R"(received PUBACK \(Mid: (\d+),)");
  const std::string out = ReadFileText(spawn.stdoutFile);
  for (std::sregex_iterator it(out.begin(), out.end(), puback), end; it != end; ++it) {
    acknowledged.insert(Numbered(std::stoi((*it)[1]) - 1));
  }
  EXPECT_GE(acknowledged.size(), kKillAfter);
  std::cout << "[ qos1 kill ] mosquitto_pub ended with "
            << (status ? testing::PrintToString(*status) : std::string("no exit")) << "\n";
  ExpectDelivered("plant.mosquitto", acknowledged);
}

}  // namespace
}  // namespace hollenby::test
