#include "cloud/cloud_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "cloud_fixture.h"

namespace hollenby {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

HttpRequest MakeRequest(std::string url, std::string body = "{}") {
  HttpRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

struct StatusCase {
  long status;
  const char* phrase;
  const char* text;
};

TEST(StatusText, ServerPhraseElseStandardOne) {
  const StatusCase cases[] = {
      {204, "", "204 No Content"},  // HTTP/2 carries no phrase
      {204, "No Content", "204 No Content"},
      {200, "Fine", "200 Fine"},  // the server's own words win
      {401, "", "401 Unauthorized"},
      {404, "", "404 Not Found"},
      {500, "", "500 Internal Server Error"},
      {599, "", "599"},  // no standard phrase to give
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusText(c.status, c.phrase), c.text) << c.status << " '" << c.phrase << "'";
  }
}

TEST(CheckRequestUrl, AcceptsOnlyUrlsWithSchemeAndHost) {
  for (const char* good : {"https://example.com/token", "http://127.0.0.1:8080/a?b=c",
                           "https://host.example/api/v1/Tenants/t%3F/Data"}) {
    EXPECT_TRUE(CheckRequestUrl(good).ok()) << good;
  }
  for (const char* bad : {"", "::not a url", "/token", "example.com/token", "https://",
                          "https://exa mple.com/", "https://[::1/"}) {
    auto r = CheckRequestUrl(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.failure().message, StartsWith("parse \"" + std::string(bad) + "\": ")) << bad;
  }
}

class CloudClientTest : public ::testing::Test {
 protected:
  Result<HttpResponse> Post(HttpRequest r) { return runner.Run(client->Post(std::move(r))); }

  Runner runner;
  TestServer server;
  std::unique_ptr<CloudClient> client = std::make_unique<CloudClient>(CaFile());
};

TEST_F(CloudClientTest, PostsBodyAndHeadersAndReadsTheAnswer) {
  server.Answer(201, R"({"ok":true})");
  HttpRequest r = MakeRequest(server.Url("/path"), "hello");
  r.headers = {"Content-Type: text/plain", "X-Test: 1"};
  auto result = Post(std::move(r));
  ASSERT_TRUE(result.ok()) << result.failure().message;
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->statusText, "201 Created");
  EXPECT_EQ(result->body, R"({"ok":true})");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/path");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].Header("X-Test"), "1");
  EXPECT_EQ(seen[0].Header("Expect"), "");  // no 100-continue round trip
}

TEST_F(CloudClientTest, ReusesOneConnectionForRequestsInTurn) {
  for (int i = 0; i < 5; ++i) {
    auto result = Post(MakeRequest(server.Url("/data")));
    ASSERT_TRUE(result.ok()) << result.failure().message;
    EXPECT_EQ(result->statusText, "204 No Content");
  }
  EXPECT_EQ(server.Connections(), 1);
}

// A body past the bound is read to its end and dropped: the response keeps
// its head and its length, and the connection serves the next request.
TEST_F(CloudClientTest, KeepsTheHeadOfAHugeBodyAndReusesTheConnection) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;  // no Content-Length: the body's end is only known at its end
  };
  const Case cases[] = {{"AtTheBound", kMaxKeptBody, false},
                        {"OneByteOver", kMaxKeptBody + 1, false},
                        {"EightMiB", 8u << 20, false},
                        {"EightMiBChunked", 8u << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'x');
    for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i % 26);
    server.SetHandler([&body, &c](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      if (!c.chunked) {
        res.set_content(body, "text/html");
        return;
      }
      res.set_chunked_content_provider(
          "text/html", [&body](std::size_t offset, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - offset);
            sink.write(body.data() + offset, n);
            if (offset + n == body.size()) sink.done();
            return true;
          });
    });
    auto result = Post(MakeRequest(server.Url("/data")));
    ASSERT_TRUE(result.ok()) << result.failure().message;
    EXPECT_EQ(result->status, 502);
    EXPECT_EQ(result->bodyLength, c.size);
    ASSERT_EQ(result->body.size(), std::min(c.size, kMaxKeptBody));
    EXPECT_EQ(result->body, body.substr(0, kMaxKeptBody));
  }
  server.Answer(204, "");
  auto next = Post(MakeRequest(server.Url("/data")));
  ASSERT_TRUE(next.ok()) << next.failure().message;
  EXPECT_EQ(next->statusText, "204 No Content");
  EXPECT_EQ(next->bodyLength, 0u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(CloudClientTest, SlowRequestDoesNotHoldBackAnother) {
  server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/slow") server.WaitForRelease();
    res.status = 204;
  });
  auto slow = runner.Spawn(client->Post(MakeRequest(server.Url("/slow"))));
  ASSERT_TRUE(server.WaitForRequests(1));

  auto fast = Post(MakeRequest(server.Url("/fast")));
  ASSERT_TRUE(fast.ok()) << fast.failure().message;
  EXPECT_EQ(fast->status, 204);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

  server.Release();
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  auto result = *slow.get();
  ASSERT_TRUE(result.ok()) << result.failure().message;
  EXPECT_EQ(result->status, 204);
}

TEST_F(CloudClientTest, TimeLimitEndsAHangingRequest) {
  server.SetHandler(
      [this](const httplib::Request&, httplib::Response&) { server.WaitForRelease(); });
  HttpRequest r = MakeRequest(server.Url("/hang"));
  r.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto result = Post(std::move(r));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.failure().message, HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CloudClientTest, CancellingTheAwaitAbandonsTheTransfer) {
  server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/hang") server.WaitForRelease();
    res.status = 204;
  });
  asio::cancellation_signal signal;
  auto pending =
      asio::co_spawn(runner.io(), Optional(client->Post(MakeRequest(server.Url("/hang")))),
                     asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(server.WaitForRequests(1));
  asio::post(runner.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = *pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().message, "operation canceled");

  // The client goes on serving.
  auto next = Post(MakeRequest(server.Url("/after")));
  ASSERT_TRUE(next.ok()) << next.failure().message;
  EXPECT_EQ(next->status, 204);
}

TEST_F(CloudClientTest, DestructionFailsTransfersInFlight) {
  server.SetHandler(
      [this](const httplib::Request&, httplib::Response&) { server.WaitForRelease(); });
  auto pending = runner.Spawn(client->Post(MakeRequest(server.Url("/hang"))));
  ASSERT_TRUE(server.WaitForRequests(1));
  client.reset();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = *pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().message, "HTTP client stopped");
}

TEST_F(CloudClientTest, RefusesAHeaderThatIsNotOneLine) {
  HttpRequest r = MakeRequest(server.Url("/data"));
  r.headers = {"Content-Type: application/json", "Authorization: Bearer abc\r\nX-Injected: 1"};
  auto result = Post(std::move(r));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().message, "invalid header field value for \"Authorization\"");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(CloudClientTest, FollowsRedirectsUpToTheLimit) {
  server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old") {
      res.status = 307;  // keeps method and body
      res.set_header("Location", server.Url("/new"));
      return;
    }
    res.status = 200;
    res.set_content(req.body, "text/plain");
  });
  auto followed = Post(MakeRequest(server.Url("/old"), "payload"));
  ASSERT_TRUE(followed.ok()) << followed.failure().message;
  EXPECT_EQ(followed->statusText, "200 OK");
  EXPECT_EQ(followed->body, "payload");

  HttpRequest r = MakeRequest(server.Url("/old"));
  r.maxRedirects = 0;
  auto stopped = Post(std::move(r));
  ASSERT_FALSE(stopped.ok());
  EXPECT_THAT(stopped.failure().message, HasSubstr("redirect"));
}

// The redirect rules at work: a refused redirect ends the transfer before
// anything is sent, or even connected, to where it points.
struct RedirectCase {
  const char* name;
  bool fromPlain;        // the request goes to the plain server, else to the TLS one
  const char* location;  // {tls}, {plain}: the servers; {tls-name}, {plain-name}: as localhost
  bool keepOrigin;
  bool followed;
};

TEST_F(CloudClientTest, RedirectsAreFollowedOnlyWhereTheRulesAllow) {
  TestServer plain(TestServer::Kind::kPlain);
  const RedirectCase cases[] = {
      {"HttpsToPlain", false, "{plain}/to", false, false},
      {"HttpsToPlainWithSecret", false, "{plain}/to", true, false},
      {"SecretToAnotherHostName", false, "{tls-name}/to", true, false},
      {"SecretOnItsOwnOrigin", false, "{tls}/to", true, true},
      {"UploadToAnotherHostName", false, "{tls-name}/to", false, true},
      {"PlainLoopbackToLoopback", true, "{plain-name}/to", false, true},
      {"PlainLoopbackUpToHttps", true, "{tls}/to", false, true},
      {"SecretFromPlainLoopbackUpToHttps", true, "{tls}/to", true, false},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string location = c.location;
    const std::pair<std::string, std::string> names[] = {
        {"{tls-name}", "https://localhost:" + std::to_string(server.port())},
        {"{plain-name}", "http://localhost:" + std::to_string(plain.port())},
        {"{tls}", server.Url("")},
        {"{plain}", plain.Url("")}};
    for (const auto& [name, value] : names) {
      if (auto at = location.find(name); at != std::string::npos)
        location.replace(at, name.size(), value);
    }
    auto handler = [location](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/from") {
        res.status = 307;
        res.set_header("Location", location);
        return;
      }
      res.status = 200;
      res.set_content(req.body, "text/plain");
    };
    server.SetHandler(handler);
    plain.SetHandler(handler);
    const std::size_t tlsBefore = server.RequestCount();
    const std::size_t plainBefore = plain.RequestCount();
    const int plainConnections = plain.Connections();

    HttpRequest r = MakeRequest((c.fromPlain ? plain : server).Url("/from"), "secret=1");
    r.redirectsKeepOrigin = c.keepOrigin;
    auto result = Post(std::move(r));
    const std::size_t requests =
        server.RequestCount() - tlsBefore + plain.RequestCount() - plainBefore;
    if (c.followed) {
      ASSERT_TRUE(result.ok()) << result.failure().message;
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, "secret=1");
      EXPECT_EQ(requests, 2u);
    } else {
      ASSERT_FALSE(result.ok()) << result->statusText;
      EXPECT_THAT(result.failure().message, StartsWith("redirect to \""));
      EXPECT_THAT(result.failure().message, HasSubstr("/to\" refused: "));
      EXPECT_EQ(requests, 1u);
      // Not even a connection to the plain server.
      if (!c.fromPlain) {
        EXPECT_EQ(plain.Connections() - plainConnections, 0);
      }
    }
  }
  client.reset();  // closes its kept-alive connections before the plain server stops
}

TEST_F(CloudClientTest, RefusesACertificateNotSignedByTheCaFile) {
  TestServer rogue(TestServer::Kind::kUntrusted);
  auto result = Post(MakeRequest(rogue.Url("/data")));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.failure().message, HasSubstr("certificate"));
  EXPECT_EQ(rogue.RequestCount(), 0u);
}

TEST_F(CloudClientTest, UnreachableServerIsATransportFailure) {
  auto result = Post(MakeRequest("https://127.0.0.1:" + std::to_string(UnusedPort()) + "/x"));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.failure().message, HasSubstr("onnect"));
}

// Where a request goes with proxy variables set. `url` names {plain} and
// {tls}, the two servers, or {closed}, a port nothing listens on.
struct ProxyCase {
  const char* name;
  const char* variable;  // set to the stand-in proxy
  const char* noProxy;   // NO_PROXY; nullptr: unset
  const char* url;
  bool viaProxy;
  int status;  // of a request answered directly; 0: none expected
};

class ProxyTest : public ::testing::Test {
 protected:
  std::string Expand(std::string url) const {
    const std::pair<std::string, std::string> names[] = {
        {"{plain}", std::to_string(plain.port())},
        {"{tls}", std::to_string(tls.port())},
        {"{closed}", std::to_string(UnusedPort())}};
    for (const auto& [name, value] : names) {
      if (auto at = url.find(name); at != std::string::npos) url.replace(at, name.size(), value);
    }
    return url;
  }

  Runner runner;
  TestServer proxy{TestServer::Kind::kPlain};
  TestServer plain{TestServer::Kind::kPlain};
  TestServer tls;
};

// A plain-http endpoint on loopback (a local forwarder) with HTTP_PROXY set
// sent the client secret, and then the token, to the proxy.
TEST_F(ProxyTest, LoopbackIsNeverReachedThroughAProxy) {
  const ProxyCase cases[] = {
      {"PlainIpv4", "HTTP_PROXY", nullptr, "http://127.0.0.1:{plain}/token", false, 204},
      {"PlainLowerCaseVariable", "http_proxy", nullptr, "http://127.0.0.1:{plain}/token", false,
       204},
      {"PlainLocalhost", "HTTP_PROXY", nullptr, "http://localhost:{plain}/token", false, 204},
      {"PlainAllProxy", "ALL_PROXY", nullptr, "http://127.0.0.1:{plain}/token", false, 204},
      // The redirect's new connection is judged anew.
      {"PlainRedirectToLocalhost", "HTTP_PROXY", nullptr, "http://127.0.0.1:{plain}/hop", false,
       204},
      {"TlsIpv4", "HTTPS_PROXY", nullptr, "https://127.0.0.1:{tls}/token", false, 204},
      {"TlsLocalhost", "https_proxy", nullptr, "https://localhost:{tls}/token", false, 204},
      {"OtherVariablesEntries", "HTTPS_PROXY", "cloud.invalid, other.invalid",
       "https://127.0.0.1:{tls}/token", false, 204},
      {"SpaceSeparatedEntries", "HTTPS_PROXY", "cloud.invalid other.invalid",
       "https://127.0.0.1:{tls}/token", false, 204},
      {"AnyAddressOf127Slash8", "HTTPS_PROXY", nullptr, "https://127.45.6.7:{closed}/token", false,
       0},
      {"Ipv4InAnotherForm", "HTTPS_PROXY", nullptr, "https://0x7f.1:{closed}/token", false, 0},
      {"Ipv6", "HTTPS_PROXY", nullptr, "https://[::1]:{closed}/token", false, 0},
      {"Ipv6Spelt", "HTTPS_PROXY", nullptr, "https://[0:0:0:0:0:0:0:1]:{closed}/token", false, 0},
      // Names are taken as they stand: only localhost is loopback.
      {"NameThatOnlyLooksLoopback", "HTTPS_PROXY", nullptr, "https://127.0.0.1.invalid/token", true,
       0},
      {"LocalhostAsALabel", "HTTPS_PROXY", nullptr, "https://localhost.invalid/token", true, 0},
      {"RemoteHost", "HTTPS_PROXY", nullptr, "https://cloud.invalid/token", true, 0},
      // The variable's own entries still apply.
      {"RemoteHostInNoProxy", "HTTPS_PROXY", "other.invalid,cloud.invalid",
       "https://cloud.invalid/token", false, 0},
      {"NoProxyForAnyHost", "HTTPS_PROXY", "*", "https://cloud.invalid/token", false, 0},
  };
  auto answer = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/hop") {
      res.status = 307;
      res.set_header("Location", "http://localhost:" + std::to_string(plain.port()) + "/token");
      return;
    }
    res.status = 204;
  };
  plain.SetHandler(answer);
  tls.SetHandler(answer);
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Expand(c.url);
    ScopedEnv env(c.variable, proxy.Url("").c_str());
    ScopedEnv lower("no_proxy", nullptr);
    ScopedEnv upper("NO_PROXY", c.noProxy);
    const int proxyConnections = proxy.Connections();
    const std::size_t proxyRequests = proxy.RequestCount();
    const std::size_t reached = plain.RequestCount() + tls.RequestCount();
    auto result = [&] {
      CloudClient client(CaFile());
      return runner.Run(client.Post(MakeRequest(url, "client_secret=s3cret")));
    }();
    EXPECT_EQ(proxy.Connections() > proxyConnections, c.viaProxy) << url;
    EXPECT_EQ(proxy.RequestCount(), proxyRequests);  // no body ever reached it
    if (c.status != 0) {
      EXPECT_TRUE(result.ok() && result->status == c.status)
          << url << ": " << (result.ok() ? result->statusText : result.failure().message);
      EXPECT_GT(plain.RequestCount() + tls.RequestCount(), reached);
    } else {
      EXPECT_FALSE(result.ok()) << url;  // nothing there, or a stand-in that cannot tunnel
    }
  }
}

}  // namespace
}  // namespace hollenby
