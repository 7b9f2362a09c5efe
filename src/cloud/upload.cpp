#include "cloud/upload.h"

#include <chrono>
#include <utility>

#include "cloud/token.h"
#include "host/log.h"

namespace hollenby {

namespace {

// A service that takes the request and never answers would otherwise hold
// the uploading connection for good.
constexpr auto kDataTimeout = std::chrono::seconds(30);

constexpr std::string_view kAuthorization = "Authorization: Bearer ";

void AppendSegment(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string StreamDataUrl(const ConnectConfig& connect, std::string_view streamKey) {
  std::string_view base = connect.BaseUrl.empty() ? std::string_view(kDefaultBaseUrl)
                                                  : std::string_view(connect.BaseUrl);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + 48 +
              3 * (connect.TenantId.size() + connect.NamespaceId.size() + streamKey.size()));
  url.append(base).append("/api/v1/Tenants/");
  AppendSegment(url, connect.TenantId);
  url.append("/Namespaces/");
  AppendSegment(url, connect.NamespaceId);
  url.append("/Streams/");
  AppendSegment(url, streamKey);
  url.append("/Data");
  return url;
}

asio::awaitable<void> SendToAveva(ConnectConfig& connect, CloudClient& client,
                                  std::span<const std::uint8_t> payload,
                                  std::string_view streamKey) {
  if (auto token = co_await EnsureValidToken(connect, client); !token) {
    LogLine(" Failed to get token:", token.failure());
  }

  HttpRequest request;
  request.url = StreamDataUrl(connect, streamKey);
  if (auto formed = CheckRequestUrl(request.url); !formed) {
    LogLine("Error creating request:", formed.failure());
    co_return;
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  request.body.reserve(text.size() + 2);
  request.body.push_back('[');
  request.body.append(text);
  request.body.push_back(']');
  request.headers.reserve(2);
  request.headers.emplace_back("Content-Type: application/json");
  {
    auto guard = co_await connect.TokenMu.Lock();
    std::string authorization;
    authorization.reserve(kAuthorization.size() + connect.BearerToken.size());
    authorization.append(kAuthorization).append(connect.BearerToken);
    request.headers.push_back(std::move(authorization));
  }
  request.timeout = kDataTimeout;

  Result<HttpResponse> response = co_await client.Post(std::move(request));
  if (!response) {
    LogLine("Error sending to AVEVA:", response.failure());
    co_return;
  }
  const std::string& status = response->statusText;
  switch (response->status) {
    case 200:
    case 204:
      LogMessage(" Sent to AVEVA | HTTP Status: %s | Payload: %s\n", status, text);
      break;
    case 401:
      LogMessage("Unauthorized. Check client credentials or token. HTTP Status: %s | Payload: %s\n",
                 status, text);
      break;
    case 404:
      LogMessage(" Stream not found: %s/%s/%s | HTTP Status: %s | Response: %s | Payload: %s\n",
                 connect.TenantId, connect.NamespaceId, connect.StreamId, status, response->body,
                 text);
      break;
    default:
      LogMessage(" Failed to send to AVEVA | HTTP Status: %s | Response: %s | Payload: %s\n",
                 status, response->body, text);
      break;
  }
}

}  // namespace hollenby
