/*
 * Wraps one payload in a JSON array, posts it to the stream's data endpoint and turns the outcome
 * into counters and log output. SendToAveva drives the steps in order: it asks for a valid token,
 * has DataRequest build the request, checks the address, posts, and sorts the reply by its status.
 * The token cache is shared state, so the token is read under the cache's own lock.
 */
#include "cloud/upload.h"

#include <chrono>
#include <utility>

#include "cloud/gzip_body.h"
#include "cloud/percent_encoding.h"
#include "cloud/token.h"
#include "core/log_catalogue.h"
#include "core/metrics.h"

namespace hollenby {

namespace {

// A service that takes the request and never answers would otherwise hold
// the uploading connection for good.
constexpr auto kDataTimeout = std::chrono::seconds(30);

constexpr std::string_view kAuthorization = "Authorization: Bearer ";

}  // namespace

std::string StreamDataUrl(const ConnectConfig& connect, std::string_view streamKey) {
  std::string_view base = connect.BaseUrl.empty() ? std::string_view(kDefaultBaseUrl)
                                                  : std::string_view(connect.BaseUrl);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  // Percent-encoding turns one byte into at most three characters, hence the factor 3. The fixed
  // path parts add up to 42 characters, which the 48 covers.
  url.reserve(base.size() + 48 +
              3 * (connect.TenantId.size() + connect.NamespaceId.size() + streamKey.size()));
  url.append(base).append("/api/v1/Tenants/");
  AppendPathSegment(url, connect.TenantId);
  url.append("/Namespaces/");
  AppendPathSegment(url, connect.NamespaceId);
  url.append("/Streams/");
  AppendPathSegment(url, streamKey);
  url.append("/Data");
  return url;
}

asio::awaitable<HttpRequest> DataRequest(const ConnectConfig& connect, TokenCache& token,
                                         std::string_view streamKey, std::string body) {
  HttpRequest request;
  request.url = StreamDataUrl(connect, streamKey);
  request.headers.reserve(3);
  request.headers.emplace_back("Content-Type: application/json");
  if (connect.Compression == BodyCompression::kGzip && body.size() >= kGzipFromBytes) {
    // Without a compressor the body goes as it is: the service takes both.
    if (auto gzipped = GzipBody(body)) {
      body = std::move(*gzipped);
      request.headers.emplace_back("Content-Encoding: gzip");
    }
  }
  request.body = std::move(body);
  {
    // The lock is held only while the token is copied into the header, so a writer that takes the
    // same lock cannot change the string between the size and the append.
    auto guard = co_await token.TokenMu.Lock();
    std::string authorization;
    authorization.reserve(kAuthorization.size() + token.BearerToken.size());
    authorization.append(kAuthorization).append(token.BearerToken);
    request.headers.push_back(std::move(authorization));
  }
  request.timeout = kDataTimeout;
  co_return request;
}

asio::awaitable<void> SendToAveva(const ConnectConfig& connect, TokenCache& token,
                                  CloudClient& client, std::span<const std::uint8_t> payload,
                                  std::string_view streamKey) {
  Metrics& metrics = ProcessMetrics();
  const auto started = std::chrono::steady_clock::now();
  // A token failure is logged but does not end the upload: the request still goes out with
  // whatever token the cache holds.
  if (auto valid = co_await EnsureValidToken(connect, token, client); !valid) {
    say::FailedToGetToken(valid.failure());
  }

  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::string json;
  json.reserve(text.size() + 2);
  json.push_back('[');
  json.append(text);
  json.push_back(']');
  // Taken before the body is moved away and perhaps compressed. A 7-byte payload gives 9 here,
  // brackets included.
  const std::size_t bodyBytes = json.size();
  HttpRequest request = co_await DataRequest(connect, token, streamKey, std::move(json));
  if (auto formed = CheckRequestUrl(request.url); !formed) {
    metrics.UploadFailed(UploadFailure::kTransport);
    say::ErrorCreatingRequest(formed.failure());
    co_return;
  }
  // Has to come before the Post, which is given the request by move. A request refused for its URL
  // is not counted as sent.
  metrics.UploadSent(bodyBytes, request.body.size());

  Result<HttpResponse> response = co_await client.Post(std::move(request));
  // Counted before the line is written: whoever reads the line and then the
  // counters finds them agree.
  metrics.uploadSeconds.Observe(std::chrono::steady_clock::now() - started);
  if (!response) {
    metrics.UploadFailed(UploadFailure::kTransport);
    say::ErrorSendingToAveva(response.failure());
    co_return;
  }
  const int code = response->status;
  if (code == 200 || code == 204) {
    metrics.UploadDelivered();
  } else {
    // 503 counts as 5xx and 404 as 4xx; whatever is below 400 and neither 200 nor 204 falls into
    // the last group.
    metrics.UploadFailed(code >= 500   ? UploadFailure::kStatus5xx
                         : code >= 400 ? UploadFailure::kStatus4xx
                                       : UploadFailure::kStatus3xx);
  }
  const std::string& status = response->statusText;
  const say::CutBody body{response->body, response->bodyLength};
  switch (code) {
    case 200:
    case 204:
      say::SentToAveva(status, text);
      break;
    case 401:
      say::Unauthorized(status, text);
      break;
    case 404:
      say::StreamNotFound(connect.TenantId, connect.NamespaceId, connect.StreamId, status, body,
                          text);
      break;
    default:
      say::FailedToSend(status, body, text);
      break;
  }
}

}  // namespace hollenby
