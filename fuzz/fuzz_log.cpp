// Outside text as it enters a log line: whatever comes in, what goes out holds
// no line end, no other control byte but tab and no Unicode control that
// could change how a viewer shows the line; every other byte stays. Short
// client text is cut, and its line stays short.
//
// Input: any bytes, as a payload, topic or user name would bring them.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/log_catalogue.h"
#include "fuzz_support.h"

namespace {

bool AsciiControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool Escaped(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

struct Decoded {
  char32_t code;
  std::size_t length;
};

// A well-formed two- or three-byte UTF-8 sequence at the start of `s`.
std::optional<Decoded> DecodeAt(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](std::size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  if (s.empty()) return std::nullopt;
  if (at(0) >= 0xC2 && at(0) <= 0xDF && continuation(1)) {
    return Decoded{static_cast<char32_t>(((at(0) & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  }
  if ((at(0) & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    const auto code =
        static_cast<char32_t>(((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F));
    if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) return Decoded{code, 3};
  }
  return std::nullopt;
}

// The escaping as its rule states it, decoding the text as it goes.
std::string Reference(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (AsciiControl(c)) {
      out += c == '\n'   ? std::string("\\n")
             : c == '\r' ? std::string("\\r")
                         : fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (auto d = DecodeAt(text.substr(i)); d && Escaped(d->code)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(d->code));
      i += d->length;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Nothing in `out` that a viewer would take as a control.
void CheckClean(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    FUZZ_CHECK(!AsciiControl(static_cast<unsigned char>(out[i])));
    auto d = DecodeAt(out.substr(i));
    FUZZ_CHECK(!(d && Escaped(d->code)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using hollenby::Untrusted;
  namespace say = hollenby::say;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string out = fmt::format("{}", Untrusted{text});
  FUZZ_CHECK(out == Reference(text));
  CheckClean(out);

  // Client text: a long one keeps at most its first kTextInLine bytes, as a
  // whole prefix of the text, and says how long it was.
  const std::string cut = fmt::format("{}", say::CutText{text});
  CheckClean(cut);
  if (size <= say::kTextInLine) {
    FUZZ_CHECK(cut == out);
  } else {
    const std::string mark = fmt::format("... [{} bytes in all]", size);
    FUZZ_CHECK(cut.size() > mark.size() && cut.ends_with(mark));
    const std::string kept = cut.substr(0, cut.size() - mark.size());
    bool prefix = false;
    for (std::size_t k = say::kTextInLine - 3; k <= say::kTextInLine && !prefix; ++k) {
      prefix = kept == Reference(text.substr(0, k));
    }
    FUZZ_CHECK(prefix);
  }

  // A whole delivery line, split where the input says, ends with its one line end.
  const std::size_t half = size / 2;
  const std::string line =
      fmt::format(" Sent to AVEVA | HTTP Status: {} | Payload: {}\n",
                  Untrusted{text.substr(0, half)}, Untrusted{text.substr(half)});
  FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 1);
  return 0;
}
