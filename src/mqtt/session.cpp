#include "mqtt/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "host/log.h"
#include "mqtt/connect.h"
#include "mqtt/keep_alive.h"
#include "mqtt/packet.h"
#include "mqtt/publish.h"
#include "mqtt/reason.h"

namespace hollenby {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A client that has not sent its whole CONNECT by then is dropped.
constexpr auto kConnectTimeout = 10s;
// Writing the "too many clients" answer may not take longer than this.
constexpr auto kRefusalWriteLimit = 5s;
// Time given to a DISCONNECT to reach the client before the close.
constexpr auto kLingerBeforeClose = 50ms;

std::mutex mu;
std::int64_t CurrentClients = 0;

// Holds an admitted connection's slot until the connection's task ends,
// whichever way it ends (also when the task is destroyed unfinished).
class ClientSlot {
 public:
  ClientSlot() = default;
  ClientSlot(ClientSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ClientSlot& operator=(ClientSlot&&) = delete;
  ~ClientSlot() {
    if (held_) ReleaseClientSlot();
  }
  static ClientSlot Taken() {
    ClientSlot s;
    s.held_ = true;
    return s;
  }

 private:
  bool held_ = false;
};

// Fixed packets are copied into the writing coroutine, so no temporary has to
// live across the suspension.
template <std::size_t N>
asio::awaitable<void> Send(Connection& connection, std::array<std::uint8_t, N> packet) {
  co_await connection.Write(packet);
}

asio::awaitable<void> Pause(Connection& connection, Clock::duration d) {
  asio::steady_timer timer(connection.get_executor(), d);
  co_await timer.async_wait(kAsTuple);
}

asio::awaitable<void> Refuse(std::shared_ptr<Connection> connection) {
  co_await connection->WriteWithin(Connack5(0x88), kRefusalWriteLimit);
  co_await connection->Close();
}

asio::awaitable<void> EndForKeepAlive(std::shared_ptr<Connection> connection) {
  co_await Send(*connection, Disconnect(0x8D));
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

// Closes the connection when HandleClient returns.
struct ConnectionEnd {
  std::shared_ptr<Connection> connection;
  ~ConnectionEnd() { connection->CloseNow(); }
};

// Reads the first packet; a client that does not complete it in time is
// dropped as a read failure.
asio::awaitable<Result<Packet>> ReadFirstPacket(Connection& connection, BufferedReader& reader) {
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer deadline(connection.get_executor(), kConnectTimeout);
  deadline.async_wait([weak = connection.weak_from_this(), timedOut](std::error_code ec) {
    if (ec) return;
    *timedOut = true;
    if (auto c = weak.lock()) c->CloseNow();
  });
  auto packet = co_await ReadPacket(reader, {kMaxFirstPacketBody, BodyLimit::Over::kFail});
  deadline.cancel();
  if (!packet.ok() && *timedOut) co_return Failure{"no CONNECT within 10 seconds"};
  co_return packet;
}

struct Session {
  int level = 0;
  std::uint16_t keepAlive = 0;
};

// The first half of a connection's life: the CONNECT and its answer. Its own
// frame, with the CONNECT body, is gone once the client is in.
asio::awaitable<std::optional<Session>> Handshake(Connection& connection, BrokerContext& broker,
                                                  BufferedReader& reader) {
  auto first = co_await ReadFirstPacket(connection, reader);
  if (!first.ok()) {
    LogLine("Failed to read packet:", first.failure());
    co_return std::nullopt;
  }
  const Packet& packet = *first;
  if (packet.Body.empty()) {
    LogLine("Empty payload received, ignoring connection from", connection.RemoteAddress());
    co_return std::nullopt;
  }
  if (packet.Type != 1) {
    LogLine("Expected CONNECT, got type:", packet.Type);
    co_return std::nullopt;
  }

  ConnectRequest req = ParseConnect(packet.Body);
  switch (req.check) {
    case ConnectCheck::kOk:
      break;
    case ConnectCheck::kEndSilently:
      co_return std::nullopt;
    case ConnectCheck::kBadProtocolName:
      co_await Send(connection, Connack(0x82));
      LogLine("Disconnect Reason :", ReasonText(0x82));
      co_return std::nullopt;
    case ConnectCheck::kBadLevel:
      co_await Send(connection, Connack(0x84));
      LogLine("Disconnect Reason :", ReasonText(0x84));
      co_return std::nullopt;
  }

  const bool v5 = req.level == 5;
  switch (Authenticate(broker.config.Broker.Users, req.username, req.password)) {
    case AuthResult::kUnknownUser:
      if (v5) {
        co_await connection.Write(DisconnectWithReasonStr(0x87));
        co_await connection.Close();
        LogLine("Disconnect Reason :", ReasonText(0x87), "Username ", req.username);
      } else {
        co_await Send(connection, Connack(0x04));
        LogLine("Disconnect Reason :", ReasonText(0x04));
      }
      co_return std::nullopt;
    case AuthResult::kBadPassword:
      if (v5) {
        co_await connection.Write(DisconnectWithReasonStr(0x87));
      } else {
        co_await Send(connection, Connack(0x04));
      }
      LogLine("Disconnect Reason :", ReasonText(v5 ? 0x87 : 0x04));
      co_return std::nullopt;
    case AuthResult::kNoPermission:
      co_await Send(connection, Connack(v5 ? 0x86 : 0x05));
      LogLine("Disconnect Reason :", ReasonText(v5 ? 0x86 : 0x05));
      co_return std::nullopt;
    case AuthResult::kAccepted:
      break;
  }
  if (v5) {
    co_await Send(connection, Connack5(0x00));
    LogLine("MQTT V5 Connected", ReasonText(0x00));
  } else {
    co_await Send(connection, Connack(0x00));
    LogLine("Mqtt V 3.1.1 Connected ", ReasonText(0x00));
  }
  co_return Session{req.level, req.keepAlive};
}

enum class Next : std::uint8_t { kContinue, kEnd };

asio::awaitable<Next> HandlePublish(Connection& connection, BrokerContext& broker,
                                    const Packet& packet, int level, TopicAliases& aliases) {
  ParsedPublish parsed = ParsePublish(packet, level, aliases);
  switch (parsed.verdict) {
    case PublishVerdict::kUpload:
      co_await broker.upload(parsed.payload, parsed.streamKey);
      co_return Next::kContinue;
    case PublishVerdict::kQosRefused:
      co_await Send(connection, Connack5(0x9B));
      co_await Send(connection, Disconnect(0x00));
      break;
    case PublishVerdict::kAliasTooShort:
      co_await sendDisconnect(connection, 0x94);
      break;
    case PublishVerdict::kAliasZero:
      co_await Send(connection, Connack5(0x94));
      co_await connection.Close();
      break;
    case PublishVerdict::kAliasUnmapped:
      co_await Send(connection, Disconnect(0x94));
      break;
    case PublishVerdict::kExpiryTooShort:
    case PublishVerdict::kMalformed:
      break;
  }
  co_return Next::kEnd;
}

// One packet of the connection loop, read and acted on.
asio::awaitable<Next> LoopStep(Connection& connection, BrokerContext& broker,
                               BufferedReader& reader, int level, const ActivitySignal& signal,
                               TopicAliases& aliases) {
  const std::int64_t maxPacketSize = broker.config.Broker.MaxPacketSize;
  // Bodies the size test refuses are drained, never stored.
  const BodyLimit limit{maxPacketSize - 1, BodyLimit::Over::kDiscard};
  auto read = co_await ReadPacket(reader, limit);
  const std::int64_t remainingLength = read.ok() ? read->RemainingLength : 0;
  const std::uint8_t firstByte = read.ok() ? read->FirstByte : 0;

  if (maxPacketSize < remainingLength + 1) {
    co_await Send(connection, Disconnect(0x95));
    co_await Pause(connection, kLingerBeforeClose);
    co_return Next::kEnd;
  }
  if (firstByte & 0x01) {
    LogLine("Retain Not supported ", 1);
    if (level == 5) {
      co_await Send(connection, Connack(0x9A));
    } else {
      co_await connection.Close();
    }
    co_return Next::kEnd;
  }
  if (!read.ok()) {
    LogLine("Client disconnected:", read.failure());
    co_return Next::kEnd;
  }
  signal.Send();

  const Packet& packet = *read;
  if (packet.Type == 3)
    co_return co_await HandlePublish(connection, broker, packet, level, aliases);
  if (packet.Type == 14) {
    if (level == 5) {
      ConsoleFormatted(" Client sent DISCONNECT, reason codes)\n");
    } else {
      ConsoleLine(" Client sent DISCONNECT (MQTT 3.1.1)");
    }
    co_await Send(connection, Disconnect(0x00));
    co_await connection.Close();
    co_return Next::kEnd;
  }
  co_return Next::kContinue;
}

}  // namespace

void ReleaseClientSlot() {
  std::lock_guard lock(mu);
  --CurrentClients;
}

std::int64_t CurrentClientCount() {
  std::lock_guard lock(mu);
  return CurrentClients;
}

void HandleNewClient(std::shared_ptr<Connection> connection, BrokerContext& broker) {
  const std::int64_t limit = broker.config.Client.MaxClient;
  bool admitted = false;
  {
    std::lock_guard lock(mu);
    if (CurrentClients < limit) {
      ++CurrentClients;
      admitted = true;
    }
  }
  auto ex = connection->get_executor();
  if (admitted) {
    // The completion handler owns the slot: it goes when the task ends or is
    // destroyed unfinished.
    asio::co_spawn(ex, HandleClient(std::move(connection), broker),
                   [slot = ClientSlot::Taken()](std::exception_ptr) {});
    return;
  }
  LogLine("Server Unavailable. Too many clients.");
  // Off the listener's task: on the TLS port the write first runs the handshake.
  asio::co_spawn(ex, Refuse(std::move(connection)), asio::detached);
}

asio::awaitable<void> HandleClient(std::shared_ptr<Connection> connection, BrokerContext& broker) {
  ConnectionEnd end{connection};
  BufferedReader reader(*connection);
  const auto session = co_await Handshake(*connection, broker, reader);
  if (!session) co_return;

  // The watchdog ends with this frame, before the connection closes.
  std::optional<KeepAliveWatchdog> watchdog;
  ActivitySignal signal;
  if (session->keepAlive > 0) {
    watchdog.emplace(broker.keepAlive, std::chrono::seconds(session->keepAlive),
                     [c = connection.get(), level = session->level] {
                       if (level != 5) return false;  // MQTT 3.1.1: expired until the next packet
                       asio::co_spawn(c->get_executor(), EndForKeepAlive(c->shared_from_this()),
                                      asio::detached);
                       return true;
                     });
    signal.watchdog = &*watchdog;
  }
  TopicAliases aliases;
  for (;;) {
    // With nothing buffered, take what has arrived; when nothing has, wait
    // without holding the read buffer, so an idle connection costs little.
    if (!reader.TryFill()) {
      reader.ReleaseIfEmpty();
      co_await connection->WaitReadable();
    }
    if (co_await LoopStep(*connection, broker, reader, session->level, signal, aliases) ==
        Next::kEnd) {
      co_return;
    }
  }
}

}  // namespace hollenby
