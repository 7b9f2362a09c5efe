// Queued delivery end to end: the real broker with a queue file, and
// tools/fake_cloud as the service, failing in the ways a real one does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"
#include "monitoring_client.h"
#include "queued_gateway.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::filesystem::path kSourceDir =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// Payloads the stand-in cloud keeps as they are: compact JSON objects.
std::vector<std::string> Numbered(const std::string& tag, int count, const std::string& pad = {}) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(R"({"s":")" + tag + R"(","i":)" + std::to_string(i) +
                  (pad.empty() ? "" : R"(,"p":")" + pad + "\"") + "}");
  }
  return out;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Messages of a stream the log shows settled as delivered: a line each, or
// a batch at once found stored by an earlier request.
std::size_t Settled(const std::string& log, const std::string& stream) {
  std::size_t n = Count(log, " Sent to AVEVA | HTTP Status: 204 No Content | Payload: ");
  static const std::regex stored(R"( A batch of (\d+) to stream (\S+) was stored by an earlier)");
  for (std::sregex_iterator it(log.begin(), log.end(), stored), end; it != end; ++it) {
    if ((*it)[2] == stream) n += std::stoul((*it)[1]);
  }
  return n;
}

class QueueGateway : public QueuedGateway {
 public:
  // Starts the broker again after a stop or a kill, and waits for its second
  // start-up; the line that says what the queue held.
  Result<std::string> Restart() {
    if (auto started = StartBroker(); !started) return Failure{started.message()};
    if (auto up = broker.WaitForLog(TextMatcher::Occurrences("TLS disabled in config", 2)); !up) {
      return Failure{up.message()};
    }
    static const std::regex line(R"(Queued delivery from [^\n]*)");
    const std::string log = broker.LogText();
    std::string last;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      last = it->str();
    }
    return last;
  }

  // A PINGREQ answered means the broker has taken every message sent before
  // it: the connection reads its packets one after the other.
  static testing::AssertionResult Taken(MqttClient& client, Deadline deadline = 10s) {
    if (auto sent = client.Send(HexBytes("c0 00")); !sent) return sent;
    return client.ExpectRead(HexBytes("d0 00"), deadline);
  }

  testing::AssertionResult WaitDelivered(const std::string& lastPayload, Deadline deadline = 20s) {
    return broker.WaitForLog(HasMessage(SentLine(lastPayload)), deadline);
  }

  // The bodies of the data requests the stream's service answered, in order.
  std::vector<std::string> BodiesTo(const std::string& stream) {
    auto requests = cloud.Requests();
    if (!requests) {
      ADD_FAILURE() << requests.failure().message;
      return {};
    }
    std::vector<std::string> out;
    for (const auto& r : *requests) {
      if (r.kind == "data" && r.stream == stream) out.push_back(r.body);
    }
    return out;
  }

  std::vector<std::string> EventsOf(const std::string& stream) {
    auto events = cloud.Events();
    if (!events) {
      ADD_FAILURE() << events.failure().message;
      return {};
    }
    auto it = events->find(stream);
    return it == events->end() ? std::vector<std::string>{} : it->second;
  }

  // Runs the sqlite3 tool on the queue file; its standard output.
  std::string Sqlite(const std::string& sql) {
    const auto out = broker.ScratchDir() / "sqlite.out";
    std::filesystem::create_directories(broker.ScratchDir());
    SpawnOptions spawn;
    spawn.program = "/usr/bin/sqlite3";
    spawn.args = {QueueFile().string(), sql};
    spawn.stdoutFile = out;
    spawn.stderrFile = broker.ScratchDir() / "sqlite.err";
    auto child = ChildProcess::Spawn(spawn);
    if (!child) {
      ADD_FAILURE() << child.failure().message;
      return {};
    }
    auto status = child->WaitExit(10s);
    EXPECT_TRUE(status && *status == ExitStatus::Exited(0))
        << ReadFileText(broker.ScratchDir() / "sqlite.err");
    return ReadFileText(out);
  }
};

// The cloud goes away with messages of three streams on their way, and comes
// back: each stream gets every message once, in the order it was published.
TEST(Queue, CloudAwayAndBackDeliversEveryMessageOnceInOrder) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient one, two;
  ASSERT_TRUE(g.Open(one));
  ASSERT_TRUE(g.Open(two));
  const auto a = Numbered("a", 60), b = Numbered("b", 60), c = Numbered("c", 60);
  for (int i = 0; i < 60; i += 20) {
    ASSERT_TRUE(g.PublishAll(one, "plant/a", {a.begin() + i, a.begin() + i + 20}));
    ASSERT_TRUE(g.PublishAll(one, "plant/b", {b.begin() + i, b.begin() + i + 20}));
  }
  ASSERT_TRUE(g.PublishAll(two, "plant/c", c));
  ASSERT_TRUE(QueueGateway::Taken(one));
  ASSERT_TRUE(QueueGateway::Taken(two));
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::LineMatching(
      R"(^\S+ \S+  Delivery of a batch of \d+ to stream plant\.[abc] failed: .*; next try in \d+\.\d s$)")));
  ASSERT_TRUE(g.cloud.SetOutage(false));

  for (const auto* last : {&a.back(), &b.back(), &c.back()}) ASSERT_TRUE(g.WaitDelivered(*last));
  EXPECT_THAT(g.EventsOf("plant.a"), ElementsAreArray(a));
  EXPECT_THAT(g.EventsOf("plant.b"), ElementsAreArray(b));
  EXPECT_THAT(g.EventsOf("plant.c"), ElementsAreArray(c));
  const std::string log = g.broker.LogText();
  for (const auto* stream : {&a, &b, &c}) {
    for (const auto& p : *stream) EXPECT_EQ(Count(log, SentLine(p) + "\n"), 1u) << p;
  }
}

// Streams that waited for a cloud that was away go as soon as any request is
// answered again, not when their back-off, grown over the outage, runs out.
TEST(Queue, TheCloudsReturnEndsTheWaitOfEveryStream) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto x = Numbered("x", 1), y = Numbered("y", 1), z = Numbered("z", 1);
  ASSERT_TRUE(g.PublishAll(client, "plant/x", x));
  ASSERT_TRUE(g.PublishAll(client, "plant/y", y));
  // After a third failure a stream waits 4 to 6 s.
  for (const char* stream : {"plant.x", "plant.y"}) {
    ASSERT_TRUE(g.broker.WaitForLog(
        TextMatcher::Occurrences(std::string(" to stream ") + stream + " failed", 3), 15s));
  }
  ASSERT_TRUE(g.cloud.SetOutage(false));
  ASSERT_TRUE(g.PublishAll(client, "plant/z", z));
  ASSERT_TRUE(g.WaitDelivered(z.back(), 5s));
  ASSERT_TRUE(g.WaitDelivered(x.back(), 1500ms));
  ASSERT_TRUE(g.WaitDelivered(y.back(), 1500ms));
}

// A storm of 503s, each asking for a second's pause: the broker waits as
// asked, writes a line per try, and then delivers.
TEST(Queue, ServiceUnavailableIsRetriedAfterItsRetryAfter) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.ScriptData(
      json::array({{{"status", 503}, {"retry_after", "1"}, {"body", "busy"}, {"times", 3}}})));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto p = Numbered("storm", 5);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(g.PublishAll(client, "plant/storm", p));
  ASSERT_TRUE(g.WaitDelivered(p.back()));
  // Three pauses of a second each, measured from before the first try.
  EXPECT_GE(Seconds(std::chrono::steady_clock::now() - start), 2.9);
  EXPECT_THAT(g.EventsOf("plant.storm"), ElementsAreArray(p));
  const std::string log = g.broker.LogText();
  EXPECT_EQ(Count(log,
                  "failed: HTTP Status: 503 Service Unavailable | Response: busy; next try "
                  "in 1.0 s\n"),
            3u)
      << log;
  EXPECT_THAT(log, Not(HasSubstr("Failed to send to AVEVA")));
}

// The service refuses any request holding one bad message: halving finds it,
// the others go in order, and the bad one waits among the dead letters, from
// where the documentation's instructions send it again.
TEST(Queue, ARefusedMessageIsIsolatedKeptAndSentAgainOnRequest) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetStore({{"refuse_containing", "BAD"}}));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  std::vector<std::string> p = Numbered("r", 6);
  const std::string bad = R"({"s":"r","i":"BAD"})";
  std::vector<std::string> sent = p;
  sent.insert(sent.begin() + 3, bad);
  ASSERT_TRUE(g.PublishAll(client, "plant/r", sent));
  ASSERT_TRUE(g.WaitDelivered(p.back()));
  ASSERT_TRUE(g.broker.WaitForLog(" Failed to send to AVEVA | HTTP Status: 400 Bad Request"));
  EXPECT_THAT(g.EventsOf("plant.r"), ElementsAreArray(p));
  const std::string log = g.broker.LogText();
  EXPECT_EQ(Count(log, " Failed to send to AVEVA | HTTP Status: 400 Bad Request"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("| Payload: " + bad + "\n"));

  g.broker.Stop();
  EXPECT_EQ(g.Sqlite("SELECT stream, status, CAST(payload AS TEXT) FROM dead_letters"),
            "plant.r|400 Bad Request|" + bad + "\n");

  // The documented re-queue, as it stands there.
  const std::string readme = ReadFileText(kSourceDir / "docs/queued-delivery.md");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, std::regex(R"(<<'SQL'\n([\s\S]*?)\nSQL\n)")));
  g.Sqlite(m[1].str());
  EXPECT_EQ(g.Sqlite("SELECT count(*) FROM dead_letters"), "0\n");

  ASSERT_TRUE(g.cloud.SetStore({{"refuse_containing", nullptr}}));
  const auto backlog = g.Restart();
  ASSERT_TRUE(backlog.ok()) << backlog.failure().message;
  EXPECT_THAT(*backlog, HasSubstr(": 1 waiting ("));
  ASSERT_TRUE(g.WaitDelivered(bad));
  p.push_back(bad);
  EXPECT_THAT(g.EventsOf("plant.r"), ElementsAreArray(p));
}

// A try that got no token sent nothing, and the next one carries the same
// messages: those that came meanwhile wait for the request after it.
TEST(Queue, ATryWithoutATokenIsTriedAgainWithTheSameMessages) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto p = Numbered("same", 3);
  const std::string failed = " Delivery of a batch of 1 to stream plant.same failed: no token";
  ASSERT_TRUE(g.PublishAll(client, "plant/same", {p[0]}));
  ASSERT_TRUE(g.broker.WaitForLog(failed, 15s));
  ASSERT_TRUE(g.PublishAll(client, "plant/same", {p[1], p[2]}));
  ASSERT_TRUE(QueueGateway::Taken(client));
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::Occurrences(failed, 2), 15s)) << g.broker.LogText();
  ASSERT_TRUE(g.cloud.SetOutage(false));

  ASSERT_TRUE(g.WaitDelivered(p[2]));
  EXPECT_THAT(g.BodiesTo("plant.same"),
              ElementsAreArray({"[" + p[0] + "]", "[" + p[1] + "," + p[2] + "]"}));
  EXPECT_THAT(g.EventsOf("plant.same"), ElementsAreArray(p));
}

// One publisher sends the two halves of an unfinished JSON text, another
// client's message between them, all queued on one stream. Each half goes in
// a request of its own, as the default mode would send it, and the service's
// refusal makes it a dead letter; the other message arrives whole, as an event
// of its own.
TEST(Queue, APartialPayloadCannotSwallowAnotherClientsMessage) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetStore({{"refuse_malformed", true}}));
  // Until the three are queued, no try gets a token, so none sends anything:
  // the first try after the outage has all three in the file.
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient attacker, victim;
  ASSERT_TRUE(g.Open(attacker, "attacker"));
  ASSERT_TRUE(g.Open(victim, "victim"));
  const std::string head = R"({"a":1,"x":[0)", message = R"({"Value":21.5})", tail = "0]}";
  ASSERT_TRUE(g.PublishAll(attacker, "plant/mixed", {head}));
  ASSERT_TRUE(QueueGateway::Taken(attacker));
  ASSERT_TRUE(g.PublishAll(victim, "plant/mixed", {message}));
  ASSERT_TRUE(QueueGateway::Taken(victim));
  ASSERT_TRUE(g.PublishAll(attacker, "plant/mixed", {tail}));
  ASSERT_TRUE(QueueGateway::Taken(attacker));
  ASSERT_TRUE(g.cloud.SetOutage(false));

  const std::string refused = " Failed to send to AVEVA | HTTP Status: 400 Bad Request | ";
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::Occurrences(refused, 2)));
  ASSERT_TRUE(g.WaitDelivered(message));
  EXPECT_THAT(g.EventsOf("plant.mixed"), ElementsAreArray({message}));
  EXPECT_THAT(g.BodiesTo("plant.mixed"),
              ElementsAreArray({"[" + head + "]", "[" + message + "]", "[" + tail + "]"}));
  const std::string log = g.broker.LogText();
  EXPECT_EQ(Count(log, SentLine(message) + "\n"), 1u) << log;
  EXPECT_EQ(Count(log, " Sent to AVEVA "), 1u) << log;
  EXPECT_EQ(Count(log, refused), 2u) << log;

  g.broker.Stop();
  EXPECT_EQ(g.Sqlite("SELECT status, CAST(payload AS TEXT) FROM dead_letters ORDER BY id"),
            "400 Bad Request|" + head + "\n400 Bad Request|" + tail + "\n");
}

// A batch the service finds too large is halved, and a message that goes
// alone stays alone: it is never part of the halves, nor of a later try.
TEST(Queue, AMessageThatGoesAloneStaysAloneWhenBatchesAreHalved) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  const auto p = Numbered("h", 4);
  const std::string pair = "[" + p[0] + "," + p[1] + "]";
  // The pairs are too large, their halves are not.
  ASSERT_TRUE(g.cloud.SetStore({{"max_body", pair.size() - 1}}));
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  // Two values in one payload: sent alone, as "[1,2]", the service keeps both.
  const std::string run = "1,2";
  ASSERT_TRUE(g.PublishAll(client, "plant/halves", {p[0], p[1], run, p[2], p[3]}));
  ASSERT_TRUE(QueueGateway::Taken(client));
  ASSERT_TRUE(g.cloud.SetOutage(false));

  ASSERT_TRUE(g.WaitDelivered(p[3]));
  EXPECT_THAT(g.EventsOf("plant.halves"),
              ElementsAreArray(std::vector<std::string>{p[0], p[1], "1", "2", p[2], p[3]}));
  EXPECT_THAT(g.BodiesTo("plant.halves"),
              ElementsAreArray(std::vector<std::string>{pair, "[" + p[0] + "]", "[" + p[1] + "]",
                                                        "[1,2]", "[" + p[2] + "," + p[3] + "]",
                                                        "[" + p[2] + "]", "[" + p[3] + "]"}));
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("Failed to send to AVEVA")));
}

// The first request is stored but its answer is lost; the retry meets a 409
// and counts the messages delivered, once.
TEST(Queue, AConflictAfterALostAnswerCountsAsDeliveredOnce) {
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetStore({{"unique", true}}));
  ASSERT_TRUE(g.cloud.ScriptData(json::array({{{"store_then_drop", true}}})));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto p = Numbered("lost", 3);
  ASSERT_TRUE(g.PublishAll(client, "plant/lost", p));
  ASSERT_TRUE(g.broker.WaitForLog(
      TextMatcher::LineMatching(
          R"(  A batch of \d to stream plant\.lost was stored by an earlier request that )"
          R"(got no answer \| HTTP Status: 409 Conflict \| counted as delivered$)"),
      15s));
  // Any message the lost request did not carry goes in a later one.
  ASSERT_TRUE(g.broker.WaitForLog(
      TextMatcher::Where(
          [&](std::string_view log) { return Settled(std::string(log), "plant.lost") == p.size(); },
          "all three settled"),
      15s));
  const auto events = g.EventsOf("plant.lost");
  EXPECT_THAT(events, ElementsAreArray(p));
  EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("Failed to send to AVEVA")));
}

// A full queue stops the broker reading its clients until there is room
// again; nothing is dropped.
TEST(Queue, AFullQueuePausesTheClientsAndLosesNothing) {
  QueueGateway g;
  g.config.queueMaxBytes = 4000;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto p = Numbered("full", 300, std::string(40, 'x'));
  ASSERT_TRUE(g.PublishAll(client, "plant/full", p));
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::LineMatching(
      R"(  Queue full \(\d+ of 4000 bytes\): reading from clients paused$)")));
  ASSERT_TRUE(g.cloud.SetOutage(false));
  ASSERT_TRUE(g.broker.WaitForLog(
      TextMatcher::LineMatching(
          R"(  Queue has room again: reading from clients resumed after \d+\.\d s$)"),
      20s));
  ASSERT_TRUE(g.WaitDelivered(p.back(), 30s));
  EXPECT_THAT(g.EventsOf("plant.full"), ElementsAreArray(p));
}

// The numbers of a queue's " Dropped the N oldest dead letters (B bytes) ..."
// lines: N and B summed.
std::pair<std::int64_t, std::int64_t> DroppedIn(const std::string& log, std::int64_t maxBytes) {
  static const std::regex line(
      R"((?:^|\n)\S+ \S+  Dropped the (\d+) oldest dead letters \((\d+) bytes\) to keep the )"
      R"(queue within (\d+) bytes(?=\n))");
  std::pair<std::int64_t, std::int64_t> sum{0, 0};
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    EXPECT_EQ(std::stoll((*it)[3]), maxBytes);
    sum.first += std::stoll((*it)[1]);
    sum.second += std::stoll((*it)[2]);
  }
  return sum;
}

// With MaxBytes 200,000 and a cloud answering 404, 100 messages of 9 KB
// became 900 KB of dead letters, which a restart kept. They count against
// MaxBytes now, the oldest make room, and each drop is said and counted; a
// restart with a smaller MaxBytes trims them too. The waiting messages
// never give way to them.
TEST(Queue, DeadLettersStayWithinMaxBytesTheOldestDroppedFirst) {
  QueueGateway g;
  g.config.queueMaxBytes = 200000;
  g.WithMetrics();
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 404}, {"times", 1000000}}));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto p = Numbered("gone", 100, std::string(9000, 'x'));
  for (std::size_t i = 0; i < p.size(); i += 10) {
    ASSERT_TRUE(g.PublishAll(client, "plant/gone", {p.begin() + i, p.begin() + i + 10}));
    ASSERT_TRUE(QueueGateway::Taken(client, 20s));
  }
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::Occurrences(" Stream not found: ", 100), 30s));
  auto running = g.Scrape();
  EXPECT_LE(running["hollenby_queue_dead_letter_bytes"], 200000);
  EXPECT_GE(running["hollenby_queue_dead_letters_dropped_total"], 1);
  ASSERT_TRUE(g.broker.Stop());

  // What the file holds is a dead letter's cost as MaxBytes counts it.
  const std::string cost = "sum(length(payload) + length(CAST(stream AS BLOB)) + 32)";
  auto held = [&] { return std::stoll(g.Sqlite("SELECT count(*) FROM dead_letters")); };
  // The newest ones, in order.
  auto kept = [&] {
    std::vector<std::string> out;
    std::istringstream lines(
        g.Sqlite("SELECT CAST(payload AS TEXT) FROM dead_letters ORDER BY id"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  };
  const auto [dropped, droppedBytes] = DroppedIn(g.broker.LogText(), 200000);
  const std::int64_t first = held();
  EXPECT_GT(first, 0);
  EXPECT_EQ(first + dropped, 100);
  std::int64_t oldestCost = 0;  // stream "plant.gone", 10 bytes
  for (std::int64_t i = 0; i < dropped; ++i) oldestCost += p[i].size() + 10 + 32;
  EXPECT_EQ(droppedBytes, oldestCost);
  EXPECT_LE(std::stoll(g.Sqlite("SELECT " + cost + " FROM dead_letters")), 200000);
  EXPECT_THAT(kept(), ElementsAreArray(p.end() - first, p.end()));

  g.config.queueMaxBytes = 50000;
  const auto backlog = g.Restart();
  ASSERT_TRUE(backlog.ok()) << backlog.failure().message;
  EXPECT_THAT(*backlog,
              HasSubstr(": 0 waiting (0 bytes), " + std::to_string(first) + " dead letters"));
  const std::string log = g.broker.LogText();
  const auto atStart = DroppedIn(log.substr(log.rfind("Queued delivery from ")), 50000);
  EXPECT_GT(atStart.first, 0);
  auto restarted = g.Scrape();
  EXPECT_EQ(restarted["hollenby_queue_dead_letters_dropped_total"], atStart.first);
  EXPECT_LE(restarted["hollenby_queue_dead_letter_bytes"], 50000);
  ASSERT_TRUE(g.broker.Stop());
  const std::int64_t second = held();
  EXPECT_EQ(second + atStart.first, first);
  EXPECT_LE(std::stoll(g.Sqlite("SELECT " + cost + " FROM dead_letters")), 50000);
  EXPECT_THAT(kept(), ElementsAreArray(p.end() - second, p.end()));
}

struct FileFullCase {
  const char* name;
  bool fileBack;  // else the broker stops while the file still fails
};

class QueueFileFull : public testing::TestWithParam<FileFullCase> {};

// The queue file cannot grow (a file size limit on the broker fails its
// writes as a full disk does). The broker went on taking messages it could
// not write, said it was healthy, and lost thousands at the stop. Now it
// stops reading its clients, /health and a metric name the file error, and
// what it took is delivered once the file works again; a stop before that
// writes what it can and counts the rest, which is only what was being
// written when the file failed.
TEST_P(QueueFileFull, PausesTheClientsAndLosesNothingItTook) {
  constexpr int kBurst = 20;
  QueueGateway g;
  g.WithMetrics();
  g.config.healthUploadFailureSeconds = 3600;  // only the file may make it sick
  // Room for a few groups first.
  g.fileSizeLimit = 1 << 20;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 503}, {"times", 1000000}}));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const std::string paused = " Queue file cannot be written: reading from clients paused\n";
  std::vector<std::string> sent;
  int pings = 0;  // PINGREQs not yet answered
  // Bursts the broker reads whole, until the file fails.
  for (int burst = 0; g.broker.LogText().find(paused) == std::string::npos; ++burst) {
    ASSERT_LT(burst, 1000) << "the file never failed";
    const auto p = Numbered("b" + std::to_string(burst), kBurst, std::string(1000, 'x'));
    ASSERT_TRUE(g.PublishAll(client, "plant/disk", p));
    sent.insert(sent.end(), p.begin(), p.end());
    if (!QueueGateway::Taken(client, 5s)) {
      pings = 1;
      break;
    }
  }
  ASSERT_TRUE(g.broker.WaitForLog(TextMatcher::LineMatching(
      R"(^\S+ \S+  Queue file error: \w+: (database or disk is full|disk I/O error)$)")));
  ASSERT_TRUE(g.broker.WaitForLog(paused));

  // What comes now is not read.
  const auto after = Numbered("after", kBurst);
  ASSERT_TRUE(g.PublishAll(client, "plant/disk", after));
  sent.insert(sent.end(), after.begin(), after.end());
  ASSERT_TRUE(client.Send(HexBytes("c0 00")));
  ++pings;
  const HttpResult sick = HttpGet(g.metricsPort, "/health");
  EXPECT_EQ(sick.status, 503);
  const std::string reason = json::parse(sick.body).value("reason", "");
  EXPECT_THAT(reason, testing::MatchesRegex("the queue file cannot be written: \\w+: "
                                            "(database or disk is full|disk I/O error)"));
  auto failing = g.Scrape();
  EXPECT_EQ(failing["hollenby_queue_file_failing"], 1);
  EXPECT_EQ(failing["hollenby_queue_full"], 0);
  EXPECT_FALSE(client.ExpectRead(HexBytes("d0 00"), 1s)) << "the broker read on";
  const double accepted = g.Scrape()["hollenby_messages_accepted_total"];
  EXPECT_EQ(accepted, failing["hollenby_messages_accepted_total"]);
  EXPECT_LT(accepted, static_cast<double>(sent.size()));

  if (GetParam().fileBack) {
    ASSERT_TRUE(g.broker.LiftFileSizeLimit());
    ASSERT_TRUE(g.broker.WaitForLog(
        TextMatcher::LineMatching(
            R"(  Queue file written again: reading from clients resumed after \d+\.\d s$)"),
        10s));
    for (int i = 0; i < pings; ++i) ASSERT_TRUE(client.ExpectRead(HexBytes("d0 00"), 10s));
    EXPECT_EQ(HttpGet(g.metricsPort, "/health").status, 200);
    EXPECT_EQ(g.Scrape()["hollenby_queue_file_failing"], 0);
    ASSERT_TRUE(g.cloud.Reset());
    ASSERT_TRUE(g.WaitDelivered(sent.back(), 30s));
    EXPECT_THAT(g.EventsOf("plant.disk"), ElementsAreArray(sent));
    ASSERT_TRUE(g.broker.Stop());
    EXPECT_THAT(g.broker.LogText(), Not(HasSubstr("could not be written to the queue file")));
    return;
  }

  const auto status = g.broker.Stop();
  ASSERT_TRUE(status && *status == ExitStatus::Exited(0)) << *status;
  std::smatch m;
  const std::string log = g.broker.LogText();
  std::int64_t lost = 0;
  if (std::regex_search(log, m,
                        std::regex(R"(  (\d+) accepted messages could not be written to the )"
                                   R"(queue file before the stop\n)"))) {
    lost = std::stoll(m[1]);
  }
  g.fileSizeLimit.reset();
  ASSERT_TRUE(g.cloud.Reset());
  const auto backlog = g.Restart();
  ASSERT_TRUE(backlog.ok()) << backlog.failure().message;
  std::smatch waiting;
  ASSERT_TRUE(std::regex_search(*backlog, waiting, std::regex(R"(: (\d+) waiting \()")))
      << *backlog;
  const std::int64_t written = std::stoll(waiting[1]);
  EXPECT_EQ(written + lost, static_cast<std::int64_t>(accepted));
  ASSERT_GT(written, 0) << log;
  ASSERT_TRUE(g.WaitDelivered(sent[written - 1], 30s));
  EXPECT_THAT(g.EventsOf("plant.disk"), ElementsAreArray(sent.begin(), sent.begin() + written));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueFileFull,
                         testing::Values(FileFullCase{"FileBack", true},
                                         FileFullCase{"StoppedWhileFailing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  int messages;
  bool kill;  // else a stop
};

class QueueEnd : public testing::TestWithParam<EndCase> {};

// The broker ends while the cloud is away: after a kill, what was committed is
// delivered after the restart, first and in order; a stop first writes every
// message taken, even ones not yet committed.
TEST_P(QueueEnd, TheRestartDeliversWhatTheFileHolds) {
  const EndCase& c = GetParam();
  QueueGateway g;
  ASSERT_TRUE(g.Start());
  ASSERT_TRUE(g.cloud.SetOutage(true));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  const auto p = Numbered(c.name, c.messages);
  ASSERT_TRUE(g.PublishAll(client, "plant/end", p));
  ASSERT_TRUE(QueueGateway::Taken(client));
  if (c.kill) {
    // Groups are written in the order their messages came: once a message
    // taken after the others has been read back from the file for a try,
    // every one before it is in the file too.
    ASSERT_TRUE(g.PublishAll(client, "plant/marker", {"1"}));
    ASSERT_TRUE(QueueGateway::Taken(client));
    ASSERT_TRUE(
        g.broker.WaitForLog(" Delivery of a batch of 1 to stream plant.marker failed", 15s));
    ASSERT_TRUE(g.broker.Signal(SIGKILL));
    ASSERT_TRUE(g.broker.WaitExit());
  } else {
    const auto status = g.broker.Stop();
    ASSERT_TRUE(status && *status == ExitStatus::Exited(0)) << *status;
  }

  ASSERT_TRUE(g.cloud.SetOutage(false));
  const auto backlog = g.Restart();
  ASSERT_TRUE(backlog.ok()) << backlog.failure().message;
  EXPECT_THAT(*backlog,
              HasSubstr(": " + std::to_string(c.messages + (c.kill ? 1 : 0)) + " waiting ("));
  ASSERT_TRUE(g.WaitDelivered(p.back()));
  EXPECT_THAT(g.EventsOf("plant.end"), ElementsAreArray(p));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueEnd,
                         testing::Values(EndCase{"Killed", 100, true},
                                         EndCase{"Stopped", 50, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadFileCase {
  const char* name;
  std::function<void(const std::filesystem::path& dir)> prepare;
  const char* says;
};

class QueueFileRefused : public testing::TestWithParam<BadFileCase> {};

TEST_P(QueueFileRefused, EndsTheStart) {
  QueueGateway g;
  g.config.queueFile = "queue/queue.db";
  GetParam().prepare(g.broker.Dir());
  g.config.plainPort = std::to_string(FreePort());
  g.broker.WriteConfig(g.config);
  ASSERT_TRUE(g.broker.Start());
  const auto status = g.broker.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::Exited(1));
  EXPECT_THAT(g.broker.StderrText(), HasSubstr("Failed to open the queue file: "));
  EXPECT_THAT(g.broker.StderrText(), HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueFileRefused,
                         testing::Values(BadFileCase{"NoFolder",
                                                     [](const std::filesystem::path&) {},
                                                     "No such file or directory"},
                                         BadFileCase{"NotADatabase",
                                                     [](const std::filesystem::path& dir) {
                                                       std::filesystem::create_directories(dir /
                                                                                           "queue");
                                                       std::ofstream(dir / "queue" / "queue.db")
                                                           << std::string(4096, 'x');
                                                     },
                                                     "not a database"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby::test
