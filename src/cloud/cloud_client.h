// The HTTPS client shared by every connection: libcurl's multi interface on a
// thread of its own. A coroutine awaits its own request; no io thread blocks
// on the network, and requests run side by side over kept-alive, reused
// (and, where the server offers it, HTTP/2-multiplexed) connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "result.h"

namespace hollenby {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  std::chrono::milliseconds timeout{0};  // whole exchange; 0: none
  long maxRedirects = 10;
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // code and reason phrase, "204 No Content"
  std::string body;
};

class CloudClient {
 public:
  // caFile: PEM bundle to verify servers against; empty for the system's roots.
  explicit CloudClient(std::string caFile);
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // POSTs the request; resumes the awaiting coroutine on its own executor.
  // A failure carries curl's message (transport failure, time-out, bad URL).
  asio::awaitable<Result<HttpResponse>> Post(HttpRequest request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollenby
