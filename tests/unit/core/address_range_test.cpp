/*
 * Checks that address ranges are read from text, matched against raw address bytes and printed
 * back. The helpers build addresses in network byte order, 4 bytes for IPv4 and 16 for IPv6, and
 * Contains gets nothing but those bytes, so their number and the mapped prefix tell it the family.
 * The tables pair each input with the expected answer.
 */
#include "core/address_range.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace hollenby {
namespace {

std::vector<std::uint8_t> V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {a, b, c, d};
}

// The IPv4-mapped IPv6 form, ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the IPv4 address.
std::vector<std::uint8_t> Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// Sets the first two 16-bit groups, high byte first, and the last byte: V6(0x2001, 0x0db8, 7) is
// 2001:db8::7.
std::vector<std::uint8_t> V6(std::uint16_t first, std::uint16_t second, std::uint8_t last) {
  std::vector<std::uint8_t> b(16, 0);
  b[0] = static_cast<std::uint8_t>(first >> 8);
  b[1] = static_cast<std::uint8_t>(first);
  b[2] = static_cast<std::uint8_t>(second >> 8);
  b[3] = static_cast<std::uint8_t>(second);
  b[15] = last;
  return b;
}

struct ContainsCase {
  const char* range;
  std::vector<std::uint8_t> address;
  bool inside;
};

TEST(AddressRange, Contains) {
  const ContainsCase cases[] = {
      {"127.0.0.1", V4(127, 0, 0, 1), true},
      {"127.0.0.1", V4(127, 0, 0, 2), false},
      {"127.0.0.1", Mapped(127, 0, 0, 1), true},  // seen through a dual-stack socket
      {"10.0.0.0/8", V4(10, 255, 1, 2), true},
      {"10.0.0.0/8", V4(11, 0, 0, 0), false},
      {"192.168.4.0/22", V4(192, 168, 7, 255), true},
      {"192.168.4.0/22", V4(192, 168, 8, 0), false},
      {"0.0.0.0/0", V4(203, 0, 113, 9), true},
      {"0.0.0.0/0", V6(0x2001, 0x0db8, 1), false},  // IPv4 ranges hold no IPv6 address
      {"2001:db8::/32", V6(0x2001, 0x0db8, 7), true},
      {"2001:db8::/32", V6(0x2001, 0x0db9, 7), false},
      {"2001:db8::/32", V4(32, 1, 13, 184), false},
      {"::1", V6(0, 0, 1), true},
      {"::1", V6(0, 0, 2), false},
      {"::ffff:10.0.0.0/104", V4(10, 9, 9, 9), true},  // an IPv4 range in mapped form
  };
  for (const auto& c : cases) {
    const auto range = AddressRange::Parse(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->Contains(c.address), c.inside) << c.range;
  }
}

TEST(AddressRange, RefusesWhatIsNoRange) {
  for (const char* text :
       {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0",
        "host.example", "10.0.0.0 /8", "1.2.3.4/0x1"}) {
    EXPECT_FALSE(AddressRange::Parse(text)) << text;
  }
}

TEST(AddressRange, TextClearsHostBits) {
  EXPECT_EQ(AddressRange::Parse("10.1.2.3/8")->Text(), "10.0.0.0/8");
  EXPECT_EQ(AddressRange::Parse("2001:db8:ff::1/32")->Text(), "2001:db8::/32");
  EXPECT_EQ(AddressRange::Parse("192.0.2.7")->Text(), "192.0.2.7/32");
}

}  // namespace
}  // namespace hollenby
