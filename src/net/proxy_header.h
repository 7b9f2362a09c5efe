// The PROXY protocol header a load balancer puts in front of a connection it
// passes on, in version 1 (a text line) or 2 (binary), read incrementally and
// without I/O: it is given the bytes as they arrive and takes those that
// belong to the header, never one past its end.
//
// Bounds: a version 1 line is at most 107 bytes with its CRLF; a version 2
// header is 16 bytes plus an address block (with its TLVs, which are skipped)
// of at most kMaxV2Block bytes. The protocol allows up to 65535 there; a
// longer one is refused as oversized, since no balancer sends that much in
// front of an MQTT connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hollenby {

enum class ProxyHeaderState : std::uint8_t {
  kIncomplete,  // more bytes are needed
  kDone,
  kMissing,    // the first bytes are not the start of a PROXY header
  kMalformed,  // it starts as one but breaks the format
  kOversized,  // past the bounds above
};

// Where the balancer's client came from. A version 2 LOCAL command (the
// balancer's own check), a version 1 UNKNOWN line, or a family without IP
// addresses carries none: the connection is the proxy's own.
struct ProxySource {
  bool proxied = false;  // false: keep the connection's own address
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // 4 bytes used for IPv4
  std::uint16_t port = 0;
};

class ProxyHeaderParser {
 public:
  static constexpr std::size_t kMaxV1Line = 107;
  static constexpr std::size_t kV2Fixed = 16;
  static constexpr std::size_t kMaxV2Block = 1024;

  // Takes bytes until the header is complete or has failed; returns how many
  // of them it took. Once the state is no longer kIncomplete, takes none.
  std::size_t Feed(std::span<const std::uint8_t> bytes);

  ProxyHeaderState State() const { return state_; }
  // Valid once the state is kDone.
  const ProxySource& Source() const { return source_; }
  // The most bytes the header may still take: what a reader may ask for
  // without reading past it.
  std::size_t Room() const;

 private:
  void Step();
  void FinishV1();
  void FinishV2();

  enum class Version : std::uint8_t { kUnknown, kV1, kV2 };

  ProxyHeaderState state_ = ProxyHeaderState::kIncomplete;
  Version version_ = Version::kUnknown;
  std::vector<std::uint8_t> bytes_;
  std::size_t v2Total_ = 0;  // once the fixed part is in
  ProxySource source_;
};

}  // namespace hollenby
