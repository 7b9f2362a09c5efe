// The PROXY header parser over arbitrary bytes, fed whole and then in the
// pieces the input's first byte cuts it into: both must end alike, and
// neither may take a byte past the header or past its bounds.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "net/proxy_header.h"

namespace hollenby {
namespace {

struct Outcome {
  ProxyHeaderState state;
  std::size_t taken;
  ProxySource source;
};

Outcome Run(std::span<const std::uint8_t> bytes, std::size_t piece) {
  ProxyHeaderParser parser;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto chunk = bytes.subspan(at, std::min(piece, bytes.size() - at));
    const std::size_t room = parser.Room();
    const std::size_t n = parser.Feed(chunk);
    FUZZ_CHECK(n <= chunk.size());
    FUZZ_CHECK(n <= room);
    // It stops taking only once it has finished.
    if (n < chunk.size()) FUZZ_CHECK(parser.State() != ProxyHeaderState::kIncomplete);
    if (parser.State() != ProxyHeaderState::kIncomplete) FUZZ_CHECK(parser.Room() == 0);
    taken += n;
  }
  return {parser.State(), taken, parser.Source()};
}

}  // namespace
}  // namespace hollenby

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hollenby;
  fuzz::QuietLog();
  if (size < 1) return 0;
  const std::size_t piece = std::size_t{data[0]} % 17 + 1;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  const Outcome whole = Run(bytes, bytes.size() + 1);
  const Outcome pieces = Run(bytes, piece);
  FUZZ_CHECK(whole.state == pieces.state);
  FUZZ_CHECK(whole.taken == pieces.taken);
  FUZZ_CHECK(whole.taken <= ProxyHeaderParser::kV2Fixed + ProxyHeaderParser::kMaxV2Block);
  if (whole.state == ProxyHeaderState::kIncomplete) FUZZ_CHECK(whole.taken == bytes.size());
  if (whole.state == ProxyHeaderState::kDone) {
    FUZZ_CHECK(whole.source.proxied == pieces.source.proxied);
    FUZZ_CHECK(whole.source.v6 == pieces.source.v6);
    FUZZ_CHECK(whole.source.address == pieces.source.address);
    FUZZ_CHECK(whole.source.port == pieces.source.port);
    // A text header is one line, a binary one its declared length.
    if (bytes[0] == 'P') {
      FUZZ_CHECK(whole.taken <= ProxyHeaderParser::kMaxV1Line);
      FUZZ_CHECK(bytes[whole.taken - 1] == '\n' && bytes[whole.taken - 2] == '\r');
    } else {
      FUZZ_CHECK(whole.taken ==
                 ProxyHeaderParser::kV2Fixed + (std::size_t{bytes[14]} << 8 | bytes[15]));
    }
  }
  return 0;
}
