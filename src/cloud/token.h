// The process-wide bearer token, fetched from the token endpoint with the
// OAuth 2.0 client-credentials grant and cached by the cloud side.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_client.h"
#include "config/config.h"
#include "core/async_mutex.h"
#include "core/result.h"

namespace hollenby {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The body of the token request, application/x-www-form-urlencoded.
std::string TokenRequestBody(const ConnectConfig& connect);

// What a token is asked for with: a token or a failure had under other
// credentials or from another endpoint does not answer for these.
struct TokenGrant {
  std::string ClientId;
  std::string ClientSecret;
  std::string Scope;
  std::string TokenUrl;
  bool operator==(const TokenGrant&) const = default;
};
TokenGrant GrantOf(const ConnectConfig& connect);

// The cached token, and the failure of the latest request for one while it
// is remembered, both under Grant. All fields are guarded by TokenMu.
struct TokenCache {
  TokenGrant Grant;
  std::string BearerToken;
  std::chrono::steady_clock::time_point Expiry{};
  std::optional<Failure> LastFailure;
  std::chrono::steady_clock::time_point FailedAt{};
  AsyncMutex TokenMu;
};

// Returns none when BearerToken holds a token to use. Holds TokenMu for the
// whole exchange, so one request is in flight at a time; on failure the
// cached token is kept. A failed request answers, without a request of their
// own, every caller that arrived while it was under way or within a second
// after it failed; its log line is written once. `now` is the clock the
// cache is judged by (taken by value: the coroutine may outlive the caller's
// temporaries). A cache held under another grant than `connect`'s is
// dropped first: a reload may have changed the credentials.
// A token the data endpoint refused (401) is dropped, so that the next
// EnsureValidToken fetches a new one; unless the cache holds another by now.
// `authorization`: the header the refused request carried.
asio::awaitable<void> ForgetRefusedToken(TokenCache& cache, std::string_view authorization);

asio::awaitable<Result<void>> EnsureValidToken(const ConnectConfig& connect, TokenCache& cache,
                                               CloudClient& client,
                                               SteadyNow now = std::chrono::steady_clock::now);

}  // namespace hollenby
