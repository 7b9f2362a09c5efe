// Where the broker's requests may go: redirects stay on https, the token
// request (which carries the client secret) stays on its own host, and a
// plain-HTTP endpoint is taken only on the loopback address. The stand-in
// cloud answers with redirects and also listens by plain HTTP, the place a
// downgrade would lead to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"
#include "robustness_support.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// The data path begins with a slash, so it can be joined directly to a base URL. Both upload tests
// publish to plant/temp, and this is the path on which a followed data redirect has to arrive.
constexpr const char* kDataPath =
    "/api/v1/Tenants/tenant/Namespaces/namespace/Streams/plant.temp/Data";

// The messages after the login line.
std::vector<std::string> MessagesAfterLogin(const BrokerProcess& broker) {
  auto messages = LogMessages(broker.LogText());
  auto login = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find(" Connected ") != std::string::npos;
  });
  // Without a login line the result is empty, because both iterators are then end(); stepping past
  // end() would be undefined. A missing login therefore shows up as a mismatch in the caller's
  // comparison.
  return {login == messages.end() ? login : login + 1, messages.end()};
}

// {https}: the stand-in's own address; {other}: the same server under the
// name localhost, which its certificate also names; {plain}: its plain-HTTP
// listener; {data}: the path of the upload's stream.
std::string Expand(std::string text, const FakeCloud& cloud) {
  // The table is built on each call because the addresses hold ports that exist only once the
  // cloud has started.
  const std::pair<std::string, std::string> names[] = {
      {"{https}", cloud.BaseUrl()},
      {"{other}", "https://localhost:" + std::to_string(cloud.Port())},
      {"{plain}", cloud.PlainBaseUrl()},
      {"{data}", kDataPath}};
  for (const auto& [name, value] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      // Continues behind the inserted text, so a value that contained its own placeholder could
      // not make the loop run forever. With "{plain}{data}" the {plain} pass leaves "{data}" in
      // place, and the later {data} pass completes the URL.
      at += value.size();
    }
  }
  return text;
}

// One redirect and its expected outcome. The location and the log lines may hold the placeholders
// that Expand fills in. The request counts include the request that was answered with the
// redirect, so 2 means it was followed and 1 means it was not.
struct RedirectCase {
  std::string name;
  std::string endpoint;  // whose first answer is a 307: "token" or "data"
  std::string location;
  std::vector<std::string> lines;  // the log after the login
  long tokenRequests;              // that reached the stand-in
  long dataRequests;
  long toOtherName;  // of those, sent to the name localhost
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RedirectCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

// The trailing m is the payload both upload tests publish; changing it there means changing it
// here.
const std::string kSent = " Sent to AVEVA | HTTP Status: 204 No Content | Payload: m";

class Redirect : public testing::TestWithParam<RedirectCase> {};

TEST_P(Redirect, IsFollowedOnlyWhereItIsSafe) {
  const RedirectCase& c = GetParam();
  CloudRig rig;
  ASSERT_TRUE(rig.StartCloud({.plain = true}));
  // With times at 1 only the first answer is the redirect, so a followed request gets the ordinary
  // answer instead of another redirect.
  const json answer = {{"status", 307}, {"location", Expand(c.location, rig.cloud)}, {"times", 1}};
  // Armed before the broker starts, so that its first token request cannot arrive ahead of the
  // redirect.
  ASSERT_TRUE(c.endpoint == "token" ? rig.cloud.AnswerToken(answer) : rig.cloud.AnswerData(answer));
  ASSERT_TRUE(rig.StartBroker());

  MqttClient client;
  ASSERT_TRUE(rig.Open(client, 4));
  ASSERT_TRUE(rig.Publish(client, 4, "plant/temp", "m"));
  std::vector<std::string> lines;
  for (const auto& line : c.lines) lines.push_back(Expand(line, rig.cloud));
  // Waiting for the last expected line means the earlier ones are in the log as well when the full
  // list is compared. The newline makes sure the line has been written to its end and is not just
  // the start of a longer one.
  ASSERT_TRUE(rig.broker.WaitForLog(lines.back() + "\n", 15s));
  EXPECT_THAT(MessagesAfterLogin(rig.broker), ElementsAreArray(lines));

  auto requests = rig.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  long tokens = 0, data = 0, toOtherName = 0;
  for (const auto& r : *requests) {
    EXPECT_EQ(r.scheme, "https") << r.kind << " " << r.path << " came by plain HTTP";
    (r.kind == "token" ? tokens : data)++;
    // Both names lead to the same server and port, so only the Host header shows which one the
    // broker used.
    if (r.Header("Host").starts_with("localhost:")) ++toOtherName;
  }
  EXPECT_EQ(tokens, c.tokenRequests);
  EXPECT_EQ(data, c.dataRequests);
  EXPECT_EQ(toOtherName, c.toOtherName);
  // Refused before anything was sent there, not after.
  auto stats = rig.cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  // Counts connections and not requests, so it also catches one that was opened and dropped before
  // a request was sent, which the loop above could not see.
  EXPECT_EQ(stats->plainConnections, 0);
}

// After the name, endpoint, location and log lines come the token, data and localhost counts.
// TokenOnItsOwnHostIsFollowed expects 2, 1, 0: the redirected token request, its repeat and the
// upload. DataToAnotherHttpsHostIsFollowed expects 1, 2, 1, as only the repeated upload goes to
// localhost. The names become test names, so they must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    CloudForwarding, Redirect,
    testing::Values(
        RedirectCase{
            "TokenToPlainHttpIsRefused",
            "token",
            "{plain}/token",
            {R"(token request failed: redirect to "{plain}/token" refused: not https)",
             R"( Failed to get token: redirect to "{plain}/token" refused: not https)", kSent},
            1,
            1,
            0},
        RedirectCase{"TokenToAnotherHostIsRefused",
                     "token",
                     "{other}/token",
                     {R"(token request failed: redirect to "{other}/token" refused: another )"
                      R"(scheme, host or port than the request's)",
                      R"( Failed to get token: redirect to "{other}/token" refused: another )"
                      R"(scheme, host or port than the request's)",
                      kSent},
                     1,
                     1,
                     0},
        RedirectCase{
            "TokenOnItsOwnHostIsFollowed", "token", "{https}/token?moved", {kSent}, 2, 1, 0},
        RedirectCase{"TokenRelativeIsFollowed", "token", "/token?moved", {kSent}, 2, 1, 0},
        RedirectCase{"DataToPlainHttpIsRefused",
                     "data",
                     "{plain}{data}",
                     {R"(Error sending to AVEVA: redirect to "{plain}{data}" refused: not https)"},
                     1,
                     1,
                     0},
        RedirectCase{
            "DataToAnotherHttpsHostIsFollowed", "data", "{other}{data}", {kSent}, 1, 2, 1}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Plain HTTP on the loopback address: a local stand-in or forwarding proxy.

class PlainLoopbackEndpoint : public testing::TestWithParam<std::string> {};

TEST_P(PlainLoopbackEndpoint, IsAcceptedAndUsed) {
  const std::string host = GetParam();
  CloudRig rig;
  // Starts the cloud directly instead of through rig.StartCloud, so rig.cloudPort stays 0 and the
  // URLs are set by hand to the plain listener.
  ASSERT_TRUE(rig.cloud.Start({.plain = true}));
  const std::string base = "http://" + host + ":" + std::to_string(rig.cloud.PlainPort());
  rig.config.tokenUrl = base + "/token";
  rig.config.baseUrl = base;
  rig.config.caFile = rig.cloud.CaFile().string();
  ASSERT_TRUE(rig.StartBroker());

  MqttClient client;
  ASSERT_TRUE(rig.Open(client, 5));
  ASSERT_TRUE(rig.Publish(client, 5, "plant/temp", "m"));
  ASSERT_TRUE(rig.broker.WaitForLog(kSent + "\n"));
  EXPECT_THAT(MessagesAfterLogin(rig.broker), ElementsAreArray({kSent}));

  auto requests = rig.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  // Has to be an ASSERT, since the checks below index the first two entries. Exactly two requests
  // also rules out a repeated token request or upload.
  ASSERT_EQ(requests->size(), 2u);
  for (const auto& r : *requests) EXPECT_EQ(r.scheme, "http") << r.kind;
  EXPECT_EQ((*requests)[0].kind, "token");
  EXPECT_EQ((*requests)[1].kind, "data");
}

INSTANTIATE_TEST_SUITE_P(CloudForwarding, PlainLoopbackEndpoint,
                         testing::Values("127.0.0.1", "localhost"), [](const auto& info) {
                           // Test names may not contain dots, so the address cannot serve as one.
                           // Every value but localhost maps to the same name; a third host needs a
                           // branch of its own.
                           return info.param == "localhost" ? std::string("Localhost")
                                                            : std::string("Ipv4Loopback");
                         });

// ---------------------------------------------------------------------------
// Any other endpoint without TLS stops the configuration from loading.

struct RefusedCase {
  std::string name;
  std::string tokenUrl;
  std::string baseUrl;
  std::string start;  // the message up to the line number
  std::string end;    // after it
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// Begins with the colon because it follows the line number directly in the message.
const std::string kPlainReason =
    ": plain http:// only to the loopback address (127.0.0.0/8, ::1, localhost); use https://";

class RefusedEndpoint : public testing::TestWithParam<RefusedCase> {};

// No cloud is started: the broker has to exit with status 1 while reading its configuration,
// leaving one log message that is also found on stderr.
TEST_P(RefusedEndpoint, StopsTheConfigurationFromLoading) {
  const RefusedCase& c = GetParam();
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.tokenUrl = c.tokenUrl;
  config.baseUrl = c.baseUrl;
  BrokerProcess broker;
  broker.WriteConfig(config);
  ASSERT_TRUE(broker.Start());
  auto status = broker.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "the broker kept running";
  EXPECT_EQ(*status, ExitStatus::Exited(1));

  const auto messages = LogMessages(broker.LogText());
  ASSERT_EQ(messages.size(), 1u) << broker.LogText();
  // The line number is left open by checking only the text on either side of it, so a change in
  // the layout of the written config does not break the test.
  const std::string prefix = "Failed to load config: " + c.start + " on line ";
  EXPECT_TRUE(messages[0].starts_with(prefix) && messages[0].ends_with(c.end))
      << messages[0] << "\nwanted: " << prefix << "N" << c.end;
  EXPECT_THAT(broker.StderrText(), HasSubstr(prefix));
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("MQTT Broker running")));
}

// The name 127.0.0.1.example.net begins like a loopback address but is an ordinary host name, so a
// check that compared only the beginning would let it through. The ftp case expects a different
// message, since there the scheme itself is unsupported.
INSTANTIATE_TEST_SUITE_P(
    CloudForwarding, RefusedEndpoint,
    testing::Values(
        RefusedCase{"PlainTokenUrl", "http://login.example/token", "",
                    R"(insecure URL "http://login.example/token" in ConnectConfig/TokenUrl)",
                    kPlainReason},
        RefusedCase{"PlainBaseUrl", "https://login.example/token",
                    "http://euno.datahub.connect.aveva.com",
                    R"(insecure URL "http://euno.datahub.connect.aveva.com" in )"
                    R"(ConnectConfig/BaseUrl)",
                    kPlainReason},
        RefusedCase{"PlainNameThatOnlyLooksLoopback", "https://login.example/token",
                    "http://127.0.0.1.example.net:8080",
                    R"(insecure URL "http://127.0.0.1.example.net:8080" in ConnectConfig/BaseUrl)",
                    kPlainReason},
        RefusedCase{"OtherScheme", "ftp://login.example/token", "",
                    R"(unsupported URL "ftp://login.example/token" in ConnectConfig/TokenUrl)",
                    ": the scheme must be https://"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hollenby::test
