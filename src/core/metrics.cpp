/*
 * Turns the shared counters into a health or readiness verdict with its reason, and into the
 * Prometheus text. Upload and token outcomes come in through the small Metrics methods, which bump
 * totals and also keep the state JudgeHealth reads: whether the last token request failed, and
 * since when uploads have been failing. RenderPrometheus appends to one string through Exposition
 * and leaves out the proxy and queue sections while their enabling gauges are 0. The numbers are
 * atomics read one by one, so a scrape is not a snapshot of a single instant.
 */
#include "core/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace hollenby {

namespace {

// The fraction is cut off: 1000.9 s gives 1000.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Appends to a string that the caller owns and that must outlive this object. The text format
// wants the HELP and TYPE lines once for a metric name and ahead of its samples, so Head comes
// first, then one Sample for each label set.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  void Head(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  // The labels come ready quoted and without their braces. The doubled braces in the format string
  // stand for single ones, so labels le="0.005" and value 3 give: name{le="0.005"} 3.
  template <class Value>
  void Sample(std::string_view name, std::string_view labels, Value value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  void Histogram(std::string_view name, std::string_view help, const LatencyHistogram& h) {
    // The head carries the bare name; the samples below add _bucket, _sum and _count to it, as the
    // format asks of a histogram.
    Head(name, "histogram", help);
    const std::string bucket = fmt::format("{}_bucket", name);
    for (std::size_t i = 0; i < h.Bounds().size(); ++i) {
      Sample(bucket, fmt::format("le=\"{}\"", h.Bounds()[i]), h.CountAtMost(i));
    }
    // Takes the full count, since an observation past the last bound is in no bucket and shows up
    // here alone.
    Sample(bucket, "le=\"+Inf\"", h.Count());
    Sample(fmt::format("{}_sum", name), {}, h.SumSeconds());
    Sample(fmt::format("{}_count", name), {}, h.Count());
  }
  template <class Value>
  void One(std::string_view name, std::string_view type, std::string_view help, Value value) {
    Head(name, type, help);
    Sample(name, {}, value);
  }

 private:
  std::string& out_;
};

// Indexed by the value of Refusal, so the order must follow the enum. The assertion below checks
// the number of names, not their order: a new reason needs its name at the same position.
constexpr std::string_view kRefusalNames[] = {"too_many_clients", "bad_username_or_password",
                                              "not_authorized",   "protocol",
                                              "login_throttled",  "login_checks_busy"};
static_assert(std::size(kRefusalNames) == static_cast<std::size_t>(Refusal::kCount));
constexpr std::string_view kProxyRefusalNames[] = {"missing", "malformed", "oversized",
                                                   "incomplete"};
static_assert(std::size(kProxyRefusalNames) == static_cast<std::size_t>(ProxyRefusal::kCount));

// Whole label pairs, unlike the bare names above, because they go to Sample as they stand. The
// first takes the statuses outside 4xx and 5xx.
constexpr std::string_view kFailureNames[] = {"status=\"other\"", "status=\"4xx\"",
                                              "status=\"5xx\"", "status=\"transport\""};
static_assert(std::size(kFailureNames) == static_cast<std::size_t>(UploadFailure::kCount));

// The packet types by the names MQTT gives them; 0 and 15 are not ones a
// client sends (15 is AUTH in MQTT 5).
constexpr std::string_view kPacketNames[16] = {"reserved",  "connect",  "connack",     "publish",
                                               "puback",    "pubrec",   "pubrel",      "pubcomp",
                                               "subscribe", "suback",   "unsubscribe", "unsuback",
                                               "pingreq",   "pingresp", "disconnect",  "auth"};

}  // namespace

// Adds to the one bucket whose range holds the time; CountAtMost makes the cumulative figure
// later. lower_bound finds the first bound not below the value, so a time equal to a bound counts
// under it, as "le" demands. With kBounds, 0.03 s goes to index 3 (0.05), while 40 s is past the
// last bound and goes into the count and sum alone.
void LatencyHistogram::Observe(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  const auto bound = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
  if (bound != bounds_.end()) buckets_[static_cast<std::size_t>(bound - bounds_.begin())].Add();
  count_.Add();
  sumMicros_.Add(static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count())));
}

// Adds up the separate ranges from the lowest to i. With 2, 0 and 5 in the first three buckets,
// index 2 gives 7. An index past the bounds stops at the last bucket.
std::uint64_t LatencyHistogram::CountAtMost(std::size_t i) const {
  std::uint64_t total = 0;
  for (std::size_t b = 0; b <= i && b < bounds_.size(); ++b) total += buckets_[b].Value();
  return total;
}

// `how` indexes the array, so kCount must not be passed. The start of a run stays put while
// failures follow: after failures at 100 and 130 it is still 100, until UploadDelivered sets it
// back to 0.
void Metrics::UploadFailed(UploadFailure how) {
  messagesFailed[static_cast<std::size_t>(how)].Add();
  // Only the first failure of a run marks its start.
  uploadsFailingSinceUnix.SetIfZero(UnixSeconds(std::chrono::system_clock::now()));
}

void Metrics::UploadDelivered() {
  messagesForwarded.Add();
  // Read first: every delivery writing the shared word would cost each
  // message a cache line passed between the io threads.
  if (uploadsFailingSinceUnix.Value() != 0) uploadsFailingSinceUnix.Set(0);
}

// Both outcomes count as a request, here and in TokenFailed, so the failures are a part of the
// requests and not a separate total.
void Metrics::TokenFetched(std::chrono::system_clock::time_point expiresAt) {
  tokenRequests.Add();
  tokenExpiresAtUnix.Set(UnixSeconds(expiresAt));
  lastTokenFailed.store(false, std::memory_order_relaxed);
}

// Leaves the expiry alone: the gauge goes on counting down the token fetched before.
void Metrics::TokenFailed() {
  tokenRequests.Add();
  tokenFailures.Add();
  lastTokenFailed.store(true, std::memory_order_relaxed);
}

Metrics& ProcessMetrics() {
  // Built at the first call; the language makes that safe when several threads call at once.
  static Metrics metrics;
  return metrics;
}

// The first cause that applies gives the reason, so the order of the checks decides what is shown
// when several hold.
HealthReport JudgeHealth(const Metrics& metrics, std::chrono::system_clock::time_point now,
                         std::chrono::seconds failingFor) {
  // First: the broker has stopped reading its clients for it.
  if (std::string error = metrics.queueFileError.Text(); !error.empty()) {
    return {false, "the queue file cannot be written: " + error};
  }
  if (metrics.lastTokenFailed.load(std::memory_order_relaxed)) {
    return {false, "the last token request failed"};
  }
  const std::int64_t since = metrics.uploadsFailingSinceUnix.Value();
  // The 0 must be ruled out first, or it would be taken for a run begun in 1970. With failingFor
  // 300 and a start at 1000, the verdict is healthy at 1299 and turns at 1300.
  if (since != 0 && UnixSeconds(now) - since >= failingFor.count()) {
    return {false, fmt::format("every upload has failed for {} s", UnixSeconds(now) - since)};
  }
  if (metrics.queueFull.Value() != 0) return {false, "the queue is full"};
  return {};
}

HealthReport JudgeReadiness(const Metrics& metrics, bool stopping) {
  if (stopping) return {false, "stopping"};
  // The text is copied out once, so the test and the message agree even if another thread clears
  // the note in between.
  if (std::string error = metrics.queueFileError.Text(); !error.empty()) {
    return {false, "the queue file cannot be written: " + error};
  }
  if (metrics.queueFull.Value() != 0) return {false, "the queue is full"};
  return {};
}

std::string RenderPrometheus(const Metrics& m, const ProcessInfo& info,
                             std::chrono::system_clock::time_point now) {
  std::string out;
  // Room up front to spare regrowth while appending; a longer text still fits, as the string
  // grows.
  out.reserve(6 * 1024);
  Exposition e(out);

  e.Head("hollenby_build_info", "gauge", "Version of the running broker.");
  // The information is in the label and the value is a constant 1. The version is put between the
  // quotes unchanged, so it must hold no quote, backslash or line end.
  e.Sample("hollenby_build_info", fmt::format("version=\"{}\"", info.version), 1);
  e.One("hollenby_start_time_seconds", "gauge", "Start of the process, in Unix seconds.",
        info.startTimeUnix);

  e.One("hollenby_connections_accepted_total", "counter",
        "MQTT connections accepted by the listeners (plain and TLS).",
        m.connectionsAccepted.Value());
  e.One("hollenby_connections_open", "gauge", "MQTT connections open now.",
        m.connectionsOpen.Value());
  e.Head("hollenby_connections_refused_total", "counter", "MQTT connections refused, by reason.");
  for (std::size_t i = 0; i < m.connectionsRefused.size(); ++i) {
    e.Sample("hollenby_connections_refused_total", fmt::format("reason=\"{}\"", kRefusalNames[i]),
             m.connectionsRefused[i].Value());
  }
  e.Head("hollenby_packets_read_total", "counter", "MQTT packets read from clients, by type.");
  for (std::size_t t = 1; t < m.packetsRead.size(); ++t) {
    // The index is the packet type, so these are connack, suback, unsuback and pingresp. Type 0 is
    // left out by the loop's start.
    if (t == 2 || t == 9 || t == 11 || t == 13) continue;  // only servers send these
    e.Sample("hollenby_packets_read_total", fmt::format("type=\"{}\"", kPacketNames[t]),
             m.packetsRead[t].Value());
  }
  e.One("hollenby_client_received_bytes_total", "counter",
        "MQTT bytes read from clients (after TLS).", m.clientBytesIn.Value());
  e.One("hollenby_client_sent_bytes_total", "counter", "MQTT bytes written to clients.",
        m.clientBytesOut.Value());

  e.One("hollenby_messages_accepted_total", "counter",
        "PUBLISH packets that passed their checks and went to upload.", m.messagesAccepted.Value());
  e.One("hollenby_messages_forwarded_total", "counter",
        "Messages the data endpoint took (200 or 204).", m.messagesForwarded.Value());
  e.Head("hollenby_messages_failed_total", "counter",
         "Messages not delivered, by the data endpoint's status class, or transport for no "
         "answer.");
  for (std::size_t i = 0; i < m.messagesFailed.size(); ++i) {
    e.Sample("hollenby_messages_failed_total", kFailureNames[i], m.messagesFailed[i].Value());
  }
  e.One("hollenby_upload_sent_bytes_total", "counter",
        "Bytes of request bodies sent to the data endpoint, compressed ones as sent.",
        m.uploadBytes.Value());
  e.One("hollenby_upload_uncompressed_bytes_total", "counter",
        "Bytes of the same request bodies before compression.", m.uploadBodyBytes.Value());

  e.Histogram("hollenby_upload_duration_seconds",
              "Time from an upload's start (token included) to the data endpoint's answer.",
              m.uploadSeconds);

  e.One("hollenby_token_requests_total", "counter", "Requests to the token endpoint.",
        m.tokenRequests.Value());
  e.One("hollenby_token_failures_total", "counter", "Token requests that brought no usable token.",
        m.tokenFailures.Value());
  // Read once, so that the test for 0 and the subtraction use the same value. A token expiring at
  // 1000 shows 60 at 940, and 0 rather than -10 at 1010.
  const std::int64_t expiresAt = m.tokenExpiresAtUnix.Value();
  e.One("hollenby_token_expiry_seconds", "gauge",
        "Seconds until the cached token expires; 0 when none is cached or it has expired.",
        expiresAt == 0 ? 0 : std::max<std::int64_t>(0, expiresAt - UnixSeconds(now)));

  e.One("hollenby_log_write_failures_total", "counter", "Log lines that could not be written.",
        m.logWriteFailures.Value());

  if (m.proxyProtocolEnabled.Value() != 0) {
    e.Head("hollenby_proxy_headers_refused_total", "counter",
           "Connections from trusted proxies closed for their PROXY header, by reason.");
    for (std::size_t i = 0; i < m.proxyHeadersRefused.size(); ++i) {
      e.Sample("hollenby_proxy_headers_refused_total",
               fmt::format("reason=\"{}\"", kProxyRefusalNames[i]),
               m.proxyHeadersRefused[i].Value());
    }
  }

  e.Head("hollenby_config_reloads_total", "counter", "Reloads of config.xml, by result.");
  // Both results are written even at 0, so the series exist before the first reload.
  e.Sample("hollenby_config_reloads_total", "result=\"ok\"", m.configReloadsOk.Value());
  e.Sample("hollenby_config_reloads_total", "result=\"failed\"", m.configReloadsFailed.Value());
  e.One("hollenby_config_last_reload_success_timestamp_seconds", "gauge",
        "When the configuration in force was loaded (at the start or by a reload), in Unix "
        "seconds.",
        m.configLoadedAtUnix.Value());

  // Ends the text here without a queue. A metric that must show in either mode belongs above this
  // line.
  if (m.queueEnabled.Value() == 0) return out;
  e.One("hollenby_queue_events", "gauge", "Events in the queue file waiting for delivery.",
        m.queueEvents.Value());
  e.One("hollenby_queue_bytes", "gauge",
        "Bytes the queue holds against its MaxBytes (payload, stream key and a fixed overhead "
        "per event), messages not yet written included.",
        m.queueBytes.Value());
  // Kept in milliseconds, unlike the other times here, so the age has a fraction: 1500 ms shows as
  // 1.5. An arrival later than `now`, as after a clock set back, shows 0.
  const std::int64_t oldest = m.queueOldestArrivedUnixMs.Value();
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  e.One("hollenby_queue_oldest_age_seconds", "gauge",
        "Age of the oldest event waiting for delivery; 0 when none waits.",
        oldest == 0 ? 0.0 : static_cast<double>(std::max<std::int64_t>(0, nowMs - oldest)) / 1e3);
  e.One("hollenby_queue_requests_in_flight", "gauge", "Batch requests out at the data endpoint.",
        m.queueInFlight.Value());
  e.One("hollenby_queue_full", "gauge", "1 while the queue is full and clients wait, else 0.",
        m.queueFull.Value());
  // The scrape gets a flag; the error's text goes out through the health and readiness reasons.
  e.One("hollenby_queue_file_failing", "gauge",
        "1 while the queue file cannot be written and clients wait, else 0.",
        m.queueFileError.Text().empty() ? 0 : 1);
  e.One("hollenby_queue_retries_total", "counter",
        "Batch deliveries that failed for a time and wait for another try.",
        m.queueRetries.Value());
  e.One("hollenby_queue_dead_letters_total", "counter",
        "Events the data endpoint refused, moved to the dead letters since the start.",
        m.queueDeadLetters.Value());
  e.One("hollenby_queue_dead_letter_bytes", "gauge",
        "Bytes the dead letters hold against MaxBytes (payload, stream key and a fixed overhead "
        "each).",
        m.queueDeadLetterBytes.Value());
  e.One("hollenby_queue_dead_letters_dropped_total", "counter",
        "Oldest dead letters dropped to keep the queue within its MaxBytes, since the start.",
        m.queueDeadLettersDropped.Value());
  e.One("hollenby_qos1_acknowledged_total", "counter",
        "QoS 1 PUBLISH packets acknowledged (PUBACK written) once the queue file held them.",
        m.qos1Acknowledged.Value());
  // The bucket labels come from this histogram's own short bounds, so they differ from those of
  // the upload times.
  e.Histogram("hollenby_qos1_puback_wait_seconds",
              "Time from the commit of a QoS 1 message to the file to the write of its PUBACK.",
              m.pubackWaitSeconds);
  return out;
}

}  // namespace hollenby
