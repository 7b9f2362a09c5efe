// Where the broker's requests may go: redirects stay on https, the token
// request (which carries the client secret) stays on its own host, and a
// plain-HTTP endpoint is taken only on the loopback address. The stand-in
// cloud answers with redirects and also listens by plain HTTP, the place a
// downgrade would lead to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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

// The tests publish on plant/temp, and the stream here is that topic with a dot for the slash, so
// topic and path have to change together.
constexpr const char* kDataPath =
    "/api/v1/Tenants/tenant/Namespaces/namespace/Streams/plant.temp/Data";

// The messages after the login line.
std::vector<std::string> MessagesAfterLogin(const BrokerProcess& broker) {
  auto messages = LogMessages(broker.LogText());
  // The login lines of MQTT 3.1.1 and of V5 both hold this word between spaces, so one search
  // serves both versions. The first match counts.
  auto login = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find(" Connected ") != std::string::npos;
  });
  // Without a login line the result is empty; stepping past end() would be undefined.
  return {login == messages.end() ? login : login + 1, messages.end()};
}

// {https}: the stand-in's own address; {other}: the same server under the
// name localhost, which its certificate also names; {plain}: its plain-HTTP
// listener; {data}: the path of the upload's stream.
std::string Expand(std::string text, const FakeCloud& cloud) {
  const std::pair<std::string, std::string> names[] = {
      {"{https}", cloud.BaseUrl()},
      {"{other}", "https://localhost:" + std::to_string(cloud.Port())},
      {"{plain}", cloud.PlainBaseUrl()},
      {"{data}", kDataPath}};
  // One pass per name: in "{plain}{data}" the third pass puts in the base URL and the fourth
  // appends the path. Text without a placeholder, such as "/token?moved", comes back unchanged.
  for (const auto& [name, value] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      // Going on behind the inserted value keeps the loop finite even if a value should contain
      // its own placeholder.
      at += value.size();
    }
  }
  return text;
}

struct RedirectCase {
  std::string name;
  // The test compares with "token" only; any other value redirects the data request.
  std::string endpoint;  // whose first answer is a 307: "token" or "data"
  std::string location;
  // Compared whole and in order. It must not be empty, since the test waits for the last entry.
  std::vector<std::string> lines;  // the log after the login
  long tokenRequests;              // that reached the stand-in
  long dataRequests;
  long toOtherName;  // of those, sent to the name localhost
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// struct's raw bytes.
void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

// The m at the end is the payload the tests publish, and the leading space belongs to the logged
// message.
const std::string kSent = " Sent to AVEVA | HTTP Status: 204 No Content | Payload: m";

class Redirect : public testing::TestWithParam<RedirectCase> {};

TEST_P(Redirect, IsFollowedOnlyWhereItIsSafe) {
  const RedirectCase& c = GetParam();
  CloudRig rig;
  // The plain listener is open for every row, so a wrong downgrade would find a server there and
  // be counted instead of just failing to connect.
  ASSERT_TRUE(rig.StartCloud({.plain = true}));
  // A 307 has the client repeat the same method and body at the new place. With times at 1 only
  // the first request is redirected; a followed one then gets the normal answer instead of going
  // round in a loop.
  const json answer = {{"status", 307}, {"location", Expand(c.location, rig.cloud)}, {"times", 1}};
  ASSERT_TRUE(c.endpoint == "token" ? rig.cloud.AnswerToken(answer) : rig.cloud.AnswerData(answer));
  ASSERT_TRUE(rig.StartBroker());

  MqttClient client;
  ASSERT_TRUE(rig.Open(client, 4));
  ASSERT_TRUE(rig.Publish(client, 4, "plant/temp", "m"));
  std::vector<std::string> lines;
  for (const auto& line : c.lines) lines.push_back(Expand(line, rig.cloud));
  // The last expected line marks the end of the upload. The newline makes sure it has been written
  // completely before the log is compared.
  ASSERT_TRUE(rig.broker.WaitForLog(lines.back() + "\n", 15s));
  // Order and number both count, so an extra error line fails the test as much as a missing one.
  EXPECT_THAT(MessagesAfterLogin(rig.broker), ElementsAreArray(lines));

  auto requests = rig.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  long tokens = 0, data = 0, toOtherName = 0;
  for (const auto& r : *requests) {
    EXPECT_EQ(r.scheme, "https") << r.kind << " " << r.path << " came by plain HTTP";
    (r.kind == "token" ? tokens : data)++;
    // {other} differs from {https} only in the host name, so the Host header is what tells a
    // request sent there from the rest.
    if (r.Header("Host").starts_with("localhost:")) ++toOtherName;
  }
  EXPECT_EQ(tokens, c.tokenRequests);
  EXPECT_EQ(data, c.dataRequests);
  EXPECT_EQ(toOtherName, c.toOtherName);
  // Refused before anything was sent there, not after.
  auto stats = rig.cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  // A connection that was opened and dropped without a request would not show in the request list,
  // hence this separate count.
  EXPECT_EQ(stats->plainConnections, 0);
}

// A followed redirect counts twice, once for the 307 and once for the repeat: a followed token
// redirect gives 2 token requests and 1 data request. A refused token redirect leaves 1 and 1,
// because the upload is still sent after the failed token request. Data may move to another https
// host, which the token request may not.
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
  ASSERT_TRUE(rig.cloud.Start({.plain = true}));
  // Built from the parameter so that the broker sees the very host spelling under test.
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
  // Fatal on a mismatch, because the checks below index both entries.
  ASSERT_EQ(requests->size(), 2u);
  for (const auto& r : *requests) EXPECT_EQ(r.scheme, "http") << r.kind;
  EXPECT_EQ((*requests)[0].kind, "token");
  EXPECT_EQ((*requests)[1].kind, "data");
}

INSTANTIATE_TEST_SUITE_P(CloudForwarding, PlainLoopbackEndpoint,
                         testing::Values("127.0.0.1", "localhost"), [](const auto& info) {
                           // GoogleTest does not allow dots in test names, so the address cannot
                           // serve as one. A third host would need its own branch, as duplicate
                           // names are refused.
                           return info.param == "localhost" ? std::string("Localhost")
                                                            : std::string("Ipv4Loopback");
                         });

// ---------------------------------------------------------------------------
// Proxy variables: loopback endpoints are reached directly, never through the
// proxy, which would receive the client secret and the token.

// A proxy on 127.0.0.2 (loopback, another address): counts the connections
// it accepts and keeps the bodies of the requests it is handed, answering
// each with 502.
class ProxyStandIn {
 public:
  ProxyStandIn() {
    // The server takes ownership of the queue it gets from this factory.
    server_.new_task_queue = [this] { return new CountingQueue(connections_); };
    // Only POST requests get here. An https client asks a proxy for a tunnel with CONNECT, which
    // would show in the connection count alone.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the pool's threads while the test may be reading through Bodies().
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
      }
      res.status = 502;
    });
    // Binding before the thread starts means Url() is valid once the constructor returns. If it
    // fails, port_ is not positive, no thread is started and listening() is false.
    port_ = server_.bind_to_any_port("127.0.0.2");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ProxyStandIn() {
    // Stopping makes listen_after_bind() return, so the join can finish. Both happen before the
    // members that the handlers use are destroyed.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ProxyStandIn(const ProxyStandIn&) = delete;
  ProxyStandIn& operator=(const ProxyStandIn&) = delete;

  bool listening() const { return port_ > 0; }
  std::string Url() const { return "http://127.0.0.2:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // Wraps the library's thread pool to see each connection, even one that never delivers a full
  // request.
  struct CountingQueue : httplib::TaskQueue {
    explicit CountingQueue(std::atomic<int>& n) : pool(2), count(n) {}
    void enqueue(std::function<void()> fn) override {
      ++count;  // one task per accepted connection
      pool.enqueue(std::move(fn));
    }
    // Has to be passed on, or the pool's threads would not be ended and joined.
    void shutdown() override { pool.shutdown(); }
    httplib::ThreadPool pool;
    std::atomic<int>& count;
  };

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

struct ProxyCase {
  std::string name;
  bool plain;  // the endpoints by plain HTTP on 127.0.0.1, else by https
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ProxyVariables : public testing::TestWithParam<ProxyCase> {};

// Points the proxy variables at a listener that really accepts connections, so a broker that used
// them would be noticed, and runs the same upload by plain HTTP and by https.
TEST_P(ProxyVariables, NeverCarryLoopbackTraffic) {
  const ProxyCase& c = GetParam();
  // Declared before the rig, so it is destroyed after it and listens for as long as the broker can
  // run.
  ProxyStandIn proxy;
  ASSERT_TRUE(proxy.listening());
  CloudRig rig;
  ASSERT_TRUE(rig.cloud.Start({.plain = c.plain}));
  const std::string base = c.plain ? rig.cloud.PlainBaseUrl() : rig.cloud.BaseUrl();
  rig.config.tokenUrl = base + "/token";
  rig.config.baseUrl = base;
  rig.config.caFile = rig.cloud.CaFile().string();
  rig.broker.WriteConfig(rig.config);
  // Programs differ in which spelling they read, so both are set.
  StartOptions options{.env = {{"HTTP_PROXY", proxy.Url()},
                               {"http_proxy", proxy.Url()},
                               {"HTTPS_PROXY", proxy.Url()},
                               {"https_proxy", proxy.Url()},
                               {"ALL_PROXY", proxy.Url()},
                               {"NO_PROXY", ""},
                               {"no_proxy", ""}}};
  ASSERT_TRUE(rig.broker.StartListening(options));
  // Waiting here keeps this start-up line from landing behind the login line, where it would upset
  // the exact comparison below.
  ASSERT_TRUE(rig.broker.WaitForLog("TLS disabled in config, skipping TLS listener\n"));

  MqttClient client;
  ASSERT_TRUE(rig.Open(client, 4));
  ASSERT_TRUE(rig.Publish(client, 4, "plant/temp", "m"));
  // Any outcome ends the wait, so a failed upload shows up as a difference in the log lines rather
  // than as a timeout.
  ASSERT_TRUE(rig.broker.WaitForLog(
      TextMatcher::LineMatching("Sent to AVEVA|Failed to send to AVEVA|Error sending to AVEVA"),
      15s));
  EXPECT_THAT(MessagesAfterLogin(rig.broker), ElementsAreArray({kSent}));

  EXPECT_EQ(proxy.Connections(), 0);
  for (const auto& body : proxy.Bodies()) {
    EXPECT_THAT(body, Not(HasSubstr(rig.config.clientSecret)));
  }
  auto requests = rig.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].kind, "token");
  // Shows that this request does carry the secret, without which the proxy checks above would
  // prove little.
  EXPECT_THAT((*requests)[0].body, HasSubstr("client_secret="));
  EXPECT_EQ((*requests)[1].kind, "data");
  for (const auto& r : *requests) EXPECT_EQ(r.scheme, c.plain ? "http" : "https") << r.kind;
}

INSTANTIATE_TEST_SUITE_P(CloudForwarding, ProxyVariables,
                         testing::Values(ProxyCase{"PlainLoopbackEndpoint", true},
                                         ProxyCase{"HttpsLoopbackEndpoint", false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Any other endpoint without TLS stops the configuration from loading.

struct RefusedCase {
  std::string name;
  std::string tokenUrl;
  std::string baseUrl;
  // The message is split in two because the line number between the parts depends on how the
  // configuration is written out.
  std::string start;  // the message up to the line number
  std::string end;    // after it
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

const std::string kPlainReason =
    ": plain http:// only to the loopback address (127.0.0.0/8, ::1, localhost); use https://";

class RefusedEndpoint : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedEndpoint, StopsTheConfigurationFromLoading) {
  const RefusedCase& c = GetParam();
  TestConfig config;
  // A free port rules out a taken one as the reason for the broker's exit.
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
  // Exactly one message, so the refusal is all that was logged.
  ASSERT_EQ(messages.size(), 1u) << broker.LogText();
  const std::string prefix = "Failed to load config: " + c.start + " on line ";
  // Checks both ends and leaves the number open: the prefix stops after "on line " and the end
  // begins with the colon.
  EXPECT_TRUE(messages[0].starts_with(prefix) && messages[0].ends_with(c.end))
      << messages[0] << "\nwanted: " << prefix << "N" << c.end;
  EXPECT_THAT(broker.StderrText(), HasSubstr(prefix));
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("MQTT Broker running")));
}

// The BaseUrl rows have an https token URL, so that only the address under test can be refused. In
// 127.0.0.1.example.net the loopback address is just the start of a DNS name, which catches a
// check that compares prefixes. A scheme other than http gets the "unsupported" text instead of
// "insecure".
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
