// The monitoring endpoint of the real broker: counters that follow a scripted
// run, health that follows the stand-in cloud, output that promtool accepts
// and a real Prometheus server scrapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "log_lines.h"
#include "monitoring_client.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HasSubstr;

// MQTT 3.1.1 CONNACKs: packet type, remaining length 2, flags, and a return code, which alone
// differs between the three: 0 accepted, 4 bad user name or password, 5 not authorized.
const Bytes kAccepted = HexBytes("20 02 00 00");
const Bytes kBadPassword = HexBytes("20 02 00 04");
const Bytes kNotAuthorized = HexBytes("20 02 00 05");

// promtool takes the exposition as it is.
testing::AssertionResult PromtoolAccepts(const BrokerProcess& broker, const std::string& text) {
  const auto file = broker.ScratchDir() / "metrics.txt";
  std::filesystem::create_directories(file.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child process opens it.
  std::ofstream(file) << text;
  SpawnOptions check;
  check.program = "/bin/sh";
  // With "sh -c", the argument after the script becomes $0, so the path reaches the shell as one
  // quoted word whatever characters it holds. The shell is needed for the redirection, as promtool
  // reads the metrics from standard input.
  check.args = {"-c", "promtool check metrics < \"$0\"", file.string()};
  check.stdoutFile = broker.ScratchDir() / "promtool.txt";
  check.stderrFile = check.stdoutFile.string() + ".err";
  auto promtool = ChildProcess::Spawn(check);
  if (!promtool) return testing::AssertionFailure() << promtool.failure().message;
  // Any other ending is a failure, including a shell that finds no promtool; both output files
  // then go into the message.
  if (promtool->WaitExit(20s) == ExitStatus::Exited(0)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << ReadFileText(check.stdoutFile) << ReadFileText(check.stderrFile);
}

// A plain object made inside each test, not a gtest fixture, so a test can change the config
// between construction and StartAll.
class Monitored : public CloudGateway {
 public:
  Monitored() {
    metricsPort = FreePort();
    config.metrics = std::to_string(metricsPort);
  }

  // Waiting for the metrics line keeps the first HTTP request from racing the listener. The line
  // must name the port chosen in the constructor.
  testing::AssertionResult StartAll() {
    if (auto up = Start(); !up) return up;
    return broker.WaitForLog("Metrics on http://127.0.0.1:" + std::to_string(metricsPort) +
                             "/metrics");
  }

  // Logs in and compares the reply with the given bytes, so a refusal is tested by passing the
  // refusal's CONNACK. The client belongs to the caller and stays connected after an accepted
  // login.
  testing::AssertionResult Open(MqttClient& client, const std::string& user,
                                const std::string& password, const Bytes& answer) {
    if (auto connected = client.Connect(Port()); !connected) return connected;
    ConnectPacket connect;
    connect.user = user;
    connect.password = password;
    if (auto sent = client.Send(connect.Encode()); !sent) return sent;
    return client.ExpectRead(answer);
  }

  // Uses the first configured user, so a test that replaces config.users and calls this must put a
  // user who may log in first.
  testing::AssertionResult Open(MqttClient& client) {
    return Open(client, config.users.front().name, config.users.front().password, kAccepted);
  }

  std::map<std::string, double> Scrape() {
    const HttpResult got = HttpGet(metricsPort, "/metrics");
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a failed request the map is empty or meaningless, and the caller's checks run
    // on it.
    EXPECT_EQ(got.status, 200);
    return Samples(got.body);
  }

  std::uint16_t metricsPort = 0;
};

TEST(Monitoring, CountersAndHealthFollowAScriptedRun) {
  Monitored g;
  g.config.maxClient = 2;
  g.config.users = {{"user", "secret", "Yes"}, {"reader", "pw", "No"}};
  g.config.healthUploadFailureSeconds = 0;
  ASSERT_TRUE(g.StartAll());
  EXPECT_EQ(HttpGet(g.metricsPort, "/health").status, 200);

  MqttClient a;
  ASSERT_TRUE(g.Open(a, "user", "secret", kAccepted));
  MqttClient idle;  // holds the second place until it goes
  ASSERT_TRUE(idle.Connect(g.Port()));
  MqttClient b;  // over MaxClient
  ASSERT_TRUE(b.Connect(g.Port()));
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage("Server Unavailable. Too many clients.")));
  ASSERT_TRUE(b.ExpectRead(HexBytes("20 03 00 88 00")));
  idle.Close();
  for (const char* payload : {"1", "2", "3"}) {
    ASSERT_TRUE(a.Send(Publish(4, "meter/a", payload)));
  }
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine("3"))));
  auto mid = g.Scrape();
  EXPECT_GE(mid["hollenby_connections_open"], 1);
  EXPECT_LE(mid["hollenby_connections_open"], 2);
  EXPECT_EQ(mid["hollenby_messages_forwarded_total"], 3);

  // The cloud fails: health says so at once (no grace configured).
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 500}, {"body", "down"}}));
  ASSERT_TRUE(a.Send(Publish(4, "meter/a", "4")));
  ASSERT_TRUE(g.broker.WaitForLog("| Payload: 4\n"));
  const HttpResult sick = HttpGet(g.metricsPort, "/health");
  EXPECT_EQ(sick.status, 503);
  EXPECT_THAT(sick.body, HasSubstr(R"("reason":"every upload has failed for)"));

  ASSERT_TRUE(g.cloud.AnswerData({{"status", 204}}));
  ASSERT_TRUE(a.Send(Publish(4, "meter/a", "5")));
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine("5"))));
  const HttpResult well = HttpGet(g.metricsPort, "/health");
  EXPECT_EQ(well.status, 200);
  EXPECT_EQ(well.body, "{\"status\":\"ok\"}\n");

  ASSERT_TRUE(a.Send(PingReqPacket()));
  ASSERT_TRUE(a.ExpectRead(HexBytes("D0 00")));
  ASSERT_TRUE(a.Send(DisconnectPacket()));
  ASSERT_TRUE(a.ExpectRead(HexBytes("E0 02 00 00")));
  ASSERT_TRUE(a.ExpectClosed());
  MqttClient c;
  ASSERT_TRUE(g.Open(c, "user", "wrong", kBadPassword));
  c.Close();
  MqttClient d;
  ASSERT_TRUE(g.Open(d, "reader", "pw", kNotAuthorized));

  auto end = g.Scrape();
  EXPECT_EQ(end["hollenby_connections_accepted_total"], 5);
  EXPECT_EQ(end["hollenby_connections_refused_total{reason=\"too_many_clients\"}"], 1);
  EXPECT_EQ(end["hollenby_connections_refused_total{reason=\"bad_username_or_password\"}"], 1);
  EXPECT_EQ(end["hollenby_connections_refused_total{reason=\"not_authorized\"}"], 1);
  EXPECT_EQ(end["hollenby_packets_read_total{type=\"connect\"}"], 3);
  EXPECT_EQ(end["hollenby_packets_read_total{type=\"publish\"}"], 5);
  EXPECT_EQ(end["hollenby_packets_read_total{type=\"pingreq\"}"], 1);
  EXPECT_EQ(end["hollenby_packets_read_total{type=\"disconnect\"}"], 1);
  EXPECT_EQ(end["hollenby_messages_accepted_total"], 5);
  EXPECT_EQ(end["hollenby_messages_forwarded_total"], 4);
  EXPECT_EQ(end["hollenby_messages_failed_total{status=\"5xx\"}"], 1);
  EXPECT_EQ(end["hollenby_upload_duration_seconds_count"], 5);
  EXPECT_EQ(end["hollenby_token_requests_total"], 1);
  EXPECT_EQ(end["hollenby_token_failures_total"], 0);
  EXPECT_GT(end["hollenby_token_expiry_seconds"], 0);
  EXPECT_GT(end["hollenby_client_received_bytes_total"], 0);
  EXPECT_GT(end["hollenby_client_sent_bytes_total"], 0);
  // "[1]" .. "[5]", as they are: compression is off
  EXPECT_EQ(end["hollenby_upload_sent_bytes_total"], 15);
  EXPECT_EQ(end["hollenby_upload_uncompressed_bytes_total"], 15);

  // No secret, user name or payload in what anyone on the port may read.
  const std::string text = HttpGet(g.metricsPort, "/metrics").body;
  for (const char* secret : {"client-secret", "secret", "reader", "meter"}) {
    EXPECT_THAT(text, testing::Not(HasSubstr(secret))) << secret;
  }

  EXPECT_TRUE(PromtoolAccepts(g.broker, text));
}

// With compression the bytes before and after it: what the stand-in received
// on the wire and what it decoded.
TEST(Monitoring, CompressedBodiesCountBeforeAndAfter) {
  Monitored g;
  g.config.compression = "gzip";
  ASSERT_TRUE(g.StartAll());
  MqttClient a;
  ASSERT_TRUE(g.Open(a));
  std::string big = R"({"Value":1.5,"Quality":"Good","Unit":"bar","Source":"plant-07/line-2"})";
  while (big.size() < 4000) big += big;
  for (const std::string& payload : {std::string("7"), big}) {
    ASSERT_TRUE(a.Send(Publish(4, "meter/a", payload)));
    ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine(payload))));
  }
  auto requests = g.cloud.Requests();
  ASSERT_TRUE(requests);
  double wire = 0, inflated = 0;
  for (const auto& r : *requests) {
    if (r.kind != "data") continue;
    wire += static_cast<double>(r.encodedBody ? r.encodedBody->size() : r.body.size());
    inflated += static_cast<double>(r.body.size());
  }
  auto end = g.Scrape();
  EXPECT_EQ(end["hollenby_upload_uncompressed_bytes_total"], 3 + big.size() + 2);
  EXPECT_EQ(end["hollenby_upload_uncompressed_bytes_total"], inflated);
  EXPECT_EQ(end["hollenby_upload_sent_bytes_total"], wire);
  EXPECT_LT(end["hollenby_upload_sent_bytes_total"] * 4, inflated);
  EXPECT_TRUE(PromtoolAccepts(g.broker, HttpGet(g.metricsPort, "/metrics").body));
}

// With queued delivery the queue's own numbers appear, and a full queue makes
// the broker unhealthy until it has room again.
TEST(Monitoring, QueueCountersAndHealthFollowAFullQueue) {
  Monitored g;
  g.config.queueFile = "queue.db";
  g.config.queueMaxBytes = 4000;
  g.config.healthUploadFailureSeconds = 3600;  // only the queue may make it sick
  ASSERT_TRUE(g.StartAll());
  auto start = g.Scrape();
  for (const char* name : {"hollenby_queue_events", "hollenby_queue_bytes", "hollenby_queue_full",
                           "hollenby_queue_requests_in_flight", "hollenby_queue_retries_total",
                           "hollenby_queue_dead_letters_total", "hollenby_queue_oldest_age_seconds",
                           "hollenby_queue_file_failing", "hollenby_queue_dead_letter_bytes",
                           "hollenby_queue_dead_letters_dropped_total"}) {
    ASSERT_EQ(start.count(name), 1u) << name;
    EXPECT_EQ(start[name], 0) << name;
  }

  // The data endpoint fails while tokens still come: the queue alone is the
  // reason.
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 503}, {"times", 1000000}}));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  Bytes all;
  for (int i = 0; i < 300; ++i) {
    const Bytes one =
        test::Publish(4, "plant/full",
                      R"({"i":)" + std::to_string(i) + R"(,"p":")" + std::string(40, 'x') + "\"}");
    all.insert(all.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(client.Send(all));
  ASSERT_TRUE(g.broker.WaitForLog(" Queue full ("));
  ASSERT_TRUE(g.broker.WaitForLog(" Delivery of a batch of "));
  const HttpResult sick = HttpGet(g.metricsPort, "/health");
  EXPECT_EQ(sick.status, 503);
  EXPECT_THAT(sick.body, HasSubstr(R"("reason":"the queue is full")"));
  auto full = g.Scrape();
  EXPECT_EQ(full["hollenby_queue_full"], 1);
  EXPECT_GT(full["hollenby_queue_events"], 0);
  EXPECT_LT(full["hollenby_queue_events"], 300);
  EXPECT_GT(full["hollenby_queue_bytes"], 0);
  EXPECT_LE(full["hollenby_queue_bytes"], 4000);
  EXPECT_GE(full["hollenby_queue_retries_total"], 1);
  EXPECT_GT(full["hollenby_queue_oldest_age_seconds"], 0);
  EXPECT_TRUE(PromtoolAccepts(g.broker, HttpGet(g.metricsPort, "/metrics").body));

  ASSERT_TRUE(g.cloud.Reset());
  ASSERT_TRUE(g.broker.WaitForLog(" Queue has room again", 20s));
  ASSERT_TRUE(g.broker.WaitForLog(
      HasMessage(SentLine(R"({"i":299,"p":")" + std::string(40, 'x') + "\"}")), 30s));
  EXPECT_EQ(HttpGet(g.metricsPort, "/health").status, 200);
  auto end = g.Scrape();
  EXPECT_EQ(end["hollenby_queue_full"], 0);
  EXPECT_EQ(end["hollenby_messages_forwarded_total"], 300);
  EXPECT_EQ(end["hollenby_queue_dead_letters_total"], 0);
}

TEST(Monitoring, HealthFollowsTheTokenEndpoint) {
  Monitored g;
  ASSERT_TRUE(g.StartAll());
  ASSERT_TRUE(g.cloud.AnswerToken({{"status", 503}, {"body", "maintenance"}}));
  // The upload outlasts the second for which the failure answers every
  // upload, so that the next one asks the endpoint again.
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 204}, {"delay_ms", 1200}, {"times", 1}}));
  MqttClient a;
  ASSERT_TRUE(g.Open(a));
  ASSERT_TRUE(a.Send(Publish(4, "meter/a", "1")));
  ASSERT_TRUE(g.broker.WaitForLog("| Payload: 1\n"));
  const HttpResult sick = HttpGet(g.metricsPort, "/health");
  EXPECT_EQ(sick.status, 503);
  EXPECT_EQ(sick.body, "{\"status\":\"unhealthy\",\"reason\":\"the last token request failed\"}\n");

  ASSERT_TRUE(g.cloud.AnswerToken(
      {{"status", 200}, {"body", R"({"access_token":"tok","expires_in":3600})"}}));
  ASSERT_TRUE(a.Send(Publish(4, "meter/a", "2")));
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine("2"))));
  EXPECT_EQ(HttpGet(g.metricsPort, "/health").status, 200);
  auto samples = g.Scrape();
  EXPECT_EQ(samples["hollenby_token_requests_total"], 2);
  EXPECT_EQ(samples["hollenby_token_failures_total"], 1);
}

TEST(Monitoring, AnswersOnlyWhatItServes) {
  Monitored g;
  ASSERT_TRUE(g.StartAll());
  EXPECT_EQ(HttpGet(g.metricsPort, "/").status, 404);
  // The query string does not affect which page is served.
  EXPECT_EQ(HttpGet(g.metricsPort, "/metrics?name[]=x").status, 200);
  httplib::Client client("127.0.0.1", g.metricsPort);
  auto posted = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  // A request head that never ends is cut off, and the endpoint serves on.
  MqttClient raw;
  ASSERT_TRUE(raw.Connect(g.metricsPort));
  // An MQTT client serves as a raw TCP connection here: 9000 bytes without a line end can never
  // complete a request head.
  ASSERT_TRUE(raw.Send(Bytes(9000, static_cast<std::uint8_t>('a'))));
  // Twelve bytes are exactly "HTTP/1.1 431", the status for header fields that are too large.
  auto answer = raw.ReadExactly(12);
  ASSERT_TRUE(answer) << answer.failure().message;
  EXPECT_EQ(std::string(answer->begin(), answer->end()), "HTTP/1.1 431");
  EXPECT_EQ(HttpGet(g.metricsPort, "/health").status, 200);
}

// Eight silent connections from one address, each opened again as soon as
// the 5 s deadline closes it (and at the next scrape when it was closed at
// once), used to hold every place and keep a scraper on another address out.
// That address now holds half of them, and every scrape is answered at once.
TEST(Monitoring, SilentConnectionsFromOneAddressDoNotKeepHealthOut) {
  Monitored g;
  ASSERT_TRUE(g.StartAll());
  constexpr int kSilent = 8;
  struct Silent {
    MqttClient client;
    std::chrono::steady_clock::time_point opened;
  };
  std::vector<std::unique_ptr<Silent>> silent(kSilent);
  auto open = [&](int i) {
    silent[i] = std::make_unique<Silent>();
    silent[i]->client.ComeFrom("127.0.0.2");
    silent[i]->opened = std::chrono::steady_clock::now();
    return silent[i]->client.Connect(g.metricsPort);
  };
  for (int i = 0; i < kSilent; ++i) ASSERT_TRUE(open(i));

  constexpr int kScrapes = 20;
  constexpr auto kEvery = 300ms;  // 6 s in all: past one deadline
  int closedAtDeadline = 0;
  int served = 0;
  auto due = std::chrono::steady_clock::now();
  for (int scrape = 0; scrape < kScrapes; ++scrape, due += kEvery) {
    // Until the scrape is due, what the endpoint closes after holding it is
    // opened again at once.
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<int> which;
      for (int i = 0; i < kSilent; ++i) {
        if (!silent[i]->client.connected()) continue;
        fds.push_back({silent[i]->client.fd(), POLLIN, 0});
        which.push_back(i);
      }
      const int ready = ::poll(fds.data(), fds.size(), Deadline::At(due).PollTimeoutMs());
      ASSERT_GE(ready, 0) << std::strerror(errno);
      if (ready == 0) break;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Silent& s = *silent[which[k]];
        ASSERT_TRUE(s.client.ExpectClosed(Deadline::Now()));  // nothing is ever sent to them
        s.client.Close();
        if (std::chrono::steady_clock::now() - s.opened >= 1s) {
          ++closedAtDeadline;
          ASSERT_TRUE(open(which[k]));
        }
      }
    }
    for (int i = 0; i < kSilent; ++i) {
      if (!silent[i]->client.connected()) {
        ASSERT_TRUE(open(i));  // closed at once: tried again
      }
    }
    const auto asked = std::chrono::steady_clock::now();
    const HttpResult health = HttpGet(g.metricsPort, "/health");
    EXPECT_EQ(health.status, 200) << "scrape " << scrape;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "scrape " << scrape;
    served += health.status == 200;
  }
  EXPECT_EQ(served, kScrapes);
  // Half of them were held to their deadline and opened again at once.
  EXPECT_EQ(closedAtDeadline, kSilent / 2);
}

// What a Prometheus server's query API holds for the expression: the value
// of its first series, or none yet.
// A Prometheus server of the test's own in `dir`, scraping the broker's
// metrics port every second and answering queries on `port`; its standard
// error goes to dir/prometheus.txt.
Result<ChildProcess> SpawnPrometheus(const TempDir& dir, std::uint16_t metricsPort,
                                     std::uint16_t port) {
  const auto config = dir.WriteFile("prometheus.yml",
                                    "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                    "scrape_configs:\n  - job_name: hollenby\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" +
                                        std::to_string(metricsPort) + "']\n");
  SpawnOptions options;
  options.program = "/usr/bin/prometheus";
  options.args = {"--config.file=" + config.string(),
                  "--storage.tsdb.path=" + (dir / "data").string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port)};
  options.workingDir = dir.path();
  options.stderrFile = dir / "prometheus.txt";
  return ChildProcess::Spawn(options);
}

// What a Prometheus server's query API holds for the expression: the value
// of its first series, or none yet.
std::optional<double> QueryPrometheus(std::uint16_t port, const std::string& expression) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  client.set_read_timeout(5s);
  auto res = client.Get("/api/v1/query", httplib::Params{{"query", expression}}, {});
  // A refused connection or an error status counts as "no value yet", since the server needs time
  // to come up after its process starts.
  if (!res || res->status != 200) return std::nullopt;
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value.
  const json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") return std::nullopt;
  const json& result = answer["data"]["result"];
  if (!result.is_array() || result.empty()) return std::nullopt;
  // An instant value is a pair of time and text, such as [1700000000.5, "3"], so element 1 is read
  // as a string and converted to 3.
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST(Monitoring, APrometheusServerScrapesTheBroker) {
  Monitored g;
  ASSERT_TRUE(g.StartAll());
  MqttClient a;
  ASSERT_TRUE(g.Open(a));
  for (const char* payload : {"1", "2", "3"}) {
    ASSERT_TRUE(a.Send(Publish(4, "meter/a", payload)));
  }
  ASSERT_TRUE(g.broker.WaitForLog(HasMessage(SentLine("3"))));

  TempDir dir;
  const std::uint16_t port = FreePort();
  auto prometheus = SpawnPrometheus(dir, g.metricsPort, port);
  ASSERT_TRUE(prometheus) << prometheus.failure().message;

  // The server scrapes on its own schedule; its query API is asked until
  // the scraped value shows, within a deadline.
  const Deadline deadline(60s);
  std::optional<double> forwarded;
  while (!deadline.Passed() && !prometheus->Ended()) {
    forwarded = QueryPrometheus(port, "hollenby_messages_forwarded_total{job=\"hollenby\"}");
    if (forwarded) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(forwarded) << ReadFileText(dir / "prometheus.txt");
  EXPECT_EQ(*forwarded, 3);
  EXPECT_EQ(QueryPrometheus(port, "up{job=\"hollenby\"}"), 1);
  EXPECT_EQ(QueryPrometheus(port, "hollenby_connections_open"), 1);
  EXPECT_EQ(prometheus->Stop(10s), ExitStatus::Exited(0));
}

// What Prometheus' query API answers for an expression: an error, or the
// number of series in the result.
struct PrometheusAnswer {
  std::string error;  // empty: answered
  std::size_t series = 0;
  json result;
};

PrometheusAnswer AskPrometheus(std::uint16_t port, const std::string& expression) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  client.set_read_timeout(5s);
  auto res = client.Get("/api/v1/query", httplib::Params{{"query", expression}}, {});
  auto failed = [](std::string why) { return PrometheusAnswer{std::move(why), 0, json()}; };
  if (!res) return failed("no answer");
  const json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded())
    return failed("status " + std::to_string(res->status) + ": " + res->body);
  if (answer.value("status", "") != "success") {
    return failed(answer.value("errorType", "") + ": " + answer.value("error", res->body));
  }
  const json& result = answer["data"]["result"];
  return {"", result.is_array() ? result.size() : 1, result};
}

// The dashboard's queries as Grafana sends them for "all instances": its
// variables put in.
std::string AsGrafanaSends(std::string expression) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"$__rate_interval", "10s"}, {"$instance", ".*"}, {"$job", ".*"}}) {
    for (auto at = expression.find(name); at != std::string::npos; at = expression.find(name)) {
      expression.replace(at, name.size(), value);
    }
  }
  return expression;
}

struct DashboardQuery {
  std::string panel;
  std::string expression;
};

// Every panel's expressions, from rows and nested panels alike.
void CollectQueries(const json& panels, std::vector<DashboardQuery>& out) {
  for (const json& panel : panels) {
    for (const json& target : panel.value("targets", json::array())) {
      if (target.contains("expr")) out.push_back({panel.value("title", ""), target["expr"]});
    }
    CollectQueries(panel.value("panels", json::array()), out);
  }
}

// The dashboard in packaging/grafana, its variables and every panel's query,
// against a real Prometheus that scrapes a broker with a queue, some of whose
// batches fail before they are delivered and one of whose logins is refused.
TEST(Monitoring, EveryDashboardQueryIsAnsweredWithData) {
  std::ifstream file(HOLLENBY_DASHBOARD);
  ASSERT_TRUE(file) << HOLLENBY_DASHBOARD;
  const json dashboard = json::parse(file, nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded()) << "not JSON: " << HOLLENBY_DASHBOARD;
  EXPECT_GE(dashboard.value("schemaVersion", 0), 36);
  const json& variables = dashboard["templating"]["list"];
  ASSERT_TRUE(variables.is_array());
  const auto datasource = std::find_if(variables.begin(), variables.end(), [](const json& v) {
    return v.value("name", "") == "datasource";
  });
  ASSERT_NE(datasource, variables.end()) << "no datasource variable";
  EXPECT_EQ(datasource->value("type", ""), "datasource");
  EXPECT_EQ(datasource->value("query", ""), "prometheus");
  std::vector<DashboardQuery> queries;
  CollectQueries(dashboard["panels"], queries);
  ASSERT_FALSE(queries.empty());
  std::set<std::string> named;
  for (const DashboardQuery& q : queries) {
    // Every panel asks the datasource the variable chooses.
    EXPECT_EQ(q.expression.find("${datasource}"), std::string::npos) << q.panel;
    for (std::size_t at = q.expression.find("hollenby_"); at != std::string::npos;
         at = q.expression.find("hollenby_", at + 1)) {
      const auto end = q.expression.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at);
      named.insert(q.expression.substr(at, end - at));
    }
  }
  for (const char* wanted :
       {"hollenby_messages_accepted_total", "hollenby_messages_forwarded_total",
        "hollenby_messages_failed_total", "hollenby_queue_events", "hollenby_queue_bytes",
        "hollenby_queue_oldest_age_seconds", "hollenby_queue_retries_total",
        "hollenby_queue_dead_letters_total", "hollenby_connections_open",
        "hollenby_connections_refused_total", "hollenby_token_failures_total",
        "hollenby_log_write_failures_total"}) {
    EXPECT_EQ(named.count(wanted), 1u) << "no panel shows " << wanted;
  }

  Monitored g;
  g.config.queueFile = "queue.db";
  ASSERT_TRUE(g.StartAll());
  ASSERT_TRUE(g.cloud.AnswerData({{"status", 503}, {"times", 2}}));
  MqttClient refused;
  ASSERT_TRUE(g.Open(refused, g.config.users.front().name, "wrong", kBadPassword));
  MqttClient client;
  ASSERT_TRUE(g.Open(client));
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(client.Send(Publish(4, "plant/dashboard", "{\"i\":" + std::to_string(i) + "}")));
  }
  ASSERT_TRUE(g.broker.WaitForLog(
      HasMessage(SentLine("{\"i\":" + std::to_string(kMessages - 1) + "}")), 30s));

  TempDir dir;
  const std::uint16_t port = FreePort();
  auto prometheus = SpawnPrometheus(dir, g.metricsPort, port);
  ASSERT_TRUE(prometheus) << prometheus.failure().message;

  // A rate needs two samples in its window: the query API is asked until
  // three scrapes of the delivered state are stored, within a deadline.
  const Deadline deadline(60s);
  std::optional<double> scrapes;
  while (!deadline.Passed() && !prometheus->Ended()) {
    scrapes = QueryPrometheus(
        port, "count_over_time(hollenby_messages_forwarded_total{job=\"hollenby\"}[10s])");
    if (scrapes && *scrapes >= 3 &&
        QueryPrometheus(port, "hollenby_messages_forwarded_total") == kMessages) {
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(scrapes && *scrapes >= 3) << ReadFileText(dir / "prometheus.txt");

  // The instance and job variables: label_values(SELECTOR, LABEL).
  for (const json& variable : variables) {
    if (variable.value("type", "") != "query") continue;
    const std::string definition = variable.value("definition", "");
    ASSERT_TRUE(definition.starts_with("label_values(") && definition.ends_with(")")) << definition;
    const auto comma = definition.rfind(',');
    const std::string selector = AsGrafanaSends(definition.substr(13, comma - 13));
    const std::string label = definition.substr(comma + 2, definition.size() - comma - 3);
    const PrometheusAnswer got = AskPrometheus(port, selector);
    ASSERT_EQ(got.error, "") << definition;
    ASSERT_GE(got.series, 1u) << definition;
    EXPECT_TRUE(got.result[0]["metric"].contains(label)) << definition << ": " << got.result.dump();
  }
  for (const DashboardQuery& q : queries) {
    const std::string expression = AsGrafanaSends(q.expression);
    EXPECT_EQ(expression.find('$'), std::string::npos) << q.panel << ": " << expression;
    const PrometheusAnswer got = AskPrometheus(port, expression);
    EXPECT_EQ(got.error, "") << q.panel << ": " << expression;
    EXPECT_GE(got.series, 1u) << q.panel << " shows no data: " << expression;
  }
  // What the main panels show follows the run.
  EXPECT_EQ(QueryPrometheus(
                port, AsGrafanaSends("sum(hollenby_connections_open{instance=~\"$instance\"})")),
            1);
  EXPECT_GE(QueryPrometheus(port, "sum(hollenby_queue_retries_total)"), 1);
  EXPECT_GE(
      QueryPrometheus(
          port, "sum(hollenby_connections_refused_total{reason=\"bad_username_or_password\"})"),
      1);
  EXPECT_EQ(prometheus->Stop(10s), ExitStatus::Exited(0));
}

struct StartCase {
  const char* name;
  const char* metrics;  // "BUSY": a port another program holds
  int status;
  const char* stderrHas;
};

class MetricsStart : public testing::TestWithParam<StartCase> {};

TEST_P(MetricsStart, RefusesWhatItCannotServe) {
  const StartCase& c = GetParam();
  Monitored g;
  Result<ListeningSocket> busy = Failure{"unused"};
  if (std::string_view(c.metrics) == "BUSY") {
    busy = Listen();
    ASSERT_TRUE(busy) << busy.failure().message;
    g.config.metrics = std::to_string(busy->port);
  } else {
    g.config.metrics = c.metrics;
  }
  ASSERT_TRUE(g.StartCloud());
  g.broker.WriteConfig(g.config);
  ASSERT_TRUE(g.broker.Start());
  EXPECT_EQ(g.broker.WaitExit(10s), ExitStatus::Exited(c.status));
  EXPECT_THAT(g.broker.StderrText(), HasSubstr(c.stderrHas));
  // An address that is none is part of a file that does not load: the
  // start ends before it has said that any listener runs.
  if (c.status == 1) {
    EXPECT_THAT(g.broker.LogText(), testing::Not(HasSubstr("MQTT Broker running")));
  }
}

// The lambda uses each case's name as the test suffix, giving for example
// Cases/MetricsStart.RefusesWhatItCannotServe/PortTaken, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsStart,
    testing::Values(StartCase{"HostName", "localhost:9883", 1,
                              "Failed to load config: BrokerConfig/Ports/Metrics: invalid listen "
                              "address \"localhost:9883\""},
                    StartCase{"PortTaken", "BUSY", 2, "listen tcp 127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby::test
