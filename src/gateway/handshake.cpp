#include "gateway/handshake.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "config/password.h"
#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "gateway/acknowledgements.h"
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

// Answers a refused CONNECT and writes its line.
asio::awaitable<void> Refuse(ClientStream& connection, bool v5, AuthResult result,
                             std::string_view username) {
  switch (result) {
    case AuthResult::kUnknownUser:
      if (v5) {
        // Kept on purpose: MQTT 5 gets a DISCONNECT with a Reason String, not a
        // CONNACK, and the line follows the close.
        const auto packet = DisconnectWithReasonStr(ReasonCode::kBadUsernameOrPassword);
        say::DisconnectPacket(packet);
        co_await Send(connection, packet);
        co_await connection.Close();
        say::DisconnectReasonUnknownUser(ReasonText(ReasonCode::kBadUsernameOrPassword), username);
      } else {
        co_await Send(connection, Connack(ReasonCode::kBadUsernameOrPassword311));
        say::DisconnectReason(ReasonText(ReasonCode::kBadUsernameOrPassword311));
      }
      break;
    case AuthResult::kBadPassword:
      if (v5) {
        const auto packet = DisconnectWithReasonStr(ReasonCode::kBadUsernameOrPassword);
        say::DisconnectPacket(packet);
        co_await Send(connection, packet);
      } else {
        co_await Send(connection, Connack(ReasonCode::kBadUsernameOrPassword311));
      }
      say::DisconnectReason(ReasonText(v5 ? ReasonCode::kBadUsernameOrPassword
                                          : ReasonCode::kBadUsernameOrPassword311));
      break;
    case AuthResult::kNoPermission: {
      // Kept on purpose: the 4-byte CONNACK form at both levels.
      const ReasonCode code = v5 ? ReasonCode::kNotAuthorized : ReasonCode::kNotAuthorized311;
      co_await Send(connection, Connack(code));
      say::DisconnectReason(ReasonText(code));
      break;
    }
    case AuthResult::kAccepted:
      break;
  }
}

}  // namespace

AliasBounds TopicAliasBounds(const BrokerConfig& broker) {
  return {static_cast<std::uint16_t>(std::clamp<std::int64_t>(broker.TopicAliasMaximum, 0, 65535)),
          static_cast<std::size_t>(std::max<std::int64_t>(broker.TopicAliasBytes, 0))};
}

asio::awaitable<std::optional<Session>> Handshake(ClientStream& connection, const Config& config,
                                                  LoginCheck& login, BufferedReader& reader,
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
  switch (req.check) {
    case ConnectCheck::kOk:
      break;
    case ConnectCheck::kEndSilently:
      co_return std::nullopt;
    case ConnectCheck::kBadProtocolName:
      // Kept on purpose: the MQTT 3.1.1 form with an MQTT 5 reason code.
      co_await Send(connection, Connack(ReasonCode::kProtocolError));
      say::DisconnectReason(ReasonText(ReasonCode::kProtocolError));
      co_return std::nullopt;
    case ConnectCheck::kBadLevel:
      co_await Send(connection, Connack(ReasonCode::kUnsupportedProtocolVersion));
      say::DisconnectReason(ReasonText(ReasonCode::kUnsupportedProtocolVersion));
      co_return std::nullopt;
  }

  const bool v5 = req.level == 5;
  const AuthResult auth = co_await login.Check(req.username, req.password);
  if (auth != AuthResult::kAccepted) {
    ProcessMetrics().Refused(auth == AuthResult::kNoPermission ? Refusal::kNotAuthorized
                                                               : Refusal::kBadUsernameOrPassword);
    co_await Refuse(connection, v5, auth, req.username);
    co_return std::nullopt;
  }
  const AliasBounds bounds = TopicAliasBounds(config.Broker);
  if (v5) {
    if (config.Broker.MaximumQos >= 1) {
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
