/*
 * Resolves a Location against the URL that answered, then judges the target by its transport,
 * measured against where the request began, and, if asked, by its origin. A refusal quotes the
 * resolved URL, or the raw location when that did not resolve.
 */
#include "cloud/redirects.h"

#include <string>

namespace hollenby {

namespace {

Failure Refused(std::string_view url, std::string_view reason) {
  std::string message = "redirect to \"";
  message.append(url).append("\" refused: ").append(reason);
  return Failure{std::move(message)};
}

}  // namespace

Result<void> CheckRedirect(const UrlParts& first, std::string_view current,
                           std::string_view location, bool keepOrigin) {
  auto target = ResolveUrl(current, location);
  if (!target) return Refused(location, target.failure().message);
  switch (TransportOf(*target)) {
    case Transport::kTls:
      break;
    case Transport::kPlainLoopback:
      // The first URL decides, not the current one: a request begun on https cannot step down to
      // plain loopback, while one begun on loopback may move to https unless keepOrigin holds it.
      if (TransportOf(first) != Transport::kPlainLoopback) return Refused(target->url, "not https");
      break;
    case Transport::kPlainRemote:
      return Refused(target->url, TransportOf(first) == Transport::kPlainLoopback
                                      ? "plain http beyond the loopback address"
                                      : "not https");
    case Transport::kOther:
      return Refused(target->url, "not https");
  }
  if (keepOrigin && (target->scheme != first.scheme || target->host != first.host ||
                     target->port != first.port)) {
    return Refused(target->url, "another scheme, host or port than the request's");
  }
  return {};
}

}  // namespace hollenby
