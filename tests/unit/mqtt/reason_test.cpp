/*
 * Pins down the text of each reason code and the exact bytes of the packets sent to a client.
 * Packets are compared whole, so a changed reason text also shows up in the length bytes of the
 * DISCONNECT that carries it.
 */
#include "mqtt/reason.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace hollenby {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReasonText, HoldsExactlyTheKnownCodes) {
  const std::pair<std::uint8_t, std::string_view> known[] = {
      {0x00, "Success "},
      {0x01, "Unacceptable Protocol Version"},
      {0x02, "Identifier Rejected"},
      {0x03, "Server Unavailable"},
      {0x04, "Bad Username or Password"},
      {0x05, "Not Authorized"},
      {0x80, "Unspecified error"},
      {0x82, "Protocol Error"},
      {0x84, "Unsupported Protocol Version"},
      {0x86, "Not authorized"},
      {0x87, "Bad but good Username or Password"},
      {0x88, "Server unavailable"},
      {0x8D, "Keep Alive timeout"},
      {0x94, "Topic Alias invalid"},
      {0x95, "Packet too large"},
      {0x9A, "Retain not supported"},
      {0x9B, "QoS not supported"},
  };
  int unknown = 0;
  // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int code = 0; code < 256; ++code) {
    auto text = ReasonText(static_cast<std::uint8_t>(code));
    auto it = std::find_if(std::begin(known), std::end(known),
                           [&](const auto& k) { return k.first == code; });
    if (it != std::end(known)) {
      EXPECT_EQ(text, it->second) << "code " << code;
    } else {
      EXPECT_EQ(text, "Unknown Reason code") << "code " << code;
      ++unknown;
    }
  }
  // There are 17 rows in the table; a code entered twice would leave one more code unknown and
  // fail here.
  EXPECT_EQ(unknown, 256 - 17);
}

Bytes WithText(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// The lengths nest. The first text has 33 bytes (0x21); with its identifier and two length bytes
// the property takes 36 (0x24); adding the reason code and the property length byte makes 38
// (0x26). Two header bytes bring the packet to 40.
TEST(DisconnectWithReasonStr, BuildsThePacket) {
  struct Case {
    std::uint8_t code;
    Bytes expected;
  };
  const Case cases[] = {
      {0x87,
       WithText({0xE0, 0x26, 0x87, 0x24, 0x1F, 0x00, 0x21}, "Bad but good Username or Password")},
      {0x42, WithText({0xE0, 0x18, 0x42, 0x16, 0x1F, 0x00, 0x13}, "Unknown Reason code")},
      {0x00, WithText({0xE0, 0x0D, 0x00, 0x0B, 0x1F, 0x00, 0x08}, "Success ")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisconnectWithReasonStr(ReasonCode{c.code}), c.expected) << int{c.code};
  }
  EXPECT_EQ(DisconnectWithReasonStr(ReasonCode::kBadUsernameOrPassword).size(), 40u);
  // An unlisted code gets the 19-byte fallback text, plus the 7 bytes in front of it.
  EXPECT_EQ(DisconnectWithReasonStr(ReasonCode{0xFF}).size(), 26u);
}

// The second byte counts what follows it. Connack5 has one byte more than Connack, an empty
// property block.
TEST(ServerPackets, HaveTheirWireForm) {
  EXPECT_EQ(Connack(ReasonCode::kNotAuthorized311),
            (std::array<std::uint8_t, 4>{0x20, 0x02, 0x00, 0x05}));
  EXPECT_EQ(Connack5(ReasonCode::kQosNotSupported),
            (std::array<std::uint8_t, 5>{0x20, 0x03, 0x00, 0x9B, 0x00}));
  EXPECT_EQ(Disconnect(ReasonCode::kTopicAliasInvalid),
            (std::array<std::uint8_t, 4>{0xE0, 0x02, 0x94, 0x00}));
  EXPECT_EQ(Disconnect(ReasonCode::kQuotaExceeded),
            (std::array<std::uint8_t, 4>{0xE0, 0x02, 0x97, 0x00}));
  EXPECT_EQ(Pingresp(), (std::array<std::uint8_t, 2>{0xD0, 0x00}));
}

// Property 0x22, Topic Alias Maximum, as a two-byte integer, big-endian.
TEST(ServerPackets, AcceptingConnack5AdvertisesTheTopicAliasMaximum) {
  // 0x0102 has two different bytes, so it would expose a swapped order that 0 and 65535 cannot.
  const std::pair<std::uint16_t, std::array<std::uint8_t, 8>> cases[] = {
      {1024, {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x04, 0x00}},
      {0, {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x00}},
      {65535, {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0xFF, 0xFF}},
      {0x0102, {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x01, 0x02}},
  };
  for (const auto& [maximum, bytes] : cases) EXPECT_EQ(Connack5Accepted(maximum), bytes) << maximum;
}

}  // namespace
}  // namespace hollenby
