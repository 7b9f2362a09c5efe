#include "cloud/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace hollenby {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Config values and a stream key with the full URL they must give; `space` is the namespace id.
struct UrlCase {
  const char* baseUrl;
  const char* tenant;
  const char* space;
  const char* key;
  const char* url;
};

TEST(StreamDataUrl, BaseAndEscapedSegments) {
  const UrlCase cases[] = {
      {"", "t1", "n1", "plant.temp",
       "https://uswe.datahub.connect.aveva.com/api/v1/Tenants/t1/Namespaces/n1/Streams/plant.temp/"
       "Data"},
      {"https://127.0.0.1:8443", "t1", "n1", "plant.temp",
       "https://127.0.0.1:8443/api/v1/Tenants/t1/Namespaces/n1/Streams/plant.temp/Data"},
      {"https://h.example/", "t", "n", "s",
       "https://h.example/api/v1/Tenants/t/Namespaces/n/Streams/s/Data"},
      {"https://h.example//", "t", "n", "s",
       "https://h.example/api/v1/Tenants/t/Namespaces/n/Streams/s/Data"},
      {"https://h.example/prefix/", "t", "n", "s",
       "https://h.example/prefix/api/v1/Tenants/t/Namespaces/n/Streams/s/Data"},
      {"https://h", "t", "n", "a?b#c%d e",
       "https://h/api/v1/Tenants/t/Namespaces/n/Streams/a%3Fb%23c%25d%20e/Data"},
      {"https://h", "t/../x", "n+1", "s&q=1",
       "https://h/api/v1/Tenants/t%2F..%2Fx/Namespaces/n%2B1/Streams/s%26q%3D1/Data"},
      {"https://h", "t", "n", "temp\xC3\xA9rature",
       "https://h/api/v1/Tenants/t/Namespaces/n/Streams/temp%C3%A9rature/Data"},
      {"https://h", "AZaz09-._~", "n", "s",
       "https://h/api/v1/Tenants/AZaz09-._~/Namespaces/n/Streams/s/Data"},
      {"https://h", "", "n", "", "https://h/api/v1/Tenants//Namespaces/n/Streams//Data"},
      // A segment of dots alone would be a step within the path.
      {"https://h", ".", "..", ".",
       "https://h/api/v1/Tenants/%2E/Namespaces/%2E%2E/Streams/%2E/Data"},
      {"https://h", "t", "n", "..", "https://h/api/v1/Tenants/t/Namespaces/n/Streams/%2E%2E/Data"},
      {"https://h", "t", "n", "...", "https://h/api/v1/Tenants/t/Namespaces/n/Streams/.../Data"},
      {"https://h", "t", "n", "..a", "https://h/api/v1/Tenants/t/Namespaces/n/Streams/..a/Data"},
  };
  for (const auto& c : cases) {
    ConnectConfig connect;
    connect.BaseUrl = c.baseUrl;
    connect.TenantId = c.tenant;
    connect.NamespaceId = c.space;
    EXPECT_EQ(StreamDataUrl(connect, c.key), c.url);
  }
}

constexpr const char* kDataPath =
    "/api/v1/Tenants/tenant-1/Namespaces/ns-1/Streams/plant.temp/Data";

// One loopback server plays both the token endpoint (/token) and the data
// service (everything else).
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    connect.TenantId = "tenant-1";
    connect.NamespaceId = "ns-1";
    // Differs from the key that Send passes, so the tests can tell which is used: the URL takes
    // the key, while the 404 log line names this configured stream.
    connect.StreamId = "configured-stream";
    connect.ClientId = "client";
    connect.ClientSecret = "s3cret";
    connect.TokenUrl = server.Url("/token");
    connect.BaseUrl = server.Url("");
    Answers(200, R"({"access_token":"tok-1","expires_in":3600})", 204, "");
  }

  void Answers(int tokenStatus, std::string tokenBody, int dataStatus, std::string dataBody) {
    // Captures by value because the handler runs after Answers has returned and its parameters are
    // gone.
    server.SetHandler([=](const httplib::Request& req, httplib::Response& res) {
      bool token = req.path == "/token";
      res.status = token ? tokenStatus : dataStatus;
      const std::string& body = token ? tokenBody : dataBody;
      if (!body.empty()) res.set_content(body, "text/plain");
    });
  }

  // Views the text as raw bytes without copying, so embedded NULs survive. The payload must stay
  // alive until Run returns.
  void Send(std::string_view payload, std::string_view key = "plant.temp") {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                        payload.size());
    runner.Run(SendToAveva(connect, cache, client, bytes, key));
  }

  // Picks out everything not sent to /token, in the order of the server's record. TokenRequests is
  // what remains of the total.
  std::vector<SeenRequest> DataRequests() const {
    std::vector<SeenRequest> data;
    for (auto& r : server.Requests()) {
      if (r.target != "/token") data.push_back(r);
    }
    return data;
  }
  std::size_t TokenRequests() const { return server.RequestCount() - DataRequests().size(); }

  Runner runner;
  TestServer server;
  CloudClient client{CaFile()};
  ConnectConfig connect;
  TokenCache cache;
};

// The payload is wrapped in brackets for the request, making a one-element JSON array, but logged
// without them. The bearer token must not show in the log.
TEST_F(UploadTest, PostsThePayloadInBracketsWithBothHeaders) {
  LogCapture log;
  Send(R"({"t":1})");
  auto data = DataRequests();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].method, "POST");
  EXPECT_EQ(data[0].target, kDataPath);
  EXPECT_EQ(data[0].body, R"([{"t":1}])");
  EXPECT_EQ(data[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(data[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_THAT(log.Lines(),
              ElementsAre(R"( Sent to AVEVA | HTTP Status: 204 No Content | Payload: {"t":1})"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("tok-1")));
}

TEST_F(UploadTest, PayloadBytesPassUnchanged) {
  // The explicit length of 7 is needed: the first byte is NUL, and without the length the string
  // would come out empty.
  const std::string payload("\x00\xFF\"\\\r\nx", 7);
  Send(payload);
  Send("");
  auto data = DataRequests();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].body, "[" + payload + "]");
  // An empty payload is still sent, as an empty array.
  EXPECT_EQ(data[1].body, "[]");
}

TEST_F(UploadTest, OneTokenServesManyUploads) {
  for (int i = 0; i < 3; ++i) Send("1");
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(DataRequests().size(), 3u);
}

struct StatusCase {
  int status;
  const char* response;
  const char* line;
};

// 200 and 204 count as sent, but 201 is logged as a failure. The response body is quoted for 201,
// 404 and 500, not for the successes or for 401. The cache lives on through the loop, so six
// uploads need one token request.
TEST_F(UploadTest, OneLogLinePerStatus) {
  const StatusCase cases[] = {
      {204, "", R"( Sent to AVEVA | HTTP Status: 204 No Content | Payload: {"t":1})"},
      {200, "fine", R"( Sent to AVEVA | HTTP Status: 200 OK | Payload: {"t":1})"},
      {201, "made",
       R"( Failed to send to AVEVA | HTTP Status: 201 Created | Response: made | Payload: {"t":1})"},
      {401, "denied",
       R"(Unauthorized. Check client credentials or token. HTTP Status: 401 Unauthorized | Payload: {"t":1})"},
      {404, "no such stream",
       R"( Stream not found: tenant-1/ns-1/configured-stream | HTTP Status: 404 Not Found | Response: no such stream | Payload: {"t":1})"},
      {500, "boom",
       R"( Failed to send to AVEVA | HTTP Status: 500 Internal Server Error | Response: boom | Payload: {"t":1})"},
  };
  for (const auto& c : cases) {
    Answers(200, R"({"access_token":"tok-1","expires_in":3600})", c.status, c.response);
    LogCapture log;
    Send(R"({"t":1})");
    EXPECT_THAT(log.Lines(), ElementsAre(c.line)) << c.status;
  }
  // A 401 leaves the cached token alone.
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(cache.BearerToken, "tok-1");
}

// Left unescaped, "?" would start a query and "#" a fragment, and the rest of the topic would be
// cut from the stream name.
TEST_F(UploadTest, TopicCharactersStayInTheStreamName) {
  Send("1", "plant?temp#1%");
  auto data = DataRequests();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].target,
            "/api/v1/Tenants/tenant-1/Namespaces/ns-1/Streams/plant%3Ftemp%231%25/Data");
}

// The topics "/" and "//" give the stream keys "." and "..": as they stand
// in a path, the HTTP client would drop them, and the token would go with a
// POST to the namespace's own path.
TEST_F(UploadTest, StreamsOfDotsAloneAreNamedByTheRequest) {
  Send("1", ".");
  Send("2", "..");
  auto data = DataRequests();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].target, "/api/v1/Tenants/tenant-1/Namespaces/ns-1/Streams/%2E/Data");
  EXPECT_EQ(data[1].target, "/api/v1/Tenants/tenant-1/Namespaces/ns-1/Streams/%2E%2E/Data");
}

// Three lines are expected in order: the token code's own message, the upload's note that it got
// no token, and the result of the upload, which goes out with an empty bearer value.
TEST_F(UploadTest, TokenFailureIsLoggedAndTheUploadStillGoes) {
  Answers(401, "bad client", 204, "");
  LogCapture log;
  Send("1");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "token endpoint returned 401 Unauthorized: bad client");
  EXPECT_THAT(lines[1], StartsWith(" Failed to get token: "));
  EXPECT_EQ(lines[2], " Sent to AVEVA | HTTP Status: 204 No Content | Payload: 1");
  auto data = DataRequests();
  ASSERT_EQ(data.size(), 1u);
  // "Bearer " with nothing after it (the server trims the trailing space).
  EXPECT_THAT(data[0].Header("Authorization"), ::testing::AnyOf("Bearer ", "Bearer"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cret")));
}

TEST_F(UploadTest, UnreachableTokenEndpointStillUploads) {
  connect.TokenUrl = "https://127.0.0.1:" + std::to_string(UnusedPort()) + "/token";
  LogCapture log;
  Send("1");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("token request failed: "));
  EXPECT_THAT(lines[1], StartsWith(" Failed to get token: "));
  EXPECT_EQ(lines[2], " Sent to AVEVA | HTTP Status: 204 No Content | Payload: 1");
  EXPECT_EQ(DataRequests().size(), 1u);
}

// A 200 answer without a token is no failure for the token code, so the upload goes out with a
// bare "Bearer". The empty token is not reused, hence two token requests for two uploads.
TEST_F(UploadTest, TokenWithoutAccessTokenSendsBareBearerAndAsksAgain) {
  Answers(200, R"({"expires_in":3600})", 204, "");
  Send("1");
  Send("2");
  auto data = DataRequests();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_THAT(data[0].Header("Authorization"), ::testing::AnyOf("Bearer ", "Bearer"));
  EXPECT_EQ(TokenRequests(), 2u);
}

TEST_F(UploadTest, UntrustedDataServerIsASendFailure) {
  TestServer rogue(TestServer::Kind::kUntrusted);
  // Only the data address moves to the rogue server; the token still comes from the trusted one. A
  // request count of 0 shows that the handshake failed before the payload or the token was sent.
  connect.BaseUrl = rogue.Url("");
  LogCapture log;
  Send("1");
  EXPECT_THAT(log.Lines(), ElementsAre(StartsWith("Error sending to AVEVA: ")));
  EXPECT_EQ(rogue.RequestCount(), 0u);
}

TEST_F(UploadTest, UnformableBaseIsACreateFailure) {
  // The API path is appended before the URL is parsed, so the error quotes the joined text and not
  // just the base.
  connect.BaseUrl = "not a url";
  LogCapture log;
  Send("1");
  EXPECT_THAT(log.Lines(),
              ElementsAre(StartsWith("Error creating request: parse \"not a url/api/v1/")));
  EXPECT_EQ(DataRequests().size(), 0u);
}

}  // namespace
}  // namespace hollenby
