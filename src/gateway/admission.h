// Client admission: at most MaxClient connections are served at once, over
// both listeners. Connections whose CONNECT is not yet answered hold only a
// part of that, in all and from one address, so that silent or slow ones
// cannot keep real clients out; refusals written at once are bounded too.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config/config.h"
#include "core/client_stream.h"
#include "gateway/session.h"
#include "gateway/unanswered_summary.h"

namespace hollenby {

// Refusals written at once when BrokerConfig/MaxRefusalsInProgress is absent.
inline constexpr std::int64_t kDefaultRefusalsInProgress = 32;

struct AdmissionBounds {
  std::int64_t maxClient = 0;
  std::int64_t maxPending = 1;                                      // at least 1
  std::int64_t maxPendingPerAddress = 1;                            // at least 1
  std::int64_t maxRefusalsInProgress = kDefaultRefusalsInProgress;  // at least 0
};

// The configured bounds; an absent pending bound is half of MaxClient, and
// an absent share per address a quarter of the pending bound, but not below
// 4 (or the pending bound itself when that is smaller): a few devices behind
// one NAT address that reconnect together are not refused.
AdmissionBounds AdmissionBoundsOf(const Config& config);

class Admission {
 public:
  explicit Admission(const AdmissionBounds& bounds) : bounds_(bounds) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The summary of connections closed unanswered runs on executor.
  void Start(asio::any_io_executor executor) { unanswered_.Start(std::move(executor)); }
  // Writes the last summary and drops its timer; call while the executor's
  // context still exists.
  void Stop() { unanswered_.Stop(); }

  // Admits the connection (a task of its own runs HandleClient), refuses it
  // with the "too many clients" answer, or, while too many refusals are
  // being written, closes it unanswered and only counts it. announce, when
  // given, writes the connection's accept line; a connection closed
  // unanswered gets none. Returns at once either way. The admission must
  // outlive the executor the connection runs on.
  void HandleNewClient(std::shared_ptr<ClientStream> connection, BrokerContext& broker,
                       void (*announce)() = nullptr);

 private:
  enum class Verdict : std::uint8_t { kAdmit, kRefuse, kCloseUnanswered };
  class PendingSlot;
  class Held;

  Verdict Decide(const std::string& address);
  void EndPending(const std::string& address);
  void EndRefusal();
  void ReleaseClientSlot();

  const AdmissionBounds bounds_;
  std::mutex mu;
  std::int64_t CurrentClients = 0;
  std::int64_t pending_ = 0;
  std::unordered_map<std::string, std::int64_t> pendingFrom_;  // no zero entries
  std::int64_t refusing_ = 0;
  UnansweredSummary unanswered_;
};

}  // namespace hollenby
