// The process's counters for monitoring: bumped where things happen, read
// only when scraped. Counters never go back while the process runs. Nothing
// here holds a name, a secret or a payload: numbers, and the text of a queue
// file error for health.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hollenby {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void SetIfZero(std::int64_t v) {
    std::int64_t zero = 0;
    value_.compare_exchange_strong(zero, v, std::memory_order_relaxed);
  }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// A short text for health, set and read from any thread; empty: none.
class Note {
 public:
  void Set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Cumulative buckets in the Prometheus sense; the sum in microseconds.
class LatencyHistogram {
 public:
  static constexpr std::size_t kMaxBuckets = 16;
  // Upload times: network round trips.
  static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10,  30};
  // Waits within the process: a thread hand-over and a socket write.
  static constexpr std::array<double, 12> kShortBounds = {
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 1};

  // `bounds` ascending, at most kMaxBuckets, and outliving the histogram.
  explicit LatencyHistogram(std::span<const double> bounds = kBounds) : bounds_(bounds) {}
  void Observe(std::chrono::steady_clock::duration d);
  std::span<const double> Bounds() const { return bounds_; }
  // Observations at or under the bound of bucket i (the last one: all).
  std::uint64_t CountAtMost(std::size_t i) const;
  std::uint64_t Count() const { return count_.Value(); }
  double SumSeconds() const { return static_cast<double>(sumMicros_.Value()) / 1e6; }

 private:
  std::span<const double> bounds_;
  std::array<Counter, kMaxBuckets> buckets_;  // each one holds only its own range
  Counter count_;
  Counter sumMicros_;
};

// Why a connection was refused.
enum class Refusal : std::uint8_t {
  kTooManyClients,
  kBadUsernameOrPassword,
  kNotAuthorized,
  kProtocol,  // a first packet that is not a well-formed CONNECT of a known level
  // "Server unavailable" without a password check:
  kLoginThrottled,   // too many failed logins from the address lately
  kLoginChecksBusy,  // no hashing capacity left
  kCount,
};

// Why a connection from a trusted proxy was closed before its PROXY header
// had been read.
enum class ProxyRefusal : std::uint8_t {
  kMissing,     // its first bytes are not a PROXY header
  kMalformed,   // a header that breaks the format
  kOversized,   // a header past the bounds read
  kIncomplete,  // not complete within the time limit, or the proxy closed first
  kCount,
};

// How an upload ended that did not deliver its message.
enum class UploadFailure : std::uint8_t {
  kStatus3xx,  // also 1xx and 2xx other than 200 and 204
  kStatus4xx,
  kStatus5xx,
  kTransport,  // no answer: network, TLS, time-out, a request that could not be made
  kCount,
};

struct Metrics {
  Counter connectionsAccepted;
  Gauge connectionsOpen;
  std::array<Counter, static_cast<std::size_t>(Refusal::kCount)> connectionsRefused;
  std::array<Counter, 16> packetsRead;  // by MQTT packet type
  Counter messagesAccepted;
  Counter messagesForwarded;
  std::array<Counter, static_cast<std::size_t>(UploadFailure::kCount)> messagesFailed;
  Counter clientBytesIn;
  Counter clientBytesOut;
  Counter uploadBytes;      // request bodies as sent, compressed or not
  Counter uploadBodyBytes;  // the same bodies before any compression
  LatencyHistogram uploadSeconds;
  Counter tokenRequests;
  Counter tokenFailures;
  Gauge tokenExpiresAtUnix;  // 0: no token cached
  Counter logWriteFailures;

  // The PROXY protocol; shown only when a proxy is trusted.
  Gauge proxyProtocolEnabled;
  std::array<Counter, static_cast<std::size_t>(ProxyRefusal::kCount)> proxyHeadersRefused;

  // Reloads of config.xml, and when the configuration in force was last
  // loaded (the start's load counts).
  Counter configReloadsOk;
  Counter configReloadsFailed;
  Gauge configLoadedAtUnix;

  // Queued delivery; shown only when it is on.
  Gauge queueEnabled;
  Gauge queueEvents;
  Gauge queueBytes;
  Gauge queueOldestArrivedUnixMs;  // 0: empty
  Gauge queueInFlight;
  Gauge queueFull;
  Counter queueRetries;
  Counter queueDeadLetters;
  Gauge queueDeadLetterBytes;  // what the dead letters held cost against MaxBytes
  Counter queueDeadLettersDropped;
  // QoS 1: PUBACKs written, and the time from the commit of a message to
  // the write of its PUBACK.
  Counter qos1Acknowledged;
  LatencyHistogram pubackWaitSeconds{LatencyHistogram::kShortBounds};
  // Why the last write of the queue file failed, while it fails.
  Note queueFileError;

  // For health: what the cloud side last did.
  std::atomic<bool> lastTokenFailed{false};
  Gauge uploadsFailingSinceUnix;  // 0: the last upload went through, or none failed yet

  void Refused(Refusal why) { connectionsRefused[static_cast<std::size_t>(why)].Add(); }
  void ProxyRefused(ProxyRefusal why) { proxyHeadersRefused[static_cast<std::size_t>(why)].Add(); }
  void UploadFailed(UploadFailure how);
  void UploadDelivered();
  void UploadSent(std::uint64_t bodyBytes, std::uint64_t sentBytes) {
    uploadBodyBytes.Add(bodyBytes);
    uploadBytes.Add(sentBytes);
  }
  void TokenFetched(std::chrono::system_clock::time_point expiresAt);
  void TokenFailed();
};

// The process's one set of counters.
Metrics& ProcessMetrics();

struct HealthReport {
  bool healthy = true;
  std::string reason;  // empty when healthy
};

// Healthy unless the queue file cannot be written, the last token request
// failed, every upload has failed for longer than `failingFor` (the start of
// that run of failures counts), or the queue is full.
HealthReport JudgeHealth(const Metrics& metrics, std::chrono::system_clock::time_point now,
                         std::chrono::seconds failingFor);

// Whether a balancer should send this instance new clients: not while it
// stops, nor while its queue is full or its queue file cannot be written
// (clients would wait). A cloud outage alone does not count: the queue is
// there to ride it out.
HealthReport JudgeReadiness(const Metrics& metrics, bool stopping);

struct ProcessInfo {
  std::string_view version;
  std::int64_t startTimeUnix = 0;
};

// The counters in the Prometheus text exposition format, version 0.0.4.
std::string RenderPrometheus(const Metrics& metrics, const ProcessInfo& info,
                             std::chrono::system_clock::time_point now);

}  // namespace hollenby
