// The HTTPS client shared by every connection: libcurl's multi interface on a
// thread of its own. A coroutine awaits its own request; no io thread blocks
// on the network, and requests run side by side over kept-alive, reused
// (and, where the server offers it, HTTP/2-multiplexed) connections.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hollenby {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;      // "Name: value"
  std::string body;                      // sent with POST
  std::chrono::milliseconds timeout{0};  // whole exchange, redirects included; 0: none
  long maxRedirects = 10;
  // Redirects never leave https (see cloud/redirects.h); with this set they
  // also keep to the scheme, host and port of `url`: for a body that carries
  // a secret.
  bool redirectsKeepOrigin = false;
};

// The most of a response body a response keeps. The rest is read and
// dropped, so that the connection stays usable for the next request while a
// huge answer (a proxy's error page, a hostile endpoint) costs no memory.
inline constexpr std::size_t kMaxKeptBody = 64 * 1024;

struct HttpResponse {
  long status = 0;
  std::string statusText;        // code and reason phrase, "204 No Content"
  std::string body;              // the first kMaxKeptBody bytes of the body
  std::uint64_t bodyLength = 0;  // the whole body's length
  std::string retryAfter;        // the Retry-After header's value, if any
  // Sent a second time, after the first connection failed under it: the
  // server may have taken the first one too.
  bool resent = false;
};

// Succeeds when the URL can be sent at all: it parses and names a scheme and
// a host. The failure reads like `parse "URL": reason`.
Result<void> CheckRequestUrl(std::string_view url);

// "204 No Content": the server's own phrase when it sent one (HTTP/1.x),
// otherwise the standard phrase of the code (HTTP/2 has none on the wire).
std::string StatusText(long status, std::string_view phrase);

class CloudClient {
 public:
  // caFile: PEM bundle to verify servers against; empty for the system's roots.
  // caFileNote: added to the failure of a transfer that could not read caFile
  // (where else it was looked for).
  explicit CloudClient(std::string caFile, std::string caFileNote = {});
  // Fails every transfer still in flight and stops the client's thread.
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // From any thread: the CA file (and its note) for the connections made
  // from now on; a connection already open keeps the one it was made with.
  void SetCaFile(std::string caFile, std::string caFileNote = {});

  // POSTs the request; resumes the awaiting coroutine on its own executor.
  // A failure carries curl's message (transport failure, time-out, bad URL,
  // a header that is not one line) or names the redirect it refused. The
  // request goes by plain http only to a loopback host, and never by way of
  // a proxy to a loopback host. Cancelling the awaiting operation (for
  // example with an `||` time-out) abandons the transfer.
  asio::awaitable<Result<HttpResponse>> Post(HttpRequest request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollenby
