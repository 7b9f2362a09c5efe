#include "gateway/handshake.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <variant>

#include "config/password.h"
#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "gateway/acknowledgements.h"
#include "gateway/refusal_summary.h"
#include "gateway/send.h"
#include "mqtt/connect.h"
#include "mqtt/reason.h"

namespace hollenby {

namespace {

// A client that has not sent its whole CONNECT by then is dropped.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Reads the first packet; a client that does not complete it in time is
// dropped as a read failure.
asio::awaitable<Result<Packet>> ReadFirstPacket(ClientStream& connection, BufferedReader& reader) {
  // Shared with the timer's handler, which can still run after this coroutine has returned; the
  // connection is held weakly there for the same reason.
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer deadline(connection.get_executor(), kConnectTimeout);
  deadline.async_wait([weak = connection.weak_from_this(), timedOut](std::error_code ec) {
    // The cancel below arrives here as an error, so a packet read in time does not close the
    // connection.
    if (ec) return;
    *timedOut = true;
    // Closing is what makes the pending read fail; the flag is set first, so that the failure can
    // be told from the client's own.
    if (auto c = weak.lock()) c->CloseNow();
  });
  auto packet = co_await ReadPacket(reader, {kMaxFirstPacketBody, BodyLimit::Over::kFail});
  deadline.cancel();
  // Both conditions count: a packet completed as the timer fires is still returned, and a failure
  // before the deadline keeps its own text.
  if (!packet.ok() && *timedOut) co_return Failure{"no CONNECT within 10 seconds"};
  co_return packet;
}

// Completes once the client has closed its end, or its connection has
// failed, while its login waits. Bytes from a client that is still there
// stay in the reader for the connection loop; an end behind them cannot be
// seen, so the wait then lasts until it is cancelled.
asio::awaitable<void> UntilClientGone(ClientStream& connection, BufferedReader& reader) {
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    if (reader.Buffered() > 0) {
      asio::steady_timer never(connection.get_executor(), asio::steady_timer::time_point::max());
      co_await never.async_wait(kAsTuple);
      co_return;
    }
    auto [ec] = co_await connection.WaitReadable();
    if (ec) co_return;
    // Something to read that is not data: the end of the stream or a failure.
    if (reader.TryFill() && reader.Buffered() == 0) co_return;
  }
}

// Answers a refused CONNECT and, unless `log` is false (a refusal repeated
// from its address, which is counted instead), writes its lines.
asio::awaitable<void> Refuse(ClientStream& connection, bool v5, AuthResult result,
                             std::string_view username, bool log) {
  switch (result) {
    case AuthResult::kUnknownUser:
      if (v5) {
        // Kept on purpose: MQTT 5 gets a DISCONNECT with a Reason String, not a
        // CONNACK, and the line follows the close.
        const auto packet = DisconnectWithReasonStr(ReasonCode::kBadUsernameOrPassword);
        if (log) say::DisconnectPacket(packet);
        co_await Send(connection, packet);
        co_await connection.Close();
        if (log) {
          say::DisconnectReasonUnknownUser(ReasonText(ReasonCode::kBadUsernameOrPassword),
                                           username);
        }
      } else {
        co_await Send(connection, Connack(ReasonCode::kBadUsernameOrPassword311));
        if (log) say::DisconnectReason(ReasonText(ReasonCode::kBadUsernameOrPassword311));
      }
      break;
    case AuthResult::kBadPassword:
      if (v5) {
        const auto packet = DisconnectWithReasonStr(ReasonCode::kBadUsernameOrPassword);
        if (log) say::DisconnectPacket(packet);
        co_await Send(connection, packet);
      } else {
        co_await Send(connection, Connack(ReasonCode::kBadUsernameOrPassword311));
      }
      if (log) {
        say::DisconnectReason(ReasonText(v5 ? ReasonCode::kBadUsernameOrPassword
                                            : ReasonCode::kBadUsernameOrPassword311));
      }
      break;
    case AuthResult::kNoPermission: {
      // Kept on purpose: the 4-byte CONNACK form at both levels.
      const ReasonCode code = v5 ? ReasonCode::kNotAuthorized : ReasonCode::kNotAuthorized311;
      co_await Send(connection, Connack(code));
      if (log) say::DisconnectReason(ReasonText(code));
      break;
    }
    case AuthResult::kAccepted:
      break;
  }
}

// A login whose password was not checked. It is neither right nor wrong, so
// the answer is "server unavailable", which clients take for a reason to try
// again later, and which is the same for every name. A client that has gone
// gets nothing.
asio::awaitable<void> RefuseUnchecked(ClientStream& connection, bool v5, Unchecked why,
                                      const NetAddress& client, RefusalSummary& refusals) {
  switch (why) {
    case Unchecked::kClientGone:
      if (refusals.OwnLine(Repeated::kDropped, client)) say::LoginDropped(client);
      co_return;
    case Unchecked::kChecksBusy:
      ProcessMetrics().Refused(Refusal::kLoginChecksBusy);
      if (refusals.OwnLine(Repeated::kChecksBusy, client)) say::LoginChecksBusy(client);
      break;
    case Unchecked::kThrottled:
      ProcessMetrics().Refused(Refusal::kLoginThrottled);
      if (refusals.OwnLine(Repeated::kThrottled, client)) say::LoginThrottled(client);
      break;
  }
  if (v5) {
    co_await Send(connection, Connack5(ReasonCode::kServerUnavailable));
  } else {
    co_await Send(connection, Connack(ReasonCode::kServerUnavailable311));
  }
}

}  // namespace

AliasBounds TopicAliasBounds(const BrokerConfig& broker) {
  // Clamped before the cast, which would wrap: 70000 becomes 65535, not 4464, and -5 becomes 0.
  return {static_cast<std::uint16_t>(std::clamp<std::int64_t>(broker.TopicAliasMaximum, 0, 65535)),
          static_cast<std::size_t>(std::max<std::int64_t>(broker.TopicAliasBytes, 0))};
}

asio::awaitable<std::optional<Session>> Handshake(ClientStream& connection, BrokerContext& broker,
                                                  const NetAddress& client, BufferedReader& reader,
                                                  const std::function<void()>& firstPacketRead) {
  auto first = co_await ReadFirstPacket(connection, reader);
  if (firstPacketRead) firstPacketRead();
  if (!first.ok()) {
    say::FailedToReadPacket(first.failure());
    co_return std::nullopt;
  }
  const Packet& packet = *first;
  ProcessMetrics().packetsRead[packet.Type & 0x0f].Add();
  if (packet.Body.empty()) {
    say::EmptyPayload(connection.RemoteAddress());
    co_return std::nullopt;
  }
  if (packet.Type != 1) {
    ProcessMetrics().Refused(Refusal::kProtocol);
    say::ExpectedConnect(packet.Type);
    co_return std::nullopt;
  }

  ConnectRequest req = ParseConnect(packet.Body);
  if (req.check != ConnectCheck::kOk) ProcessMetrics().Refused(Refusal::kProtocol);
  auto ownLine = [&] { return broker.refusals.OwnLine(Repeated::kRefusal, client); };
  switch (req.check) {
    case ConnectCheck::kOk:
      break;
    case ConnectCheck::kEndSilently:
      co_return std::nullopt;
    case ConnectCheck::kBadProtocolName:
      // Kept on purpose: the MQTT 3.1.1 form with an MQTT 5 reason code.
      co_await Send(connection, Connack(ReasonCode::kProtocolError));
      if (ownLine()) say::DisconnectReason(ReasonText(ReasonCode::kProtocolError));
      co_return std::nullopt;
    case ConnectCheck::kBadLevel:
      co_await Send(connection, Connack(ReasonCode::kUnsupportedProtocolVersion));
      if (ownLine()) say::DisconnectReason(ReasonText(ReasonCode::kUnsupportedProtocolVersion));
      co_return std::nullopt;
  }

  const bool v5 = req.level == 5;
  const LoginOutcome outcome = co_await broker.login.Check(
      req.username, req.password, client,
      [&connection, &reader] { return UntilClientGone(connection, reader); });
  if (const Unchecked* why = std::get_if<Unchecked>(&outcome)) {
    co_await RefuseUnchecked(connection, v5, *why, client, broker.refusals);
    co_return std::nullopt;
  }
  const AuthResult auth = std::get<AuthResult>(outcome);
  if (auth != AuthResult::kAccepted) {
    ProcessMetrics().Refused(auth == AuthResult::kNoPermission ? Refusal::kNotAuthorized
                                                               : Refusal::kBadUsernameOrPassword);
    co_await Refuse(connection, v5, auth, req.username, ownLine());
    co_return std::nullopt;
  }
  const AliasBounds bounds =
      broker.aliasBounds ? broker.aliasBounds() : TopicAliasBounds(broker.config.Broker);
  if (v5) {
    if (broker.config.Broker.MaximumQos >= 1) {
      co_await Send(connection, Connack5AcceptedQos1(bounds.maximum, kReceiveMaximum));
    } else {
      co_await Send(connection, Connack5Accepted(bounds.maximum));
    }
    say::ConnectedV5();
  } else {
    co_await Send(connection, Connack(ReasonCode::kSuccess));
    say::ConnectedV311();
  }
  co_return Session{req.level, req.keepAlive, bounds};
}

}  // namespace hollenby
