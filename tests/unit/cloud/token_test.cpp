#include "cloud/token.h"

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
using Clock = std::chrono::steady_clock;

// One configuration and the exact form body it must give. An empty scope leaves the scope pair
// out, while an empty id or secret still sends its key with nothing after the equals sign.
struct BodyCase {
  const char* clientId;
  const char* clientSecret;
  const char* scope;
  const char* body;
};

// Form escaping turns a space into "+", so a real plus must become %2B. Letters, digits and -_.~
// stay as they are, and other bytes are escaped one by one: the two bytes C3 A9 become %C3%A9.
TEST(TokenRequestBody, PairsSortedAndQueryEscaped) {
  const BodyCase cases[] = {
      {"abc", "xyz", "", "client_id=abc&client_secret=xyz&grant_type=client_credentials"},
      {"my id", "a+b&c=d", "api read",
       "client_id=my+id&client_secret=a%2Bb%26c%3Dd&grant_type=client_credentials&scope=api+read"},
      {"-_.~AZaz09", "\xC3\xA9/?#%", "",
       "client_id=-_.~AZaz09&client_secret=%C3%A9%2F%3F%23%25&grant_type=client_credentials"},
      {"", "", "x", "client_id=&client_secret=&grant_type=client_credentials&scope=x"},
      {"tab\there", "nl\nnul", "",
       "client_id=tab%09here&client_secret=nl%0Anul&grant_type=client_credentials"},
  };
  for (const auto& c : cases) {
    ConnectConfig connect;
    connect.ClientId = c.clientId;
    connect.ClientSecret = c.clientSecret;
    connect.Scope = c.scope;
    EXPECT_EQ(TokenRequestBody(connect), c.body);
  }
}

// Holds an "&" so that a body built without escaping would split the secret into two pairs.
constexpr const char* kSecret = "s3cret&value";
constexpr const char* kGoodAnswer = R"({"access_token":"tok-1","expires_in":3600})";

class TokenTest : public ::testing::Test {
 protected:
  TokenTest() {
    connect.ClientId = "my id";
    connect.ClientSecret = kSecret;
    connect.TokenUrl = server.Url("/token");
  }

  // Runs one call to completion. The lambda reads the `clock` member at the time of the call, so a
  // test moves time by assigning to it between calls.
  Result<void> Ensure() {
    return runner.Run(EnsureValidToken(connect, cache, client, [this] { return clock; }));
  }

  // A cached token already inside its refresh margin, to see that failures keep it.
  void CacheStaleToken() {
    cache.Grant = GrantOf(connect);
    cache.BearerToken = "old-token";
    cache.Expiry = clock + std::chrono::seconds(10);
  }
  // Each failing case comes after the second for which the last failure
  // answers every caller.
  void PastTheRememberedFailure() { clock += 1s; }
  void ExpectStaleTokenKept() {
    EXPECT_EQ(cache.BearerToken, "old-token");
    EXPECT_EQ(cache.Expiry, clock + std::chrono::seconds(10));
  }

  Runner runner;
  TestServer server;
  CloudClient client{CaFile()};
  ConnectConfig connect;
  TokenCache cache;
  // Starts well past the clock's epoch, so an expiry computed as clock + lifetime - 3540 s stays
  // positive even for a lifetime of 0.
  Clock::time_point clock = Clock::time_point{} + std::chrono::hours(1000);
};

TEST_F(TokenTest, PostsTheClientCredentialsGrant) {
  server.Answer(200, kGoodAnswer);
  auto result = Ensure();
  ASSERT_TRUE(result.ok()) << result.failure().message;

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/token");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body,
            "client_id=my+id&client_secret=s3cret%26value&grant_type=client_credentials");
  EXPECT_EQ(cache.BearerToken, "tok-1");
  EXPECT_EQ(cache.Expiry, clock + std::chrono::seconds(60));  // 3600 - 3540
}

TEST_F(TokenTest, CachedUntilThirtySecondsBeforeExpiry) {
  server.Answer(200, kGoodAnswer);
  const auto start = clock;
  struct Step {
    std::chrono::seconds at;
    std::size_t requests;
  };
  // Issued for 3600 s, the token counts as expired 60 s after it came; the
  // margin asks again once no more than 30 s of those are left.
  for (Step step : {Step{0s, 1}, Step{10s, 1}, Step{29s, 1}, Step{30s, 2}, Step{31s, 2}}) {
    // The token from +0 s expires at +60 s. At +29 s it has 31 s left and is kept; at +30 s it has
    // exactly 30 s left and is replaced.
    clock = start + step.at;
    ASSERT_TRUE(Ensure().ok());
    EXPECT_EQ(server.RequestCount(), step.requests) << "at +" << step.at.count() << " s";
  }
  // The second token expires at +90 s: 31 s are left at +59 s, so it is reused, and 30 s at +60 s,
  // so a third request goes out.
  clock = start + 59s;  // the second token came at +30 s
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), 2u);
  clock = start + 60s;
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), 3u);
}

// Credentials, scope or token URL other than the cache's (after a reload)
// ask for a token of their own, even within the second a failure answers
// for; the other settings do not.
TEST_F(TokenTest, ANewGrantAsksForItsOwnToken) {
  server.Answer(200, kGoodAnswer);
  ASSERT_TRUE(Ensure().ok());
  connect.StreamId = "other-stream";
  connect.BaseUrl = "https://elsewhere.example";
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), 1u);

  const struct {
    const char* what;
    void (*change)(ConnectConfig&);
  } cases[] = {
      {"client id", [](ConnectConfig& c) { c.ClientId = "other id"; }},
      {"client secret", [](ConnectConfig& c) { c.ClientSecret = "other secret"; }},
      {"scope", [](ConnectConfig& c) { c.Scope = "other-scope"; }},
      {"token URL", [](ConnectConfig& c) { c.TokenUrl += "?v=2"; }},
  };
  std::size_t requests = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(connect);
    server.Answer(500, "down");
    EXPECT_FALSE(Ensure().ok());
    EXPECT_EQ(server.RequestCount(), ++requests);
    EXPECT_TRUE(cache.BearerToken.empty()) << "the token of the other grant is kept";
  }
  // The remembered failure answers for its own grant only.
  EXPECT_FALSE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), requests);
  connect.Scope = "third-scope";
  server.Answer(200, kGoodAnswer);
  EXPECT_TRUE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), requests + 1);
}

struct LifetimeCase {
  const char* answer;
  // 1 means that the first answer was cached for the later calls, 3 that no call could use the one
  // before.
  std::size_t requestsForThreeCalls;
};

// The boundary lies between 3571 and 3570: less 3540 they leave 31 s and 30 s, and 30 s is already
// inside the margin. Zero, negative, missing and null lifetimes give an expiry in the past, yet
// the call succeeds and stores the token.
TEST_F(TokenTest, ShortOrMissingLifetimeIsFetchedEveryTime) {
  const LifetimeCase cases[] = {
      {R"({"access_token":"t","expires_in":3600})", 1},
      {R"({"access_token":"t","expires_in":3571})", 1},
      {R"({"access_token":"t","expires_in":3570})", 3},
      {R"({"access_token":"t","expires_in":0})", 3},
      {R"({"access_token":"t","expires_in":-5})", 3},
      {R"({"access_token":"t"})", 3},
      {R"({"access_token":"t","expires_in":null})", 3},
  };
  for (const auto& c : cases) {
    server.Answer(200, c.answer);
    ConnectConfig fresh;
    fresh.TokenUrl = server.Url("/token");
    TokenCache freshCache;
    // The server counts over the whole test, so each case is measured as a difference.
    const std::size_t before = server.RequestCount();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          runner.Run(EnsureValidToken(fresh, freshCache, client, [this] { return clock; })).ok());
    }
    EXPECT_EQ(server.RequestCount() - before, c.requestsForThreeCalls) << c.answer;
    EXPECT_EQ(freshCache.BearerToken, "t");
  }
}

// An expiry of +60 s alone would let the second call use the cache. The second request shows that
// an empty token counts as no token, whatever its expiry.
TEST_F(TokenTest, MissingAccessTokenIsStoredEmptyAndAskedForAgain) {
  server.Answer(200, R"({"expires_in":3600})");
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(cache.BearerToken, "");
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), 2u);
}

struct ShapeCase {
  const char* answer;
  const char* token;
  long lifetime;  // expires_in as read
};

// An exact key wins over one that differs in case, whichever comes first, and keys inside nested
// objects are not used. Text after the first JSON value is ignored. A null token reads as empty,
// and a bare null answer gives an empty token and a lifetime of 0.
TEST_F(TokenTest, ReadsTheFirstJsonValueAndMatchesKeys) {
  const ShapeCase cases[] = {
      {R"({"ACCESS_TOKEN":"upper","Expires_In":3600})", "upper", 3600},
      {R"({"Access_Token":"folded","access_token":"exact","expires_in":3601})", "exact", 3601},
      {R"({"access_token":"exact","ACCESS_TOKEN":"folded","EXPIRES_IN":3602})", "exact", 3602},
      {R"({"access_token":"a","expires_in":3600} trailing, even {"access_token":"b"})", "a", 3600},
      {R"( {"token_type":"Bearer","ext":{"access_token":5,"list":[1,{"expires_in":"x"}]},"access_token":"n","expires_in":3600})",
       "n", 3600},
      {R"({"access_token":null,"expires_in":3600})", "", 3600},
      {R"(null)", "", 0},
  };
  for (const auto& c : cases) {
    server.Answer(200, c.answer);
    // Without this the token from the case before, still good for about 60 s, would be reused and
    // the new answer never fetched.
    cache.BearerToken.clear();
    auto result = Ensure();
    ASSERT_TRUE(result.ok()) << c.answer << ": " << result.failure().message;
    EXPECT_EQ(cache.BearerToken, c.token) << c.answer;
    EXPECT_EQ(cache.Expiry, clock + std::chrono::seconds(c.lifetime - 3540)) << c.answer;
  }
}

TEST_F(TokenTest, UndecodableAnswerFailsAndKeepsTheCache) {
  const char* answers[] = {
      R"({"access_token":"a","expires_in":"3600"})",
      R"({"access_token":"a","expires_in":3600.5})",
      R"({"access_token":"a","expires_in":3600.0})",
      R"({"access_token":"a","expires_in":1e3})",
      R"({"access_token":"a","expires_in":99999999999999999999})",
      R"({"access_token":"a","expires_in":true})",
      R"({"access_token":5,"expires_in":3600})",
      R"({"access_token":["a"],"expires_in":3600})",
      R"({"access_token":"a","expires_in":3600)",
      R"([{"access_token":"a","expires_in":3600}])",
      R"("a")",
      "not json",
      "",
  };
  for (const char* answer : answers) {
    PastTheRememberedFailure();
    server.Answer(200, answer);
    CacheStaleToken();
    LogCapture log;
    auto result = Ensure();
    EXPECT_FALSE(result.ok()) << answer;
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << answer;
    EXPECT_THAT(lines[0], StartsWith("decode token response: ")) << answer;
    ExpectStaleTokenKept();
  }
}

struct StatusCase {
  int status;
  const char* body;
  const char* line;
};

TEST_F(TokenTest, OtherStatusIsLoggedWithBodyAndKeepsTheCache) {
  const StatusCase cases[] = {
      {401, R"({"error":"invalid_client"})",
       R"(token endpoint returned 401 Unauthorized: {"error":"invalid_client"})"},
      {503, "try later", "token endpoint returned 503 Service Unavailable: try later"},
      {201, kGoodAnswer,
       R"(token endpoint returned 201 Created: {"access_token":"tok-1","expires_in":3600})"},
      {400, "", "token endpoint returned 400 Bad Request: "},
  };
  for (const auto& c : cases) {
    PastTheRememberedFailure();
    server.Answer(c.status, c.body, "text/plain");
    CacheStaleToken();
    LogCapture log;
    auto result = Ensure();
    EXPECT_FALSE(result.ok());
    EXPECT_THAT(log.Lines(), ElementsAre(c.line));
    EXPECT_THAT(log.Text(), Not(HasSubstr("s3cret")));
    ExpectStaleTokenKept();
  }
}

TEST_F(TokenTest, UnreachableEndpointIsARequestFailure) {
  // A port with no listener makes the connection itself fail, before there is any HTTP status to
  // report.
  connect.TokenUrl = "https://127.0.0.1:" + std::to_string(UnusedPort()) + "/token";
  CacheStaleToken();
  LogCapture log;
  auto result = Ensure();
  ASSERT_FALSE(result.ok());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "token request failed: " + result.failure().message);
  ExpectStaleTokenKept();
}

TEST_F(TokenTest, UnformableUrlIsACreateFailure) {
  for (const char* url : {"::not a url", "/token", "https://"}) {
    PastTheRememberedFailure();
    connect.TokenUrl = url;
    LogCapture log;
    auto result = Ensure();
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_THAT(log.Lines(), ElementsAre("create token request: " + result.failure().message));
    EXPECT_THAT(result.failure().message, StartsWith("parse \"" + std::string(url) + "\": "));
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(TokenTest, FollowsAtMostTenRedirects) {
  // /hop/N sends the client on to /hop/N-1; /hop/0 is the endpoint.
  server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
    // Drops the five characters of "/hop/" and reads the number after them.
    int n = std::stoi(req.path.substr(5));
    if (n == 0) {
      res.status = 200;
      res.set_content(kGoodAnswer, "application/json");
      return;
    }
    // A 307 asks the client to repeat the same method and body at the new place, as a token POST
    // needs.
    res.status = 307;
    res.set_header("Location", server.Url("/hop/" + std::to_string(n - 1)));
  });
  // From /hop/10 it takes exactly ten redirects to reach /hop/0; from /hop/11 it would take
  // eleven, one too many.
  connect.TokenUrl = server.Url("/hop/10");
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(cache.BearerToken, "tok-1");

  connect.TokenUrl = server.Url("/hop/11");
  // Replaces tok-1, which is still valid here; left in place, it would satisfy the call without a
  // request.
  CacheStaleToken();
  LogCapture log;
  auto result = Ensure();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(log.Lines(), ElementsAre(StartsWith("token request failed: ")));
  EXPECT_THAT(result.failure().message, HasSubstr("redirect"));
  ExpectStaleTokenKept();
}

// Counts the callers that have started and lets the endpoint hold its answer
// until all of them are waiting.
struct StartGate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;

  void Arrive() {
    {
      // The count changes under the lock so that a waiter can't test it, miss the notification and
      // then sleep.
      std::lock_guard lock(mu);
      ++started;
    }
    cv.notify_all();
  }
  // Returns false after ten seconds, so a caller that never starts ends in a failed test and not
  // in a hang.
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
};

// Signals the gate on its first step, before it can block on the token. Gate, config, cache and
// client are held by reference and must outlive the coroutine.
asio::awaitable<Result<void>> Caller(StartGate& gate, ConnectConfig& connect, TokenCache& cache,
                                     CloudClient& client, SteadyNow now) {
  gate.Arrive();
  co_return co_await EnsureValidToken(connect, cache, client, std::move(now));
}

// Answers with `status` once every caller has started; records how many
// requests were ever in flight at once.
void HoldingHandler(TestServer& server, StartGate& gate, int callers, int status,
                    std::atomic<int>& inFlight, std::atomic<int>& maxInFlight) {
  server.SetHandler([&, callers, status](const httplib::Request&, httplib::Response& res) {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
    // the stored maximum is at least `now`.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    gate.WaitFor(callers);
    res.status = status;
    res.set_content(kGoodAnswer, "application/json");
    --inFlight;
  });
}

// The one request is held until all 20 callers have started, so they overlap. Those that waited
// then find tok-1 in the cache and send nothing.
TEST_F(TokenTest, ConcurrentCallersShareOneTokenRequest) {
  constexpr int kCallers = 20;
  StartGate gate;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  HoldingHandler(server, gate, kCallers, 200, inFlight, maxInFlight);
  std::vector<std::future<std::optional<Result<void>>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(runner.Spawn(Caller(gate, connect, cache, client, [this] { return clock; })));
  }
  for (auto& call : calls) {
    // Twenty seconds outlasts the gate's ten, so a stuck gate shows up in the results before this
    // wait gives up.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(call.get()->ok());
  }
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(cache.BearerToken, "tok-1");
}

// A refusing endpoint: the waiters behind the request share its failure and
// its one log line, however long the request took.
TEST_F(TokenTest, WaitersShareTheFailedRequest) {
  constexpr int kCallers = 5;
  StartGate gate;
  std::atomic<Clock::rep> ticks{clock.time_since_epoch().count()};
  SteadyNow now = [&ticks] { return Clock::time_point(Clock::duration(ticks.load())); };
  server.SetHandler([&](const httplib::Request&, httplib::Response& res) {
    gate.WaitFor(kCallers);
    ticks += Clock::duration(30s).count();  // a slow answer, long past the remembered second
    res.status = 401;
    res.set_content(R"({"error":"invalid_client"})", "application/json");
  });
  LogCapture log;
  std::vector<std::future<std::optional<Result<void>>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(runner.Spawn(Caller(gate, connect, cache, client, now)));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    auto result = call.get();
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->failure().message, "token endpoint returned 401 Unauthorized");
  }
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_THAT(
      log.Lines(),
      ElementsAre(R"(token endpoint returned 401 Unauthorized: {"error":"invalid_client"})"));
}

// A burst of uploads after a failure does not send the secret once each.
TEST_F(TokenTest, AFailureIsRememberedForASecond) {
  server.Answer(503, "try later", "text/plain");
  CacheStaleToken();
  ASSERT_FALSE(Ensure().ok());
  ASSERT_EQ(server.RequestCount(), 1u);
  const auto failedAt = clock;

  for (auto later : {0ms, 500ms, 999ms}) {
    clock = failedAt + later;
    LogCapture log;
    auto result = Ensure();
    ASSERT_FALSE(result.ok()) << later.count() << " ms after";
    EXPECT_EQ(result.failure().message, "token endpoint returned 503 Service Unavailable");
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty()) << later.count() << " ms after";
  }
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(cache.BearerToken, "old-token");

  // A second on, the endpoint is asked again; a success ends the memory.
  server.Answer(200, kGoodAnswer);
  clock = failedAt + 1s;
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(cache.BearerToken, "tok-1");
  cache.Expiry = clock;  // refused by the data endpoint, say
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(server.RequestCount(), 3u);
}

}  // namespace
}  // namespace hollenby
