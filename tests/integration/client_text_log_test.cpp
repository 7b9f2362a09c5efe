// What a client's text can do to the log of the real binary: a huge user name
// makes a short line, and Unicode controls in it arrive escaped.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;

TestConfig RefusingConfig() {
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.users = {{"user", "s3cret-Pw", "Yes"}};
  // Nothing here gets as far as an upload.
  config.tokenUrl = "https://127.0.0.1:1/token";
  config.baseUrl = "https://127.0.0.1:1";
  return config;
}

const Bytes kDisconnect87 = HexBytes("E0 26 87 24 1F 00 21 'Bad but good Username or Password'");
const std::string kUnknownUserLine =
    "Disconnect Reason : Bad but good Username or Password Username  ";

// One MQTT 5 CONNECT with an unknown user name, from `from`, refused as such.
testing::AssertionResult RefusedV5(std::uint16_t port, const std::string& from,
                                   const std::string& user) {
  ConnectPacket connect;
  connect.level = 5;
  connect.user = user;
  connect.password = "guess";
  MqttClient client;
  client.ComeFrom(from);
  if (auto c = client.Connect(port); !c) return c;
  if (auto s = client.Send(connect.Encode()); !s) return s;
  if (auto r = client.ExpectRead(kDisconnect87); !r) return r;
  return client.ExpectClosed();
}

// Each refused CONNECT with a 60,000-byte user name used to add a 60 KB line;
// the line now shows the first 256 bytes and the whole length.
TEST(ClientTextInTheLog, HugeUnknownUserNamesMakeShortLines) {
  const TestConfig config = RefusingConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::size_t mark = broker.LogText().size();

  std::string name = "intruder-";
  while (name.size() < 60000) name += static_cast<char>('a' + name.size() % 26);
  // As many as grew the log by 119 MB, one address each, so that nothing but
  // the cut can keep the lines short.
  constexpr int kConnects = 1980;
  for (int i = 0; i < kConnects; ++i) {
    const std::string from = fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250);
    ASSERT_TRUE(RefusedV5(PortOf(config), from, name)) << from;
  }
  // Every refusal is accounted for in the log: by a line of its own, cut or
  // not, or, past the addresses a flood may hold, counted in a summary line.
  const std::string cut = kUnknownUserLine + name.substr(0, 256) + "... [60000 bytes in all]";
  struct Tally {
    std::size_t longest = 0, ownLines = 0, cutLines = 0, summed = 0;
  };
  auto tally = [&](std::string_view text) {
    Tally t;
    for (const auto& message : LogMessages(text.substr(std::min(mark, text.size())))) {
      t.longest = std::max(t.longest, message.size());
      t.ownLines += message.starts_with(kUnknownUserLine);
      t.cutLines += message == cut;
      static constexpr std::string_view kSummed = "Refusals not logged one by one: ";
      if (message.starts_with(kSummed)) t.summed += std::stoul(message.substr(kSummed.size()));
    }
    return t;
  };
  ASSERT_TRUE(
      broker.WaitForLog(TextMatcher::Where(
                            [&](std::string_view text) {
                              const Tally t = tally(text);
                              return t.ownLines + t.summed >= static_cast<std::size_t>(kConnects);
                            },
                            fmt::format("{} refusals, in lines of their own or summed", kConnects)),
                        30s));

  const std::string log = broker.LogText();
  const std::size_t grown = log.size() - mark;
  EXPECT_LT(grown, kConnects * 1024u) << "the log grew by " << grown << " bytes";
  const Tally t = tally(log);
  EXPECT_LE(t.longest, cut.size());
  EXPECT_EQ(t.cutLines, t.ownLines);
  EXPECT_GT(t.cutLines, 0u);
  EXPECT_EQ(t.ownLines + t.summed, static_cast<std::size_t>(kConnects));
}

// A user name that would turn a viewer's text right to left, end its line or
// start a terminal escape is written with those controls escaped.
TEST(ClientTextInTheLog, UnicodeControlsInAUserNameAreEscaped) {
  const TestConfig config = RefusingConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));

  const std::string name =
      "evil\xe2\x80\xaegnp.exe\xe2\x80\xa8"
      "2026/01/01 00:00:00.000000 forged\xc2\x9b"
      "2J";
  ASSERT_TRUE(RefusedV5(PortOf(config), "127.0.0.1", name));
  ASSERT_TRUE(broker.WaitForLog(HasMessage(
      kUnknownUserLine + R"(evil\u202egnp.exe\u20282026/01/01 00:00:00.000000 forged\u009b2J)")));
  const std::string log = broker.LogText();
  for (const char* raw : {"\xe2\x80\xae", "\xe2\x80\xa8", "\xc2\x9b"}) {
    EXPECT_EQ(log.find(raw), std::string::npos);
  }
}

}  // namespace
}  // namespace hollenby::test
