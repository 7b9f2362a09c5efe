#include "gateway/admission.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "gateway/client_host.h"
#include "gateway/send.h"

namespace hollenby {

namespace {

// Writing the "too many clients" answer may not take longer than this.
constexpr auto kRefusalWriteLimit = std::chrono::seconds(5);

// The share of one address is not made smaller than this by default.
constexpr std::int64_t kMinDefaultShare = 4;

asio::awaitable<void> Refuse(std::shared_ptr<ClientStream> connection) {
  // Kept on purpose: the MQTT 5 form, whatever the client's level (unknown
  // before its CONNECT is read).
  const auto refusal = Connack5(ReasonCode::kServerUnavailable);
  co_await connection->WriteWithin(refusal, kRefusalWriteLimit);
  co_await connection->Close();
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Counts an admitted connection as pending until its first packet has been
// read (just before the answer is written) or its task ends, whichever comes
// first.
class Admission::PendingSlot {
 public:
  PendingSlot(Admission& admission, std::string address)
      : admission_(admission), address_(std::move(address)) {}
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() { admission_.EndPending(address_); }

 private:
  Admission& admission_;
  std::string address_;
};

// Gives back what the admission counted for a connection (its place, or a
// refusal being written) when the task ends, whichever way it ends (also
// when the task is destroyed unfinished).
class Admission::Held {
 public:
  Held(Admission& admission, void (Admission::*release)())
      : admission_(&admission), release_(release) {}
  Held(Held&& o) noexcept
      : admission_(std::exchange(o.admission_, nullptr)), release_(o.release_) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (admission_) (admission_->*release_)();
  }

 private:
  Admission* admission_;
  void (Admission::*release_)();
};

AdmissionBounds AdmissionBoundsOf(const Config& config) {
  const BrokerConfig& broker = config.Broker;
  AdmissionBounds bounds;
  bounds.maxClient = config.Client.MaxClient;
  bounds.maxPending =
      std::max<std::int64_t>(1, broker.MaxPendingClients.value_or(bounds.maxClient / 2));
  const std::int64_t share =
      std::max(bounds.maxPending / 4, std::min(bounds.maxPending, kMinDefaultShare));
  bounds.maxPendingPerAddress =
      std::max<std::int64_t>(1, broker.MaxPendingPerAddress.value_or(share));
  bounds.maxRefusalsInProgress =
      std::max<std::int64_t>(0, broker.MaxRefusalsInProgress.value_or(kDefaultRefusalsInProgress));
  return bounds;
}

Admission::Verdict Admission::Decide(const std::string& address) {
  std::lock_guard lock(mu);
  if (CurrentClients < bounds_.maxClient && pending_ < bounds_.maxPending) {
    // A new entry starts at 0, below every share, so none is left at 0.
    auto& fromAddress = pendingFrom_.try_emplace(address, 0).first->second;
    if (fromAddress < bounds_.maxPendingPerAddress) {
      ++fromAddress;
      ++pending_;
      ++CurrentClients;
      ProcessMetrics().connectionsOpen.Add(1);
      return Verdict::kAdmit;
    }
  }
  if (refusing_ < bounds_.maxRefusalsInProgress) {
    ++refusing_;
    return Verdict::kRefuse;
  }
  return Verdict::kCloseUnanswered;
}

void Admission::EndPending(const std::string& address) {
  std::lock_guard lock(mu);
  --pending_;
  if (auto it = pendingFrom_.find(address); it != pendingFrom_.end() && --it->second == 0) {
    pendingFrom_.erase(it);
  }
}

void Admission::EndRefusal() {
  std::lock_guard lock(mu);
  --refusing_;
}

void Admission::ReleaseClientSlot() {
  std::lock_guard lock(mu);
  --CurrentClients;
  ProcessMetrics().connectionsOpen.Add(-1);
}

void Admission::HandleNewClient(std::shared_ptr<ClientStream> connection, BrokerContext& broker,
                                void (*announce)()) {
  auto ex = connection->get_executor();
  ProcessMetrics().connectionsAccepted.Add();
  std::string address = ClientHost(connection->RemoteAddress()).text;
  switch (Decide(address)) {
    case Verdict::kAdmit: {
      if (announce) announce();
      auto pending = std::make_shared<PendingSlot>(*this, std::move(address));
      // The completion handler owns the slot: it goes when the task ends or
      // is destroyed unfinished. The connection itself closes as the task
      // unwinds.
      asio::co_spawn(ex,
                     HandleClient(std::move(connection), broker,
                                  [pending = std::move(pending)]() mutable { pending.reset(); }),
                     [slot = Held(*this, &Admission::ReleaseClientSlot)](std::exception_ptr e) {
                       if (e) say::ConnectionTaskFailed(ExceptionText(e));
                     });
      return;
    }
    case Verdict::kRefuse:
      if (announce) announce();
      ProcessMetrics().Refused(Refusal::kTooManyClients);
      say::TooManyClients();
      // Off the listener's task: on the TLS port the write first runs the handshake.
      asio::co_spawn(ex, Refuse(std::move(connection)),
                     [refusal = Held(*this, &Admission::EndRefusal)](std::exception_ptr) {});
      return;
    case Verdict::kCloseUnanswered:
      // No handshake, no answer, no line of its own: what a flood costs.
      connection->CloseNow();
      ProcessMetrics().Refused(Refusal::kTooManyClients);
      unanswered_.Count();
      return;
  }
}

}  // namespace hollenby
