#include "mqtt/connect.h"

#include <algorithm>

#include "host/log.h"
#include "mqtt/packet.h"
#include "mqtt/password.h"

namespace hollenby {

namespace {

std::uint16_t Read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::string_view Text(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()) + at, n};
}

// The length-prefixed user name or password at q; false ends the connection
// after the field's "too short" line.
bool ReadField(std::span<const std::uint8_t> body, std::size_t& q, std::string_view& out,
               const char* shortLength, const char* shortData) {
  if (body.size() < q + 2) {
    LogLine(shortLength);
    return false;
  }
  std::size_t n = Read16(body, q);
  if (body.size() < q + 2 + n) {
    LogLine(shortData);
    return false;
  }
  out = Text(body, q + 2, n);
  q += 2 + n;
  return true;
}

}  // namespace

ConnectRequest ParseConnect(std::span<const std::uint8_t> body) {
  ConnectRequest req;
  if (body.size() < 2) return req;
  std::size_t nameLen = Read16(body, 0);
  if (body.size() < nameLen + 6) return req;
  std::uint8_t level = body[nameLen + 2];
  req.flags = body[nameLen + 3];
  req.keepAlive = Read16(body, nameLen + 4);

  if (nameLen != 4 || Text(body, 2, 4) != "MQTT") {
    req.check = ConnectCheck::kBadProtocolName;
    return req;
  }
  if (level != 4 && level != 5) {
    req.check = ConnectCheck::kBadLevel;
    return req;
  }
  req.level = level;

  std::size_t p = nameLen + 6;
  if (level == 5) {
    VarInt properties = DecodeVarInt(body.subspan(p));
    p += properties.consumed + properties.value;
    if (p > body.size()) return req;
  }

  if (body.size() < p + 2) return req;
  std::size_t idLen = Read16(body, p);
  if (body.size() < p + 2 + idLen) return req;
  LogLine("client id len in byte", idLen);
  std::size_t q = p + 2 + idLen;

  if (req.flags & 0x80) {
    if (!ReadField(body, q, req.username, " Payload too short for username length",
                   " Payload too short for username data")) {
      return req;
    }
  }
  if (req.flags & 0x40) {
    if (!ReadField(body, q, req.password, " Payload too short for password length",
                   " Payload too short for password data")) {
      return req;
    }
  }
  req.check = ConnectCheck::kOk;
  return req;
}

AuthResult Authenticate(const std::vector<User>& users, std::string_view username,
                        std::string_view password) {
  auto user = std::find_if(users.begin(), users.end(),
                           [&](const User& u) { return u.Username == username; });
  if (user == users.end()) return AuthResult::kUnknownUser;
  if (!PasswordMatches(password, user->Password)) return AuthResult::kBadPassword;
  if (user->Permission != "Yes") return AuthResult::kNoPermission;
  return AuthResult::kAccepted;
}

}  // namespace hollenby
