/*
 * Turns CIDR text into a network address, family and prefix length, and tests whether an address
 * lies in that range. Parse stores the network with its host bits cleared; Contains relies on
 * this, as it masks only the address it is given.
 */
#include "core/address_range.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace hollenby {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(std::span<const std::uint8_t> bytes) {
  return bytes.size() == 16 && std::memcmp(bytes.data(), kV4MappedPrefix, 12) == 0;
}

}  // namespace

std::optional<AddressRange> AddressRange::Parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  AddressRange range;
  if (inet_pton(AF_INET, address.c_str(), range.network_.data()) == 1) {
    range.v6_ = false;
  } else if (inet_pton(AF_INET6, address.c_str(), range.network_.data()) == 1) {
    range.v6_ = true;
  } else {
    return std::nullopt;
  }
  const int bits = range.v6_ ? 128 : 32;
  range.prefix_ = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits keep the sum well within int; leading zeros are accepted, so "/08" is
    // read as 8.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int prefix = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > bits) return std::nullopt;
    range.prefix_ = prefix;
  }
  if (range.v6_ && IsV4Mapped(range.network_) && range.prefix_ >= 96) {
    std::memmove(range.network_.data(), range.network_.data() + 12, 4);
    range.v6_ = false;
    range.prefix_ -= 96;
  }
  // The host bits are cleared, so that "10.1.2.3/8" means 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    // For /12, keep is 8, then 4, then 0, which gives the masks 0xff, 0xf0 and 0x00.
    const int keep = std::clamp(range.prefix_ - 8 * i, 0, 8);
    range.network_[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return range;
}

bool AddressRange::Contains(std::span<const std::uint8_t> bytes) const {
  if (IsV4Mapped(bytes)) bytes = bytes.subspan(12);
  if (bytes.size() != (v6_ ? 16u : 4u)) return false;
  // Stops at the last byte the prefix reaches, so /0 accepts any address of the same family.
  for (int i = 0; 8 * i < prefix_; ++i) {
    const int keep = std::min(prefix_ - 8 * i, 8);
    const auto mask = static_cast<std::uint8_t>(0xff00u >> keep);
    if ((bytes[static_cast<std::size_t>(i)] & mask) != network_[static_cast<std::size_t>(i)]) {
      return false;
    }
  }
  return true;
}

std::string AddressRange::Text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, network_.data(), buffer, sizeof buffer);
  return fmt::format("{}/{}", buffer, prefix_);
}

}  // namespace hollenby
