/*
 * Parses a PROXY protocol header, text version 1 or binary version 2, fed in pieces of whatever
 * size. Feed hands one byte at a time to Step, which settles the version from the first bytes and
 * checks each later byte or length as it arrives. Once the header is whole, FinishV1 or FinishV2
 * reads the client's address and port out of the collected bytes. Parsing goes on only while the
 * state is kIncomplete; any other state is final, and the bytes after it stay with the caller.
 */
#include "net/proxy_header.h"

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace hollenby {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Families of version 2 (the high half of byte 13; 1 is IPv4) and what their
// address block holds: source and destination address, then the two ports.
constexpr std::uint8_t kFamilyUnspec = 0x0;
constexpr std::uint8_t kFamilyInet6 = 0x2;
constexpr std::uint8_t kFamilyUnix = 0x3;
constexpr std::size_t kInetBlock = 12;
constexpr std::size_t kInet6Block = 36;

// Two spaces in a row give an empty part, so a doubled space changes the count and fails the check
// for five. The result holds at least one part, even for an empty line, and the parts point into
// the caller's text.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto space = line.find(' ');
    parts.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return parts;
    line.remove_prefix(space + 1);
  }
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
  // Five digits make at most 99999, so the sum below cannot overflow. "0" passes, "080" does not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool ParseAddress(std::string_view text, bool v6, ProxySource& out) {
  // A zone index names an interface of the proxy, nothing of ours.
  if (text.empty() || text.find('%') != std::string_view::npos) return false;
  std::error_code ec;
  const std::string s(text);
  if (v6) {
    const auto a = asio::ip::make_address_v6(s, ec);
    if (ec) return false;
    const auto bytes = a.to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    const auto a = asio::ip::make_address_v4(s, ec);
    if (ec) return false;
    const auto bytes = a.to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  out.v6 = v6;
  return true;
}

}  // namespace

// An upper bound on what the header can still take, and 0 once the state is final. Until the fixed
// part of version 2 is in, its block length is unknown, so the largest allowed block is assumed.
std::size_t ProxyHeaderParser::Room() const {
  if (state_ != ProxyHeaderState::kIncomplete) return 0;
  switch (version_) {
    case Version::kV1:
      return kMaxV1Line - bytes_.size();
    case Version::kV2:
      if (bytes_.size() < kV2Fixed) return kV2Fixed + kMaxV2Block - bytes_.size();
      return v2Total_ - bytes_.size();
    case Version::kUnknown:
      break;
  }
  return std::max(kMaxV1Line, kV2Fixed + kMaxV2Block) - bytes_.size();
}

// Stops right after the byte that settles the state, so the return value can be less than the
// bytes given; the rest belongs to whatever follows the header.
std::size_t ProxyHeaderParser::Feed(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && state_ == ProxyHeaderState::kIncomplete) {
    bytes_.push_back(bytes[taken++]);
    Step();
  }
  return taken;
}

// Runs once for each byte added, and relies on the earlier bytes having passed. While the version
// is unknown, n cannot run past the prefix or signature, because a full match sets the version.
void ProxyHeaderParser::Step() {
  const std::size_t n = bytes_.size();
  const std::uint8_t last = bytes_.back();
  switch (version_) {
    case Version::kUnknown: {
      // The first byte tells which form it is; later ones must go on with it.
      const bool v1 = bytes_[0] == static_cast<std::uint8_t>(kV1Prefix[0]);
      const bool v2 = bytes_[0] == kV2Signature[0];
      if (!v1 && !v2) {
        state_ = ProxyHeaderState::kMissing;
      } else if (v1 ? last != static_cast<std::uint8_t>(kV1Prefix[n - 1])
                    : last != kV2Signature[n - 1]) {
        state_ = ProxyHeaderState::kMalformed;
      } else if (v1 && n == kV1Prefix.size()) {
        version_ = Version::kV1;
      } else if (v2 && n == sizeof kV2Signature) {
        version_ = Version::kV2;
      }
      return;
    }
    case Version::kV1:
      if (last == '\n') {
        // Looking one byte back is in range, since version 1 is set only after its whole prefix.
        if (bytes_[n - 2] == '\r') return FinishV1();
        state_ = ProxyHeaderState::kMalformed;
      } else if (bytes_[n - 2] == '\r' || (last != '\r' && (last < 0x20 || last > 0x7e))) {
        // A CR not followed by LF, or a byte that has no place in the line.
        state_ = ProxyHeaderState::kMalformed;
      } else if (n == kMaxV1Line) {
        // A line whose LF is the last byte allowed has already finished above; here the limit is
        // reached without one.
        state_ = ProxyHeaderState::kOversized;
      }
      return;
    case Version::kV2:
      if (n == kV2Fixed) {
        const std::uint8_t versionCommand = bytes_[12];
        const std::uint8_t family = bytes_[13];
        // The high half of byte 12 must be 2 and the low half, the command, 0 or 1. So 0x21 passes
        // and 0x31 does not.
        if (versionCommand >> 4 != 2 || (versionCommand & 0x0f) > 1 || family >> 4 > kFamilyUnix ||
            (family & 0x0f) > 2) {
          state_ = ProxyHeaderState::kMalformed;
          return;
        }
        // The length is big-endian: 0x01 0x02 is 258.
        const std::size_t block = std::size_t{bytes_[14]} << 8 | bytes_[15];
        if (block > kMaxV2Block) {
          state_ = ProxyHeaderState::kOversized;
          return;
        }
        v2Total_ = kV2Fixed + block;
      }
      // Also finishes at once when the block length is 0, as the total then equals the fixed part.
      if (n >= kV2Fixed && n == v2Total_) FinishV2();
      return;
  }
}

void ProxyHeaderParser::FinishV1() {
  // Leaves out the prefix and the closing CR LF.
  const std::string_view line(reinterpret_cast<const char*>(bytes_.data()) + kV1Prefix.size(),
                              bytes_.size() - kV1Prefix.size() - 2);
  const auto parts = SplitSpaces(line);
  if (parts[0] == "UNKNOWN") {
    // Whatever follows is to be ignored.
    source_ = {};
    state_ = ProxyHeaderState::kDone;
    return;
  }
  const bool tcp4 = parts[0] == "TCP4";
  const bool tcp6 = parts[0] == "TCP6";
  ProxySource source;
  ProxySource destination;
  std::uint16_t destinationPort = 0;
  // The destination is parsed only to check the line. Results go into locals, so a malformed line
  // leaves source_ as it was.
  if ((!tcp4 && !tcp6) || parts.size() != 5 || !ParseAddress(parts[1], tcp6, source) ||
      !ParseAddress(parts[2], tcp6, destination) || !ParsePort(parts[3], source.port) ||
      !ParsePort(parts[4], destinationPort)) {
    state_ = ProxyHeaderState::kMalformed;
    return;
  }
  source.proxied = true;
  source_ = source;
  state_ = ProxyHeaderState::kDone;
}

void ProxyHeaderParser::FinishV2() {
  const bool local = (bytes_[12] & 0x0f) == 0;
  const std::uint8_t family = bytes_[13] >> 4;
  const std::size_t block = bytes_.size() - kV2Fixed;
  const std::uint8_t* at = bytes_.data() + kV2Fixed;
  source_ = {};
  state_ = ProxyHeaderState::kDone;
  // LOCAL: the proxy speaks for itself, whatever the block holds. Without IP
  // addresses (unspecified, or a UNIX socket) there is no client address.
  if (local || family == kFamilyUnspec || family == kFamilyUnix) return;
  const bool v6 = family == kFamilyInet6;
  const std::size_t need = v6 ? kInet6Block : kInetBlock;
  // Checked before the block is read; a block longer than needed is fine.
  if (block < need) {
    state_ = ProxyHeaderState::kMalformed;
    return;
  }
  // What follows the addresses are TLVs, skipped.
  const std::size_t addressBytes = v6 ? 16 : 4;
  std::copy(at, at + addressBytes, source_.address.begin());
  // Both addresses come before the ports, so for IPv4 the source port is at offset 8; 0x1F 0x90
  // there is 8080.
  const std::uint8_t* port = at + 2 * addressBytes;
  source_.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  source_.v6 = v6;
  source_.proxied = true;
}

}  // namespace hollenby
