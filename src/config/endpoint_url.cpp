/*
 * Splits URLs into parts with libcurl's URL API and sorts them by how their requests would travel.
 * ParseUrl and ResolveUrl each load a fresh handle through Set and read it back through Parts,
 * which lower-cases scheme and host. TransportOf and IsLoopbackHost work on that normalised form:
 * given a raw "127.1", the loopback check answers false.
 */
#include "config/endpoint_url.h"

#include <curl/curl.h>

#include <memory>

#include "core/ascii.h"

namespace hollenby {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

Failure ParseFailure(std::string_view url, std::string_view reason) {
  std::string message = "parse \"";
  message.append(url).append("\": ").append(reason);
  return Failure{std::move(message)};
}

// Every scheme parses, so that a check can name the one it refuses.
constexpr unsigned int kAnyScheme = CURLU_NON_SUPPORT_SCHEME;

Result<void> Set(CURLU* handle, std::string_view url, unsigned int flags) {
  // libcurl reads the text only up to its first NUL, so what follows one would go unchecked.
  if (url.find('\0') != std::string_view::npos) {
    return ParseFailure(url, "invalid control character in URL");
  }
  const std::string text(url);
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), flags);
  if (rc != CURLUE_OK) return ParseFailure(url, curl_url_strerror(rc));
  return {};
}

// libcurl allocates the value and curl_free releases it, null included. A part that is absent or
// can't be read comes back as an empty string.
std::string Part(CURLU* handle, CURLUPart what, unsigned int flags = 0) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(handle, what, &value, flags) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

Result<UrlParts> Parts(CURLU* handle, std::string_view url) {
  UrlParts parts;
  parts.url = Part(handle, CURLUPART_URL);
  if (parts.url.empty()) return ParseFailure(url, "out of memory");
  parts.scheme = Lower(Part(handle, CURLUPART_SCHEME));
  parts.host = Lower(Part(handle, CURLUPART_HOST));
  parts.port = Part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return parts;
}

// A decimal octet as the URL parser writes it: no sign, no leading zero.
bool IsOctet(std::string_view s) {
  // Three digits at most also keep the sum below from overflowing. "0" passes, "01" does not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

}  // namespace

Result<UrlParts> ParseUrl(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return ParseFailure(url, "out of memory");
  if (auto set = Set(handle.get(), url, kAnyScheme); !set) return set.failure();
  return Parts(handle.get(), url);
}

Result<UrlParts> ResolveUrl(std::string_view base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return ParseFailure(reference, "out of memory");
  if (auto set = Set(handle.get(), base, kAnyScheme); !set) return set.failure();
  // The flags libcurl itself resolves a Location with.
  if (auto set = Set(handle.get(), reference, kAnyScheme | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      !set) {
    return set.failure();
  }
  return Parts(handle.get(), reference);
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoringAsciiCase(host, "localhost") || host == "[::1]") return true;
  // The parser writes every IPv4 form (127.1, 0x7f.0.0.1, 2130706433) dotted.
  if (!host.starts_with("127.")) return false;
  for (int octet = 0; octet < 4; ++octet) {
    const auto dot = host.find('.');
    if (!IsOctet(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return octet == 3;
    host.remove_prefix(dot + 1);
  }
  return false;
}

Transport TransportOf(const UrlParts& url) {
  if (url.scheme == "https") return Transport::kTls;
  if (url.scheme != "http") return Transport::kOther;
  return IsLoopbackHost(url.host) ? Transport::kPlainLoopback : Transport::kPlainRemote;
}

}  // namespace hollenby
