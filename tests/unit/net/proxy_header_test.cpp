/*
 * Checks ProxyHeaderParser against one table of headers, text and binary, good and bad. Small
 * builders make the bytes, Cases() pairs each header with the state, client address and byte count
 * it must lead to, and FeedInPieces pushes the bytes through a fresh parser in chosen pieces with
 * foreign data behind them. Every row runs whole, cut once at each position and byte by byte, and
 * the outcome must not depend on the cuts. Rows that end in kDone also run with their tail
 * missing, and a last test feeds a parser that has already finished.
 */
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hollenby {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A literal ends at its first zero byte when it becomes a string_view, so headers that contain one
// are written as byte lists instead.
Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A version 2 header: the signature, version/command, family, then the block.
Bytes V2(std::uint8_t versionCommand, std::uint8_t family, const Bytes& block,
         std::size_t declared = SIZE_MAX) {
  // The signature's 12 bytes, version/command, family and two length bytes make 16, the count that
  // several failing version 2 rows expect.
  Bytes b = kSignature;
  // SIZE_MAX means the real block size. Another value goes out as given, which lets V2Oversized
  // declare kMaxV2Block + 1 bytes and send none.
  if (declared == SIZE_MAX) declared = block.size();
  b.push_back(versionCommand);
  b.push_back(family);
  // High byte first, and each cast keeps the low eight bits: a 12-byte block gives 0x00 0x0C, a
  // 216-byte one 0x00 0xD8.
  b.push_back(static_cast<std::uint8_t>(declared >> 8));
  b.push_back(static_cast<std::uint8_t>(declared));
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

Bytes Inet4Block() {  // 192.0.2.7:50000 -> 198.51.100.1:1883
  // Both addresses come before both ports, and the ports are high byte first: 0xC350 is 50000 and
  // 0x075B is 1883.
  return {192, 0, 2, 7, 198, 51, 100, 1, 0xC3, 0x50, 0x07, 0x5B};
}

Bytes Inet6Block() {  // [2001:db8::5]:4242 -> [2001:db8::1]:1883
  // Two addresses of 16 bytes and two ports of 2 make 36. The port bytes 0x10 0x92 are 4242.
  Bytes b(36, 0);
  b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 5;
  b[16] = 0x20, b[17] = 0x01, b[18] = 0x0d, b[19] = 0xb8, b[31] = 1;
  b[32] = 0x10, b[33] = 0x92, b[34] = 0x07, b[35] = 0x5B;
  return b;
}

Bytes WithTlvs(Bytes block) {
  // PP2_TYPE_ALPN "mqtt", PP2_TYPE_AUTHORITY "gw.example", a NOOP.
  for (const Bytes& tlv :
       {Bytes{0x01, 0x00, 0x04, 'm', 'q', 't', 't'},
        Bytes{0x02, 0x00, 0x0a, 'g', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'},
        Bytes{0x04, 0x00, 0x00}}) {
    // Each record is a type byte, a two-byte length and the value, 7 + 13 + 3 = 23 bytes in all.
    // They follow the ports, so V2 declares 35 bytes for the IPv4 block, and the parser must take
    // the records without letting them change the client's address.
    block.insert(block.end(), tlv.begin(), tlv.end());
  }
  return block;
}

// Turns the raw source address into text that can be compared with the table: the first 16 bytes
// for v6, the first 4 otherwise.
std::string AddressOf(const ProxySource& s) {
  if (s.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(s.address.begin(), b.size(), b.begin());
    return asio::ip::address_v6(b).to_string();
  }
  asio::ip::address_v4::bytes_type b;
  std::copy_n(s.address.begin(), b.size(), b.begin());
  return asio::ip::address_v4(b).to_string();
}

struct HeaderCase {
  const char* name;
  Bytes bytes;
  ProxyHeaderState state;
  // For kDone: the client named, empty when the connection stays the proxy's.
  std::string address = {};
  std::uint16_t port = 0;
  // For a failure: how many bytes it takes before it knows (0: all).
  std::size_t failsAfter = 0;
};

// GoogleTest finds this through the argument's type and prints the case's name in a failure
// instead of a dump of the struct's bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<HeaderCase> Cases() {
  const std::string v1Max =
      "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
      "65535 65535\r\n";
  Bytes v1Long = Of("PROXY UNKNOWN ");
  // Exactly kMaxV1Line bytes with no line end, so the parser has to give up on the last of them.
  v1Long.resize(ProxyHeaderParser::kMaxV1Line, 'x');
  Bytes bigBlock(ProxyHeaderParser::kMaxV2Block, 0);
  // Only the first 12 bytes carry addresses and ports; the zeros behind them fill the block up to
  // the limit, which is still accepted.
  std::copy_n(Inet4Block().begin(), 12, bigBlock.begin());
  // Where failsAfter is set, it is the position of the byte that settles the matter. PROXZ goes
  // wrong at its fifth byte and the bad signature at its eleventh, while lower-case proxy fits
  // neither form from the first byte and counts as missing rather than malformed. A wrong version,
  // command, family or transport is reported after the 16 fixed bytes, without the block.
  return {
      {"V1Tcp4", Of("PROXY TCP4 192.0.2.7 198.51.100.1 50000 1883\r\n"), ProxyHeaderState::kDone,
       "192.0.2.7", 50000},
      {"V1Tcp6", Of("PROXY TCP6 2001:db8::5 2001:db8::1 4242 1883\r\n"), ProxyHeaderState::kDone,
       "2001:db8::5", 4242},
      {"V1Unknown", Of("PROXY UNKNOWN\r\n"), ProxyHeaderState::kDone},
      {"V1UnknownWithAddresses", Of("PROXY UNKNOWN ::1 ::1 1 2\r\n"), ProxyHeaderState::kDone},
      {"V1LongestAllowed", Of(v1Max), ProxyHeaderState::kDone,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"V1Oversized", v1Long, ProxyHeaderState::kOversized, "", 0, ProxyHeaderParser::kMaxV1Line},
      {"V1Tcp4WithIpv6", Of("PROXY TCP4 ::1 ::1 1 2\r\n"), ProxyHeaderState::kMalformed},
      {"V1Tcp6WithIpv4", Of("PROXY TCP6 10.0.0.1 10.0.0.2 1 2\r\n"), ProxyHeaderState::kMalformed},
      {"V1PortTooHigh", Of("PROXY TCP4 10.0.0.1 10.0.0.2 65536 2\r\n"),
       ProxyHeaderState::kMalformed},
      {"V1PortLeadingZero", Of("PROXY TCP4 10.0.0.1 10.0.0.2 01 2\r\n"),
       ProxyHeaderState::kMalformed},
      {"V1MissingPort", Of("PROXY TCP4 10.0.0.1 10.0.0.2 1\r\n"), ProxyHeaderState::kMalformed},
      {"V1DoubleSpace", Of("PROXY TCP4  10.0.0.1 10.0.0.2 1 2\r\n"), ProxyHeaderState::kMalformed},
      {"V1ZoneIndex", Of("PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"), ProxyHeaderState::kMalformed},
      {"V1Udp", Of("PROXY UDP4 10.0.0.1 10.0.0.2 1 2\r\n"), ProxyHeaderState::kMalformed},
      {"V1BareLf", Of("PROXY UNKNOWN\n"), ProxyHeaderState::kMalformed, "", 0, 14},
      {"V1CrWithoutLf", Of("PROXY UNKNOWN\rx"), ProxyHeaderState::kMalformed, "", 0, 15},
      {"V1ControlByte", Of("PROXY TCP4 \t"), ProxyHeaderState::kMalformed, "", 0, 12},
      // The text form's first byte, then the binary signature's next ones.
      {"MixedForms", Of("P\n\r\n"), ProxyHeaderState::kMalformed, "", 0, 2},
      {"V1WrongPrefix", Of("PROXZ TCP4"), ProxyHeaderState::kMalformed, "", 0, 5},
      {"V1LowerCase", Of("proxy TCP4"), ProxyHeaderState::kMissing, "", 0, 1},
      // An MQTT CONNECT where the header should be.
      {"MqttConnect",
       {0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3c},
       ProxyHeaderState::kMissing,
       "",
       0,
       1},
      // A TLS ClientHello likewise.
      {"TlsClientHello", {0x16, 0x03, 0x01, 0x00, 0xf1}, ProxyHeaderState::kMissing, "", 0, 1},
      {"V2Inet", V2(0x21, 0x11, Inet4Block()), ProxyHeaderState::kDone, "192.0.2.7", 50000},
      {"V2Inet6", V2(0x21, 0x21, Inet6Block()), ProxyHeaderState::kDone, "2001:db8::5", 4242},
      {"V2InetTlvsSkipped", V2(0x21, 0x11, WithTlvs(Inet4Block())), ProxyHeaderState::kDone,
       "192.0.2.7", 50000},
      {"V2Inet6TlvsSkipped", V2(0x21, 0x21, WithTlvs(Inet6Block())), ProxyHeaderState::kDone,
       "2001:db8::5", 4242},
      {"V2Udp", V2(0x21, 0x12, Inet4Block()), ProxyHeaderState::kDone, "192.0.2.7", 50000},
      {"V2Local", V2(0x20, 0x00, {}), ProxyHeaderState::kDone},
      {"V2LocalWithAddresses", V2(0x20, 0x11, Inet4Block()), ProxyHeaderState::kDone},
      {"V2Unspec", V2(0x21, 0x00, {}), ProxyHeaderState::kDone},
      {"V2Unix", V2(0x21, 0x31, Bytes(216, 0)), ProxyHeaderState::kDone},
      {"V2LargestBlock", V2(0x21, 0x11, bigBlock), ProxyHeaderState::kDone, "192.0.2.7", 50000},
      {"V2Oversized", V2(0x21, 0x11, {}, ProxyHeaderParser::kMaxV2Block + 1),
       ProxyHeaderState::kOversized, "", 0, 16},
      {"V2BlockShorterThanAddresses", V2(0x21, 0x11, Bytes(11, 0)), ProxyHeaderState::kMalformed},
      {"V2Inet6BlockOfInet", V2(0x21, 0x21, Inet4Block()), ProxyHeaderState::kMalformed},
      {"V2Version1", V2(0x11, 0x11, Inet4Block()), ProxyHeaderState::kMalformed, "", 0, 16},
      {"V2UnknownCommand", V2(0x22, 0x11, Inet4Block()), ProxyHeaderState::kMalformed, "", 0, 16},
      {"V2UnknownFamily", V2(0x21, 0x41, Inet4Block()), ProxyHeaderState::kMalformed, "", 0, 16},
      {"V2UnknownTransport", V2(0x21, 0x13, Inet4Block()), ProxyHeaderState::kMalformed, "", 0, 16},
      {"V2WrongSignature",
       {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x55, 0x0A, 0x21, 0x11},
       ProxyHeaderState::kMalformed,
       "",
       0,
       11},
  };
}

// Feeds the bytes in the pieces given (sizes), then an MQTT CONNECT's
// first bytes as the data behind the header; none of those may be taken.
struct Fed {
  ProxyHeaderState state;
  std::size_t taken;
  ProxySource source;
};

// The cuts are positions in ascending order, not lengths: {3, 5} feeds bytes 0 to 2, then 3 and 4,
// then the rest.
Fed FeedInPieces(const Bytes& header, const std::vector<std::size_t>& cuts) {
  Bytes stream = header;
  for (std::uint8_t b : {0x10, 0x0c, 0x00, 0x04}) stream.push_back(b);
  ProxyHeaderParser parser;
  std::size_t at = 0;
  std::size_t taken = 0;
  for (std::size_t cut : cuts) {
    // The position moves to the cut whatever Feed took, so pieces after a failure are still
    // offered. The total stays right only if the parser refuses them.
    taken += parser.Feed(std::span(stream).subspan(at, cut - at));
    at = cut;
  }
  // The last piece holds the end of the header together with the four foreign bytes, so a complete
  // header makes the parser stop in the middle of a piece.
  taken += parser.Feed(std::span(stream).subspan(at));
  return {parser.State(), taken, parser.Source()};
}

class ProxyHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeader, WholeAndSplitAtEveryByte) {
  const HeaderCase& c = GetParam();
  const std::size_t expectTaken =
      c.state == ProxyHeaderState::kDone || c.failsAfter == 0 ? c.bytes.size() : c.failsAfter;
  // Starts with one empty list, the run in which everything arrives at once. A 15-byte header
  // gives 16 runs: this one, 14 with a single cut and one with all 14 cuts.
  std::vector<std::vector<std::size_t>> splits = {{}};
  for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) splits.push_back({cut});
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) everyByte.push_back(cut);
  splits.push_back(everyByte);
  for (const auto& cuts : splits) {
    const Fed got = FeedInPieces(c.bytes, cuts);
    const std::string where = cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                               : std::to_string(cuts.size()) + " cuts";
    ASSERT_EQ(got.state, c.state) << where;
    EXPECT_EQ(got.taken, expectTaken) << where << ": took bytes past the header";
    // For a failure the state and the count are the whole result; the source is not compared.
    if (c.state != ProxyHeaderState::kDone) continue;
    // An empty expected address stands for a header that is accepted without naming a client, such
    // as PROXY UNKNOWN.
    EXPECT_EQ(got.source.proxied, !c.address.empty()) << where;
    if (c.address.empty()) continue;
    EXPECT_EQ(AddressOf(got.source), c.address) << where;
    EXPECT_EQ(got.source.port, c.port) << where;
  }
}

TEST_P(ProxyHeader, TruncatedIsIncompleteAndRoomNeverReachesPastTheEnd) {
  const HeaderCase& c = GetParam();
  if (c.state != ProxyHeaderState::kDone) return;
  // Starts at 0, so feeding nothing is covered, and stops one byte short of the whole header. A
  // new parser each time makes n the total it has seen.
  for (std::size_t n = 0; n < c.bytes.size(); ++n) {
    ProxyHeaderParser parser;
    EXPECT_EQ(parser.Feed(std::span(c.bytes).first(n)), n);
    EXPECT_EQ(parser.State(), ProxyHeaderState::kIncomplete) << "after " << n << " bytes";
    // A lower bound: with 5 of 15 bytes fed, Room() has to offer at least the other 10.
    EXPECT_GE(parser.Room(), c.bytes.size() - n) << "after " << n << " bytes";
  }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyHeader, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyHeaderParser, TakesNothingOnceFinished) {
  ProxyHeaderParser parser;
  const Bytes header = Of("PROXY UNKNOWN\r\n");
  EXPECT_EQ(parser.Feed(header), header.size());
  // The same complete header again: a finished parser must take none of it and offer no room for
  // more.
  EXPECT_EQ(parser.Feed(header), 0u);
  EXPECT_EQ(parser.Room(), 0u);
}

}  // namespace
}  // namespace hollenby
