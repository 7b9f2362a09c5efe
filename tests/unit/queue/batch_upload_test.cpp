/*
 * Checks how a batch of stored events becomes HTTP requests and what each answer does to the
 * events. The first tests cover two helpers, one joining payloads into a body and one reading
 * Retry-After. The rest share a fixture whose loopback server hands out tokens and answers data
 * requests as the test chooses: a test sets the answer, calls Upload, then compares the
 * BatchResult with the requests the server saw, the log or the failure counters. Answer and any
 * change to connect must come before Upload, which runs the batch to its end.
 */
#include "queue/batch_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../cloud/cloud_fixture.h"
#include "core/metrics.h"

namespace hollenby {
namespace {

using namespace hollenby::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ids run up from 10, so an event's id differs from its index in the batch, and the index is what
// the results report.
std::vector<StoredEvent> Events(std::vector<std::string> payloads) {
  std::vector<StoredEvent> out;
  std::int64_t id = 10;
  for (auto& p : payloads) out.push_back({id++, 1000, std::move(p)});
  return out;
}

struct BodyCase {
  const char* name;
  std::vector<std::string> payloads;
  const char* body;
};

class BatchBodyTest : public ::testing::TestWithParam<BodyCase> {};

// One event's body is the one a single upload sends.
TEST_P(BatchBodyTest, JoinsThePayloadsInBrackets) {
  const auto events = Events(GetParam().payloads);
  EXPECT_EQ(BatchBody(events, 0, events.size()), GetParam().body);
}

// The payload's bytes go in untouched: an empty payload gives [], a run such as 1,2 becomes two
// elements, and an array stays nested instead of being flattened.
INSTANTIATE_TEST_SUITE_P(Cases, BatchBodyTest,
                         ::testing::Values(BodyCase{"one", {R"({"v":1})"}, R"([{"v":1}])"},
                                           BodyCase{"three", {"1", "2", "3"}, "[1,2,3]"},
                                           BodyCase{"emptyAlone", {""}, "[]"},
                                           BodyCase{"runAlone", {"1,2"}, "[1,2]"},
                                           BodyCase{"arraysAsTheyCome", {"[1]", "{}"}, "[[1],{}]"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatchBody, TakesTheRangeAsked) {
  const auto events = Events({"a", "b", "c", "d"});
  // The range is half open: 1 to 3 takes b and c and leaves d out.
  EXPECT_EQ(BatchBody(events, 1, 3), "[b,c]");
}

// The expected seconds are empty where the value must be rejected, which is not the same as 0, an
// accepted value.
struct RetryAfterCase {
  const char* name;
  const char* value;
  std::optional<long> seconds;
};

class RetryAfterTest : public ::testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfterTest, SecondsOrHttpDate) {
  // Fri, 01 Jan 2027 00:00:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1798761600);
  // The current time is passed in, so dates have fixed results: 30 seconds ahead of it gives 30,
  // and an hour before it gives 0 rather than -3600.
  const auto got = ParseRetryAfter(GetParam().value, now);
  if (!GetParam().seconds) {
    // The streamed count is evaluated only if the check fails, that is, when there is a value to
    // read.
    EXPECT_FALSE(got.has_value()) << got->count();
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), *GetParam().seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfterTest,
    ::testing::Values(RetryAfterCase{"seconds", "120", 120}, RetryAfterCase{"zero", "0", 0},
                      RetryAfterCase{"negative", "-1", std::nullopt},
                      RetryAfterCase{"words", "soon", std::nullopt},
                      RetryAfterCase{"empty", "", std::nullopt},
                      RetryAfterCase{"trailingJunk", "5x", std::nullopt},
                      RetryAfterCase{"dateAhead", "Fri, 01 Jan 2027 00:00:30 GMT", 30},
                      RetryAfterCase{"datePast", "Thu, 31 Dec 2026 23:00:00 GMT", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One loopback server plays the token endpoint (/token) and the data service;
// the data answer is chosen from the request's body.
class BatchUploadTest : public ::testing::Test {
 protected:
  using DataAnswer = std::function<void(const std::string& body, httplib::Response&)>;

  // StreamId differs from the key Upload gives the batch, so a path or a log line shows which of
  // the two it was built from. Until a test calls Answer again, data requests get 204.
  BatchUploadTest() {
    connect.TenantId = "t";
    connect.NamespaceId = "n";
    connect.StreamId = "configured";
    connect.ClientId = "client";
    connect.ClientSecret = "secret";
    connect.TokenUrl = server.Url("/token");
    connect.BaseUrl = server.Url("");
    Answer([](const std::string&, httplib::Response& res) { res.status = 204; });
  }

  // Replaces the whole handler, the token part included. Tokens are numbered tok-1, tok-2 and so
  // on, and the count survives a change of answer, so the Authorization header tells which fetch a
  // request relied on.
  void Answer(DataAnswer data) {
    server.SetHandler([this, data](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/token") {
        ++tokens;
        res.status = 200;
        res.set_content(
            R"({"access_token":"tok-)" + std::to_string(tokens.load()) + R"(","expires_in":3600})",
            "application/json");
        return;
      }
      data(req.body, res);
    });
  }

  // Fills the fixture's batch afresh on each call. The token cache belongs to the fixture as well,
  // so a second Upload in one test may start with the token of the first.
  BatchResult Upload(std::vector<std::string> payloads, bool sentBeforeUnanswered = false) {
    batch.stream = 1;
    batch.streamKey = "plant.line1";
    batch.events = Events(std::move(payloads));
    batch.sentBeforeUnanswered = sentBeforeUnanswered;
    return runner.Run(UploadBatch(CloudSide{connect, cache, client}, batch));
  }

  // Keeps the order in which the server recorded the requests, so a test can check the sequence of
  // a split as well as its parts.
  std::vector<std::string> DataBodies() const {
    std::vector<std::string> out;
    for (auto& r : server.Requests()) {
      if (r.target != "/token") out.push_back(r.body);
    }
    return out;
  }

  // These are positions in the batch counted from 0, not event ids.
  static std::vector<std::size_t> RefusedIndexes(const BatchResult& r) {
    std::vector<std::size_t> out;
    for (const auto& e : r.refused) out.push_back(e.index);
    return out;
  }

  Runner runner;
  TestServer server;
  CloudClient client{CaFile()};
  ConnectConfig connect;
  TokenCache cache;
  Batch batch;
  std::atomic<int> tokens{0};
};

TEST_F(BatchUploadTest, ABatchGoesInOneRequestAndEachEventGetsItsLine) {
  LogCapture log;
  const BatchResult r = Upload({R"({"v":1})", "null", R"({"v":2})"});
  EXPECT_EQ(r.settled, 3u);
  EXPECT_TRUE(r.refused.empty());
  EXPECT_THAT(DataBodies(), ElementsAre(R"([{"v":1},null,{"v":2}])"));
  // The data request comes last, since its token has to be fetched first. Its path carries the
  // batch's stream key, not the configured StreamId.
  EXPECT_EQ(server.Requests().back().target,
            "/api/v1/Tenants/t/Namespaces/n/Streams/plant.line1/Data");
  EXPECT_THAT(log.Lines(),
              ElementsAre(" Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"v\":1}",
                          " Sent to AVEVA | HTTP Status: 204 No Content | Payload: null",
                          " Sent to AVEVA | HTTP Status: 204 No Content | Payload: {\"v\":2}"));
}

// The settled count covers events that are finished with, delivered or refused, so notFound has 2
// settled and 2 refused. With settled at 0 the batch waits, and the unanswered and retrySeconds
// values are compared too.
struct StatusCase {
  const char* name;
  int status;
  const char* retryAfter;  // "" for none
  bool sentBeforeUnanswered;
  std::size_t settled;
  std::size_t refused;
  bool unanswered;
  std::optional<long> retrySeconds;
  const char* line;  // a line (or part of one) the log must show
};

// Adds only the parameter interface: BatchUploadTest already derives from testing::Test, and
// TestWithParam would bring in a second one.
class BatchStatusTest : public BatchUploadTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(BatchStatusTest, TheAnswerDecidesTheEventsFate) {
  const StatusCase& c = GetParam();
  // The same answer goes to every data request, so a batch that gets split meets it again in each
  // half.
  Answer([&c](const std::string&, httplib::Response& res) {
    res.status = c.status;
    if (*c.retryAfter) res.set_header("Retry-After", c.retryAfter);
    res.set_content("service says no", "text/plain");
  });
  LogCapture log;
  const BatchResult r = Upload({"1", "2"}, c.sentBeforeUnanswered);
  EXPECT_EQ(r.settled, c.settled);
  EXPECT_EQ(r.refused.size(), c.refused);
  EXPECT_FALSE(r.noAnswer);  // every one of these is an answer
  // The failure text, the unanswered mark and the delay are compared only for a batch that still
  // has events waiting.
  if (r.settled < 2) {
    EXPECT_EQ(r.unanswered, c.unanswered);
    EXPECT_THAT(r.failure, HasSubstr(std::to_string(c.status)));
    ASSERT_EQ(r.retryAfter.has_value(), c.retrySeconds.has_value());
    if (c.retrySeconds) {
      EXPECT_EQ(r.retryAfter->count(), *c.retrySeconds);
    }
  }
  if (*c.line) {
    EXPECT_THAT(log.Text(), HasSubstr(c.line));
  }
}

// 503 and 500 leave the batch marked unanswered; 429, 408 and 302 leave it waiting without that
// mark. 409 depends on the past: after a request that got no answer it means the events are
// already stored, so 2 are settled and none refused, while on a first try both are refused. With
// 400 and 413 for every request, both events end up refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchStatusTest,
    ::testing::Values(
        StatusCase{"ok200", 200, "", false, 2, 0, false, std::nullopt,
                   " Sent to AVEVA | HTTP Status: 200 OK | Payload: 2"},
        StatusCase{"unavailableWithRetryAfter", 503, "7", false, 0, 0, true, 7, ""},
        StatusCase{"serverError", 500, "", false, 0, 0, true, std::nullopt, ""},
        StatusCase{"tooMany", 429, "3", false, 0, 0, false, 3, ""},
        StatusCase{"requestTimeout", 408, "", false, 0, 0, false, std::nullopt, ""},
        StatusCase{"redirect", 302, "", false, 0, 0, false, std::nullopt, ""},
        StatusCase{"notFound", 404, "", false, 2, 2, false, std::nullopt,
                   " Stream not found: t/n/configured | HTTP Status: 404 Not Found | Response: "
                   "service says no | Payload: 2"},
        StatusCase{"forbidden", 403, "", false, 2, 2, false, std::nullopt,
                   " Failed to send to AVEVA | HTTP Status: 403 Forbidden | Response: service "
                   "says no | Payload: 1"},
        StatusCase{"conflictAfterALostAnswer", 409, "", true, 2, 0, false, std::nullopt,
                   " A batch of 2 to stream plant.line1 was stored by an earlier request that got "
                   "no answer | HTTP Status: 409 Conflict | counted as delivered"},
        StatusCase{"conflictOnAFirstTry", 409, "", false, 2, 2, false, std::nullopt,
                   " Failed to send to AVEVA | HTTP Status: 409 Conflict"},
        StatusCase{"badRequestEverywhere", 400, "", false, 2, 2, false, std::nullopt,
                   " Failed to send to AVEVA | HTTP Status: 400 Bad Request"},
        StatusCase{"tooLargeEverywhere", 413, "", false, 2, 2, false, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The service refuses a whole request for one bad event: halving finds it,
// and the others still go, in their order.
TEST_F(BatchUploadTest, ABadEventIsIsolatedByHalving) {
  Answer([](const std::string& body, httplib::Response& res) {
    // Judges the body, not the request's turn, so every part of the batch that holds the bad event
    // fails.
    res.status = body.find("bad") == std::string::npos ? 204 : 400;
  });
  LogCapture log;
  const BatchResult r = Upload({"1", "\"bad\"", "3", "4", "5"});
  EXPECT_EQ(r.settled, 5u);
  EXPECT_THAT(RefusedIndexes(r), ElementsAre(1u));
  EXPECT_EQ(r.refused[0].status, "400 Bad Request");
  // Five events split into 2 and 3. The first half fails and splits again into 1, which is stored,
  // and "bad", which is refused because nothing is left to split. Only then does the second half
  // go, in one piece since its answer is good: five requests in all.
  EXPECT_THAT(DataBodies(),
              ElementsAre("[1,\"bad\",3,4,5]", "[1,\"bad\"]", "[1]", "[\"bad\"]", "[3,4,5]"));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to send to AVEVA | HTTP Status: 400 Bad Request | "
                                    "Response:  | Payload: \"bad\""));
}

// A transient failure in the second half stops there: what went before is
// settled, the rest waits, and nothing after it is sent out of order.
TEST_F(BatchUploadTest, ATransientFailureAfterASplitKeepsTheRestInOrder) {
  Answer([](const std::string& body, httplib::Response& res) {
    // The bad event is looked for first, so the whole batch, which holds both words, gets 400 and
    // is split. Only a part with "late" and without "bad" gets 503.
    if (body.find("bad") != std::string::npos) {
      res.status = 400;
    } else if (body.find("late") != std::string::npos) {
      res.status = 503;
    } else {
      res.status = 204;
    }
  });
  const BatchResult r = Upload({"1", "\"bad\"", "\"late\"", "4"});
  // The two settled events are the front of the batch: 1 was stored and "bad" refused. The other
  // two wait, and 4 is not sent on its own, as that would put it ahead of "late".
  EXPECT_EQ(r.settled, 2u);
  EXPECT_THAT(RefusedIndexes(r), ElementsAre(1u));
  EXPECT_THAT(r.failure, HasSubstr("503"));
  EXPECT_THAT(DataBodies(), ElementsAre("[1,\"bad\",\"late\",4]", "[1,\"bad\"]", "[1]", "[\"bad\"]",
                                        "[\"late\",4]"));
}

TEST_F(BatchUploadTest, A401FetchesANewTokenOnceAndSendsAgain) {
  int data = 0;
  Answer([&data](const std::string&, httplib::Response& res) {
    // Only the first data request gets 401; the repeat within the same Upload gets 204.
    res.status = ++data == 1 ? 401 : 204;
  });
  const BatchResult r = Upload({"1"});
  EXPECT_EQ(r.settled, 1u);
  // One token for the first request and one after its refusal. The repeat must carry the new
  // token, not the cached tok-1.
  EXPECT_EQ(tokens.load(), 2);
  const auto requests = server.Requests();
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer tok-2");
}

TEST_F(BatchUploadTest, A401AfterANewTokenWaitsForTheNextTry) {
  Answer([](const std::string&, httplib::Response& res) { res.status = 401; });
  const BatchResult r = Upload({"1"});
  EXPECT_EQ(r.settled, 0u);
  // The new token is refused as well and the try ends there: two tokens, two data requests, and
  // the event still waiting rather than refused.
  EXPECT_EQ(tokens.load(), 2);
  EXPECT_EQ(DataBodies().size(), 2u);
  EXPECT_THAT(r.failure, HasSubstr("401"));
}

TEST_F(BatchUploadTest, NoAnswerMayHaveBeenStored) {
  // Only the data address points at an unused port; the token still comes from the test server.
  connect.BaseUrl = "https://127.0.0.1:" + std::to_string(UnusedPort());
  const BatchResult r = Upload({"1"});
  EXPECT_EQ(r.settled, 0u);
  // Without an answer the sender can't tell whether the events were stored, so the result says so.
  // A later try that is given sentBeforeUnanswered then reads a 409 as delivered, as the status
  // table shows.
  EXPECT_TRUE(r.unanswered);
  EXPECT_TRUE(r.noAnswer);
  EXPECT_FALSE(r.failure.empty());
}

TEST_F(BatchUploadTest, NoTokenSendsNothing) {
  connect.TokenUrl = "https://127.0.0.1:" + std::to_string(UnusedPort()) + "/token";
  const BatchResult r = Upload({"1"});
  EXPECT_EQ(r.settled, 0u);
  // No data request went out, so nothing can have been stored: noAnswer is set but unanswered is
  // not.
  EXPECT_FALSE(r.unanswered);
  EXPECT_TRUE(r.noAnswer);
  EXPECT_THAT(r.failure, HasSubstr("no token"));
  EXPECT_TRUE(DataBodies().empty());
}

struct FailedTryCase {
  std::string name;
  enum { kNoToken, kNoAnswer, kStatus } how;
  int status;  // with kStatus
  UploadFailure counted;
};

class FailedTryTest : public BatchUploadTest,
                      public ::testing::WithParamInterface<FailedTryCase> {};

// hollenby_messages_failed_total: a batch that waits for another try counts
// one failure for the try, whatever made it fail.
TEST_P(FailedTryTest, CountsOneFailurePerTry) {
  const FailedTryCase& c = GetParam();
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(UnusedPort());
  // Each test has a new fixture and so starts without a cached token; a token kept from before
  // could let the upload get past a dead token endpoint.
  if (c.how == FailedTryCase::kNoToken) connect.TokenUrl = nowhere + "/token";
  if (c.how == FailedTryCase::kNoAnswer) connect.BaseUrl = nowhere;
  if (c.how == FailedTryCase::kStatus) {
    Answer(
        [status = c.status](const std::string&, httplib::Response& res) { res.status = status; });
  }
  const auto counted = static_cast<std::size_t>(c.counted);
  // The counters belong to the process and keep what earlier tests added, so the test compares
  // differences from this snapshot.
  std::array<std::uint64_t, static_cast<std::size_t>(UploadFailure::kCount)> before{};
  for (std::size_t i = 0; i < before.size(); ++i) {
    before[i] = ProcessMetrics().messagesFailed[i].Value();
  }
  // Three events per try, yet the counter goes up by 1 each time: 1 after the first try and 2
  // after the second, not 3 and 6. The other classes must stay where they were.
  for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
    const BatchResult r = Upload({"1", "2", "3"});
    EXPECT_EQ(r.settled, 0u);
    EXPECT_FALSE(r.failure.empty());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(ProcessMetrics().messagesFailed[i].Value() - before[i], i == counted ? attempt : 0u)
          << "class " << i << ", try " << attempt;
    }
  }
}

// A missing token and a missing answer both count as transport failures. 429 counts as a 4xx
// failure even though the batch waits for another try.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedTryTest,
    ::testing::Values(
        FailedTryCase{"NoToken", FailedTryCase::kNoToken, 0, UploadFailure::kTransport},
        FailedTryCase{"NoAnswer", FailedTryCase::kNoAnswer, 0, UploadFailure::kTransport},
        FailedTryCase{"ServiceUnavailable", FailedTryCase::kStatus, 503, UploadFailure::kStatus5xx},
        FailedTryCase{"TooManyRequests", FailedTryCase::kStatus, 429, UploadFailure::kStatus4xx}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hollenby
