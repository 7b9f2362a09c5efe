// Files that config.xml names relatively (CertPem, KeyPem, CaFile): the
// broker started from another working directory, as a service manager starts
// it, takes each from the working directory when it is there and otherwise
// from beside the executable; a file found in neither place fails, naming
// both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AllOf;
using testing::Contains;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

enum class Place {
  kWorkingDir,
  kBeside,
  kBoth,  // the working directory's copy is the right one, the other is not
  kNeither,
};

struct Case {
  const char* name;
  Place cert;
  Place key;
  Place ca;
  // Started with the executable's folder as working directory: one place.
  bool inExecutableFolder = false;
  // The name of the file found nowhere; nullptr: every publish arrives.
  const char* missing = nullptr;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"BesideTheExecutable", Place::kBeside, Place::kBeside, Place::kBeside},
    {"InTheWorkingDirectory", Place::kWorkingDir, Place::kWorkingDir, Place::kWorkingDir},
    {"TheWorkingDirectoryWins", Place::kBoth, Place::kBoth, Place::kBoth},
    {"CertificateInNeither", Place::kNeither, Place::kBeside, Place::kBeside, false, "cert.pem"},
    {"KeyInNeither", Place::kBeside, Place::kNeither, Place::kBeside, false, "key.pem"},
    {"CaFileInNeither", Place::kBeside, Place::kBeside, Place::kNeither, false, "ca.pem"},
    {"InNeitherStartedBesideIt", Place::kNeither, Place::kNeither, Place::kBeside, true,
     "cert.pem"},
};

class RelativeConfigFiles : public testing::TestWithParam<Case> {
 protected:
  // Puts `right` (and, for kBoth, `wrong`) under `name` where `place` says.
  void Put(const char* name, Place place, const fs::path& right, const fs::path& wrong) {
    const fs::path here = workingDir_ / name;
    const fs::path beside = g_.broker.Dir() / name;
    switch (place) {
      case Place::kWorkingDir:
        fs::copy_file(right, here);
        break;
      case Place::kBeside:
        fs::copy_file(right, beside);
        break;
      case Place::kBoth:
        fs::copy_file(right, here);
        fs::copy_file(wrong, beside);
        break;
      case Place::kNeither:
        break;
    }
  }

  // Logs in over MQTT 3.1.1 and publishes one message.
  testing::AssertionResult Publish(MqttClient& client, std::uint16_t port,
                                   const std::string& payload) {
    if (auto connected = client.Connect(port); !connected) return connected;
    ConnectPacket connect;
    connect.clientId = "client-on-" + std::to_string(port);
    connect.user = g_.config.users.front().name;
    connect.password = g_.config.users.front().password;
    if (auto sent = client.Send(connect.Encode()); !sent) return sent;
    if (auto accepted = client.ExpectRead(HexBytes("20 02 00 00")); !accepted) return accepted;
    return client.Send(test::Publish(4, "plant/line1/temp", payload));
  }

  CloudGateway g_;
  fs::path workingDir_;
};

TEST_P(RelativeConfigFiles, AreLookedUpInTheWorkingDirectoryThenBesideTheExecutable) {
  const Case& c = GetParam();
  ASSERT_TRUE(g_.cloud.Start());
  workingDir_ = c.inExecutableFolder ? g_.broker.Dir() : g_.broker.ScratchDir() / "working";
  fs::create_directories(workingDir_);
  // Two server certificates: the right one, which clients verify against,
  // and another.
  for (const char* dir : {"right", "other"}) fs::create_directory(g_.broker.ScratchDir() / dir);
  auto right = MakeTestCertificate(g_.broker.ScratchDir() / "right");
  auto other = MakeTestCertificate(g_.broker.ScratchDir() / "other");
  ASSERT_TRUE(right.ok() && other.ok());
  Put("cert.pem", c.cert, right->certFile, other->certFile);
  Put("key.pem", c.key, right->keyFile, other->keyFile);
  // The other certificate signed nothing the cloud shows.
  Put("ca.pem", c.ca, g_.cloud.CaFile(), other->certFile);

  const std::uint16_t tlsPort = FreePort();
  g_.config.tlsEnable = true;
  g_.config.tlsPort = std::to_string(tlsPort);
  g_.config.certPem = "cert.pem";
  g_.config.keyPem = "key.pem";
  g_.config.caFile = "ca.pem";
  g_.config.tokenUrl = g_.cloud.TokenUrl();
  g_.config.baseUrl = g_.cloud.BaseUrl();
  g_.workingDir = workingDir_;

  // The broker names its folder as the executable's path has it.
  const std::string also =
      c.missing && !c.inExecutableFolder
          ? " (also looked in " + (fs::canonical(g_.broker.Dir()) / c.missing).string() + ")"
          : "";
  if (c.missing && std::string(c.missing) != "ca.pem") {
    g_.broker.WriteConfig(g_.config);
    ASSERT_TRUE(g_.broker.Start({.workingDir = workingDir_}));
    auto status = g_.broker.WaitExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running; log:\n" << g_.broker.LogText();
    EXPECT_EQ(*status, ExitStatus::Exited(1));
    EXPECT_THAT(LogMessages(g_.broker.LogText()),
                Contains("failed to load cert/key pair: open " + std::string(c.missing) +
                         ": No such file or directory" + also));
    return;
  }

  ASSERT_TRUE(g_.StartBroker());
  MqttClient plain;
  if (c.missing) {
    // The upload fails as curl reports it, and the message names both places.
    ASSERT_TRUE(Publish(plain, g_.Port(), R"({"v":1})"));
    ASSERT_TRUE(g_.broker.WaitForLog("Error sending to AVEVA: ", 10s));
    for (const char* start : {"token request failed: ", "Error sending to AVEVA: "}) {
      EXPECT_THAT(LogMessages(g_.broker.LogText()),
                  Contains(AllOf(StartsWith(start), EndsWith("ca.pem" + also))));
    }
    auto stats = g_.cloud.Stats();
    ASSERT_TRUE(stats) << stats.failure().message;
    EXPECT_EQ(stats->tokenRequests, 0);
    EXPECT_EQ(stats->dataRequests, 0);
    return;
  }

  ASSERT_TRUE(Publish(plain, g_.Port(), R"({"over":"tcp"})"));
  ASSERT_TRUE(g_.broker.WaitForLog(SentLine(R"({"over":"tcp"})"), 10s));
  TlsMqttClient tls({.caFile = right->certFile});
  ASSERT_TRUE(Publish(tls, tlsPort, R"({"over":"tls"})"));
  ASSERT_TRUE(g_.broker.WaitForLog(SentLine(R"({"over":"tls"})"), 10s));
  auto stats = g_.cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  EXPECT_EQ(stats->dataRequests, 2);
  EXPECT_THAT(LogMessages(g_.broker.LogText()), Not(Contains(HasSubstr("also looked in"))));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelativeConfigFiles, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby::test
