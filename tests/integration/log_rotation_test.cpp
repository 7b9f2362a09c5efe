// Log rotation on the real binary: with a small bound, uploads through the
// broker to the stand-in cloud fill numbered files, and the oldest go.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LogRotation, UploadsFillNumberedFilesAndTheOldestGo) {
  constexpr std::int64_t kMaxBytes = 2000;
  constexpr int kMessages = 120;  // about 12 KB of lines: six files, of which three are kept
  CloudGateway g;
  g.config.logMaxBytes = kMaxBytes;
  g.config.logKeep = 2;
  ASSERT_TRUE(g.Start());

  MqttClient client;
  ASSERT_TRUE(client.Connect(g.Port()));
  ConnectPacket connect;
  connect.level = 4;
  connect.clientId = "rotation";
  connect.keepAlive = 0;
  connect.user = g.config.users.front().name;
  connect.password = g.config.users.front().password;
  ASSERT_TRUE(client.Send(connect.Encode()));
  ASSERT_TRUE(client.ExpectRead(HexBytes("20 02 00 00")));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(client.Send(Publish(4, "plant/rotation", fmt::format(R"({{"n":{}}})", i))));
  }
  // The connection reads the PINGREQ only once the last upload has written
  // its line.
  ASSERT_TRUE(client.Send(PingReqPacket()));
  ASSERT_TRUE(client.ExpectRead(HexBytes("D0 00"), 60s));

  std::set<std::string> logFiles;
  for (const auto& entry : fs::directory_iterator(g.broker.Dir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Hollenby Logs")) logFiles.insert(name);
  }
  EXPECT_EQ(logFiles, (std::set<std::string>{"Hollenby Logs.2.log", "Hollenby Logs.1.log",
                                             "Hollenby Logs.log"}));

  // Oldest first: the uploads' lines are a run that ends with the last one,
  // each once, none cut.
  std::vector<int> uploaded;
  for (const char* name : {"Hollenby Logs.2.log", "Hollenby Logs.1.log", "Hollenby Logs.log"}) {
    const std::string text = ReadFileText(g.broker.Dir() / name);
    EXPECT_LE(text.size(), static_cast<std::size_t>(kMaxBytes)) << name;
    EXPECT_TRUE(text.ends_with('\n')) << name;
    for (const auto& message : LogMessages(text)) {
      EXPECT_FALSE(message.starts_with("(no time stamp)")) << name << ": " << message;
      const std::string sent = SentLine("{\"n\":");
      if (message.starts_with(sent)) uploaded.push_back(std::stoi(message.substr(sent.size())));
    }
  }
  ASSERT_FALSE(uploaded.empty());
  EXPECT_GT(uploaded.front(), 0) << "the oldest lines went";
  for (std::size_t i = 0; i < uploaded.size(); ++i) {
    EXPECT_EQ(uploaded[i], uploaded.front() + static_cast<int>(i));
  }
  EXPECT_EQ(uploaded.back(), kMessages - 1);
  EXPECT_THAT(g.broker.StderrText(), ::testing::Not(::testing::HasSubstr("rotate")));
}

}  // namespace
}  // namespace hollenby::test
