// The cost of a login on the wire, with a user whose password is stored as a
// hash at 210,000 iterations: clients that send it wrong passwords in a loop
// leave other clients' CONNACKs prompt, a wrong user name costs what a wrong
// password does, and a password once verified is not hashed again. Under a
// flood of logins that need a hash, a right password is never called wrong:
// with no hashing left, or from an address that failed too often, the answer
// is "server unavailable", and the checks of clients that have gone are
// dropped rather than made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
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
const Bytes kServerUnavailable = HexBytes("20 02 00 03");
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
                                  Deadline deadline = 10s, const std::string& from = "") {
  MqttClient client;
  if (!from.empty()) client.ComeFrom(from);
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

// The four bytes of an MQTT 3.1.1 CONNACK, whatever its code.
Result<Bytes> Login(std::uint16_t port, const std::string& user, const std::string& password,
                    const std::string& from = "", Deadline deadline = 30s) {
  MqttClient client;
  if (!from.empty()) client.ComeFrom(from);
  if (auto connected = client.Connect(port, deadline); !connected)
    return Failure{"connect: " + std::string(connected.message())};
  if (auto sent = client.Send(Connect(user, password), deadline); !sent)
    return Failure{"send: " + std::string(sent.message())};
  return client.ReadExactly(4, deadline);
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
  // Per attacker, a bound on the traffic: once throttled, its answers come
  // at once.
  constexpr int kMaxAttempts = 30;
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
        // Each from an address of its own; once that address has failed a
        // few times, its logins are refused unchecked.
        const std::string from = "127.0.0." + std::to_string(10 + i);
        for (int n = 0; n < kMaxAttempts && !stop; ++n) {
          auto refused = Login(port, "device", "wrong-" + std::to_string(n), from);
          if (!refused) {
            failures[i] = refused.failure().message;
            return;
          }
          if (*refused != kBadUserOrPassword && *refused != kServerUnavailable) {
            failures[i] = "answer " + HexDump(*refused);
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
    // Each kind from an address of its own: five failures from one address
    // would have the fifth answered unchecked.
    auto a = TimeLogin(port, "nobody", password, kBadUserOrPassword, 30s, "127.0.0.2");
    ASSERT_TRUE(a) << a.failure().message;
    unknown.push_back(*a);
    auto b = TimeLogin(port, "device", password, kBadUserOrPassword, 30s, "127.0.0.3");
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

// Attackers on the wire: each connects from `from` (empty: the system's
// choice), sends a CONNECT with a
// user name that is not configured, reads whatever answer comes and closes,
// over and over until stopped or `attempts` are made. Their answers are
// counted by their fourth byte.
class Flood {
 public:
  // Few attempts each: once refused unchecked they come fast, and every
  // connection takes a port from the range other tests pick theirs in.
  Flood(std::uint16_t port, int clients, std::string from, int attempts = 5) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port, i, from, attempts] {
        for (int n = 0; n < attempts && !stop_; ++n) {
          auto answer = Login(port, "nobody-" + std::to_string(i) + "-" + std::to_string(n),
                              "guess", from, 30s);
          std::lock_guard lock(mu_);
          ++answers_[answer ? (*answer)[3] : 0xFF];
        }
      });
    }
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    threads_.clear();
  }
  int Answers(std::uint8_t code) {
    std::lock_guard lock(mu_);
    return answers_[code];
  }

 private:
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::map<std::uint8_t, int> answers_;
  std::vector<std::jthread> threads_;
};

// Costlier than the others, as the devices in the field that met the flood.
constexpr std::uint32_t kDeviceIterations = 300'000;
constexpr int kDeviceLogins = 6;

// kDeviceLogins users with the same costly hash: each one's first login is
// hashed, none is answered from what was remembered.
TestConfig FloodConfig() {
  TestConfig config = HashedConfig();
  static const std::string hash = HashPassword("device-Pw", kDeviceIterations);
  config.users = {};
  for (int i = 0; i < kDeviceLogins; ++i)
    config.users.push_back({"device-" + std::to_string(i), hash});
  // Room for the flood's connections, so that admission refuses none.
  config.maxClient = 300;
  config.maxPendingClients = 250;
  config.maxPendingPerAddress = 250;
  return config;
}

// 80 connections from one address loop CONNECTs with unknown names, each of
// which costs a hash. A device with the right password, from that same
// address, is never told its password is wrong: it is let in, or told the
// server is unavailable, and the log says why.
TEST(LoginFlood, ARightPasswordIsNeverAnsweredAsAWrongOne) {
  const TestConfig config = FloodConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::uint16_t port = PortOf(config);
  Flood flood(port, 80, "");  // from 127.0.0.1, the system's choice
  // Under way: the hashing has refused its first logins.
  ASSERT_TRUE(broker.WaitForLog("Disconnect Reason : Bad Username or Password\n", 30s));

  std::map<std::string, int> answers;
  for (int i = 0; i < kDeviceLogins; ++i) {
    auto answer = Login(port, "device-" + std::to_string(i), "device-Pw", "127.0.0.1");
    ASSERT_TRUE(answer) << i << ": " << answer.failure().message;
    ++answers[HexDump(*answer)];
    EXPECT_THAT(*answer, testing::AnyOf(testing::ElementsAreArray(kAccepted),
                                        testing::ElementsAreArray(kServerUnavailable)))
        << "login " << i;
  }
  // The log says why, while the flood goes on: the address was throttled, or
  // no check was free; first in a line of its own, then summed up.
  const auto says = [](std::vector<std::string> texts) {
    std::string what = texts.front() + " or the like";
    return TextMatcher::Where(
        [texts = std::move(texts)](std::string_view log) {
          return std::any_of(texts.begin(), texts.end(),
                             [log](const std::string& t) { return log.find(t) != log.npos; });
        },
        what);
  };
  EXPECT_TRUE(broker.WaitForLog(
      says({"Server Unavailable. Too many failed logins from 127.0.0.1: login refused unchecked\n",
            "Server Unavailable. No password check free for a login from 127.0.0.1\n"}),
      30s));
  EXPECT_TRUE(broker.WaitForLog(says({"Server Unavailable. Too many failed logins: ",
                                      "Server Unavailable. No password check free for logins: "}),
                                30s));
  flood.Stop();
  std::cout << "device answers:";
  for (const auto& [bytes, n] : answers) std::cout << " " << n << " x " << bytes;
  std::cout << "\nflood answers: " << flood.Answers(0x04) << " x 04, " << flood.Answers(0x03)
            << " x 03\n";
  // Most of the flood cost no hash.
  EXPECT_GT(flood.Answers(0x03), flood.Answers(0x04));
}

// Once the flooding address is throttled, it is told the server is
// unavailable in its level's form, and a device elsewhere is let in.
TEST(LoginFlood, AThrottledAddressIsToldTheServerIsUnavailableAndOthersGetIn) {
  const TestConfig config = FloodConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::uint16_t port = PortOf(config);
  Flood flood(port, 80, "");  // from 127.0.0.1, the system's choice
  ASSERT_TRUE(broker.WaitForLog(
      "Server Unavailable. Too many failed logins from 127.0.0.1: login refused unchecked\n", 30s));
  // The flooding address itself is told the server is unavailable, in the
  // form of its level, whatever the password.
  for (int level : {4, 5}) {
    SCOPED_TRACE("level " + std::to_string(level));
    MqttClient client;
    ASSERT_TRUE(client.Connect(port));
    ConnectPacket connect;
    connect.level = static_cast<std::uint8_t>(level);
    connect.user = "device-5";
    connect.password = "device-Pw";
    ASSERT_TRUE(client.Send(connect.Encode()));
    EXPECT_TRUE(client.ExpectRead(level == 5 ? HexBytes("20 03 00 88 00") : kServerUnavailable));
    EXPECT_TRUE(client.ExpectClosed());
  }
  // Within the throttle's ten seconds, a few hashed logins from elsewhere.
  for (int i = 0; i < 3; ++i) {
    auto time =
        TimeLogin(port, "device-" + std::to_string(i), "device-Pw", kAccepted, 10s, "127.0.0.2");
    ASSERT_TRUE(time) << i << ": " << time.failure().message;
    std::cout << "device login " << i << " beside the flood: " << Milliseconds(*time) << " ms\n";
  }
}

// Clients that send a CONNECT needing a hash and close at once leave their
// checks waiting in the pool. Dropped before they run, they do not delay the
// next real login, and the log says so.
TEST(LoginFlood, ChecksOfClientsThatHaveGoneDoNotDelayTheNextLogin) {
  constexpr int kGone = 64;  // as many as may wait for the hashing
  TestConfig config = HashedConfig();
  config.maxClient = 200;
  config.maxPendingClients = 150;
  config.maxPendingPerAddress = 150;
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::uint16_t port = PortOf(config);

  // What one hash costs here and now.
  auto one = TimeLogin(port, "device", "wrong", kBadUserOrPassword, 30s, "127.0.0.4");
  ASSERT_TRUE(one) << one.failure().message;

  std::size_t mark = broker.LogText().size();
  {
    std::vector<std::unique_ptr<MqttClient>> gone;
    for (int i = 0; i < kGone; ++i) {
      auto client = std::make_unique<MqttClient>();
      client->ComeFrom("127.0.0.2");
      ASSERT_TRUE(client->Connect(port));
      ASSERT_TRUE(client->Send(Connect("nobody-" + std::to_string(i), "guess")));
      gone.push_back(std::move(client));
    }
    // Every CONNECT read and its check begun.
    ASSERT_TRUE(broker.WaitForLog(TextMatcher::Where(
                                      [mark](std::string_view log) {
                                        return TextMatcher::Occurrences("client id len in byte",
                                                                        kGone)
                                            .Matches(log.substr(std::min(mark, log.size())));
                                      },
                                      "every CONNECT read"),
                                  30s));
    for (auto& client : gone) client->Close();
  }
  auto next = TimeLogin(port, "device", "device-Pw", kAccepted, 60s, "127.0.0.3");
  ASSERT_TRUE(next) << next.failure().message;
  std::cout << "one hash: " << Milliseconds(*one) << " ms; the login after " << kGone
            << " clients gone: " << Milliseconds(*next) << " ms\n";
  // Kept, their checks would take kGone / 2 hashes on the two threads; it
  // waits for at most the two that had begun, then its own.
  EXPECT_LT(*next, 8 * *one);
  EXPECT_TRUE(broker.WaitForLog(
      "Login from 127.0.0.2 dropped before its password check: the client closed the "
      "connection\n",
      5s));
  EXPECT_TRUE(
      broker.WaitForLog("Logins dropped before their password check, their clients gone: ", 5s));
}

}  // namespace
}  // namespace hollenby::test
