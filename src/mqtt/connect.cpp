/*
 * Walks a CONNECT body front to back by offset, checking each length before reading the bytes it
 * covers. The result starts as kEndSilently and turns to kOk only at the last step, so a bare
 * early return ends the connection. User name and password are views, so the body must outlive the
 * request.
 */
#include "mqtt/connect.h"

#include <algorithm>

#include "core/log_catalogue.h"
#include "mqtt/packet.h"
#include "mqtt/wire.h"

namespace hollenby {

namespace {

std::string_view Text(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()) + at, n};
}

// The length-prefixed user name or password at q; false ends the connection
// after the field's "too short" line.
bool ReadField(std::span<const std::uint8_t> body, std::size_t& q, std::string_view& out,
               void (*shortLength)(), void (*shortData)()) {
  if (body.size() < q + 2) {
    shortLength();
    return false;
  }
  std::size_t n = Read16(body, q);
  if (body.size() < q + 2 + n) {
    shortData();
    return false;
  }
  out = Text(body, q + 2, n);
  // q moves only on success: with "bob" at q = 20, n is 3, the body needs 25 bytes and q ends at
  // 25.
  q += 2 + n;
  return true;
}

}  // namespace

ConnectRequest ParseConnect(std::span<const std::uint8_t> body) {
  ConnectRequest req;
  if (body.size() < 2) return req;
  std::size_t nameLen = Read16(body, 0);
  // Two length bytes, the name, level, flags and two keep-alive bytes: 10 in all for "MQTT".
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
    // The properties are stepped over unread: at p = 10, a length byte of 5 moves p to 16.
    VarInt properties = DecodeVarInt(body.subspan(p));
    p += properties.consumed + properties.value;
    if (p > body.size()) return req;
  }

  if (body.size() < p + 2) return req;
  std::size_t idLen = Read16(body, p);
  if (body.size() < p + 2 + idLen) return req;
  say::ClientIdLength(idLen);
  std::size_t q = p + 2 + idLen;

  if (req.flags & 0x80) {
    if (!ReadField(body, q, req.username, say::ShortUsernameLength, say::ShortUsernameData)) {
      return req;
    }
  }
  if (req.flags & 0x40) {
    if (!ReadField(body, q, req.password, say::ShortPasswordLength, say::ShortPasswordData)) {
      return req;
    }
  }
  req.check = ConnectCheck::kOk;
  return req;
}

}  // namespace hollenby
