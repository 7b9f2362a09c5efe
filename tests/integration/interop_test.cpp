// Real MQTT clients against the real broker: mosquitto_pub, Eclipse Paho
// (Python) and MQTT.js publish at MQTT 3.1.1 and 5, over plain TCP and TLS,
// and every message has to reach the stand-in cloud on its stream with its
// body. The Debian clients come from scripts/setup.sh; MQTT.js is installed
// from tests/interop/package-lock.json into the build tree on first use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "harness.h"
#include "interop_clients.h"

namespace hollenby::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "interop";
constexpr std::string_view kPassword = "p4ss word";
constexpr std::string_view kTopic = "plant/line1/temp";
constexpr std::string_view kStream = "plant.line1.temp";
// One with a non-ASCII character and one with a space: both must pass as bytes.
const std::vector<std::string> kMessages = {R"({"temperature":21.5,"unit":"°C"})",
                                            R"({"temperature":22, "state":"ok"})"};

// ---- the stand-in cloud ---------------------------------------------------

class FakeCloud {
 public:
  explicit FakeCloud(const fs::path& dir)
      : caFile_(dir / "cloud-ca.pem"),
        record_(dir / "cloud-record.jsonl"),
        out_(dir / "cloud.out") {}

  testing::AssertionResult Start() {
    SpawnOptions spawn;
    spawn.program = FAKE_CLOUD_BINARY;
    spawn.args = {"--ca-out", caFile_.string(), "--record", record_.string()};
    spawn.stdoutFile = out_;
    spawn.stderrFile = out_.string() + ".err";
    auto spawned = ChildProcess::Spawn(spawn);
    if (!spawned) return testing::AssertionFailure() << spawned.failure().message;
    process_ = std::move(*spawned);
    auto listening = WaitForFileText(out_, TextMatcher::LineMatching("^listening on [0-9]+$"), 10s,
                                     process_.EndFd(), "fake_cloud's output");
    if (!listening) return listening;
    std::smatch m;
    std::string text = ReadFileText(out_);
    std::regex_search(text, m, std::regex("listening on ([0-9]+)"));
    port_ = m[1].str();
    return testing::AssertionSuccess();
  }

  // Points the broker's cloud settings at this stand-in.
  void Configure(TestConfig& config) const {
    config.tokenUrl = "https://127.0.0.1:" + port_ + "/token";
    config.baseUrl = "https://127.0.0.1:" + port_;
    config.caFile = caFile_.string();
    config.clientId = "client";
    config.clientSecret = "secret";
  }

  testing::AssertionResult WaitForData(std::size_t count, Deadline deadline) {
    return WaitForFileText(record_, TextMatcher::Occurrences(R"("kind":"data")", count), deadline,
                           process_.EndFd(), "fake_cloud's record");
  }

  std::vector<json> DataRequests() const {
    std::vector<json> out;
    for (const auto& line : SplitLines(ReadFileText(record_))) {
      auto entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("kind", "") == "data") out.push_back(entry);
    }
    return out;
  }

 private:
  fs::path caFile_, record_, out_;
  std::string port_;
  ChildProcess process_;
};

std::string HeaderValue(const json& headers, std::string_view name) {
  for (const auto& [key, value] : headers.items()) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value.get<std::string>();
    }
  }
  return {};
}

// ---- the clients ----------------------------------------------------------

enum class Client { kMosquitto, kPaho, kMqttJs };

struct ClientRun {
  Client client;
  int level;  // 4: MQTT 3.1.1, 5: MQTT 5
  bool alias;
  bool tls;
  std::string password;
  std::vector<std::string> messages;
  int aliasNumber = 1;
};

// The broker, the stand-in cloud behind it, and a place for client output.
class InteropTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(broker_.ScratchDir());
    auto cert = MakeTestCertificate(broker_.ScratchDir());
    ASSERT_TRUE(cert) << cert.failure().message;
    caFile_ = cert->certFile;
    cloud_.emplace(broker_.ScratchDir());
    ASSERT_TRUE(cloud_->Start());

    TestConfig config;
    config.users = {{std::string(kUser), std::string(kPassword), "Yes"}};
    config.plainPort = std::to_string(FreePort());
    config.tlsPort = std::to_string(FreePort());
    config.tlsEnable = true;
    config.certPem = cert->certFile.string();
    config.keyPem = cert->keyFile.string();
    cloud_->Configure(config);
    plainPort_ = config.plainPort;
    tlsPort_ = config.tlsPort;
    broker_.WriteConfig(config);
    ASSERT_TRUE(broker_.StartListening());
    ASSERT_TRUE(broker_.WaitTlsListening(static_cast<std::uint16_t>(std::stoi(tlsPort_))));
  }

  // The command line of one client run that publishes its messages on kTopic.
  testing::AssertionResult Command(const ClientRun& run, SpawnOptions& spawn) {
    const std::string& port = run.tls ? tlsPort_ : plainPort_;
    const std::string level = run.level == 5 ? "5" : "3.1.1";
    spawn.stdoutFile = broker_.ScratchDir() / "client.out";
    spawn.stderrFile = broker_.ScratchDir() / "client.err";
    switch (run.client) {
      case Client::kMosquitto: {
        auto program = FindProgram("mosquitto_pub");
        if (!program) {
          return testing::AssertionFailure()
                 << "mosquitto_pub is not on PATH (scripts/setup.sh installs it)";
        }
        spawn.program = *program;
        spawn.args = {"-h", "127.0.0.1",         "-p", port,
                      "-i", "mosquitto-interop", "-u", std::string(kUser),
                      "-P", run.password,        "-V", run.level == 5 ? "mqttv5" : "mqttv311",
                      "-t", std::string(kTopic)};
        if (run.alias) {
          spawn.args.insert(spawn.args.end(),
                            {"-D", "publish", "topic-alias", std::to_string(run.aliasNumber)});
        }
        if (run.tls) spawn.args.insert(spawn.args.end(), {"--cafile", caFile_.string()});
        if (run.messages.size() == 1) {
          spawn.args.insert(spawn.args.end(), {"-m", run.messages[0]});
          return testing::AssertionSuccess();
        }
        // -l takes the messages one per line from standard input, all on one
        // connection; with a topic alias every one after the first goes out
        // with an empty topic.
        fs::path lines = broker_.ScratchDir() / "messages.txt";
        std::string text;
        for (const auto& m : run.messages) text += m + "\n";
        WriteFileText(lines, text);
        spawn.args.insert(spawn.args.begin(),
                          {"-c", R"(exec "$0" "$@" -l < "$MESSAGES")", spawn.program.string()});
        spawn.program = "/bin/sh";
        spawn.env = {{"MESSAGES", lines.string()}};
        return testing::AssertionSuccess();
      }
      case Client::kPaho:
        spawn.program = kDebianPython;
        spawn.args = {(kInteropDir / "paho_publish.py").string()};
        break;
      case Client::kMqttJs: {
        NodeInstall install;
        if (auto ok = EnsureMqttJs(install); !ok) return ok;
        spawn.program = install.node;
        spawn.args = {(kInteropDir / "mqttjs_publish.js").string()};
        spawn.env = {{"NODE_PATH", install.modules.string()}};
        break;
      }
    }
    spawn.args.insert(spawn.args.end(),
                      {"--host", "127.0.0.1", "--port", port, "--user", std::string(kUser),
                       "--password", run.password, "--protocol", level});
    if (run.alias) {
      spawn.args.insert(spawn.args.end(), {"--topic-alias", std::to_string(run.aliasNumber)});
    }
    if (run.tls) spawn.args.insert(spawn.args.end(), {"--cafile", caFile_.string()});
    spawn.args.emplace_back(kTopic);
    spawn.args.insert(spawn.args.end(), run.messages.begin(), run.messages.end());
    return testing::AssertionSuccess();
  }

  // Runs the client to its end; its exit status, or a failure.
  testing::AssertionResult RunClient(const ClientRun& run, ExitStatus& status) {
    SpawnOptions spawn;
    if (auto ok = Command(run, spawn); !ok) return ok;
    auto child = ChildProcess::Spawn(spawn);
    if (!child) return testing::AssertionFailure() << child.failure().message;
    auto ended = child->WaitExit(30s);
    if (!ended) {
      child->Stop();
      return testing::AssertionFailure() << "the client did not finish within 30 s; stderr:\n"
                                         << ClientErr();
    }
    status = *ended;
    return testing::AssertionSuccess();
  }

  std::string ClientErr() const { return ReadFileText(broker_.ScratchDir() / "client.err"); }

  BrokerProcess broker_;
  std::optional<FakeCloud> cloud_;
  fs::path caFile_;
  std::string plainPort_, tlsPort_;
};

// ---- every client delivers ------------------------------------------------

struct DeliveryCase {
  const char* name;
  Client client;
  int level;
  bool alias;
  bool tls;
  friend void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }
};

class DeliveryTest : public InteropTest, public testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, EveryMessageReachesItsStreamWithItsBody) {
  const DeliveryCase& c = GetParam();
  ExitStatus status;
  ASSERT_TRUE(
      RunClient({c.client, c.level, c.alias, c.tls, std::string(kPassword), kMessages}, status));
  ASSERT_EQ(status, ExitStatus::Exited(0)) << ClientErr();

  ASSERT_TRUE(cloud_->WaitForData(kMessages.size(), 10s)) << broker_.LogText();
  auto requests = cloud_->DataRequests();
  ASSERT_EQ(requests.size(), kMessages.size());
  const std::string path =
      "/api/v1/Tenants/tenant/Namespaces/namespace/Streams/" + std::string(kStream) + "/Data";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    EXPECT_EQ(requests[i].value("stream", ""), kStream);
    EXPECT_EQ(requests[i].value("path", ""), path);
    EXPECT_EQ(requests[i].value("body", ""), "[" + kMessages[i] + "]");
    EXPECT_THAT(HeaderValue(requests[i]["headers"], "Authorization"),
                testing::MatchesRegex("Bearer .+"));
  }
  if (c.alias) {
    // Every message after the first came with the alias alone.
    EXPECT_TRUE(
        broker_.WaitForLog(TextMatcher::Occurrences(" Resolved alias 1 -> " + std::string(kTopic),
                                                    kMessages.size() - 1),
                           Deadline::Now()));
  }
  if (c.tls) {
    EXPECT_TRUE(broker_.WaitForLog("TLS Completed and Connected", Deadline::Now()));
  }
}

constexpr DeliveryCase kDeliveryCases[] = {
    {"MosquittoV311", Client::kMosquitto, 4, false, false},
    {"MosquittoV311Tls", Client::kMosquitto, 4, false, true},
    {"MosquittoV5", Client::kMosquitto, 5, false, false},
    {"MosquittoV5Tls", Client::kMosquitto, 5, false, true},
    {"MosquittoV5Alias", Client::kMosquitto, 5, true, false},
    {"MosquittoV5AliasTls", Client::kMosquitto, 5, true, true},
    {"PahoV311", Client::kPaho, 4, false, false},
    {"PahoV311Tls", Client::kPaho, 4, false, true},
    {"PahoV5Alias", Client::kPaho, 5, true, false},
    {"PahoV5AliasTls", Client::kPaho, 5, true, true},
    {"MqttJsV5", Client::kMqttJs, 5, false, false},
    {"MqttJsV5Tls", Client::kMqttJs, 5, false, true},
    // MQTT.js sends an alias only when the CONNACK advertised a maximum.
    {"MqttJsV5Alias", Client::kMqttJs, 5, true, false},
    {"MqttJsV5AliasTls", Client::kMqttJs, 5, true, true},
};

INSTANTIATE_TEST_SUITE_P(Interop, DeliveryTest, testing::ValuesIn(kDeliveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a wrong password is understood as a refusal --------------------------

struct RefusalCase {
  const char* name;
  Client client;
  int level;
  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class RefusalTest : public InteropTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, WrongPasswordFailsTheClientAndSendsNothing) {
  const RefusalCase& c = GetParam();
  ExitStatus status;
  // One message: mosquitto_pub then runs in its single-message mode. Its line
  // mode (2.0.11) waits forever after an MQTT 5 refusal, which comes as a
  // DISCONNECT in place of the CONNACK.
  ASSERT_TRUE(RunClient({c.client, c.level, false, false, "wrong", {"refused"}}, status));
  EXPECT_NE(status, ExitStatus::Exited(0)) << "the client took the refusal for success";
  EXPECT_TRUE(broker_.WaitForLog("Disconnect Reason :", 5s));
  EXPECT_TRUE(cloud_->DataRequests().empty());
}

constexpr RefusalCase kRefusalCases[] = {
    {"MosquittoV311", Client::kMosquitto, 4}, {"MosquittoV5", Client::kMosquitto, 5},
    {"PahoV311", Client::kPaho, 4},           {"PahoV5", Client::kPaho, 5},
    {"MqttJsV5", Client::kMqttJs, 5},
};

INSTANTIATE_TEST_SUITE_P(Interop, RefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the advertised Topic Alias Maximum binds MQTT.js ------------------------

TEST_F(InteropTest, MqttJsKeepsToTheAdvertisedTopicAliasMaximum) {
  ExitStatus status;
  ClientRun run{Client::kMqttJs, 5, true, false, std::string(kPassword), kMessages};
  run.aliasNumber = 1025;  // one above the default maximum the CONNACK names
  ASSERT_TRUE(RunClient(run, status));
  EXPECT_NE(status, ExitStatus::Exited(0));
  EXPECT_THAT(ClientErr(), testing::HasSubstr("Topic Alias out of range"));
  EXPECT_TRUE(broker_.WaitForLog("MQTT V5 Connected Success ", Deadline::Now()));
  EXPECT_TRUE(cloud_->DataRequests().empty());
}

// ---- long-lived publishers stay connected ----------------------------------
//
// A client library sends PINGREQ after a keep-alive period in which it heard
// nothing from the broker, however busy it is itself, and counts the
// connection lost when no PINGRESP comes within the next period. A publisher
// that hears nothing but PINGRESPs runs here for four keep-alive periods.

struct SteadyCase {
  const char* name;
  Client client;
  int level;
  int keepAlive;  // seconds
  int messages;
  std::chrono::milliseconds interval;  // between two messages
  friend void PrintTo(const SteadyCase& c, std::ostream* out) { *out << c.name; }
};

class SteadyTest : public InteropTest, public testing::WithParamInterface<SteadyCase> {
 protected:
  static std::string Message(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

  // The command line of a client that publishes Message(0), Message(1), ...
  // at the case's pace, with its debug output (pings included) on stdout.
  testing::AssertionResult SteadyCommand(const SteadyCase& c, SpawnOptions& spawn) {
    spawn.stdoutFile = broker_.ScratchDir() / "client.out";
    spawn.stderrFile = broker_.ScratchDir() / "client.err";
    const std::string interval = std::to_string(c.interval.count() / 1000.0);
    if (c.client == Client::kPaho) {
      spawn.program = kDebianPython;
      spawn.args = {(kInteropDir / "paho_publish.py").string(),
                    "--port",
                    plainPort_,
                    "--user",
                    std::string(kUser),
                    "--password",
                    std::string(kPassword),
                    "--protocol",
                    c.level == 5 ? "5" : "3.1.1",
                    "--keepalive",
                    std::to_string(c.keepAlive),
                    "--interval",
                    interval,
                    std::string(kTopic)};
      for (int n = 0; n < c.messages; ++n) spawn.args.push_back(Message(n));
      return testing::AssertionSuccess();
    }
    auto program = FindProgram("mosquitto_pub");
    if (!program) {
      return testing::AssertionFailure()
             << "mosquitto_pub is not on PATH (scripts/setup.sh installs it)";
    }
    // Line mode (-l) reads the messages from standard input as they come; a
    // steady source is paced by sleep, and ends with the last message.
    spawn.program = "/bin/bash";
    spawn.args = {"-c",
                  R"(exec "$0" "$@" < <(i=0; while [ "$i" -lt "$COUNT" ]; do )"
                  R"(printf '{"n":%d}\n' "$i"; i=$((i + 1)); )"
                  R"([ "$i" -lt "$COUNT" ] && sleep "$INTERVAL"; done))",
                  program->string(),
                  "-h",
                  "127.0.0.1",
                  "-p",
                  plainPort_,
                  "-i",
                  "mosquitto-steady",
                  "-u",
                  std::string(kUser),
                  "-P",
                  std::string(kPassword),
                  "-V",
                  c.level == 5 ? "mqttv5" : "mqttv311",
                  "-k",
                  std::to_string(c.keepAlive),
                  "-d",
                  "-t",
                  std::string(kTopic),
                  "-l"};
    spawn.env = {{"COUNT", std::to_string(c.messages)}, {"INTERVAL", interval}};
    return testing::AssertionSuccess();
  }
};

TEST_P(SteadyTest, StaysConnectedAndDeliversEveryMessage) {
  const SteadyCase& c = GetParam();
  const auto runTime = c.interval * (c.messages - 1);
  ASSERT_GE(runTime, std::chrono::seconds(4 * c.keepAlive)) << "the case is too short";

  SpawnOptions spawn;
  ASSERT_TRUE(SteadyCommand(c, spawn));
  const auto started = std::chrono::steady_clock::now();
  auto child = ChildProcess::Spawn(spawn);
  ASSERT_TRUE(child) << child.failure().message;
  auto ended = child->WaitExit(runTime + 20s);
  if (!ended) child->Stop();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ended) << "the client did not finish; stderr:\n" << ClientErr();
  EXPECT_EQ(*ended, ExitStatus::Exited(0)) << ClientErr();
  EXPECT_GE(elapsed, std::chrono::seconds(4 * c.keepAlive));

  // PINGREQs went out all along and every one was answered.
  const std::string out = ReadFileText(broker_.ScratchDir() / "client.out");
  std::size_t pingresps = 0;
  if (c.client == Client::kPaho) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex("pingresp ([0-9]+)"))) pingresps = std::stoul(m[1]);
  } else {
    for (auto at = out.find("received PINGRESP"); at != out.npos;
         at = out.find("received PINGRESP", at + 1)) {
      ++pingresps;
    }
  }
  EXPECT_GE(pingresps, 3u) << out;

  ASSERT_TRUE(cloud_->WaitForData(static_cast<std::size_t>(c.messages), 10s)) << broker_.LogText();
  auto requests = cloud_->DataRequests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.messages));
  for (int n = 0; n < c.messages; ++n) {
    EXPECT_EQ(requests[n].value("body", ""), "[" + Message(n) + "]") << "message " << n;
  }
  // One login, and no connection the broker saw end by itself.
  const std::string log = broker_.LogText();
  const std::string connected =
      c.level == 5 ? "MQTT V5 Connected Success " : "Mqtt V 3.1.1 Connected  Success ";
  EXPECT_TRUE(broker_.WaitForLog(TextMatcher::Occurrences(connected, 1), Deadline::Now()));
  EXPECT_FALSE(broker_.WaitForLog(TextMatcher::Occurrences(connected, 2), Deadline::Now()));
  EXPECT_EQ(log.find("Client disconnected:"), log.npos) << log;
}

// mosquitto_pub 2.0.11 takes no keep-alive below 5 seconds ("it must be
// between 5 and 65535"); Paho takes 2.
constexpr SteadyCase kSteadyCases[] = {
    {"PahoV311", Client::kPaho, 4, 2, 45, std::chrono::milliseconds(200)},
    {"PahoV5", Client::kPaho, 5, 2, 45, std::chrono::milliseconds(200)},
    {"MosquittoLinesV311", Client::kMosquitto, 4, 5, 84, std::chrono::milliseconds(250)},
    {"MosquittoLinesV5", Client::kMosquitto, 5, 5, 84, std::chrono::milliseconds(250)},
};

INSTANTIATE_TEST_SUITE_P(Interop, SteadyTest, testing::ValuesIn(kSteadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby::test
