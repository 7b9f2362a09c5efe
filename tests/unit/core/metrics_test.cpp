/*
 * These tests check two readings of a Metrics object: the text RenderPrometheus makes of it, and
 * the verdicts JudgeHealth and JudgeReadiness draw from it. Nearly every test fills a Metrics of
 * its own, either by setting counters and gauges directly or through event methods such as
 * UploadFailed, which may touch several of them. It then renders or judges. Rendering and health
 * take the current time as an argument, so the tests pass a fixed kNow and can expect exact
 * numbers. The log test alone reads the process-wide ProcessMetrics(), whose counts outlive a
 * single test.
 */
#include "core/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/log.h"

namespace hollenby {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The cast drops fractions of a second. Nothing is lost here, as kNow and the offsets the tests
// apply to it are whole seconds.
std::int64_t Unix(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(MetricsTest, RendersEveryCounterWithItsLabels) {
  Metrics m;
  m.connectionsAccepted.Add(3);
  m.connectionsOpen.Add(2);
  m.Refused(Refusal::kTooManyClients);
  m.Refused(Refusal::kBadUsernameOrPassword);
  m.Refused(Refusal::kBadUsernameOrPassword);
  // The index is the MQTT control packet type: 1, 3 and 12 come out below as connect, publish and
  // pingreq.
  m.packetsRead[1].Add(3);
  m.packetsRead[3].Add(7);
  m.packetsRead[12].Add();
  m.messagesAccepted.Add(7);
  m.UploadDelivered();
  m.UploadFailed(UploadFailure::kStatus5xx);
  m.UploadFailed(UploadFailure::kTransport);
  // The gauge holds the absolute second of expiry, and rendering subtracts `now` from it, hence
  // 3599 below.
  m.tokenExpiresAtUnix.Set(Unix(kNow + 3599s));
  const std::string text = RenderPrometheus(m, {"1.2.3", Unix(kNow - 10s)}, kNow);

  // The newline closing each sample pins the end of its value, so an expected 2 cannot match 23.
  // The zero rows show that a reason or status nobody has counted yet is still rendered.
  for (const char* line : {
           "hollenby_build_info{version=\"1.2.3\"} 1\n",
           "hollenby_start_time_seconds 1799999990\n",
           "hollenby_connections_accepted_total 3\n",
           "hollenby_connections_open 2\n",
           "hollenby_connections_refused_total{reason=\"too_many_clients\"} 1\n",
           "hollenby_connections_refused_total{reason=\"bad_username_or_password\"} 2\n",
           "hollenby_connections_refused_total{reason=\"not_authorized\"} 0\n",
           "hollenby_packets_read_total{type=\"connect\"} 3\n",
           "hollenby_packets_read_total{type=\"publish\"} 7\n",
           "hollenby_packets_read_total{type=\"pingreq\"} 1\n",
           "hollenby_messages_accepted_total 7\n",
           "hollenby_messages_forwarded_total 1\n",
           "hollenby_messages_failed_total{status=\"5xx\"} 1\n",
           "hollenby_messages_failed_total{status=\"transport\"} 1\n",
           "hollenby_messages_failed_total{status=\"4xx\"} 0\n",
           "hollenby_token_expiry_seconds 3599\n",
           "# TYPE hollenby_upload_duration_seconds histogram\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Packets only a server sends have no series.
  EXPECT_THAT(text, testing::Not(HasSubstr("type=\"connack\"")));
}

TEST(MetricsTest, HistogramBucketsAreCumulative) {
  Metrics m;
  // A bucket counts every upload at or below its bound. 2ms alone gives 1 at 0.005, the two of 7ms
  // raise 0.01 to 3, 40ms makes 4 and 900ms makes 5. 45000ms is beyond the 30 s bound, so only
  // +Inf reaches 6, which equals the count. The sum is 0.002 + 0.014 + 0.04 + 0.9 + 45 = 45.956
  // seconds.
  for (std::chrono::milliseconds d : {2ms, 7ms, 7ms, 40ms, 900ms, 45000ms})
    m.uploadSeconds.Observe(d);
  const std::string text = RenderPrometheus(m, {"v", 0}, kNow);
  for (const char* line : {
           "hollenby_upload_duration_seconds_bucket{le=\"0.005\"} 1\n",
           "hollenby_upload_duration_seconds_bucket{le=\"0.01\"} 3\n",
           "hollenby_upload_duration_seconds_bucket{le=\"0.05\"} 4\n",
           "hollenby_upload_duration_seconds_bucket{le=\"1\"} 5\n",
           "hollenby_upload_duration_seconds_bucket{le=\"30\"} 5\n",
           "hollenby_upload_duration_seconds_bucket{le=\"+Inf\"} 6\n",
           "hollenby_upload_duration_seconds_count 6\n",
           "hollenby_upload_duration_seconds_sum 45.956\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(MetricsTest, TokenExpiryIsNeverNegative) {
  Metrics m;
  // No token has been fetched yet, so the expiry is unset; it must read as 0, not as a huge
  // negative distance from kNow.
  EXPECT_THAT(RenderPrometheus(m, {"v", 0}, kNow), HasSubstr("hollenby_token_expiry_seconds 0\n"));
  // Expired 5 s ago: the plain difference would be -5, and it is held at 0.
  m.tokenExpiresAtUnix.Set(Unix(kNow - 5s));
  EXPECT_THAT(RenderPrometheus(m, {"v", 0}, kNow), HasSubstr("hollenby_token_expiry_seconds 0\n"));
}

struct HealthCase {
  const char* name;
  bool tokenFailed;
  // 0 cannot mean "no failure", since it stands for a run that began in this very second.
  std::int64_t failingForSeconds;  // -1: the last upload went through
  std::int64_t threshold;
  bool healthy;
  const char* reason;
  const char* fileError = nullptr;  // the queue file's, while it fails
};

class Health : public testing::TestWithParam<HealthCase> {};

TEST_P(Health, FollowsTheCloudSide) {
  const HealthCase& c = GetParam();
  Metrics m;
  if (c.tokenFailed) m.TokenFailed();
  // The gauge stores when the run of failures began, not how long it has lasted. With -1 it stays
  // unset, and AllWell shows that this is not taken for a run going on since 1970.
  if (c.failingForSeconds >= 0) m.uploadsFailingSinceUnix.Set(Unix(kNow) - c.failingForSeconds);
  if (c.fileError) m.queueFileError.Set(c.fileError);
  const HealthReport report = JudgeHealth(m, kNow, std::chrono::seconds(c.threshold));
  EXPECT_EQ(report.healthy, c.healthy);
  EXPECT_EQ(report.reason, c.reason);
}

// The threshold is inclusive: 59 s of 60 is healthy, 60 s is not, and a threshold of 0 trips on a
// run 0 s old. QueueFileFails sets all three troubles at once to pin which reason is reported. The
// names become test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, Health,
    testing::Values(HealthCase{"AllWell", false, -1, 60, true, ""},
                    HealthCase{"TokenFailed", true, -1, 60, false, "the last token request failed"},
                    HealthCase{"FailingShorterThanThreshold", false, 59, 60, true, ""},
                    HealthCase{"FailingAsLongAsThreshold", false, 60, 60, false,
                               "every upload has failed for 60 s"},
                    HealthCase{"ZeroThresholdOneFailure", false, 0, 0, false,
                               "every upload has failed for 0 s"},
                    // The clients wait for it: named before the cloud side.
                    HealthCase{"QueueFileFails", true, 60, 60, false,
                               "the queue file cannot be written: commit: database or disk is full",
                               "commit: database or disk is full"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetricsTest, TheQueueFileGaugeFollowsItsError) {
  Metrics m;
  m.queueEnabled.Set(1);
  m.queueFileError.Set("append: disk I/O error");
  // The leading newline ties the match to the start of a sample line, so a HELP or TYPE line
  // cannot satisfy it.
  EXPECT_THAT(RenderPrometheus(m, {"v", 0}, kNow), HasSubstr("\nhollenby_queue_file_failing 1\n"));
  m.queueFileError.Set({});
  EXPECT_THAT(RenderPrometheus(m, {"v", 0}, kNow), HasSubstr("\nhollenby_queue_file_failing 0\n"));
  EXPECT_TRUE(JudgeHealth(m, kNow, 60s).healthy);
}

TEST(MetricsTest, ADeliveryEndsARunOfFailuresAndAFetchClearsTheTokenFailure) {
  Metrics m;
  m.TokenFailed();
  m.UploadFailed(UploadFailure::kStatus5xx);
  const std::int64_t since = m.uploadsFailingSinceUnix.Value();
  EXPECT_NE(since, 0);
  m.UploadFailed(UploadFailure::kStatus4xx);
  EXPECT_EQ(m.uploadsFailingSinceUnix.Value(), since) << "a later failure moved the run's start";
  m.UploadDelivered();
  m.TokenFetched(kNow + 1h);
  // With a threshold of 0s even a run that has just begun would count, so a healthy verdict means
  // the run was ended, not merely short.
  EXPECT_TRUE(JudgeHealth(m, kNow, 0s).healthy);
  // A failed and a successful fetch each count as a request; only the first counts as a failure.
  EXPECT_EQ(m.tokenRequests.Value(), 2u);
  EXPECT_EQ(m.tokenFailures.Value(), 1u);
}

}  // namespace
}  // namespace hollenby

namespace hollenby {
namespace {

TEST(MetricsTest, CountsLogLinesThatCouldNotBeWritten) {
  // Other tests in the same process may have raised this counter already, so only the difference
  // is checked.
  const std::uint64_t before = ProcessMetrics().logWriteFailures.Value();
  {
    // On Linux /dev/full opens normally but every write to it fails with "no space left", which
    // gives a write error without filling a disk.
    auto file = LogFile::Open("/dev/full");
    ASSERT_TRUE(file.ok()) << file.failure().message;
    LogToFile("a line the disk has no room for");
  }
  EXPECT_EQ(ProcessMetrics().logWriteFailures.Value(), before + 1);
}

}  // namespace
// A balancer pulls an instance for what keeps its clients waiting, not for a
// cloud outage its queue rides out.
TEST(MetricsTest, ReadinessIgnoresTheCloudButNotTheQueueOrAStop) {
  Metrics m;
  m.TokenFailed();
  m.uploadsFailingSinceUnix.Set(Unix(kNow) - 3600);
  // Shows that this state does fail the health check, so the readiness verdict on the same metrics
  // proves that the cloud side is ignored.
  EXPECT_FALSE(JudgeHealth(m, kNow, 60s).healthy);
  EXPECT_TRUE(JudgeReadiness(m, false).healthy);
  EXPECT_EQ(JudgeReadiness(m, true).reason, "stopping");
  m.queueFull.Set(1);
  EXPECT_EQ(JudgeReadiness(m, false).reason, "the queue is full");
  // Each cause is cleared before the next is set, so the reason reported can come from that one
  // alone.
  m.queueFull.Set(0);
  m.queueFileError.Set("commit: disk I/O error");
  EXPECT_EQ(JudgeReadiness(m, false).reason,
            "the queue file cannot be written: commit: disk I/O error");
  m.queueFileError.Set({});
  // The token failure and the failing uploads are still in place; readiness returns once the
  // queue's own troubles are gone.
  EXPECT_TRUE(JudgeReadiness(m, false).healthy);
}

TEST(MetricsTest, ProxyRefusalsShowOnlyWithTrustedProxies) {
  Metrics m;
  // The refusal is counted even while the proxy protocol is off. Only rendering depends on the
  // gauge, so the 1 appears as soon as it is set.
  m.ProxyRefused(ProxyRefusal::kOversized);
  EXPECT_THAT(RenderPrometheus(m, {"v", 0}, kNow),
              testing::Not(HasSubstr("hollenby_proxy_headers_refused_total")));
  m.proxyProtocolEnabled.Set(1);
  const std::string text = RenderPrometheus(m, {"v", 0}, kNow);
  EXPECT_THAT(text, HasSubstr("\nhollenby_proxy_headers_refused_total{reason=\"oversized\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("\nhollenby_proxy_headers_refused_total{reason=\"missing\"} 0\n"));
}

}  // namespace hollenby
