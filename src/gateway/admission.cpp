#include "gateway/admission.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "gateway/send.h"

namespace hollenby {

namespace {

// Writing the "too many clients" answer may not take longer than this.
constexpr auto kRefusalWriteLimit = std::chrono::seconds(5);

// Holds an admitted connection's slot until the connection's task ends,
// whichever way it ends (also when the task is destroyed unfinished).
class ClientSlot {
 public:
  explicit ClientSlot(Admission& admission) : admission_(&admission) {}
  ClientSlot(ClientSlot&& o) noexcept : admission_(std::exchange(o.admission_, nullptr)) {}
  ClientSlot& operator=(ClientSlot&&) = delete;
  ~ClientSlot() {
    if (admission_) admission_->ReleaseClientSlot();
  }

 private:
  Admission* admission_;
};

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

bool Admission::TryTakeSlot() {
  std::lock_guard lock(mu);
  if (CurrentClients >= maxClient_) return false;
  ++CurrentClients;
  ProcessMetrics().connectionsOpen.Add(1);
  return true;
}

void Admission::ReleaseClientSlot() {
  std::lock_guard lock(mu);
  --CurrentClients;
  ProcessMetrics().connectionsOpen.Add(-1);
}

void Admission::HandleNewClient(std::shared_ptr<ClientStream> connection, BrokerContext& broker) {
  auto ex = connection->get_executor();
  ProcessMetrics().connectionsAccepted.Add();
  if (TryTakeSlot()) {
    // The completion handler owns the slot: it goes when the task ends or is
    // destroyed unfinished. The connection itself closes as the task unwinds.
    asio::co_spawn(ex, HandleClient(std::move(connection), broker),
                   [slot = ClientSlot(*this)](std::exception_ptr e) {
                     if (e) say::ConnectionTaskFailed(ExceptionText(e));
                   });
    return;
  }
  ProcessMetrics().Refused(Refusal::kTooManyClients);
  say::TooManyClients();
  // Off the listener's task: on the TLS port the write first runs the handshake.
  asio::co_spawn(ex, Refuse(std::move(connection)), asio::detached);
}

}  // namespace hollenby
