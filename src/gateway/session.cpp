#include "gateway/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <optional>

#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "gateway/client_host.h"
#include "gateway/handshake.h"
#include "gateway/keep_alive.h"
#include "gateway/send.h"
#include "mqtt/packet.h"
#include "mqtt/publish.h"
#include "mqtt/reason.h"

namespace hollenby {

namespace {

constexpr std::uint8_t kPublish = 3;
constexpr std::uint8_t kPingreq = 12;
constexpr std::uint8_t kDisconnect = 14;

asio::awaitable<void> EndForKeepAlive(std::shared_ptr<ClientStream> connection) {
  co_await Send(*connection, Disconnect(ReasonCode::kKeepAliveTimeout));
  co_await Pause(*connection, kLingerBeforeClose);
  co_await connection->Close();
}

// From the connection loop to its watchdog: "a packet has arrived".
// Sending never waits; without a keep-alive the signal is dropped.
struct ActivitySignal {
  KeepAliveWatchdog* watchdog = nullptr;
  void Send() const {
    if (watchdog) watchdog->Signal();
  }
};

// Closes the connection when HandleClient returns, whichever way.
struct ConnectionEnd {
  std::shared_ptr<ClientStream> connection;
  ~ConnectionEnd() { connection->CloseNow(); }
};

enum class Next : std::uint8_t { kContinue, kEnd };

// What a connection that takes QoS 1 keeps: its PUBACK window, started with
// the first QoS 1 PUBLISH, and closed when HandleClient returns.
struct Acknowledgements {
  std::shared_ptr<ClientStream> connection;
  std::shared_ptr<AckWindow> window;
  ~Acknowledgements() {
    if (window) window->Close();
  }
};

// The answer to each PUBLISH verdict. Kept on purpose, as clients in the field
// have seen them: CONNACKs written after the session started, a close that
// only some refusals make, and refusals that end without a word.
asio::awaitable<Next> HandlePublish(ClientStream& connection, BrokerContext& broker,
                                    const Packet& packet, int level, TopicAliases& aliases,
                                    Acknowledgements& acks) {
  const bool takesQos1 =
      broker.config.Broker.MaximumQos >= 1 && broker.uploadAcknowledged && broker.acks;
  const int maximumQos = takesQos1 ? 1 : 0;
  ParsedPublish parsed = ParsePublish(packet, level, aliases, maximumQos);
  // Every other verdict ends the connection: no PUBACK may follow its
  // DISCONNECT. What was committed unacknowledged is sent again.
  if (parsed.verdict != PublishVerdict::kUpload && acks.window) acks.window->Close();
  switch (parsed.verdict) {
    case PublishVerdict::kUpload:
      if (parsed.acknowledged) {
        if (!acks.window) acks.window = AckWindow::Start(acks.connection, *broker.acks);
        // A client that does not keep to the window it was told of.
        if (level == 5 && acks.window->Unacknowledged() >= kReceiveMaximum) {
          acks.window->Close();
          co_await Send(connection, Disconnect(ReasonCode::kReceiveMaximumExceeded));
          co_await Pause(connection, kLingerBeforeClose);
          break;
        }
        ProcessMetrics().messagesAccepted.Add();
        co_await broker.uploadAcknowledged(parsed.payload, parsed.streamKey, parsed.resent,
                                           acks.window->Take(parsed.packetId));
        co_return Next::kContinue;
      }
      ProcessMetrics().messagesAccepted.Add();
      co_await broker.upload(parsed.payload, parsed.streamKey);
      co_return Next::kContinue;
    case PublishVerdict::kNoPacketId:
      break;
    case PublishVerdict::kQosRefused:
      co_await Send(connection, Connack5(ReasonCode::kQosNotSupported));
      co_await Send(connection, Disconnect(ReasonCode::kSuccess));
      break;
    case PublishVerdict::kAliasTooShort:
      co_await sendDisconnect(connection, ReasonCode::kTopicAliasInvalid);
      break;
    case PublishVerdict::kAliasZero:
      co_await Send(connection, Connack5(ReasonCode::kTopicAliasInvalid));
      co_await connection.Close();
      break;
    case PublishVerdict::kAliasUnmapped:
      co_await Send(connection, Disconnect(ReasonCode::kTopicAliasInvalid));
      break;
    // The client may still be sending: the DISCONNECT is given time to arrive
    // before the close.
    case PublishVerdict::kAliasAboveMaximum:
      co_await Send(connection, Disconnect(ReasonCode::kTopicAliasInvalid));
      co_await Pause(connection, kLingerBeforeClose);
      break;
    case PublishVerdict::kAliasQuotaExceeded:
      co_await Send(connection, Disconnect(ReasonCode::kQuotaExceeded));
      co_await Pause(connection, kLingerBeforeClose);
      break;
    case PublishVerdict::kExpiryTooShort:
    case PublishVerdict::kMalformed:
      break;
  }
  co_return Next::kEnd;
}

// One packet of the connection loop, read and acted on.
asio::awaitable<Next> LoopStep(ClientStream& connection, BrokerContext& broker,
                               BufferedReader& reader, int level, const ActivitySignal& signal,
                               TopicAliases& aliases, Acknowledgements& acks) {
  const std::int64_t maxPacketSize = broker.config.Broker.MaxPacketSize;
  // Bodies the size test refuses are drained, never stored.
  const BodyLimit limit{maxPacketSize - 1, BodyLimit::Over::kDiscard};
  auto read = co_await ReadPacket(reader, limit);
  const std::int64_t remainingLength = read.ok() ? read->RemainingLength : 0;
  const std::uint8_t firstByte = read.ok() ? read->FirstByte : 0;

  // Kept on purpose: the size and retain checks come before the read's own
  // failure, so a failed read meets them with a remaining length of 0 (and
  // MaxPacketSize 0 refuses it as too large).
  if (maxPacketSize < remainingLength + 1) {
    co_await Send(connection, Disconnect(ReasonCode::kPacketTooLarge));
    co_await Pause(connection, kLingerBeforeClose);
    co_return Next::kEnd;
  }
  // Bit 0 is the retain flag only on a PUBLISH, but is tested on every packet.
  if (firstByte & 0x01) {
    say::RetainNotSupported();
    if (level == 5) {
      co_await Send(connection, Connack(ReasonCode::kRetainNotSupported));
    } else {
      co_await connection.Close();
    }
    co_return Next::kEnd;
  }
  if (!read.ok()) {
    say::ClientDisconnected(read.failure());
    co_return Next::kEnd;
  }
  signal.Send();

  const Packet& packet = *read;
  ProcessMetrics().packetsRead[packet.Type & 0x0f].Add();
  if (packet.Type == kPublish)
    co_return co_await HandlePublish(connection, broker, packet, level, aliases, acks);
  if (packet.Type == kDisconnect) {
    if (level == 5) {
      say::ClientSentDisconnectV5();
    } else {
      say::ClientSentDisconnectV311();
    }
    // Kept on purpose: the client's DISCONNECT is answered with one.
    co_await Send(connection, Disconnect(ReasonCode::kSuccess));
    co_await connection.Close();
    co_return Next::kEnd;
  }
  // Clients take a connection whose PINGREQ goes unanswered for dead.
  if (packet.Type == kPingreq) {
    co_await Send(connection, Pingresp());
    co_return Next::kContinue;
  }
  // Every other packet (SUBSCRIBE, ...) is read and ignored.
  co_return Next::kContinue;
}

}  // namespace

asio::awaitable<void> HandleClient(std::shared_ptr<ClientStream> connection, BrokerContext& broker,
                                   std::function<void()> connectRead) {
  ConnectionEnd end{connection};
  BufferedReader reader(*connection);
  // The one place that says which address a client is counted under.
  const NetAddress client = ClientHost(connection->RemoteAddress());
  const auto session = co_await Handshake(*connection, broker, client, reader, connectRead);
  if (!session) co_return;

  // The watchdog ends with this frame, before the connection closes.
  std::optional<KeepAliveWatchdog> watchdog;
  ActivitySignal signal;
  if (session->keepAlive > 0) {
    watchdog.emplace(broker.keepAlive, std::chrono::seconds(session->keepAlive),
                     [c = connection.get(), level = session->level] {
                       // Kept on purpose: at MQTT 3.1.1 an expired keep-alive
                       // ends nothing; it waits for the next packet.
                       if (level != 5) return false;
                       asio::co_spawn(c->get_executor(), EndForKeepAlive(c->shared_from_this()),
                                      asio::detached);
                       return true;
                     });
    signal.watchdog = &*watchdog;
  }
  TopicAliases aliases;
  aliases.bounds = session->aliasBounds;
  Acknowledgements acks{connection, nullptr};
  for (;;) {
    // An MQTT 3.1.1 client is not told of a window: it waits in TCP while
    // its messages wait for the disk. An MQTT 5 client that passes the one
    // it was told of is refused instead.
    if (acks.window && session->level != 5) co_await acks.window->WaitBelow(kReceiveMaximum);
    // With nothing buffered, take what has arrived; when nothing has, wait
    // without holding the read buffer, so an idle connection costs little.
    if (!reader.TryFill()) {
      reader.ReleaseIfEmpty();
      co_await connection->WaitReadable();
    }
    if (co_await LoopStep(*connection, broker, reader, session->level, signal, aliases, acks) ==
        Next::kEnd) {
      co_return;
    }
  }
}

}  // namespace hollenby
