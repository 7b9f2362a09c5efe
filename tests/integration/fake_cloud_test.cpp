// tools/fake_cloud itself: what its data endpoint keeps, refuses, scripts
// and drops, spoken to by a plain HTTPS client, so that tests of the broker
// can lean on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libdeflate.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud_fixture.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

// Tenant and namespace are fixed, so cases differ only in the stream. The name goes into the path
// unescaped, and it is the key under which Events() lists what was kept, as "s" in the cases
// below.
std::string DataPath(const std::string& stream) {
  return "/api/v1/Tenants/t/Namespaces/n/Streams/" + stream + "/Data";
}

// What a client got back; nothing at all when the connection was cut.
struct Reply {
  // Left empty when httplib returns no response; body and retryAfter are then empty too, while
  // took is still set.
  std::optional<int> status;
  std::string body;
  std::string retryAfter;
  std::chrono::steady_clock::duration took{};
};

// By HTTPS when a CA file is given, else by plain HTTP.
Reply Post(std::uint16_t port, const std::optional<std::filesystem::path>& caFile,
           const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
  // Takes the base class ClientImpl, from which SSLClient derives, so that both kinds of client
  // run the same exchange. The 3-second time-outs must stay above the 2 seconds that CutAtOnce
  // allows, or a request held until the time-out would pass for one cut at once.
  auto exchange = [&](httplib::ClientImpl& client) {
    client.set_connection_timeout(3s);
    client.set_read_timeout(3s);
    client.set_write_timeout(3s);
    const auto start = std::chrono::steady_clock::now();
    httplib::Result res = client.Post(path.c_str(), headers, body, "application/json");
    Reply reply;
    // Taken before the result is looked at, so that a cut exchange is timed as well; CutAtOnce and
    // the delay test need that.
    reply.took = std::chrono::steady_clock::now() - start;
    if (res) {
      reply.status = res->status;
      reply.body = res->body;
      // An absent header gives an empty string, which is what a Batch expects by default.
      reply.retryAfter = res->get_header_value("Retry-After");
    }
    return reply;
  };
  if (!caFile) {
    httplib::ClientImpl client("127.0.0.1", port);
    return exchange(client);
  }
  httplib::SSLClient client("127.0.0.1", port);
  // The cloud's certificate is verified against the CA file it hands out itself, not against the
  // system's store.
  client.set_ca_cert_path(caFile->string());
  client.enable_server_certificate_verification(true);
  return exchange(client);
}

Reply Post(const FakeCloud& cloud, const std::string& path, const std::string& body,
           const httplib::Headers& headers = {}) {
  return Post(cloud.Port(), cloud.CaFile(), path, body, headers);
}

// A request whose connection is cut is let go at once, not held to the
// client's read time-out.
testing::AssertionResult CutAtOnce(const Reply& reply) {
  // An answer of whatever status is a failure here, even a quick one.
  if (reply.status) {
    return testing::AssertionFailure() << "answered " << *reply.status << " " << reply.body;
  }
  // Two seconds lies between a prompt cut and the 3-second read time-out set in Post: a request
  // left hanging takes at least 3 seconds and is reported.
  if (reply.took >= 2s) return testing::AssertionFailure() << "cut only after the time-out";
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Batches in turn against one instance, set up by the control API.

struct Batch {
  std::string stream;
  std::string body;
  std::optional<int> status;  // none: the connection is cut unanswered
  // Compared in each answered batch, so a Retry-After that the case does not name fails it.
  std::string retryAfter = {};
};

struct StoreCase {
  std::string name;
  json checks;  // for /control/store; null: none
  // An array of answers used up in order, each for one request or for its "times"; after the last
  // one the default behaviour returns.
  json script;  // for /control/data; null: none
  std::vector<Batch> batches;
  // The events expected per stream, as JSON text in order of arrival. The expected total is
  // counted from this too, so a stream that keeps nothing is left out.
  CloudEvents events;
};

void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

// Each case starts from an empty cloud. Without checks, a body that is no JSON array is still
// answered 204 and adds nothing: KeptInOrderPerStream sends seven batches, and the expected result
// is four events in "s" and one in "u".
std::vector<StoreCase> StoreCases() {
  // The inputs sit at the edges of the rules. With max_body 10, "[1,2,3,4,5]" is 11 bytes and
  // refused, while "[12,34,56]" is exactly 10 and passes. Under unique, [3,{"a":2}] fails for its
  // second element and keeps nothing, so a later [3] is still new; and "u" may take a 1 that "s"
  // already holds, since duplicates are looked for per stream.
  return {
      {"KeptInOrderPerStream",
       nullptr,
       nullptr,
       {{"s", R"([{"b":1,"a":[2,3]},4])", 204},
        {"u", R"(["x"])", 204},
        {"s", "[]", 204},
        {"s", R"([ 5 , "six" ])", 204},
        {"s", "not json", 204},
        {"s", "[1,,2]", 204},
        {"s", R"({"a":1})", 204}},
       {{"s", {R"({"b":1,"a":[2,3]})", "4", "5", R"("six")"}}, {"u", {R"("x")"}}}},
      {"DuplicatesAreKeptWithoutUnique",
       nullptr,
       nullptr,
       {{"s", "[1]", 204}, {"s", "[1,1]", 204}},
       {{"s", {"1", "1", "1"}}}},
      {"UniqueRefusesTheWholeBatchWith409",
       {{"unique", true}},
       nullptr,
       {{"s", R"([1,{"a":2}])", 204},
        {"s", R"([3,{"a":2}])", 409},
        {"s", "[3]", 204},
        {"u", "[1]", 204}},
       {{"s", {"1", R"({"a":2})", "3"}}, {"u", {"1"}}}},
      {"RefusedElementFailsTheWholeBatchWith400",
       {{"refuse_containing", "bad"}},
       nullptr,
       {{"s", R"([{"v":"ok"},{"v":"bad"}])", 400}, {"s", R"([{"v":"ok"}])", 204}},
       {{"s", {R"({"v":"ok"})"}}}},
      {"MalformedIsRefusedWith400WhenAsked",
       {{"refuse_malformed", true}},
       nullptr,
       {{"s", R"([{"a":1,"x":[0])", 400},
        {"s", "[0]}]", 400},
        {"s", "", 400},
        {"s", R"({"a":1})", 204},
        {"s", "[1]", 204}},
       {{"s", {"1"}}}},
      {"BodyOverMaxIs413",
       {{"max_body", 10}},
       nullptr,
       {{"s", "[1,2,3,4,5]", 413}, {"s", "[12,34,56]", 204}},
       {{"s", {"12", "34", "56"}}}},
      {"ScriptInOrderThenDefault",
       nullptr,
       json::array({{{"status", 503}, {"times", 2}},
                    {{"status", 429}, {"retry_after", "2"}},
                    {{"status", 200}}}),
       {{"s", "[1]", 503},
        {"s", "[2]", 503},
        {"s", "[3]", 429, "2"},
        {"s", "[4]", 200},
        {"s", "[5]", 204}},
       {{"s", {"4", "5"}}}},
      {"ScriptedFailuresComeBeforeTheChecks",
       {{"refuse_containing", "bad"}, {"max_body", 100}},
       json::array({{{"status", 500}}, {{"status", 408}, {"retry_after", 1}}}),
       {{"s", R"(["bad"])", 500},
        {"s", R"(["bad"])", 408, "1"},
        {"s", R"(["bad"])", 400},
        {"s", R"(["good"])", 204}},
       {{"s", {R"("good")"}}}},
      {"StoreThenDropKeepsAndLeavesTheResendToConflict",
       {{"unique", true}},
       json::array({{{"store_then_drop", true}, {"times", 2}}}),
       {{"s", "[1]", std::nullopt},
        {"s", "[1]", std::nullopt},  // refused as a duplicate, and still unanswered
        {"s", "[1]", 409},
        {"s", "[2]", 204}},
       {{"s", {"1", "2"}}}},
  };
}

class Store : public testing::TestWithParam<StoreCase> {};

// Sets up a fresh cloud, posts the batches one by one, then compares what the cloud kept and
// counted with the case.
TEST_P(Store, AnswersAndKeepsAsSetUp) {
  const auto& c = GetParam();
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  // Null means that the control call is not made at all, so the cloud is tested with its defaults.
  if (!c.checks.is_null()) {
    ASSERT_TRUE(cloud.SetStore(c.checks));
  }
  if (!c.script.is_null()) {
    ASSERT_TRUE(cloud.ScriptData(c.script));
  }

  // Strictly in turn, each after the previous reply: script entries and duplicate checks depend on
  // the order of arrival.
  for (std::size_t i = 0; i < c.batches.size(); ++i) {
    const Batch& b = c.batches[i];
    SCOPED_TRACE("batch " + std::to_string(i) + " " + b.body);
    Reply reply = Post(cloud, DataPath(b.stream), b.body);
    // A batch without a status has no answer to compare, only the cut itself; what it stored shows
    // in the events afterwards.
    if (!b.status) {
      EXPECT_TRUE(CutAtOnce(reply));
      continue;
    }
    // Compares optionals, so a connection cut where an answer was due fails here without reading
    // an empty value.
    EXPECT_EQ(reply.status, b.status) << reply.body;
    EXPECT_EQ(reply.retryAfter, b.retryAfter);
  }
  // The expected total over the streams, 4 + 1 = 5 in the first case, to be held against the
  // cloud's own counter.
  long kept = 0;
  for (const auto& [stream, list] : c.events) kept += static_cast<long>(list.size());

  auto events = cloud.Events();
  ASSERT_TRUE(events) << events.failure().message;
  EXPECT_EQ(*events, c.events);
  auto stats = cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  EXPECT_EQ(stats->events, kept);
  // Refused batches count as data requests, and so do those that store_then_drop leaves
  // unanswered. The dropped counter is for outages, so it stays 0 even in that case.
  EXPECT_EQ(stats->dataRequests, static_cast<long>(c.batches.size()));
  EXPECT_EQ(stats->dropped, 0);
}

// GoogleTest builds the test names from these, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(FakeCloud, Store, testing::ValuesIn(StoreCases()),
                         [](const auto& info) { return info.param.name; });

// A refusal names what it refused, so that a failing test says why.
TEST(FakeCloud, RefusalsSayWhy) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  ASSERT_TRUE(cloud.SetStore({{"refuse_containing", "poison"}, {"unique", true}}));
  ASSERT_EQ(Post(cloud, DataPath("s"), "[1]").status, 204);

  Reply refused = Post(cloud, DataPath("s"), R"([2,{"x":"poison"}])");
  EXPECT_EQ(refused.status, 400);
  // Parsing without exceptions turns a body that is not JSON into a discarded value, which fails
  // the comparison instead of throwing.
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            (json{{"error", "refused event"}, {"index", 1}, {"event", R"({"x":"poison"})"}}));
  // The index also shows that the refused batch above kept nothing: had its 2 been stored, the
  // conflict would be at index 0, not at the 1 in second place.
  Reply conflict = Post(cloud, DataPath("s"), "[2,1]");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(json::parse(conflict.body, nullptr, false),
            (json{{"error", "conflict"}, {"index", 1}}));
}

TEST(FakeCloud, BadControlBodiesAreRefusedAndChangeNothing) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  // A valid setting first, so that a refused body that still changed something would show below.
  ASSERT_TRUE(cloud.SetStore({{"max_body", 4}}));
  // Wrong type, negative limit, unknown key, no object, and a valid max_body beside an invalid
  // member. Had the last been applied in part, the limit would be 100 and the 5 bytes of "[1,2]"
  // would pass.
  for (const json& bad : {json{{"unique", 1}}, json{{"max_body", -1}}, json{{"uniq", true}},
                          json::array(), json{{"max_body", 100}, {"refuse_containing", 5}}}) {
    EXPECT_FALSE(cloud.SetStore(bad)) << bad.dump();
  }
  // The first entry is valid and the second is not; the script must be refused whole, or the last
  // post below would get the 500.
  EXPECT_FALSE(cloud.ScriptData(json::array({{{"status", 500}}, {{"times", 0}}})));
  // A string or a number is accepted for retry_after, as the store cases use both; a boolean is
  // not.
  EXPECT_FALSE(cloud.AnswerData({{"retry_after", true}}));
  EXPECT_FALSE(cloud.AnswerData({{"store_then_drop", "yes"}}));
  // max_body 4 still holds, and no script was taken.
  EXPECT_EQ(Post(cloud, DataPath("s"), "[1,2]").status, 413);
  EXPECT_EQ(Post(cloud, DataPath("s"), "[1]").status, 204);
}

// The single fixed answer serves every request, or its "times", as before.
TEST(FakeCloud, OneFixedAnswerStillServesUntilReplaced) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  ASSERT_TRUE(cloud.AnswerData({{"status", 503}, {"retry_after", "7"}}));
  for (int i = 0; i < 3; ++i) {
    Reply reply = Post(cloud, DataPath("s"), "[1]");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.retryAfter, "7");
  }
  // Replaces the standing 503 at once. With "times" 1 it serves a single request, after which the
  // default 204 is back and [3] is the first batch kept.
  ASSERT_TRUE(cloud.AnswerData({{"status", 502}, {"times", 1}}));
  EXPECT_EQ(Post(cloud, DataPath("s"), "[2]").status, 502);
  EXPECT_EQ(Post(cloud, DataPath("s"), "[3]").status, 204);
  auto events = cloud.Events();
  ASSERT_TRUE(events) << events.failure().message;
  EXPECT_EQ(*events, (CloudEvents{{"s", {"3"}}}));
}

TEST(FakeCloud, OutageCutsTokenAndDataOnBothPortsWhileControlAnswers) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start({.plain = true}));
  // Queued before the outage, to find out afterwards whether the cut requests used it up.
  ASSERT_TRUE(cloud.ScriptData(json::array({{{"status", 503}}})));
  ASSERT_TRUE(cloud.SetOutage(true));

  EXPECT_TRUE(CutAtOnce(Post(cloud, DataPath("s"), "[1]")));
  EXPECT_TRUE(CutAtOnce(Post(cloud, "/token", "grant_type=client_credentials")));
  EXPECT_TRUE(CutAtOnce(Post(cloud.PlainPort(), std::nullopt, DataPath("s"), "[2]")));
  // Both data requests, one from each port, must be on the cloud's record before the counters are
  // read.
  ASSERT_TRUE(cloud.WaitForRequests("data_dropped", 2));

  auto stats = cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  // Two data requests and one token request. They count as dropped and not under their own kinds,
  // whose counters stay at 0.
  EXPECT_EQ(stats->dropped, 3);
  EXPECT_EQ(stats->dataRequests, 0);
  EXPECT_EQ(stats->tokenRequests, 0);
  EXPECT_EQ(stats->events, 0);
  auto requests = cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  // The posts were made one after another, so the record has a fixed order; the scheme tells the
  // two ports apart.
  std::vector<std::string> kinds;
  for (const auto& r : *requests) kinds.push_back(r.kind + " " + r.scheme);
  EXPECT_THAT(kinds, ElementsAre("data_dropped https", "token_dropped https", "data_dropped http"));

  // Over: the script the outage left untouched comes first.
  ASSERT_TRUE(cloud.SetOutage(false));
  EXPECT_EQ(Post(cloud, DataPath("s"), "[3]").status, 503);
  // Both ports share one script and one store: the 503 was spent on the HTTPS port, so the plain
  // one gets the default answer, and its event is listed with the rest.
  EXPECT_EQ(Post(cloud.PlainPort(), std::nullopt, DataPath("s"), "[4]").status, 204);
  auto events = cloud.Events();
  ASSERT_TRUE(events) << events.failure().message;
  EXPECT_EQ(*events, (CloudEvents{{"s", {"4"}}}));
}

// store_then_drop waits out delay_ms before it cuts the connection.
TEST(FakeCloud, StoreThenDropAfterADelay) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  ASSERT_TRUE(cloud.ScriptData(json::array({{{"store_then_drop", true}, {"delay_ms", 300}}})));
  Reply reply = Post(cloud, DataPath("s"), R"([{"n":1}])");
  EXPECT_EQ(reply.status, std::nullopt);
  EXPECT_GE(reply.took, 300ms);
  // The event is there although the client never had an answer, which is the situation that makes
  // a sender post it again.
  auto events = cloud.Events();
  ASSERT_TRUE(events) << events.failure().message;
  EXPECT_EQ(*events, (CloudEvents{{"s", {R"({"n":1})"}}}));
}

TEST(FakeCloud, ResetForgetsEventsChecksScriptAndOutage) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  ASSERT_EQ(Post(cloud, DataPath("s"), "[1]").status, 204);
  // Each check is chosen to catch the [1,2] posted after the reset: the 1 is already stored, the 2
  // is refused text, and its 5 bytes exceed the limit of 3.
  ASSERT_TRUE(cloud.SetStore({{"unique", true}, {"refuse_containing", "2"}, {"max_body", 3}}));
  ASSERT_TRUE(cloud.ScriptData(json::array({{{"status", 500}}})));
  ASSERT_TRUE(cloud.SetOutage(true));
  // Leaves a dropped request behind, so that the 0 expected below can only come from the reset.
  ASSERT_TRUE(CutAtOnce(Post(cloud, DataPath("s"), "[2]")));

  ASSERT_TRUE(cloud.Reset());
  auto events = cloud.Events();
  ASSERT_TRUE(events) << events.failure().message;
  EXPECT_THAT(*events, IsEmpty());
  auto stats = cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  EXPECT_EQ(stats->events, 0);
  EXPECT_EQ(stats->dropped, 0);

  // Each of these would be cut, 500, 413, 400 or 409 had reset kept anything.
  EXPECT_EQ(Post(cloud, DataPath("s"), "[1,2]").status, 204);
  events = cloud.Events();
  ASSERT_TRUE(events) << events.failure().message;
  EXPECT_EQ(*events, (CloudEvents{{"s", {"1", "2"}}}));
}

// ---------------------------------------------------------------------------
// Declared encodings: the stand-in inflates gzip and deflate (zlib) bodies
// whole, and keeps the decoded events; a body that does not decode as it
// says is refused with 400 and keeps nothing.

enum class Wrap { kGzip, kZlib };

// Compresses the body whole in the wrapping asked for. The buffer is sized by the gzip bound,
// which also covers zlib because its header and trailer are smaller, and is then cut to the bytes
// written.
std::string Compressed(const std::string& body, Wrap wrap) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_gzip_compress_bound(c, body.size()) + 16, '\0');
  const std::size_t n =
      wrap == Wrap::kGzip
          ? libdeflate_gzip_compress(c, body.data(), body.size(), out.data(), out.size())
          : libdeflate_zlib_compress(c, body.data(), body.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

struct EncodedCase {
  const char* name;
  std::string encoding;
  std::string body;
  int status;
  std::vector<std::string> kept;
};

std::vector<EncodedCase> EncodedCases() {
  const std::string gz = Compressed(R"([{"a":1},"\u00e9t\u00e9",3])", Wrap::kGzip);
  // Neither gzip member holds valid JSON alone; "[1," and "2]" give two events only if both are
  // inflated and joined before parsing. An encoding the cloud does not support gets 415, unlike
  // the 400 for a body that fails to decode.
  return {
      {"Gzip", "gzip", gz, 204, {R"({"a":1})", "\"\u00e9t\u00e9\"", "3"}},
      {"GzipCaseless", "GZIP", Compressed("[1]", Wrap::kGzip), 204, {"1"}},
      {"TwoGzipMembers",
       "gzip",
       Compressed("[1,", Wrap::kGzip) + Compressed("2]", Wrap::kGzip),
       204,
       {"1", "2"}},
      {"Deflate", "deflate", Compressed("[4,5]", Wrap::kZlib), 204, {"4", "5"}},
      {"Identity", "identity", "[6]", 204, {"6"}},
      {"GzipTruncated", "gzip", gz.substr(0, gz.size() - 5), 400, {}},
      {"GzipThenGarbage", "gzip", gz + "junk", 400, {}},
      {"PlainJsonSaidGzip", "gzip", "[7]", 400, {}},
      {"GzipSaidDeflate", "deflate", gz, 400, {}},
      {"EmptySaidGzip", "gzip", "", 400, {}},
      {"Brotli", "br", "[8]", 415, {}},
  };
}

class Encoded : public testing::TestWithParam<EncodedCase> {};

TEST_P(Encoded, DecodesOrRefuses) {
  const EncodedCase& c = GetParam();
  FakeCloud cloud;
  ASSERT_TRUE(cloud.Start());
  Reply reply = Post(cloud, DataPath("s"), c.body, {{"Content-Encoding", c.encoding}});
  // Stops here on a cut connection, since the next line dereferences the status.
  ASSERT_TRUE(reply.status);
  EXPECT_EQ(*reply.status, c.status) << reply.body;
  auto events = cloud.Events();
  ASSERT_TRUE(events) << events.failure().message;
  // After a refusal the cloud lists no stream at all, which differs from a list with an empty "s",
  // so this case is checked on its own.
  if (c.kept.empty()) {
    EXPECT_TRUE(events->empty());
  } else {
    EXPECT_EQ(*events, (CloudEvents{{"s", c.kept}}));
  }
  auto requests = cloud.Requests();
  ASSERT_TRUE(requests) << requests.failure().message;
  // The cloud is new in each case, so the one request is this post; it is recorded even when
  // refused.
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(requests->front().Header("Content-Encoding"), c.encoding);
  // The record holds the body as it was sent, before any decoding, for identity and the
  // unsupported encoding too.
  ASSERT_TRUE(requests->front().encodedBody);
  EXPECT_EQ(*requests->front().encodedBody, c.body);
}

INSTANTIATE_TEST_SUITE_P(FakeCloud, Encoded, testing::ValuesIn(EncodedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby::test
