// An IPv4 or IPv6 address range in CIDR form ("10.0.0.0/8", "2001:db8::/32"),
// or one address (a full-length prefix). IPv4 addresses seen through a
// dual-stack socket (::ffff:a.b.c.d) are taken in their IPv4 form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hollenby {

class AddressRange {
 public:
  // Empty when the text is not an address, or its prefix is not a number
  // within the address's length.
  static std::optional<AddressRange> Parse(std::string_view text);

  // bytes: 4 for IPv4, 16 for IPv6 (an IPv4-mapped one counts as IPv4).
  bool Contains(std::span<const std::uint8_t> bytes) const;

  std::string Text() const;

  bool operator==(const AddressRange&) const = default;

 private:
  std::array<std::uint8_t, 16> network_{};
  bool v6_ = false;
  int prefix_ = 0;
};

}  // namespace hollenby
