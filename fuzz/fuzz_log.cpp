// Outside text as it enters a log line: whatever comes in, what goes out holds
// no line end and no other control byte but tab, and every other byte stays.
//
// Input: any bytes, as a payload or topic would bring them.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using hollenby::Untrusted;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = fmt::format("{}", Untrusted{text});

  std::size_t expected = 0;
  for (unsigned char c : text) {
    const bool control = (c < 0x20 && c != '\t') || c == 0x7F;
    expected += !control ? 1 : (c == '\n' || c == '\r') ? 2 : 4;
  }
  FUZZ_CHECK(out.size() == expected);
  for (unsigned char c : out) FUZZ_CHECK(!((c < 0x20 && c != '\t') || c == 0x7F));
  // Bytes that need no escape come through unchanged and in order.
  std::size_t at = 0;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      FUZZ_CHECK(out[at] == '\\');
      at += (c == '\n' || c == '\r') ? 2 : 4;
    } else {
      FUZZ_CHECK(static_cast<unsigned char>(out[at]) == c);
      ++at;
    }
  }

  // A whole delivery line, split where the input says, ends with its one line end.
  const std::size_t half = size / 2;
  const std::string line =
      fmt::format(" Sent to AVEVA | HTTP Status: {} | Payload: {}\n",
                  Untrusted{text.substr(0, half)}, Untrusted{text.substr(half)});
  FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 1);
  return 0;
}
