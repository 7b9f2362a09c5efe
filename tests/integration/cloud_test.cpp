// Cloud forwarding end to end: MQTT clients publish to the real broker, and
// tools/fake_cloud stands in for the token endpoint and the stream data
// endpoint over HTTPS with a CA of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::Matcher;
using testing::Not;
using testing::StartsWith;

// Recognises the lines that end an upload attempt, by how they start; the leading blank in some of
// them is part of the message. Token failures are not among them, because the upload still goes
// out after one and gets a line of its own.
bool IsUploadOutcome(const std::string& message) {
  for (std::string_view start :
       {" Sent to AVEVA", "Unauthorized.", " Stream not found", " Failed to send to AVEVA",
        "Error sending to AVEVA:", "Error creating request:"}) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

// Keeps the recorded order, so data[i] in a test is the i-th data request the cloud received.
std::vector<CloudRequest> OfKind(const std::vector<CloudRequest>& requests, std::string_view kind) {
  std::vector<CloudRequest> out;
  std::copy_if(requests.begin(), requests.end(), std::back_inserter(out),
               [&](const CloudRequest& r) { return r.kind == kind; });
  return out;
}

// The broker wired to a fake cloud, with MQTT clients for it.
class Gateway : public CloudGateway {
 public:
  // Connects and completes the handshake.
  testing::AssertionResult Open(MqttClient& client, int level, const std::string& password,
                                const std::string& clientId = "test-client") {
    if (auto connected = client.Connect(Port()); !connected) return connected;
    ConnectPacket connect;
    connect.level = static_cast<std::uint8_t>(level);
    connect.clientId = clientId;
    // No keep alive, so the broker has no idle timeout to enforce while a test waits many seconds
    // for a line.
    connect.keepAlive = 0;
    connect.user = config.users.front().name;
    connect.password = password;
    if (auto sent = client.Send(connect.Encode()); !sent) return sent;
    // The second byte is the length of what follows: 6 at level 5, where the answer carries
    // properties, and 2 at level 4. The match is on exact bytes, so a change to the properties the
    // broker announces breaks every level 5 login here.
    return client.ExpectRead(level == 5 ? HexBytes("20 06 00 00 03 22 04 00")
                                        : HexBytes("20 02 00 00"));
  }
  // These two overloads hide CloudGateway::Open, so a Gateway cannot be opened with just a client
  // and a client id.
  testing::AssertionResult Open(MqttClient& client, int level) {
    return Open(client, level, config.users.front().password);
  }

  testing::AssertionResult Publish(MqttClient& client, int level, const std::string& topic,
                                   const std::string& payload) {
    // The namespace is needed: inside the class the plain name finds this member and not the free
    // function that builds the packet.
    return client.Send(test::Publish(level, topic, payload));
  }

  testing::AssertionResult WaitForMessage(const std::string& message, std::size_t count = 1,
                                          Deadline deadline = 10s) {
    // Compares whole messages, so the expected text has to include its leading blank and its
    // escapes.
    return broker.WaitForLog(HasMessage(message, count), deadline);
  }

  // A snapshot of the log at the time of the call. Wait for the line that matters first, or it may
  // be missing from the result.
  std::vector<std::string> Messages() const { return LogMessages(broker.LogText()); }

  // In log order and with repeats, so that comparing with a single expected element also proves
  // that no upload was logged twice.
  std::vector<std::string> UploadOutcomes() const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (IsUploadOutcome(m)) out.push_back(m);
    }
    return out;
  }

  // The messages after the first one that holds `text`.
  std::vector<std::string> MessagesAfter(std::string_view text) const {
    auto messages = Messages();
    auto it = std::find_if(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.find(text) != m.npos; });
    // Without the test for end(), adding 1 would step past the end of the vector. When nothing
    // matches, the result is empty, and so it is when the match is the last message.
    return {it == messages.end() ? it : it + 1, messages.end()};
  }
};

// ---------------------------------------------------------------------------
// One publish, one request: the exact request that reaches the data endpoint.

struct RequestCase {
  // Becomes part of the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  std::string name;
  int level;
  std::string topic;
  std::string payload;
  std::string stream;            // the decoded stream name
  std::string streamPath;        // as it stands in the path
  // Defaults to the payload, which works because members are initialised in the order they are
  // declared. It has to stay below `payload`.
  std::string logged = payload;  // the payload as the log shows it
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

// Six cases at each of two levels, twelve in all; the level in the name keeps them apart. Both
// levels expect the same request, since the protocol version must not show in what the cloud gets.
std::vector<RequestCase> RequestCases() {
  std::vector<RequestCase> cases;
  for (int level : {4, 5}) {
    const std::string L = "Level" + std::to_string(level);
    cases.push_back({L + "JsonObject", level, "plant/line1/temp", R"({"temp":21.5,"unit":"C"})",
                     "plant.line1.temp", "plant.line1.temp"});
    // Two steps are traced here: each '/' of the topic becomes '.', and then the name is
    // percent-encoded, so "site 1/a" gives "site 1.a" and "site%201.a". The payload holds two
    // objects, which the added brackets turn into an array of two.
    cases.push_back({L + "ReservedCharactersInTopic", level, "site 1/a?b#c%d/e",
                     R"({"v":1},{"v":2})", "site 1.a?b#c%d.e", "site%201.a%3Fb%23c%25d.e"});
    // With nothing between the brackets the body is "[]".
    cases.push_back({L + "EmptyPayload", level, "plant/empty", "", "plant.empty", "plant.empty"});
    // Streams "." and "..": escaped, or the path would lose its stream.
    cases.push_back({L + "TopicSlashAlone", level, "/", "1", ".", "%2E"});
    cases.push_back({L + "TopicTwoSlashes", level, "//", "2", "..", "%2E%2E"});
    // The NUL is escaped in the log line, the other bytes are not; the upload
    // carries them all as they are.
    cases.push_back({L + "BinaryPayload", level, "raw/bytes",
                     std::string("\x00\xff\xfe \xc3\xa9\"]", 8), "raw.bytes", "raw.bytes",
                     "\\x00\xff\xfe \xc3\xa9\"]"});
  }
  return cases;
}

class ExactRequest : public testing::TestWithParam<RequestCase> {};

// The order of the set-up matters: the cloud has to run before its answer can be fixed, and the
// answer has to stand before the broker can ask for a token.
TEST_P(ExactRequest, ReachesTheStreamDataEndpoint) {
  const RequestCase& c = GetParam();
  Gateway g;
  // Every value goes into the path as one segment.
  g.config.tenantId = "Tenant 1 \xc3\xbc";
  // Made of characters that need no percent-encoding and must arrive unchanged, in contrast to the
  // tenant above, whose blank and two-byte letter become %20 and %C3%BC.
  g.config.namespaceId = "Data_NS-1.~";
  ASSERT_TRUE(g.StartCloud());
  ASSERT_TRUE(g.cloud.AnswerToken(
      {{"body", R"({"access_token":"tok-Exact.Request_1","expires_in":3600})"}}));
  ASSERT_TRUE(g.StartBroker());

  MqttClient client;
  ASSERT_TRUE(g.Open(client, c.level));
  ASSERT_TRUE(g.Publish(client, c.level, c.topic, c.payload));
  // The cloud records a request before it answers, and this line is logged after the answer, so
  // the record read below is complete.
  ASSERT_TRUE(g.WaitForMessage(SentLine(c.logged)));

  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  auto data = OfKind(*requests, "data");
  // An assertion and not an expectation, because data[0] is read right after it.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(OfKind(*requests, "token").size(), 1u);
  EXPECT_EQ(data[0].method, "POST");
  EXPECT_EQ(data[0].path, "/api/v1/Tenants/Tenant%201%20%C3%BC/Namespaces/Data_NS-1.~/Streams/" +
                              c.streamPath + "/Data");
  EXPECT_EQ(data[0].stream, c.stream);
  EXPECT_EQ(data[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(data[0].Header("Authorization"), "Bearer tok-Exact.Request_1");
  // The payload is wrapped and not parsed: even the binary case, which is no valid JSON, must
  // arrive byte for byte.
  EXPECT_EQ(data[0].body, "[" + c.payload + "]");
  EXPECT_THAT(g.UploadOutcomes(), ElementsAre(SentLine(c.logged)));
}

INSTANTIATE_TEST_SUITE_P(CloudForwarding, ExactRequest, testing::ValuesIn(RequestCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The token: requested once and reused, or anew by the expiry rule.

TEST(CloudForwarding, OneTokenServesTwentyUploads) {
  Gateway g;
  // The blank shows the form encoding: it must arrive as "scope=api+read".
  g.config.scope = "api read";
  // The endpoint checks the credentials and hands out a random token.
  ASSERT_TRUE(g.Start());

  MqttClient client;
  ASSERT_TRUE(g.Open(client, 5));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(g.Publish(client, 5, "meter/a", "{\"n\":" + std::to_string(i) + "}"));
  }
  // Waiting for the last payload is enough, since uploads of one connection go out in the order of
  // their publishes. The loop at the end checks that order.
  ASSERT_TRUE(g.WaitForMessage(SentLine("{\"n\":19}")));

  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  auto tokens = OfKind(*requests, "token");
  auto data = OfKind(*requests, "data");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].path, "/token");
  EXPECT_EQ(tokens[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].body,
            "client_id=client-id&client_secret=client-secret&grant_type=client_credentials"
            "&scope=api+read");
  ASSERT_EQ(data.size(), 20u);
  const std::regex bearer("^Bearer [0-9a-f]{48}$");
  EXPECT_TRUE(std::regex_match(data[0].Header("Authorization"), bearer))
      << data[0].Header("Authorization");
  for (std::size_t i = 0; i < data.size(); ++i) {
    // One token request alone would not show that the token was kept for all uploads, so each
    // header is compared with the first.
    EXPECT_EQ(data[i].Header("Authorization"), data[0].Header("Authorization")) << "upload " << i;
    EXPECT_EQ(data[i].body, "[{\"n\":" + std::to_string(i) + "}]");
  }
}

struct LifetimeCase {
  std::string name;
  std::string tokenBody;
  // Either 1, when the token is kept, or kUploads, when each upload fetches its own.
  std::size_t tokenRequests;  // for kUploads uploads
  std::string authorization;
};

void PrintTo(const LifetimeCase& c, std::ostream* out) { *out << c.name; }

// The test below spells out the token and data pairs for four uploads, so its list has to change
// along with this number.
constexpr int kUploads = 4;

class TokenLifetime : public testing::TestWithParam<LifetimeCase> {};

// Finds out from the number of token requests whether the broker took the token as still usable.
// The lifetimes 3600 and 3570 lie on either side of the limit: the first gives 1 request for four
// uploads, the second 4, although hardly any time has passed.
TEST_P(TokenLifetime, DecidesWhenTheTokenIsFetchedAgain) {
  const LifetimeCase& c = GetParam();
  Gateway g;
  ASSERT_TRUE(g.StartCloud());
  ASSERT_TRUE(g.cloud.AnswerToken({{"body", c.tokenBody}}));
  ASSERT_TRUE(g.StartBroker());

  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(g.Publish(client, 4, "t", std::to_string(i)));
  }
  ASSERT_TRUE(g.WaitForMessage(SentLine(std::to_string(kUploads - 1))));

  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  EXPECT_EQ(OfKind(*requests, "token").size(), c.tokenRequests);
  // Each token request comes right before the upload it serves.
  std::vector<std::string> kinds;
  for (const auto& r : *requests) kinds.push_back(r.kind);
  // With a kept token the count says enough; with one fetch per upload the order must show as well
  // that no fetch was made early or late.
  if (c.tokenRequests == static_cast<std::size_t>(kUploads)) {
    EXPECT_THAT(kinds,
                ElementsAre("token", "data", "token", "data", "token", "data", "token", "data"));
  }
  auto data = OfKind(*requests, "data");
  ASSERT_EQ(data.size(), static_cast<std::size_t>(kUploads));
  // Also holds for the answer without a token, where the expected value is the bare word "Bearer".
  for (const auto& d : data) EXPECT_EQ(d.Header("Authorization"), c.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    CloudForwarding, TokenLifetime,
    testing::Values(LifetimeCase{"Lifetime3600IsCached",
                                 R"({"access_token":"tok-L","expires_in":3600})", 1,
                                 "Bearer tok-L"},
                    LifetimeCase{"Lifetime3570IsFetchedForEveryUpload",
                                 R"({"access_token":"tok-L","expires_in":3570})", kUploads,
                                 "Bearer tok-L"},
                    LifetimeCase{"NoLifetimeIsFetchedForEveryUpload", R"({"access_token":"tok-L"})",
                                 kUploads, "Bearer tok-L"},
                    // The broker sends "Bearer " with nothing after it; the stand-in's HTTP
                    // parser drops trailing blanks of a header value, as HTTP allows.
                    LifetimeCase{"NoAccessTokenGivesAnEmptyBearerAndIsFetchedAgain",
                                 R"({"expires_in":3600})", kUploads, "Bearer"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A token that cannot be had: the failure is logged, the upload still goes out.

struct TokenFailureCase {
  std::string name;
  // Runs before the broker starts, so it may still change the config, and it has to start the
  // gateway's own cloud itself. `other` is a second cloud that stays unstarted unless the case
  // needs it.
  std::function<testing::AssertionResult(Gateway&, FakeCloud& other)> setup;
  // For the first message after the login. It is a matcher because the causes from TLS, the
  // network or the JSON parser end in text that is not fixed here.
  Matcher<const std::string&> firstLine;
};

void PrintTo(const TokenFailureCase& c, std::ostream* out) { *out << c.name; }

class TokenFailure : public testing::TestWithParam<TokenFailureCase> {};

TEST_P(TokenFailure, IsLoggedAndTheUploadStillGoesOut) {
  const TokenFailureCase& c = GetParam();
  Gateway g;
  FakeCloud other;
  ASSERT_TRUE(c.setup(g, other));
  ASSERT_TRUE(g.StartBroker());

  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  ASSERT_TRUE(g.Publish(client, 4, "a/b", "first"));
  ASSERT_TRUE(g.WaitForMessage(SentLine("first"), 1, 20s));
  // Skips the start-up and login lines. ElementsAre allows no further message, so a cause logged
  // twice would fail here.
  EXPECT_THAT(g.MessagesAfter(" Connected "),
              ElementsAre(c.firstLine, StartsWith(" Failed to get token: "), SentLine("first")));

  // Nothing was cached: the next upload gets no token either.
  ASSERT_TRUE(g.Publish(client, 4, "a/b", "second"));
  ASSERT_TRUE(g.WaitForMessage(SentLine("second"), 1, 20s));
  auto failures = g.Messages();
  // One notice for each of the two uploads, which shows that the second one tried again.
  EXPECT_EQ(
      std::count_if(failures.begin(), failures.end(),
                    [](const std::string& m) { return m.starts_with(" Failed to get token: "); }),
      2);

  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  auto data = OfKind(*requests, "data");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].Header("Authorization"), "Bearer");  // "Bearer " on the wire
  EXPECT_EQ(data[0].body, "[first]");
  EXPECT_EQ(data[1].body, "[second]");
}

INSTANTIATE_TEST_SUITE_P(
    CloudForwarding, TokenFailure,
    testing::Values(
        TokenFailureCase{"Endpoint401",
                         [](Gateway& g, FakeCloud&) {
                           // The endpoint refuses credentials that are not its own.
                           g.config.clientSecret = "not-the-secret";
                           // Started with default options, the cloud expects "client-secret" and
                           // so answers the changed one with 401.
                           return g.StartCloud();
                         },
                         R"(token endpoint returned 401 Unauthorized: {"error":"invalid_client"})"},
        TokenFailureCase{
            "Endpoint500",
            [](Gateway& g, FakeCloud&) {
              // The answer is set through the running cloud's control API, so the cloud has to be
              // up first.
              if (auto up = g.StartCloud(); !up) return up;
              return g.cloud.AnswerToken({{"status", 500}, {"body", "down for maintenance"}});
            },
            "token endpoint returned 500 Internal Server Error: down for maintenance"},
        TokenFailureCase{"AnswerNotJson",
                         [](Gateway& g, FakeCloud&) {
                           if (auto up = g.StartCloud(); !up) return up;
                           return g.cloud.AnswerToken({{"body", "<html>no</html>"}});
                         },
                         StartsWith("decode token response: ")},
        TokenFailureCase{"EndpointUnreachable",
                         [](Gateway& g, FakeCloud&) {
                           // A port that nothing listens on any more.
                           auto closed = Listen();
                           if (!closed) return testing::AssertionFailure() << "no port";
                           g.config.tokenUrl =
                               "https://127.0.0.1:" + std::to_string(closed->port) + "/token";
                           // StartCloud fills in only an empty tokenUrl, so the address set above
                           // stays in place.
                           return g.StartCloud();
                         },
                         StartsWith("token request failed: ")},
        TokenFailureCase{"EndpointCertificateNotTrusted",
                         [](Gateway& g, FakeCloud& other) {
                           if (auto up = other.Start({.untrusted = true}); !up) return up;
                           // CaFile still comes from the gateway's own cloud, so the broker has no
                           // CA that vouches for this endpoint.
                           g.config.tokenUrl = other.TokenUrl();
                           return g.StartCloud();
                         },
                         StartsWith("token request failed: ")}),
    [](const auto& info) { return info.param.name; });

// A token endpoint that takes the request and never answers. Messages
// published together wait for one token request and fail together when its
// 10 s run out, not one after another at 10, 20 and 30 s with a request each.
TEST(CloudForwarding, AStalledTokenEndpointFailsWaitingUploadsTogether) {
  constexpr std::size_t kClients = 3;
  Gateway g;
  ASSERT_TRUE(g.StartCloud());
  ASSERT_TRUE(g.cloud.AnswerToken({{"hang", true}}));
  ASSERT_TRUE(g.StartBroker());
  MqttClient clients[kClients];
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(g.Open(clients[i], 4, g.config.users.front().password, "c" + std::to_string(i)));
  }
  // Taken before the first publish, so the time measured below cannot come out shorter than the
  // token request itself.
  const auto published = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(g.Publish(clients[i], 4, "a/b", "m" + std::to_string(i)));
  }

  // Builds a matcher that is satisfied once `count` or more notices are in the log. The inner
  // lambda copies `count`, because the matcher is used after this function has returned.
  auto tokenFailures = [](std::size_t count) {
    return TextMatcher::Where(
        [count](std::string_view log) {
          auto messages = LogMessages(log);
          return static_cast<std::size_t>(
                     std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
                       return m.starts_with(" Failed to get token: ");
                     })) >= count;
        },
        std::to_string(count) + " lines \" Failed to get token: ...\"");
  };
  // Twice the 10 s limit of the token request, so a slow machine does not fail the test. The
  // shorter wait after it is the real check: failures in sequence would need another 10 s for the
  // second.
  ASSERT_TRUE(g.broker.WaitForLog(tokenFailures(1), 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - published, 9s);  // the request's time limit
  // The others come with the first, not one time limit later each.
  ASSERT_TRUE(g.broker.WaitForLog(tokenFailures(kClients), 3s));
  // Having no token does not hold the messages back: each of them still gets its own upload and
  // success line.
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(g.WaitForMessage(SentLine("m" + std::to_string(i))));
  }

  auto messages = g.Messages();
  // The cause is logged once, for the one shared request, while the notice appears once per
  // waiting message.
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.starts_with("token request failed: "); }),
      1);
  auto stats = g.cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  // Three messages cost one token request and three data requests.
  EXPECT_EQ(stats->tokenRequests, 1);
  EXPECT_EQ(stats->dataRequests, static_cast<long>(kClients));
}

// ---------------------------------------------------------------------------
// The data endpoint's answer decides the line.

struct StatusCase {
  // Also gives the test its name, as in Status404, so each status can appear once in the list.
  int status;
  std::string body;  // the response body
  // The complete message, with both the answer's body and the payload where the outcome shows
  // them.
  std::string line;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.status; }

class DataStatus : public testing::TestWithParam<StatusCase> {};

// Sets one fixed answer and checks the one line it leads to, then publishes again to show that the
// MQTT connection outlives the failure.
TEST_P(DataStatus, GivesItsLine) {
  const StatusCase& c = GetParam();
  Gateway g;
  g.config.tenantId = "T1";
  g.config.namespaceId = "N1";
  // Differs from the stream made from the topic, plant.temp, so the 404 case shows which of the
  // two the line names: the configured one.
  g.config.streamId = "Configured.Stream";
  ASSERT_TRUE(g.StartCloud());
  ASSERT_TRUE(g.cloud.AnswerData({{"status", c.status}, {"body", c.body}}));
  ASSERT_TRUE(g.StartBroker());

  MqttClient client;
  ASSERT_TRUE(g.Open(client, 5));
  ASSERT_TRUE(g.Publish(client, 5, "plant/temp", R"({"t":1})"));
  ASSERT_TRUE(g.WaitForMessage(c.line));
  EXPECT_THAT(g.UploadOutcomes(), ElementsAre(c.line));
  // A failed upload leaves the connection open for the next message.
  ASSERT_TRUE(g.Publish(client, 5, "plant/temp", R"({"t":2})"));
  // The total of both publishes. The second answer is the same as the first, so the cloud's record
  // is checked here instead of the log.
  ASSERT_TRUE(g.cloud.WaitForRequests("data", 2));
}

// Just 200 and 204 count as delivered. 201 is in the list because it is a 2xx status that is still
// reported as a failure.
INSTANTIATE_TEST_SUITE_P(
    CloudForwarding, DataStatus,
    testing::Values(
        StatusCase{204, "", R"( Sent to AVEVA | HTTP Status: 204 No Content | Payload: {"t":1})"},
        StatusCase{200, "ok", R"( Sent to AVEVA | HTTP Status: 200 OK | Payload: {"t":1})"},
        StatusCase{201, "made",
                   R"( Failed to send to AVEVA | HTTP Status: 201 Created | Response: made | )"
                   R"(Payload: {"t":1})"},
        StatusCase{401, "who",
                   R"(Unauthorized. Check client credentials or token. HTTP Status: )"
                   R"(401 Unauthorized | Payload: {"t":1})"},
        StatusCase{404, "no such stream",
                   R"( Stream not found: T1/N1/Configured.Stream | HTTP Status: 404 Not Found | )"
                   R"(Response: no such stream | Payload: {"t":1})"},
        StatusCase{500, "boom",
                   R"( Failed to send to AVEVA | HTTP Status: 500 Internal Server Error | )"
                   R"(Response: boom | Payload: {"t":1})"}),
    [](const auto& info) { return "Status" + std::to_string(info.param.status); });

// ---------------------------------------------------------------------------
// Text from clients and the cloud cannot forge or split a log line; the cloud
// still gets the payload's exact bytes.

struct InjectionCase {
  std::string name;
  std::string text;    // as the topic's last level and as the payload
  // Holds for both places where the text is logged, the topic and the payload.
  std::string logged;  // as the log shows it
};

void PrintTo(const InjectionCase& c, std::ostream* out) { *out << c.name; }

class LogIntegrity : public testing::TestWithParam<InjectionCase> {};

// Sends one text by two routes into the log, as topic and as payload, and checks that each gives a
// single line with the controls escaped. The cloud's record shows that the escaping is done for
// the log alone.
TEST_P(LogIntegrity, OutsideTextGivesExactlyOneEscapedLine) {
  const InjectionCase& c = GetParam();
  Gateway g;
  ASSERT_TRUE(g.StartCloud());
  ASSERT_TRUE(g.StartBroker());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 5));
  // The topic alias makes the broker log the topic in a line of its own, "Mapped alias 1 -> ...".
  // Without it the topic's text would not be put to the test.
  ASSERT_TRUE(client.Send(test::Publish(5, "t/" + c.text, c.text, property::TopicAlias(1))));
  ASSERT_TRUE(g.cloud.WaitForRequests("data", 1));
  const std::string sent = " Sent to AVEVA | HTTP Status: 204 No Content | Payload: " + c.logged;
  ASSERT_TRUE(g.WaitForMessage(sent));

  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests.ok());
  const auto data = std::find_if(requests->begin(), requests->end(),
                                 [](const CloudRequest& r) { return r.kind == "data"; });
  ASSERT_NE(data, requests->end());
  // The raw text, not `logged`: a line feed has to reach the cloud as a line feed.
  EXPECT_EQ(data->body, "[" + c.text + "]");

  const auto messages = g.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Mapped alias 1 -> t/" + c.logged), 1);
  // Counts by the start of the line, so a forged delivery line would be found whatever payload it
  // claims.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with(" Sent to AVEVA"); }),
            1);
  // A raw line feed would leave the rest of the text as a line without a time stamp. The forged
  // case brings its own stamp and would slip through here; the count above is what catches it.
  for (const auto& m : messages) EXPECT_THAT(m, Not(StartsWith("(no time stamp)")));
}

// Tabs and backslashes stay as they are. A real line feed and a typed backslash with an n are
// therefore both shown as a\nb, so the exact bytes cannot be worked out from the log.
INSTANTIATE_TEST_SUITE_P(
    CloudForwarding, LogIntegrity,
    testing::Values(
        InjectionCase{"LineFeed", "a\nb", R"(a\nb)"},
        InjectionCase{"CarriageReturn", "a\rb", R"(a\rb)"},
        InjectionCase{"CrLf", "a\r\nb", R"(a\r\nb)"},
        InjectionCase{"Nul", std::string("a\0b", 3), R"(a\x00b)"},
        InjectionCase{"Escape", "\x1b[2J", R"(\x1b[2J)"},
        InjectionCase{"Delete", "a\x7f", R"(a\x7f)"}, InjectionCase{"TabStays", "a\tb", "a\tb"},
        InjectionCase{"BackslashStays", R"(a\nb)", R"(a\nb)"},
        InjectionCase{"ForgedDelivery",
                      "{\"a\":1}\n2026/12/15 13:00:00.000000  Sent to AVEVA | HTTP Status: 204 No "
                      "Content | Payload: FORGED",
                      R"({"a":1}\n2026/12/15 13:00:00.000000  Sent to AVEVA | HTTP Status: 204 No )"
                      R"(Content | Payload: FORGED)"}),
    [](const auto& info) { return info.param.name; });

TEST(CloudForwarding, AnAnswerBodyWithLineFeedsGivesOneLine) {
  Gateway g;
  ASSERT_TRUE(g.StartCloud());
  // Text from the cloud takes the same way into the log as text from clients, with CR LF, a lone
  // LF and one at the very end.
  ASSERT_TRUE(
      g.cloud.AnswerData({{"status", 500}, {"body", "<h1>down</h1>\r\n<p>try\nlater</p>\n"}}));
  ASSERT_TRUE(g.StartBroker());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  ASSERT_TRUE(g.Publish(client, 4, "plant/temp", R"({"t":1})"));
  const std::string line = R"( Failed to send to AVEVA | HTTP Status: 500 Internal Server Error | )"
                           R"(Response: <h1>down</h1>\r\n<p>try\nlater</p>\n | Payload: {"t":1})";
  ASSERT_TRUE(g.WaitForMessage(line));
  EXPECT_THAT(g.UploadOutcomes(), ElementsAre(line));
}

// ---------------------------------------------------------------------------
// A data endpoint whose certificate is not signed by CaFile.

TEST(CloudForwarding, UntrustedDataEndpointIsRefusedAndTheBrokerKeepsServing) {
  Gateway g;
  FakeCloud untrusted;
  ASSERT_TRUE(untrusted.Start({.untrusted = true}));
  // Set before Start, which would otherwise fill in the address of the gateway's own cloud.
  g.config.baseUrl = untrusted.BaseUrl();
  ASSERT_TRUE(g.Start());  // token endpoint, and CaFile, from the trusted one

  MqttClient client;
  ASSERT_TRUE(g.Open(client, 4));
  ASSERT_TRUE(g.Publish(client, 4, "a/b", "one"));
  // Just the start is matched, because the rest is the TLS error's wording.
  ASSERT_TRUE(g.broker.WaitForLog("Error sending to AVEVA: "));
  // The same connection goes on.
  ASSERT_TRUE(g.Publish(client, 4, "a/b", "two"));
  // Counts over the whole log, so 2 means the earlier failure plus a new one.
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::Occurrences("Error sending to AVEVA: ", 2)));
  // And a new client is still let in.
  MqttClient second;
  // At level 5 and with a client id of its own, so it is a separate session beside the first
  // client's, which stays connected.
  ASSERT_TRUE(g.Open(second, 5, g.config.users.front().password, "second-client"));
  ASSERT_TRUE(g.Publish(second, 5, "a/b", "three"));
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::Occurrences("Error sending to AVEVA: ", 3)));

  auto outcomes = g.UploadOutcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& m : outcomes) EXPECT_THAT(m, StartsWith("Error sending to AVEVA: "));
  // Works although the certificate does not verify, because the fixture's control channel skips
  // the check for an untrusted instance.
  auto stats = untrusted.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  // The connection fails in the TLS handshake, before any request is sent, so neither token nor
  // payload has left the broker.
  EXPECT_EQ(stats->dataRequests, 0);
  auto trusted = g.cloud.Stats();
  ASSERT_TRUE(trusted) << trusted.failure().message;
  // One token for three failed uploads: a failed delivery does not discard it.
  EXPECT_EQ(trusted->tokenRequests, 1);
  // The broker did not turn to the other cloud, whose data endpoint would have taken the uploads.
  EXPECT_EQ(trusted->dataRequests, 0);
}

// ---------------------------------------------------------------------------
// Secrets stay out of every output.

TEST(CloudForwarding, SecretsNeverReachTheLogOrTheConsole) {
  // Four different values, each with one role and unlikely to occur by chance, so a hit in an
  // output says which one leaked.
  const std::string token = "Tok3n-Zq81-Distinct";
  const std::string secret = "Cl1ent-S3cr3t-Vw44";
  const std::string password = "Us3r-Pa55-Kx19";
  const std::string wrongPassword = "Wr0ng-Pa55-Jm07";
  Gateway g;
  g.config.clientSecret = secret;
  g.config.users = {{"sensor", password}};
  // The cloud has to be given the same secret as the broker, which would otherwise be out of step
  // with it.
  ASSERT_TRUE(g.StartCloud({.clientSecret = secret}));
  // Short-lived, so that every upload fetches it again.
  ASSERT_TRUE(
      g.cloud.AnswerToken({{"body", json{{"access_token", token}, {"expires_in", 3000}}.dump()}}));
  ASSERT_TRUE(g.StartBroker());

  MqttClient refused;
  ASSERT_TRUE(refused.Connect(g.Port()));
  ConnectPacket wrong;
  wrong.user = "sensor";
  wrong.password = wrongPassword;
  ASSERT_TRUE(refused.Send(wrong.Encode()));
  // Return code 4 is MQTT 3.1.1's refusal of a bad user name or password, so the wrong password
  // really went through the login check.
  ASSERT_TRUE(refused.ExpectRead(HexBytes("20 02 00 04")));

  MqttClient client;
  ASSERT_TRUE(g.Open(client, 5));
  ASSERT_TRUE(g.Publish(client, 5, "s", "1"));
  ASSERT_TRUE(g.WaitForMessage(SentLine("1")));
  // Answers are changed while the broker runs, to lead it through the lines for a success, a 401
  // and a 500 with a refused token request. Each wait has to end before the next change, or an
  // upload could meet the wrong answer.
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 401}, {"body", "no"}}));
  ASSERT_TRUE(g.Publish(client, 5, "s", "2"));
  ASSERT_TRUE(g.broker.WaitForLog("Unauthorized. Check client credentials or token."));
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 500}, {"body", "no"}}));
  ASSERT_TRUE(g.cloud.AnswerToken({{"status", 401}, {"body", "no"}}));
  ASSERT_TRUE(g.Publish(client, 5, "s", "3"));
  ASSERT_TRUE(g.broker.WaitForLog(" Failed to send to AVEVA"));
  // A regular goodbye, answered by the broker with a DISCONNECT of its own, so that the output of
  // this path is searched as well.
  ASSERT_TRUE(client.Send(DisconnectPacket()));
  ASSERT_TRUE(client.ExpectRead(HexBytes("E0 02 00 00")));

  // The values were in play: the secret went to the endpoint, the token came
  // back on every upload, the last one with the token kept from before.
  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  auto tokens = OfKind(*requests, "token");
  // One per upload, the refused one included.
  ASSERT_EQ(tokens.size(), 3u);
  // If the secret had never been sent, its absence from the log would prove nothing.
  EXPECT_THAT(tokens[0].body, testing::HasSubstr("client_secret=" + secret));
  for (const auto& d : OfKind(*requests, "data")) {
    EXPECT_EQ(d.Header("Authorization"), "Bearer " + token);
  }

  // Stopped before the outputs are read, so that text written during shutdown is searched too.
  ASSERT_TRUE(g.broker.Stop());
  const std::map<std::string, std::string> outputs = {{"log", g.broker.LogText()},
                                                      {"stdout", g.broker.StdoutText()},
                                                      {"stderr", g.broker.StderrText()}};
  for (const auto& [name, text] : outputs) {
    for (const auto& value : {token, secret, password, wrongPassword}) {
      EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << name << ":\n" << text;
    }
  }
}

// ---------------------------------------------------------------------------
// A real client.

struct MosquittoCase {
  // Also used in the client id, the topic and the payload, so each case can be told apart in the
  // log.
  std::string name;
  std::string version;  // -V
  bool tls;
};

void PrintTo(const MosquittoCase& c, std::ostream* out) { *out << c.name; }

// The program's path from PATH; empty when it is not there.
std::filesystem::path FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The fallback when PATH is not set. The loop takes one directory per turn: "/usr/bin:/bin" is
  // tried as /usr/bin first and then, with 9 characters removed, as /bin.
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto end = dirs.find(':');
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Must come before the removal: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end. For the last entry substr(0, npos) has already taken all that is left.
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return {};
}

class MosquittoPub : public testing::TestWithParam<MosquittoCase> {};

// Runs an independent MQTT client against the broker, plain and over TLS, so that the result does
// not rest on this suite's own packet builder.
TEST_P(MosquittoPub, MessageArrives) {
  const MosquittoCase& c = GetParam();
  Gateway g;
  TempDir certs;
  auto cert = MakeTestCertificate(certs.path());
  ASSERT_TRUE(cert) << cert.failure().message;
  // The TLS settings have to be in place before g.Start writes the config. The certificate is made
  // in all cases but used just here.
  if (c.tls) {
    g.config.tlsEnable = true;
    g.config.tlsPort = std::to_string(FreePort());
    g.config.certPem = cert->certFile.string();
    g.config.keyPem = cert->keyFile.string();
  }
  ASSERT_TRUE(g.Start());

  const std::string payload = R"({"client":")" + c.name + R"(","v":[1,2,3]})";
  SpawnOptions spawn;
  spawn.program = FindProgram("mosquitto_pub");
  // A missing client fails the test and does not skip it, so a machine without it cannot pass
  // unnoticed.
  ASSERT_FALSE(spawn.program.empty()) << "mosquitto_pub is not installed (scripts/setup.sh)";
  // The user and password repeat the ones CloudGateway's constructor sets, so the two places have
  // to change together.
  spawn.args = {"-h", "localhost",
                "-p", c.tls ? g.config.tlsPort : g.config.plainPort,
                "-V", c.version,
                "-u", "sensor",
                "-P", "s3cret-Pw",
                "-i", "pub-" + c.name,
                "-t", "factory/" + c.name + "/temp",
                "-m", payload};
  if (c.tls) {
    // The broker's certificate is handed to the client as its own trust anchor.
    spawn.args.push_back("--cafile");
    spawn.args.push_back(cert->certFile.string());
  }
  spawn.stdoutFile = certs / "pub.out";
  spawn.stderrFile = certs / "pub.err";
  auto pub = ChildProcess::Spawn(spawn);
  ASSERT_TRUE(pub) << pub.failure().message;
  auto status = pub->WaitExit(10s);
  ASSERT_TRUE(status) << "mosquitto_pub did not end";
  EXPECT_EQ(*status, ExitStatus::Exited(0)) << ReadFileText(certs / "pub.err");

  // The client publishes at its default QoS 0, which has no acknowledgement. Its exit says that
  // the message was sent, and this line that it was delivered.
  ASSERT_TRUE(g.WaitForMessage(SentLine(payload)));
  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  auto data = OfKind(*requests, "data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].stream, "factory." + c.name + ".temp");
  EXPECT_EQ(data[0].body, "[" + payload + "]");
}

INSTANTIATE_TEST_SUITE_P(CloudForwarding, MosquittoPub,
                         testing::Values(MosquittoCase{"Mqtt311", "mqttv311", false},
                                         MosquittoCase{"Mqtt5", "mqttv5", false},
                                         MosquittoCase{"Mqtt311Tls", "mqttv311", true},
                                         MosquittoCase{"Mqtt5Tls", "mqttv5", true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Many connections uploading at once.

TEST(CloudForwarding, ThousandUploadsFromFiftyConnectionsArriveOnce) {
  constexpr int kClients = 50;
  constexpr int kEach = 20;
  Gateway g;
  ASSERT_TRUE(g.Start());

  // Held by pointer, so that growing the vector does not move a connected client.
  std::vector<std::unique_ptr<MqttClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<MqttClient>());
    // Odd clients speak level 5, even ones level 4. The ids have to differ, because in MQTT a new
    // connection with a known id takes over the older one.
    ASSERT_TRUE(g.Open(*clients.back(), i % 2 ? 5 : 4, g.config.users.front().password,
                       "load-" + std::to_string(i)));
  }
  // The baseline: the count includes the fixture's own control connections, which have to be
  // subtracted later.
  auto before = g.cloud.Stats();
  ASSERT_TRUE(before) << before.failure().message;

  // Round by round, so that every connection has uploads in flight at once.
  for (int n = 0; n < kEach; ++n) {
    for (int i = 0; i < kClients; ++i) {
      // Client and round are both in the payload, so each of the 1000 uploads is unique and can be
      // looked up in the record.
      ASSERT_TRUE(g.Publish(*clients[i], i % 2 ? 5 : 4, "load/c" + std::to_string(i),
                            "{\"c\":" + std::to_string(i) + ",\"n\":" + std::to_string(n) + "}"));
    }
  }
  ASSERT_TRUE(g.broker.WaitForLog(
      TextMatcher::Occurrences(" Sent to AVEVA | HTTP Status: 204 No Content", kClients * kEach),
      120s));

  // Covers whatever the broker opened since the baseline, for tokens as well as data. With 3
  // connections before and 14 now, 14 - 3 - 1 = 10 belong to the broker.
  auto after = g.cloud.Stats();
  ASSERT_TRUE(after) << after.failure().message;
  // The second Stats call opened one connection of its own.
  const long uploadConnections = after->connections - before->connections - 1;
  std::cout << "[ MEASURE  ] " << kClients * kEach << " uploads from " << kClients
            << " MQTT connections used " << uploadConnections << " TCP connections to the cloud ("
            << after->tokenRequests << " token request(s))" << std::endl;
  testing::Test::RecordProperty("cloud_connections", static_cast<int>(uploadConnections));
  EXPECT_EQ(after->dataRequests, kClients * kEach);
  // Fifty connections that upload at the same time share one token request.
  EXPECT_EQ(after->tokenRequests, 1);
  EXPECT_GE(uploadConnections, 1);
  // At most one connection per MQTT client. A new one for each upload would come to about 1000, so
  // this shows that they are reused.
  EXPECT_LE(uploadConnections, kClients);

  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  std::map<std::string, int> seen;
  for (const auto& d : OfKind(*requests, "data")) ++seen[d.stream + " " + d.body];
  // 1000 requests with 1000 different keys leave no room for a duplicate that hides a lost one.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kClients * kEach));
  for (int i = 0; i < kClients; ++i) {
    for (int n = 0; n < kEach; ++n) {
      std::string key = "load.c" + std::to_string(i) + " [{\"c\":" + std::to_string(i) +
                        ",\"n\":" + std::to_string(n) + "}]";
      // Looking up an absent key adds it with 0, so a lost upload is reported as 0 against 1 along
      // with its key.
      EXPECT_EQ(seen[key], 1) << key;
    }
  }
  // Each connection's messages went out in the order they were published.
  std::map<std::string, int> next;
  for (const auto& d : OfKind(*requests, "data")) {
    // The marker is 4 characters long, so the number starts right behind it. In [{"c":7,"n":13}]
    // it is found at 8, the text from 12 is "13}]", and stoi stops at the brace.
    int n = std::stoi(d.body.substr(d.body.find("\"n\":") + 4));
    // Each stream belongs to one connection and its counter starts at 0, so the numbers must come
    // as 0, 1, 2 and so on up to 19.
    EXPECT_EQ(n, next[d.stream]++) << d.stream;
  }
}

}  // namespace
}  // namespace hollenby::test

namespace hollenby::test {
namespace {

// The kernel's core file name when it is a plain name written into the
// crashing process's working directory; none when cores go elsewhere.
std::optional<std::string> PlainCorePattern() {
  std::string pattern = ReadFileText("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  // A leading '|' hands the core to a program and a '/' puts it in another directory. In both
  // cases it would not turn up where the test looks.
  if (pattern.empty() || pattern.front() == '|' || pattern.find('/') != pattern.npos) {
    return std::nullopt;
  }
  // The part before the first placeholder is what can be known beforehand: "core.%p" gives
  // "core.". Without a placeholder the whole pattern is returned.
  return pattern.substr(0, pattern.find('%'));
}

// A crash with core dumps allowed writes no core that holds the client
// secret or the bearer token.
TEST(Secrets, ACrashLeavesNoCoreWithTheSecretOrTheToken) {
  const auto corePrefix = PlainCorePattern();
  // Skipped and not passed, because finding no core in the directory would mean nothing here.
  if (!corePrefix) GTEST_SKIP() << "core dumps are not written to the working directory here";
  Gateway g;
  g.config.clientSecret = "secret-in-memory-4b1d";
  ASSERT_TRUE(g.StartCloud({.clientSecret = g.config.clientSecret}));
  ASSERT_TRUE(g.cloud.AnswerToken(
      {{"body", R"({"access_token":"token-in-memory-9c2e","expires_in":3600})"}}));
  ASSERT_TRUE(g.StartBroker());
  MqttClient client;
  ASSERT_TRUE(g.Open(client, 5));
  ASSERT_TRUE(g.Publish(client, 5, "meter/a", "1"));
  // From here on the broker has used both values: the secret to get the token and the token to
  // deliver. With a lifetime of 3600 the token is kept for later uploads, so it is in memory when
  // the crash comes.
  ASSERT_TRUE(g.WaitForMessage(SentLine("1")));

  // Whatever limit the service manager set, the process is allowed a core.
  SpawnOptions prlimitCore;
  prlimitCore.program = "/usr/bin/prlimit";
  prlimitCore.args = {"--pid", std::to_string(g.broker.Pid()), "--core=unlimited:unlimited"};
  auto prlimit = ChildProcess::Spawn(prlimitCore);
  ASSERT_TRUE(prlimit) << prlimit.failure().message;
  // If prlimit is not permitted to raise the limit, the test ends here and does not go on to a
  // crash that could not have left a core anyway.
  ASSERT_EQ(prlimit->WaitExit(5s), ExitStatus::Exited(0));
  ASSERT_TRUE(g.broker.Signal(SIGABRT));
  // The process has to die of the signal itself. An ordinary exit would write no core and make the
  // search below pointless.
  ASSERT_EQ(g.broker.WaitExit(10s), ExitStatus::Signaled(SIGABRT));

  // The gateway sets no other working directory, so a core would land in the broker's own. The
  // test passes when there is none, and also when one exists that holds neither value.
  for (const auto& entry : std::filesystem::directory_iterator(g.broker.Dir())) {
    if (!entry.path().filename().string().starts_with(*corePrefix)) continue;
    const std::string core = ReadFileText(entry.path());
    EXPECT_EQ(core.find("secret-in-memory-4b1d"), core.npos) << entry.path();
    EXPECT_EQ(core.find("token-in-memory-9c2e"), core.npos) << entry.path();
  }
}

}  // namespace
}  // namespace hollenby::test
