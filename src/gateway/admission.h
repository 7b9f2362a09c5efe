// Client admission: at most MaxClient connections are served at once, over
// both listeners.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/client_stream.h"
#include "gateway/session.h"

namespace hollenby {

class Admission {
 public:
  explicit Admission(std::int64_t maxClient) : maxClient_(maxClient) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Admits the connection (a task of its own runs HandleClient) or refuses it
  // for the client limit. Returns at once either way. The admission must
  // outlive the executor the connection runs on.
  void HandleNewClient(std::shared_ptr<ClientStream> connection, BrokerContext& broker);

  // Gives an admitted connection's slot back.
  void ReleaseClientSlot();

 private:
  bool TryTakeSlot();

  const std::int64_t maxClient_;
  std::mutex mu;
  std::int64_t CurrentClients = 0;
};

}  // namespace hollenby
