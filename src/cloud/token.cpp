#include "cloud/token.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "cloud/percent_encoding.h"
#include "core/ascii.h"
#include "core/log_catalogue.h"
#include "core/metrics.h"

namespace hollenby {

namespace {

constexpr auto kRefreshMargin = std::chrono::seconds(30);
constexpr auto kTokenTimeout = std::chrono::seconds(10);
constexpr long kTokenRedirects = 10;
// How long a failed request answers the callers that come after it.
constexpr auto kFailureRemembered = std::chrono::seconds(1);
// The endpoint's lifetime is cut by this much; see the expiry rule.
constexpr std::int64_t kLifetimeCut = 3540;
// Keeps now + lifetime far inside the clock's range whatever the endpoint says.
constexpr std::int64_t kLifetimeLimit = 10LL * 365 * 24 * 3600;

// The separator depends on what is already in out, so pairs must go in one after another into a
// body that starts empty. A value "a b&c" comes out as "a+b%26c" and cannot open a pair of its
// own.
void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  AppendPercentEncoded(out, key, Space::kPlus);
  out.push_back('=');
  AppendPercentEncoded(out, value, Space::kPlus);
}

// A field that the answer leaves out, or sets to null, keeps its default: an empty token, a
// lifetime of 0.
struct tokenResponse {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
};

// Reads the first JSON value of a token answer straight into tokenResponse.
// A key names a field exactly or, failing that, without regard to case; an
// exact key wins over a case-folded one wherever they stand.
class TokenReader {
 public:
  using json = nlohmann::json;

  explicit TokenReader(tokenResponse& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() { return true; }  // null leaves a field as it is
  bool boolean(bool) { return Other("bool"); }
  bool number_integer(json::number_integer_t v) { return Integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The cast below would turn a value above the signed maximum into a negative one. Under
    // expires_in such a value gets its own message; elsewhere it is treated like any other number.
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return depth_ == 1 && field_ == Field::kExpiresIn ? Fail("number out of range", "integer")
                                                        : Other("number");
    }
    return Integer(static_cast<std::int64_t>(v));
  }
  // A number written with a fraction or an exponent arrives here, so an expires_in of 3600.0 is
  // refused, not rounded.
  bool number_float(json::number_float_t, const json::string_t&) { return Other("number"); }
  bool string(json::string_t& v) {
    if (depth_ == 1 && field_ == Field::kAccessToken) {
      // Returns true even when Take says no: a key that loses to an exact one is skipped and the
      // parse goes on.
      if (Take(Field::kAccessToken)) out_.AccessToken = std::move(v);
      return true;
    }
    return Other("string");
  }
  bool binary(json::binary_t&) { return Other("binary"); }
  bool start_object(std::size_t) {
    // The outermost object is the answer itself. It bypasses Open, because Other refuses whatever
    // else stands at depth 0.
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return Open("object");
  }
  bool key(json::string_t& k) {
    // Keys of nested objects leave field_ alone. Their values are kept out by the depth tests: in
    // {"x":{"expires_in":5}} the 5 arrives at depth 2 and is ignored.
    if (depth_ != 1) return true;
    field_ = Field::kNone;
    exact_ = true;
    if (k == "access_token") {
      field_ = Field::kAccessToken;
    } else if (k == "expires_in") {
      field_ = Field::kExpiresIn;
    } else if (EqualsIgnoringAsciiCase(k, "access_token")) {
      field_ = Field::kAccessToken;
      exact_ = false;
    } else if (EqualsIgnoringAsciiCase(k, "expires_in")) {
      field_ = Field::kExpiresIn;
      exact_ = false;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

 private:
  enum class Field { kNone, kAccessToken, kExpiresIn };

  // Returning false is what makes the parser stop; the text waits in error_ for
  // decodeTokenResponse.
  bool Fail(std::string_view what, std::string_view type) {
    error_ = "json: cannot unmarshal ";
    error_.append(what).append(" into field \"");
    error_.append(field_ == Field::kAccessToken ? "access_token" : "expires_in");
    error_.append("\" of type ").append(type);
    return false;
  }

  // A value other than the one its field takes, or anything at the top.
  bool Other(std::string_view what) {
    if (depth_ == 0) {
      error_ = "json: cannot unmarshal ";
      error_.append(what).append(" into the token response object");
      return false;
    }
    if (depth_ == 1 && field_ != Field::kNone) {
      return Fail(what, field_ == Field::kAccessToken ? "string" : "integer");
    }
    return true;
  }

  // Depth grows only for a container that Other let pass, which below the top means one under a
  // key that names no field.
  bool Open(std::string_view what) {
    if (!Other(what)) return false;
    ++depth_;
    return true;
  }

  bool Integer(std::int64_t v) {
    if (depth_ == 1 && field_ == Field::kExpiresIn) {
      if (Take(Field::kExpiresIn)) out_.ExpiresIn = v;
      return true;
    }
    return Other("number");
  }

  // Whether the value at hand may set the field.
  bool Take(Field f) {
    // With "Access_Token":"a" and "access_token":"b" the result is b in either order. Among keys
    // of the same kind the last one wins. Null never gets here, so an exact key holding null does
    // not shut out a case-folded one.
    bool& exactSeen = f == Field::kAccessToken ? exactToken_ : exactExpires_;
    if (exact_) {
      exactSeen = true;
      return true;
    }
    return !exactSeen;
  }

  tokenResponse& out_;
  std::string error_;
  int depth_ = 0;
  Field field_ = Field::kNone;
  bool exact_ = true;
  bool exactToken_ = false;
  bool exactExpires_ = false;
};

Result<tokenResponse> decodeTokenResponse(std::string_view body) {
  tokenResponse out;
  TokenReader reader(out);
  // Not strict: what follows the first value is left unread.
  bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                      nlohmann::json::input_format_t::json, false);
  if (!ok) return Failure{reader.error().empty() ? std::string("invalid JSON") : reader.error()};
  return out;
}

}  // namespace

std::string TokenRequestBody(const ConnectConfig& connect) {
  std::string body;
  // Encoding turns one byte into three at most, and the fixed names and signs take 62 bytes with a
  // scope, so the body grows without reallocating.
  body.reserve(64 +
               3 * (connect.ClientId.size() + connect.ClientSecret.size() + connect.Scope.size()));
  AppendPair(body, "client_id", connect.ClientId);
  AppendPair(body, "client_secret", connect.ClientSecret);
  AppendPair(body, "grant_type", "client_credentials");
  if (!connect.Scope.empty()) AppendPair(body, "scope", connect.Scope);
  return body;
}

asio::awaitable<void> ForgetRefusedToken(TokenCache& cache, std::string_view authorization) {
  auto guard = co_await cache.TokenMu.Lock();
  // The space before the token makes the match cover the whole token: a cached "bc" does not match
  // a header ending in "abc". Only the expiry is reset; the token text stays in the cache until a
  // fetch replaces it.
  if (cache.BearerToken.empty() || authorization.ends_with(" " + cache.BearerToken)) {
    cache.Expiry = {};
  }
}

namespace {

// One request to the token endpoint; the caller holds TokenMu.
asio::awaitable<Result<void>> fetchToken(const ConnectConfig& connect, TokenCache& cache,
                                         CloudClient& client, const SteadyNow& now) {
  if (auto formed = CheckRequestUrl(connect.TokenUrl); !formed) {
    ProcessMetrics().TokenFailed();
    say::CreateTokenRequestFailed(formed.failure());
    co_return formed.failure();
  }
  HttpRequest request;
  request.url = connect.TokenUrl;
  request.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
  request.body = TokenRequestBody(connect);
  request.timeout = kTokenTimeout;
  request.maxRedirects = kTokenRedirects;
  // The body carries the client secret: a redirect may move it along the
  // endpoint's own paths, never to another host.
  request.redirectsKeepOrigin = true;

  Result<HttpResponse> response = co_await client.Post(std::move(request));
  Metrics& metrics = ProcessMetrics();
  if (!response) {
    metrics.TokenFailed();
    say::TokenRequestFailed(response.failure());
    co_return response.failure();
  }
  if (response->status != 200) {
    metrics.TokenFailed();
    say::TokenEndpointReturned(response->statusText, {response->body, response->bodyLength});
    co_return Failure{"token endpoint returned " + response->statusText};
  }
  Result<tokenResponse> decoded = decodeTokenResponse(response->body);
  if (!decoded) {
    metrics.TokenFailed();
    say::DecodeTokenResponseFailed(decoded.failure());
    co_return decoded.failure();
  }
  std::int64_t lifetime = std::clamp(decoded->ExpiresIn, -kLifetimeLimit, kLifetimeLimit);
  cache.BearerToken = std::move(decoded->AccessToken);
  cache.Expiry = now() + std::chrono::seconds(lifetime - kLifetimeCut);
  metrics.TokenFetched(std::chrono::system_clock::now() + std::chrono::seconds(lifetime));
  co_return Result<void>{};
}

}  // namespace

TokenGrant GrantOf(const ConnectConfig& connect) {
  return {connect.ClientId, connect.ClientSecret, connect.Scope, connect.TokenUrl};
}

asio::awaitable<Result<void>> EnsureValidToken(const ConnectConfig& connect, TokenCache& cache,
                                               CloudClient& client, SteadyNow now) {
  const auto arrived = now();
  auto guard = co_await cache.TokenMu.Lock();
  if (TokenGrant grant = GrantOf(connect); !(grant == cache.Grant)) {
    if (!cache.BearerToken.empty()) ProcessMetrics().tokenExpiresAtUnix.Set(0);
    cache.BearerToken.clear();
    cache.Expiry = {};
    cache.LastFailure.reset();
    cache.Grant = std::move(grant);
  }
  if (!cache.BearerToken.empty() && cache.Expiry - now() > kRefreshMargin) co_return Result<void>{};
  // A request that failed while this caller waited for the lock, or just
  // before it came, is its answer too: a stalled or refusing endpoint costs
  // one wait and one request for all of them, not one each in turn.
  if (cache.LastFailure && arrived < cache.FailedAt + kFailureRemembered) {
    co_return *cache.LastFailure;
  }
  Result<void> fetched = co_await fetchToken(connect, cache, client, now);
  if (fetched) {
    cache.LastFailure.reset();
  } else {
    cache.LastFailure = fetched.failure();
    cache.FailedAt = now();
  }
  co_return fetched;
}

}  // namespace hollenby
