// Percent-encoding (RFC 3986): unreserved characters stay, every other byte
// becomes %XX.
#pragma once

#include <string>
#include <string_view>

namespace hollenby {

enum class Space : bool { kPercent, kPlus };

// kPlus: a space becomes "+", as in application/x-www-form-urlencoded.
inline void AppendPercentEncoded(std::string& out, std::string_view text,
                                 Space space = Space::kPercent) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space == Space::kPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// One segment of a URL path. A segment of "." or ".." would be taken as a
// step within the path, by the HTTP client or by any server on the way, and
// the request would name another resource: its dots are escaped as well.
inline void AppendPathSegment(std::string& out, std::string_view text) {
  if (text == "." || text == "..") {
    for (std::size_t i = 0; i < text.size(); ++i) out.append("%2E");
    return;
  }
  AppendPercentEncoded(out, text);
}

}  // namespace hollenby
