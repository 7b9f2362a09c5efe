/*
 * Each range of the batch is sent as one POST, and the HTTP status decides whether it is settled,
 * halved and sent again in parts, or left to wait. Ranges are worked through from left to right by
 * a recursive coroutine that writes into one shared result, so what is settled is always a prefix
 * of the batch. The first range that must wait ends the whole run, and the caller gets the prefix
 * reached so far with the reason for stopping.
 */
#include "queue/batch_upload.h"

#include <curl/curl.h>

#include <charconv>
#include <utility>

#include "cloud/upload.h"
#include "core/log_catalogue.h"
#include "core/metrics.h"

namespace hollenby {

namespace {

// What the service's answer means for the events of a request.
enum class Verdict : std::uint8_t {
  kDelivered,
  kAlreadyStored,  // 409 to a request sent before without an answer
  kSplit,          // refused: the batch is halved to find the events at fault
  kRefuseAll,      // refused for the stream as a whole: every event goes
  kRetry,          // transient: the whole rest is tried again later
  kRetryUnsure,    // as kRetry, but the service may have stored it
  kRefreshToken,   // 401: a new token, once
};

// The order of the tests matters: 409, 403, 404, 408 and 429 have to be caught before the general
// 4xx line would split them. A 409 with no earlier unanswered request does reach that line and
// gives kSplit. A status below 400 that is not named, such as 302, ends as kRetry.
Verdict Judge(long code, bool sentBeforeUnanswered, bool tokenRefreshed) {
  if (code == 200 || code == 204) return Verdict::kDelivered;
  if (code == 401) return tokenRefreshed ? Verdict::kRetry : Verdict::kRefreshToken;
  if (code == 409 && sentBeforeUnanswered) return Verdict::kAlreadyStored;
  if (code == 403 || code == 404) return Verdict::kRefuseAll;
  if (code == 408 || code == 429) return Verdict::kRetry;
  // A gateway in front of the service may give up after the service stored it.
  if (code >= 500) return Verdict::kRetryUnsure;
  if (code >= 400) return Verdict::kSplit;
  return Verdict::kRetry;
}

UploadFailure FailureClass(long code) {
  return code >= 500   ? UploadFailure::kStatus5xx
         : code >= 400 ? UploadFailure::kStatus4xx
                       : UploadFailure::kStatus3xx;
}

// Serves one batch: Upload fills result_, then Take moves it out, so Take is called once and last.
class BatchSender {
 public:
  BatchSender(CloudSide cloud, const Batch& batch)
      : cloud_(cloud),
        settings_(cloud.settings ? cloud.settings->Current() : nullptr),
        connect_(settings_ ? *settings_ : cloud.connect),
        batch_(batch) {}

  // Settles events[from, to) or stops at the first range that must wait;
  // whether it settled them all.
  asio::awaitable<bool> Upload(std::size_t from, std::size_t to) {
    // Kept per call, so each half of a split may renew the token once. A second 401 for the same
    // range becomes kRetry, which keeps the loop from running on.
    bool tokenRefreshed = false;
    for (;;) {
      if (auto valid = co_await EnsureValidToken(connect_, cloud_.token, cloud_.client); !valid) {
        // A failed try, as one that got no answer.
        ProcessMetrics().UploadFailed(UploadFailure::kTransport);
        co_return Wait(fmt::format("no token: {}", Untrusted{valid.failure().message}), {}, false,
                       true);
      }
      std::string json = BatchBody(batch_.events, from, to);
      // Measured before json is moved from; the metric takes it beside the size of the body as
      // sent.
      const std::size_t bodyBytes = json.size();
      HttpRequest request =
          co_await DataRequest(connect_, cloud_.token, batch_.streamKey, std::move(json));
      if (auto formed = CheckRequestUrl(request.url); !formed) {
        say::ErrorCreatingRequest(formed.failure());
        ProcessMetrics().UploadFailed(UploadFailure::kTransport);
        // Nothing was sent, so the events are not marked as possibly stored.
        co_return Wait(fmt::format("{}", Untrusted{formed.failure().message}), {}, false);
      }
      // Copied before the request is moved into Post. This relies on DataRequest adding the
      // token's header last.
      const std::string usedToken = request.headers.back();
      Metrics& metrics = ProcessMetrics();
      metrics.UploadSent(bodyBytes, request.body.size());
      const auto started = std::chrono::steady_clock::now();
      Result<HttpResponse> response = co_await cloud_.client.Post(std::move(request));
      metrics.uploadSeconds.Observe(std::chrono::steady_clock::now() - started);
      if (!response) {
        metrics.UploadFailed(UploadFailure::kTransport);
        // The request may have arrived although its answer did not, hence unanswered as well as
        // noAnswer.
        co_return Wait(fmt::format("{}", Untrusted{response.failure().message}), {}, true, true);
      }
      const long code = response->status;
      const std::string& status = response->statusText;
      const say::CutBody body{response->body, response->bodyLength};
      // A request the client sent twice may have been stored the first time.
      const Verdict verdict =
          Judge(code, batch_.sentBeforeUnanswered || response->resent, tokenRefreshed);
      switch (verdict) {
        case Verdict::kDelivered:
          for (std::size_t i = from; i < to; ++i) {
            metrics.UploadDelivered();
            say::SentToAveva(status, batch_.events[i].payload);
          }
          co_return Settle(to);
        case Verdict::kAlreadyStored:
          for (std::size_t i = from; i < to; ++i) metrics.UploadDelivered();
          say::AlreadyStored(to - from, batch_.streamKey, status);
          co_return Settle(to);
        case Verdict::kRefreshToken:
          tokenRefreshed = true;
          co_await ForgetRefusedToken(cloud_.token, usedToken);
          continue;
        case Verdict::kRetry:
        case Verdict::kRetryUnsure:
          metrics.UploadFailed(FailureClass(code));
          co_return Wait(fmt::format("HTTP Status: {} | Response: {}", say::CutText{status}, body),
                         ParseRetryAfter(response->retryAfter, std::chrono::system_clock::now()),
                         verdict == Verdict::kRetryUnsure);
        case Verdict::kSplit:
          if (to - from > 1) {
            // With five events, [0, 5) gives middle 2 and the halves [0, 2) and [2, 5). A range of
            // two or more never yields an empty half, so the recursion ends at single events.
            const std::size_t middle = from + (to - from) / 2;
            // The second half is not sent while the first must wait: settled can only describe a
            // prefix, so a gap could not be reported.
            if (!co_await Upload(from, middle)) co_return false;
            co_return co_await Upload(middle, to);
          }
          // A message its publisher sent again, found stored by itself: the
          // first copy got there.
          if (code == 409 && batch_.events[from].resent) {
            metrics.UploadDelivered();
            say::ResentAlreadyStored(batch_.streamKey, status);
            co_return Settle(to);
          }
          [[fallthrough]];
        case Verdict::kRefuseAll:
          for (std::size_t i = from; i < to; ++i) Refuse(i, code, status, body);
          co_return Settle(to);
      }
    }
  }

  BatchResult Take() { return std::move(result_); }

 private:
  // Takes an index into the batch, not a count; everything before the range was settled by earlier
  // calls.
  bool Settle(std::size_t to) {
    result_.settled = to;
    return true;
  }

  // Leaves settled and refused alone, so the progress of earlier ranges survives a later failure.
  bool Wait(std::string failure, std::optional<std::chrono::seconds> retryAfter, bool unanswered,
            bool noAnswer = false) {
    result_.failure = std::move(failure);
    result_.retryAfter = retryAfter;
    result_.unanswered = unanswered;
    result_.noAnswer = noAnswer;
    return false;
  }

  void Refuse(std::size_t i, long code, const std::string& status, say::CutBody body) {
    ProcessMetrics().UploadFailed(FailureClass(code));
    const std::string_view payload = batch_.events[i].payload;
    const ConnectConfig& c = connect_;
    if (code == 404) {
      say::StreamNotFound(c.TenantId, c.NamespaceId, c.StreamId, status, body, payload);
    } else {
      say::FailedToSend(status, body, payload);
    }
    // The index is into the whole batch, not the range, and the status is copied because the
    // response ends with its Upload call.
    result_.refused.push_back({i, status});
  }

  CloudSide cloud_;
  std::shared_ptr<const ConnectConfig> settings_;  // holds connect_ when given
  // Must stay declared after settings_: members are initialised in declaration order, and this one
  // is bound to what settings_ points at.
  const ConnectConfig& connect_;
  const Batch& batch_;
  BatchResult result_;
};

}  // namespace

std::string BatchBody(const std::vector<StoredEvent>& events, std::size_t from, std::size_t to) {
  // Two brackets and one byte per event for commas, one more than needed: three payloads of 10
  // bytes reserve 35 and fill 34.
  std::size_t size = 2 + (to - from);
  for (std::size_t i = from; i < to; ++i) size += events[i].payload.size();
  std::string body;
  body.reserve(size);
  body.push_back('[');
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) body.push_back(',');
    body.append(events[i].payload);
  }
  body.push_back(']');
  return body;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Only a value that is a number to its end counts as seconds: "120" gives 120, "-5" gives none,
  // and "12abc" goes on to the date parser.
  if (ec == std::errc() && end == value.data() + value.size()) {
    if (seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  // curl_getdate needs a terminated string, which a string_view does not promise.
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const auto delta = std::chrono::system_clock::from_time_t(when) - now;
  // Rounded up so that the wait does not end early: 1.2 seconds ahead gives 2, and a date already
  // past gives 0.
  return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(delta));
}

asio::awaitable<BatchResult> UploadBatch(CloudSide cloud, const Batch& batch) {
  BatchSender sender(cloud, batch);
  // The returned bool is not needed, since settled and failure carry the same news. The caller
  // must keep the batch alive until this finishes, as the sender only refers to it.
  co_await sender.Upload(0, batch.events.size());
  co_return sender.Take();
}

}  // namespace hollenby
