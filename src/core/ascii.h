// ASCII case folding for protocol words; no locale takes part.
#pragma once

#include <string_view>

namespace hollenby {

// Folds and compares text by moving 'A' to 'Z' up by 32 onto 'a' to 'z' and leaving other bytes,
// those of UTF-8 sequences included, as they are.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// An empty prefix matches any string.
constexpr bool StartsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace hollenby
