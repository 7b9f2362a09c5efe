// Compressed uploads end to end: the real broker with ConnectConfig/Compression
// and tools/fake_cloud inflating what it is sent, in both delivery modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ElementsAreArray;

constexpr std::size_t kThreshold = 1024;  // the body size compression starts at
constexpr const char* kSent = " Sent to AVEVA | HTTP Status: 204 No Content | Payload: ";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Telemetry(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    if (!out.empty()) out += ',';
    out += R"({"Timestamp":"2027-01-01T08:00:)" + std::to_string(10 + i % 50) +
           R"(.250Z","Value":)" + std::to_string(40 + i) +
           R"(.5,"Quality":"Good","Unit":"bar","Source":"plant-07/line-2/valve-)" +
           std::to_string(i % 9) + "\"}";
  }
  return out;
}

std::string Repeat(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

struct Payload {
  const char* name;
  std::string bytes;
};

// Sizes around the threshold count the body: the payload and its brackets.
std::vector<Payload> Payloads() {
  std::string binary;
  for (int round = 0; round < 8; ++round) {
    for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b ^ round));
  }
  return {
      {"AsciiJsonSmall", R"({"Timestamp":"2027-01-01T08:00:00Z","Value":1.5,"Quality":"Good"})"},
      {"AsciiJsonLarge", "[" + Telemetry(0, 20) + "]"},
      {"NonAscii", Repeat("{\"T\":\"Temp\xc3\xa9rature \xe6\xb8\xa9\xe5\xba\xa6\","
                          "\"U\":\"\xc2\xb0"
                          "C\"}",
                          1500)},
      {"BinaryBytes", binary},
      {"Empty", ""},
      {"JustBelowThreshold", Repeat("abcdefgh", kThreshold - 3)},
      {"ExactlyThreshold", Repeat("abcdefgh", kThreshold - 2)},
      {"JustAboveThreshold", Repeat("abcdefgh", kThreshold - 1)},
  };
}

class CompressionGateway : public CloudGateway {
 public:
  std::vector<CloudRequest> Data() {
    auto requests = cloud.Requests();
    EXPECT_TRUE(requests) << requests.failure().message;
    std::vector<CloudRequest> out;
    if (!requests) return out;
    for (auto& r : *requests) {
      if (r.kind == "data") out.push_back(std::move(r));
    }
    return out;
  }
};

// Checks one data request: compressed exactly when it should be, and the
// stand-in decoded `body`.
void ExpectBody(const CloudRequest& r, const std::string& body, bool gzip, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(r.body, body);
  const bool compressed = gzip && body.size() >= kThreshold;
  EXPECT_EQ(r.Header("Content-Encoding"), compressed ? "gzip" : "");
  EXPECT_EQ(r.encodedBody.has_value(), compressed);
  if (compressed && r.encodedBody) {
    EXPECT_LT(r.encodedBody->size(), body.size() + 64);
    EXPECT_NE(*r.encodedBody, body);
  }
}

struct Delivered {
  std::vector<CloudRequest> data;
  std::vector<std::string> log;  // the messages after start-up
};

enum class Mode { kSynchronous, kQueued };

// Every payload of the table, one at a time (each waits for its line), under
// one setting of Compression.
Delivered Deliver(Mode mode, const std::string& compression) {
  CompressionGateway g;
  g.config.compression = compression;
  if (mode == Mode::kQueued) {
    g.config.queueFile = "queue.db";
    g.config.queueBatchEvents = 1;  // a batch per message: bodies in a known order
  }
  Delivered run;
  if (auto started = g.Start(); !started) {
    ADD_FAILURE() << started.message();
    return run;
  }
  const std::size_t mark = g.broker.LogText().size();
  MqttClient client;
  if (auto opened = g.Open(client); !opened) {
    ADD_FAILURE() << opened.message();
    return run;
  }
  std::size_t n = 0;
  for (const auto& p : Payloads()) {
    if (auto sent = g.PublishAll(client, "plant/t", {p.bytes}); !sent) {
      ADD_FAILURE() << sent.message();
      return run;
    }
    if (auto done = g.broker.WaitForLog(TextMatcher::Occurrences(kSent, ++n), 10s); !done) {
      ADD_FAILURE() << p.name << ": " << done.message();
      return run;
    }
  }
  run.data = g.Data();
  run.log = MessagesSince(g.broker, mark);
  // The token request goes as it always did.
  auto requests = g.cloud.Requests();
  if (requests) {
    for (const auto& r : *requests) {
      if (r.kind == "token") {
        EXPECT_EQ(r.Header("Content-Encoding"), "") << r.body;
      }
    }
  }
  return run;
}

class RoundTrip : public testing::TestWithParam<Mode> {};

// What the stand-in decodes is "[" + payload + "]" byte for byte, compressed
// from the threshold on; with compression or without, the log reads the same.
TEST_P(RoundTrip, EveryPayloadArrivesAsSentAndTheLogIsUnchanged) {
  const Mode mode = GetParam();
  const Delivered plain = Deliver(mode, "");
  const Delivered gzip = Deliver(mode, "gzip");
  const auto payloads = Payloads();
  ASSERT_EQ(plain.data.size(), payloads.size());
  ASSERT_EQ(gzip.data.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string body = "[" + payloads[i].bytes + "]";
    ExpectBody(plain.data[i], body, false, payloads[i].name);
    ExpectBody(gzip.data[i], body, true, payloads[i].name);
  }
  EXPECT_EQ(gzip.log, plain.log);
}

INSTANTIATE_TEST_SUITE_P(Compression, RoundTrip, testing::Values(Mode::kSynchronous, Mode::kQueued),
                         [](const auto& info) {
                           return info.param == Mode::kSynchronous ? "Synchronous" : "Queued";
                         });

std::vector<std::string> Events(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(R"({"n":")" + prefix + "-" + std::to_string(i) + "\"," +
                  Telemetry(i, 1).substr(1));
  return out;
}

std::string Joined(const std::vector<std::string>& events, std::size_t from, std::size_t to) {
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "," : "") + events[i];
  return out + "]";
}

// A 413 on a compressed batch halves it as on a plain one; every message
// arrives once, in order.
TEST(CompressedQueue, ATooLargeAnswerSplitsTheBatch) {
  CompressionGateway g;
  g.config.compression = "gzip";
  g.config.queueFile = "queue.db";
  ASSERT_TRUE(g.Start());
  // The first request is held, so that the rest gathers into one batch; the
  // service then finds that batch too large.
  ASSERT_TRUE(g.cloud.ScriptData(json::array(
      {{{"status", 204}, {"delay_ms", 1500}}, {{"status", 413}, {"body", "too large"}}})));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const std::string first = R"({"n":"first"})";
  ASSERT_TRUE(g.PublishAll(client, "plant/t", {first}));
  ASSERT_TRUE(g.cloud.WaitForRequests("data", 1));
  const auto events = Events("e", 40);
  ASSERT_TRUE(g.PublishAll(client, "plant/t", events));
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine(events.back())), 20s));

  const auto data = g.Data();
  ASSERT_EQ(data.size(), 4u);
  ExpectBody(data[0], "[" + first + "]", true, "first");
  ExpectBody(data[1], Joined(events, 0, 40), true, "whole batch");
  ExpectBody(data[2], Joined(events, 0, 20), true, "first half");
  ExpectBody(data[3], Joined(events, 20, 40), true, "second half");
  auto kept = g.cloud.Events();
  ASSERT_TRUE(kept);
  std::vector<std::string> all = {first};
  all.insert(all.end(), events.begin(), events.end());
  EXPECT_THAT((*kept)["plant.t"], ElementsAreArray(all));
  const std::string log = g.broker.LogText();
  for (const auto& e : all) EXPECT_EQ(Count(log, SentLine(e) + "\n"), 1u) << e;
}

// The cloud goes away with compressed batches on their way and comes back:
// every message arrives once, in order, and the batches went compressed.
TEST(CompressedQueue, AnOutageDeliversEveryMessageOnce) {
  CompressionGateway g;
  g.config.compression = "gzip";
  g.config.queueFile = "queue.db";
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto a = Events("a", 150), b = Events("b", 150);
  for (int i = 0; i < 150; i += 50) {
    ASSERT_TRUE(g.PublishAll(client, "plant/a", {a.begin() + i, a.begin() + i + 50}));
    ASSERT_TRUE(g.PublishAll(client, "plant/b", {b.begin() + i, b.begin() + i + 50}));
  }
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::LineMatching(
      R"(^\S+ \S+  Delivery of a batch of \d+ to stream plant\.[ab] failed: .*; next try in \d+\.\d s$)")));
  ASSERT_TRUE(g.cloud.SetOutage(false));
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine(a.back())), 30s));
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine(b.back())), 30s));

  auto kept = g.cloud.Events();
  ASSERT_TRUE(kept);
  EXPECT_THAT((*kept)["plant.a"], ElementsAreArray(a));
  EXPECT_THAT((*kept)["plant.b"], ElementsAreArray(b));
  const std::string log = g.broker.LogText();
  for (const auto* stream : {&a, &b}) {
    for (const auto& e : *stream) EXPECT_EQ(Count(log, SentLine(e) + "\n"), 1u) << e;
  }
  std::size_t compressed = 0;
  for (const auto& r : g.Data()) {
    if (r.Header("Content-Encoding") == "gzip") ++compressed;
  }
  EXPECT_GE(compressed, 2u);
}

}  // namespace
}  // namespace hollenby::test
