// Which redirects a request may follow. None leads off https, except that a
// request sent by plain http to the loopback address may stay on loopback;
// a request that carries a secret in its body also keeps to the scheme,
// host and port it was first sent to, so that the secret reaches no one new.
#pragma once

#include <string_view>

#include "config/endpoint_url.h"
#include "core/result.h"

namespace hollenby {

// A redirect from `current` (the URL of the answer that redirects; `first`
// is where the request began) to `location`. The failure reads like
// `redirect to "URL" refused: reason`.
Result<void> CheckRedirect(const UrlParts& first, std::string_view current,
                           std::string_view location, bool keepOrigin);

}  // namespace hollenby
