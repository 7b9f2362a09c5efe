// The cost of a login on the wire, with a user whose password is stored as a
// hash at 210,000 iterations: clients that send it wrong passwords in a loop
// leave other clients' CONNACKs prompt, a wrong user name costs what a wrong
// password does, and a password once verified is not hashed again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/password.h"
#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kIterations = 210'000;
const Bytes kAccepted = HexBytes("20 02 00 00");
const Bytes kBadUserOrPassword = HexBytes("20 02 00 04");
constexpr const char* kRefusedLine = "Disconnect Reason : Bad Username or Password\n";

// One hash for every test: making it costs what a login does.
const std::string& DeviceHash() {
  static const std::string hash = HashPassword("device-Pw", kIterations);
  return hash;
}

TestConfig HashedConfig() {
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.users = {{"device", DeviceHash(), "Yes"}, {"plain", "plain-Pw", "Yes"}};
  config.maxClient = 32;
  config.tokenUrl = "https://127.0.0.1:1/token";
  config.baseUrl = "https://127.0.0.1:1";
  return config;
}

Bytes Connect(const std::string& user, const std::string& password) {
  ConnectPacket connect;
  connect.user = user;
  connect.password = password;
  return connect.Encode();
}

// The time from sending the CONNECT to reading the whole expected answer.
Result<Clock::duration> TimeLogin(std::uint16_t port, const std::string& user,
                                  const std::string& password, const Bytes& answer,
                                  Deadline deadline = 10s) {
  MqttClient client;
  if (auto connected = client.Connect(port, deadline); !connected)
    return Failure{"connect: " + std::string(connected.message())};
  const Bytes connect = Connect(user, password);
  const auto start = Clock::now();
  if (auto sent = client.Send(connect, deadline); !sent)
    return Failure{"send: " + std::string(sent.message())};
  if (auto read = client.ExpectRead(answer, deadline); !read)
    return Failure{"answer: " + std::string(read.message())};
  return Clock::now() - start;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

Clock::duration Median(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string Describe(const std::vector<Clock::duration>& times) {
  std::string out;
  for (auto t : times) out += std::to_string(Milliseconds(t)).substr(0, 6) + " ";
  return out;
}

TEST(LoginCost, WrongPasswordsForAHashedUserLeaveOtherLoginsPrompt) {
  constexpr int kAttackers = 8;
  constexpr int kMaxAttempts = 200;  // per attacker, a bound on the traffic
  constexpr int kTries = 15;
  const TestConfig config = HashedConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::uint16_t port = PortOf(config);

  std::atomic<bool> stop = false;
  std::vector<std::string> failures(kAttackers);
  {
    std::vector<std::jthread> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.emplace_back([&, i] {
        for (int n = 0; n < kMaxAttempts && !stop; ++n) {
          auto refused =
              TimeLogin(port, "device", "wrong-" + std::to_string(n), kBadUserOrPassword, 30s);
          if (!refused) {
            failures[i] = refused.failure().message;
            return;
          }
        }
      });
    }
    // Every attacker has been answered once: the hashing is busy.
    const bool underway =
        broker.WaitForLog(TextMatcher::Occurrences(kRefusedLine, kAttackers), 30s);

    std::vector<Clock::duration> times;
    for (int i = 0; underway && i < kTries; ++i) {
      auto time = TimeLogin(port, "plain", "plain-Pw", kAccepted);
      if (!time) {
        ADD_FAILURE() << "plain login " << i << ": " << time.failure().message;
        break;
      }
      times.push_back(*time);
    }
    stop = true;
    ASSERT_TRUE(underway);
    ASSERT_EQ(times.size(), std::size_t{kTries});
    std::cout << "CONNECT to CONNACK under " << kAttackers << " attackers, ms: " << Describe(times)
              << "median " << Milliseconds(Median(times)) << "\n";
    EXPECT_LT(Median(times), 50ms) << Describe(times);
  }
  for (int i = 0; i < kAttackers; ++i) EXPECT_EQ(failures[i], "") << "attacker " << i;
}

TEST(LoginCost, AnUnknownNameCostsWhatAWrongPasswordDoes) {
  constexpr int kTries = 5;
  const TestConfig config = HashedConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::uint16_t port = PortOf(config);

  std::vector<Clock::duration> unknown;
  std::vector<Clock::duration> known;
  for (int i = 0; i < kTries; ++i) {
    const std::string password = "wrong-" + std::to_string(i);
    // The ratio is the finding; a loaded machine may take long for both.
    auto a = TimeLogin(port, "nobody", password, kBadUserOrPassword, 30s);
    ASSERT_TRUE(a) << a.failure().message;
    unknown.push_back(*a);
    auto b = TimeLogin(port, "device", password, kBadUserOrPassword, 30s);
    ASSERT_TRUE(b) << b.failure().message;
    known.push_back(*b);
  }
  const double ratio = Milliseconds(Median(unknown)) / Milliseconds(Median(known));
  std::cout << "unknown user, ms: " << Describe(unknown)
            << "\nknown user, wrong password, ms: " << Describe(known) << "\nratio of medians "
            << ratio << "\n";
  EXPECT_GT(ratio, 0.5);
  EXPECT_LT(ratio, 2.0);
}

// The right password is hashed once; its second login is answered from what
// was remembered, and a wrong one after it is still hashed and refused.
TEST(LoginCost, AVerifiedPasswordIsRememberedAndAWrongOneStillFails) {
  const TestConfig config = HashedConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::uint16_t port = PortOf(config);

  struct Step {
    const char* password;
    const Bytes& answer;
  };
  const Step steps[] = {
      {"device-Pw", kAccepted},           {"device-Pw", kAccepted},
      {"device-Pw ", kBadUserOrPassword}, {"device-pw", kBadUserOrPassword},
      {"device-Pw", kAccepted},
  };
  std::vector<Clock::duration> times;
  for (const Step& step : steps) {
    auto time = TimeLogin(port, "device", step.password, step.answer);
    ASSERT_TRUE(time) << "'" << step.password << "': " << time.failure().message;
    times.push_back(*time);
  }
  std::cout << "logins, ms: " << Describe(times) << "\n";
  // A refusal pays the whole hash; a remembered success a small part of it.
  EXPECT_LT(times[1], times[2] / 4) << Describe(times);
  EXPECT_LT(times[4], times[3] / 4) << Describe(times);
}

}  // namespace
}  // namespace hollenby::test
