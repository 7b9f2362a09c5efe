// The addresses the gateway may send its requests to: https anywhere, plain
// http only to this machine's loopback address, where the client secret,
// the token and the payloads cross no network. URLs are read with libcurl's
// parser, the one the HTTP client connects by, so that a check and the
// request it vouches for never disagree about the host.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace hollenby {

struct UrlParts {
  std::string url;     // as the HTTP client sends it
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv4 address dotted, an IPv6 one in brackets
  std::string port;    // the scheme's default when the URL names none
};

// An absolute URL of any scheme. The failure reads like `parse "URL": reason`.
Result<UrlParts> ParseUrl(std::string_view url);

// `reference` (absolute or relative, as a redirect's Location) resolved
// against the absolute URL `base`.
Result<UrlParts> ResolveUrl(std::string_view base, std::string_view reference);

// 127.0.0.0/8, ::1 or localhost.
bool IsLoopbackHost(std::string_view host);

enum class Transport {
  kTls,            // https
  kPlainLoopback,  // http to a loopback host
  kPlainRemote,    // http to any other host
  kOther,          // any other scheme
};

Transport TransportOf(const UrlParts& url);

}  // namespace hollenby
