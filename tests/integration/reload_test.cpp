// A reload of config.xml on SIGHUP, on the real binary: what it applies at
// once, what waits for a restart, and a file that fails to load, which
// changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "monitoring_client.h"

namespace hollenby::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// The newline belongs to the match, so the line has to end there. A failure goes on after its
// colon with the reason, which is why kFailed has no newline.
constexpr const char* kReloaded = "Config reloaded\n";
constexpr const char* kFailed = "Config reload failed: ";

// A level 4 CONNACK is four bytes, and the last is the return code: 00 accepted, 04 bad user name
// or password.
const Bytes kAccepted = HexBytes("20 02 00 00");
const Bytes kBadUserOrPassword = HexBytes("20 02 00 04");

// A level 4 login on a connection of its own; the CONNACK it got is checked.
testing::AssertionResult Login(MqttClient& client, std::uint16_t port, const std::string& user,
                               const std::string& password, const Bytes& answer = kAccepted) {
  // Each step returns its own failure at once, so the caller's message says whether the connect,
  // the send or the answer went wrong.
  if (auto connected = client.Connect(port); !connected) return connected;
  ConnectPacket connect;
  connect.clientId = "reload-" + user;
  // Zero turns keep-alive off, so a connection left idle during a reload is not dropped for its
  // silence.
  connect.keepAlive = 0;
  connect.user = user;
  connect.password = password;
  if (auto sent = client.Send(connect.Encode()); !sent) return sent;
  return client.ExpectRead(answer);
}

testing::AssertionResult LoginOnce(std::uint16_t port, const std::string& user,
                                   const std::string& password, const Bytes& answer = kAccepted) {
  // The client lives only for this call, so nothing but the answer to the login matters. A test
  // that needs the connection afterwards calls Login with a client of its own.
  MqttClient client;
  return Login(client, port, user, password, answer);
}

// Writes the file, sends SIGHUP and waits for the reload's `count`th result
// line `line`.
testing::AssertionResult Reload(BrokerProcess& broker, const std::string& xml, std::size_t count,
                                const char* line = kReloaded) {
  // The file has to be in place before the signal that makes the broker read it. The count runs
  // over the whole log and separately for each line: a second success in one test passes 2, while
  // the first success after four failures still passes 1.
  broker.WriteConfig(xml);
  if (!broker.Signal(SIGHUP)) return testing::AssertionFailure() << "SIGHUP not sent";
  return broker.WaitForLog(TextMatcher::Occurrences(line, count));
}

// A fatal assertion needs a function returning void, so a bad status is only recorded here. A
// sample that is then missing makes the caller's at() throw, which fails the test too.
std::map<std::string, double> Scrape(std::uint16_t port) {
  const HttpResult answer = HttpGet(port, "/metrics");
  EXPECT_EQ(answer.status, 200);
  return Samples(answer.body);
}

// Console mode, and the systemd service whose ExecReload sends SIGHUP.
class ReloadUsers : public ::testing::TestWithParam<bool> {};

TEST_P(ReloadUsers, AnAddedUserIsAcceptedAndARemovedOneRefusedWhileAnOpenConnectionPublishes) {
  CloudGateway g;
  const std::uint16_t metricsPort = FreePort();
  g.config.users = {{"leaving", "l3aving"}, {"kept", "k3pt"}};
  g.config.metrics = "127.0.0.1:" + std::to_string(metricsPort);
  // The cloud starts first because the token URL, base URL and CA file written to the
  // configuration come from the running cloud.
  ASSERT_TRUE(g.cloud.Start());
  g.config.tokenUrl = g.cloud.TokenUrl();
  g.config.baseUrl = g.cloud.BaseUrl();
  g.config.caFile = g.cloud.CaFile().string();
  g.broker.WriteConfig(g.config);
  StartOptions options;
  // systemd sets INVOCATION_ID for the services it starts; the true parameter imitates that, and
  // false leaves the options as they are.
  if (GetParam()) options.env = {{"INVOCATION_ID", "hollenby-reload-test"}};
  ASSERT_TRUE(g.broker.StartListening(options));
  const auto before = Scrape(metricsPort);

  MqttClient open;
  ASSERT_TRUE(Login(open, g.Port(), "leaving", "l3aving"));
  ASSERT_TRUE(g.PublishAll(open, "plant/a", {"{\"n\":1}"}));
  ASSERT_TRUE(g.broker.WaitForLog(SentLine("{\"n\":1}")));
  LoginOnce(g.Port(), "joining", "j01n", kBadUserOrPassword);

  // The list is replaced as a whole: "leaving" drops out, "kept" stays and "joining" is new.
  TestConfig next = g.config;
  next.users = {{"kept", "k3pt"}, {"joining", "j01n"}};
  ASSERT_TRUE(Reload(g.broker, next.ToXml(), 1));

  // The user of this connection is no longer in the file. Each message carries its own number, so
  // the wait cannot be met by the log line of an earlier one.
  ASSERT_TRUE(g.PublishAll(open, "plant/a", {"{\"n\":2}"}));
  EXPECT_TRUE(g.broker.WaitForLog(SentLine("{\"n\":2}")));
  EXPECT_TRUE(LoginOnce(g.Port(), "joining", "j01n"));
  EXPECT_TRUE(LoginOnce(g.Port(), "kept", "k3pt"));
  EXPECT_TRUE(LoginOnce(g.Port(), "leaving", "l3aving", kBadUserOrPassword));
  // The refused login just before used the same client id as this connection, since Login derives
  // it from the user name. It must not have ended the connection.
  ASSERT_TRUE(g.PublishAll(open, "plant/a", {"{\"n\":3}"}));
  EXPECT_TRUE(g.broker.WaitForLog(SentLine("{\"n\":3}")));

  const auto after = Scrape(metricsPort);
  EXPECT_EQ(after.at("hollenby_config_reloads_total{result=\"ok\"}"), 1);
  EXPECT_EQ(after.at("hollenby_config_reloads_total{result=\"failed\"}"), 0);
  // Equality is allowed because the start and the reload may read the same time. The check that
  // the earlier value is above zero shows that the load at start already sets it.
  EXPECT_GE(after.at("hollenby_config_last_reload_success_timestamp_seconds"),
            before.at("hollenby_config_last_reload_success_timestamp_seconds"));
  EXPECT_GT(before.at("hollenby_config_last_reload_success_timestamp_seconds"), 0);
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("takes effect after a restart")));
  const auto stopped = g.broker.Stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, ExitStatus::Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReloadUsers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Service" : "Console"; });

TEST(Reload, AReplacedCertificateIsServedToTheNextHandshake) {
  BrokerProcess broker;
  fs::create_directories(broker.ScratchDir() / "first");
  fs::create_directories(broker.ScratchDir() / "second");
  auto first = MakeTestCertificate(broker.ScratchDir() / "first");
  auto second = MakeTestCertificate(broker.ScratchDir() / "second");
  ASSERT_TRUE(first && second);
  // The configuration names these two fixed files, so the reload below writes the same text again
  // and only the contents of the files differ.
  const fs::path cert = broker.Dir() / "cert.pem";
  const fs::path key = broker.Dir() / "key.pem";
  fs::copy_file(first->certFile, cert);
  fs::copy_file(first->keyFile, key);
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  const std::uint16_t tlsPort = FreePort();
  config.tlsPort = std::to_string(tlsPort);
  config.tlsEnable = true;
  config.certPem = "cert.pem";
  config.keyPem = "key.pem";
  broker.WriteConfig(config);
  ASSERT_TRUE(broker.StartListening());
  ASSERT_TRUE(broker.WaitTlsListening(tlsPort));

  // This client trusts the first certificate alone, so whether a handshake succeeds tells which
  // certificate the broker serves.
  TlsMqttClient open({.caFile = first->certFile});
  ASSERT_TRUE(Login(open, tlsPort, "user", "secret"));
  // Without overwrite_existing the copy would throw, as the target exists. Both files are replaced
  // before the signal, so the reload does not meet a certificate with the other one's key.
  fs::copy_file(second->certFile, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(second->keyFile, key, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Reload(broker, config.ToXml(), 1));

  TlsMqttClient next({.caFile = second->certFile});
  EXPECT_TRUE(Login(next, tlsPort, "user", "secret"));
  TlsMqttClient old({.caFile = first->certFile});
  EXPECT_FALSE(old.Connect(tlsPort)) << "the first certificate is still served";
  // The connection made before goes on under its own.
  ASSERT_TRUE(open.Send(PingReqPacket()));
  EXPECT_TRUE(open.ExpectRead(HexBytes("D0 00")));
}

// Each file fails to load; the users of the running configuration still
// decide, and the user the file adds is still refused.
TEST(Reload, AFileThatFailsToLoadChangesNothingAndSaysWhy) {
  BrokerProcess broker;
  auto cert = MakeTestCertificate(broker.ScratchDir());
  ASSERT_TRUE(cert);
  const std::uint16_t metricsPort = FreePort();
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  const std::uint16_t tlsPort = FreePort();
  config.tlsPort = std::to_string(tlsPort);
  config.tlsEnable = true;
  config.certPem = cert->certFile.string();
  config.keyPem = cert->keyFile.string();
  config.metrics = "127.0.0.1:" + std::to_string(metricsPort);
  broker.WriteConfig(config);
  ASSERT_TRUE(broker.StartListening());
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(config.plainPort));

  // The base of every bad file below. The added user is a valid change, so a file applied in part
  // would show as a login that is accepted.
  TestConfig withUser = config;
  withUser.users.push_back({"joining", "j01n"});
  TestConfig badKey = withUser;
  badKey.keyPem = cert->otherKeyFile.string();
  std::string badNumber = withUser.ToXml();
  // The 14 characters replaced are the 11 of the tag, the 2 digits and the next "<". If the
  // default were no longer 10, find would return npos and replace would throw.
  badNumber.replace(badNumber.find("<MaxClient>10<"), 14, "<MaxClient>ten<");
  std::string cut = withUser.ToXml();
  // Half the text lacks the closing tags. Its case gives an empty reason, so the parser's wording
  // is left open.
  cut.resize(cut.size() / 2);
  // Only a restart would use it, and that start would refuse it.
  TestConfig badMonitoring = withUser;
  badMonitoring.metrics = "localhost:" + std::to_string(metricsPort);
  const struct {
    const char* what;
    std::string xml;
    std::string why;
  } cases[] = {
      {"not XML to its end", cut, ""},
      {"a key of another certificate", badKey.ToXml(),
       "private key " + cert->otherKeyFile.string()},
      {"a number that is none", badNumber, "MaxClient"},
      {"a monitoring address that is no address", badMonitoring.ToXml(),
       "BrokerConfig/Ports/Metrics: invalid listen address"},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Reload(broker, c.xml, ++failures, kFailed));
    // For the third case the pattern is ".*Config reload failed: .*MaxClient.*; the running
    // configuration stays". The reason is part of a pattern, so a dot in a path matches any
    // character.
    EXPECT_TRUE(broker.WaitForLog(TextMatcher::LineMatching(
        std::string(".*") + kFailed + ".*" + c.why + ".*; the running configuration stays")));
    EXPECT_TRUE(LoginOnce(port, "user", "secret"));
    EXPECT_TRUE(LoginOnce(port, "joining", "j01n", kBadUserOrPassword));
    TlsMqttClient tls({.caFile = cert->certFile});
    EXPECT_TRUE(Login(tls, tlsPort, "user", "secret"));
  }
  const auto samples = Scrape(metricsPort);
  // One failure for each of the four cases, and the load at start counts as neither result.
  EXPECT_EQ(samples.at("hollenby_config_reloads_total{result=\"failed\"}"), 4);
  EXPECT_EQ(samples.at("hollenby_config_reloads_total{result=\"ok\"}"), 0);
  EXPECT_THAT(broker.LogText(), Not(HasSubstr(kReloaded)));

  // The file put right applies.
  ASSERT_TRUE(Reload(broker, withUser.ToXml(), 1));
  EXPECT_TRUE(LoginOnce(port, "joining", "j01n"));
}

TEST(Reload, APortChangeIsReportedAsNeedingARestartAndTheRestApplies) {
  BrokerProcess broker;
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  broker.WriteConfig(config);
  ASSERT_TRUE(broker.StartListening());
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(config.plainPort));

  TestConfig next = config;
  const std::uint16_t otherPort = FreePort();
  next.plainPort = std::to_string(otherPort);
  next.maxClient = config.maxClient + 1;
  next.users = {{"joining", "j01n"}};
  ASSERT_TRUE(Reload(broker, next.ToXml(), 1));
  // The log is read once, without waiting, after the result line has appeared. The two restart
  // notices therefore have to be written before that line.
  const std::string log = broker.LogText();
  EXPECT_THAT(log, HasSubstr("Config reload: BrokerConfig/Ports/Plain changed: takes effect after "
                             "a restart\n"));
  EXPECT_THAT(log, HasSubstr("Config reload: ClientConfig/MaxClient changed: takes effect after "
                             "a restart\n"));
  // The new users are in force on the old port, which shows that the waiting changes do not hold
  // back the rest.
  EXPECT_TRUE(LoginOnce(port, "joining", "j01n"));
  EXPECT_TRUE(LoginOnce(port, "user", "secret", kBadUserOrPassword));
  MqttClient other;
  EXPECT_FALSE(other.Connect(otherPort, std::chrono::seconds(1)));
}

// The CA file the reload names decides the next connection to the cloud.
TEST(Reload, ANewCaFileDecidesTheNextConnectionToTheCloud) {
  CloudGateway g;
  auto other = MakeTestCertificate(g.broker.ScratchDir());
  ASSERT_TRUE(other);
  // A certificate other than the cloud's own, so the broker cannot verify the cloud and the first
  // send fails.
  g.config.caFile = other->certFile.string();
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  ASSERT_TRUE(g.PublishAll(client, "plant/a", {"{\"n\":1}"}));
  ASSERT_TRUE(g.broker.WaitForLog("Error sending to AVEVA: "));

  TestConfig trusted = g.config;
  trusted.caFile = g.cloud.CaFile().string();
  ASSERT_TRUE(Reload(g.broker, trusted.ToXml(), 1));
  ASSERT_TRUE(g.PublishAll(client, "plant/a", {"{\"n\":2}"}));
  EXPECT_TRUE(g.broker.WaitForLog(SentLine("{\"n\":2}")));
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("takes effect after a restart")));
}

// The token cached under the old credentials is not used for the new ones;
// a reload that leaves them be keeps it.
TEST(Reload, NewCredentialsDropTheCachedToken) {
  CloudGateway g;
  ASSERT_TRUE(g.Start());
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  ASSERT_TRUE(g.PublishAll(client, "plant/a", {"{\"n\":1}"}));
  ASSERT_TRUE(g.broker.WaitForLog(SentLine("{\"n\":1}")));

  // Only the namespace changes, which the token does not depend on.
  TestConfig sameGrant = g.config;
  sameGrant.namespaceId = "other-namespace";
  ASSERT_TRUE(Reload(g.broker, sameGrant.ToXml(), 1));
  ASSERT_TRUE(g.PublishAll(client, "plant/a", {"{\"n\":2}"}));
  ASSERT_TRUE(g.broker.WaitForLog(SentLine("{\"n\":2}")));

  TestConfig newSecret = sameGrant;
  newSecret.clientSecret = "n3w-secret";
  ASSERT_TRUE(Reload(g.broker, newSecret.ToXml(), 2));
  ASSERT_TRUE(g.PublishAll(client, "plant/a", {"{\"n\":3}"}));
  // The first message fetched a token, the second reused it, and the third needs a new one. Had
  // the namespace reload dropped the token too, the second request would carry the old secret and
  // the check on its body would fail.
  ASSERT_TRUE(g.cloud.WaitForRequests("token", 2));

  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests);
  std::vector<std::string> tokenBodies;
  std::vector<std::string> paths;
  for (const CloudRequest& r : *requests) {
    if (r.kind == "token") tokenBodies.push_back(r.body);
    if (r.kind == "data") paths.push_back(r.path);
  }
  ASSERT_EQ(tokenBodies.size(), 2u);
  EXPECT_THAT(tokenBodies[0], HasSubstr("client-secret"));
  EXPECT_THAT(tokenBodies[1], HasSubstr("n3w-secret"));
  // Only the token request was waited for, so the third message's data request may or may not be
  // in the list yet.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_THAT(paths[0], HasSubstr("/namespace/"));
  EXPECT_THAT(paths[1], HasSubstr("/other-namespace/"));
}

}  // namespace
}  // namespace hollenby::test
