#include "cloud/cloud_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "cloud/redirects.h"
#include "config/endpoint_url.h"
#include "core/ascii.h"

namespace hollenby {

namespace {

// Easy handles kept for reuse. Each holds its buffers (some 80 KB), and
// making one is cheap: a burst's extra handles go once it is over.
constexpr std::size_t kIdleHandles = 4;
constexpr int kPollMs = 1000;  // curl shortens it to its own timers

struct Phrase {
  long status;
  std::string_view text;
};

constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view StandardPhrase(long status) {
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  return {};
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback hosts are never reached through a proxy: the proxy would receive
// the client secret and the token, in clear text from a plain-http endpoint,
// and could not reach this machine's loopback address anyway. curl checks the
// list for every connection, redirects included. Set, it replaces curl's own
// reading of NO_PROXY, so the variable's entries are added; after the
// loopback ones, since curl stops reading at an entry that no comma follows.
std::string NoProxyHosts() {
  const char* fromEnvironment = std::getenv("no_proxy");
  if (fromEnvironment == nullptr) fromEnvironment = std::getenv("NO_PROXY");
  const std::string_view entries = fromEnvironment ? fromEnvironment : "";
  if (entries == "*") return "*";
  std::string hosts = "localhost,127.0.0.0/8,::1";
  if (!entries.empty()) hosts.append(",").append(entries);
  return hosts;
}

// One request from submission to completion; lives on the client's thread
// once submitted.
struct Transfer {
  explicit Transfer(HttpRequest r) : request(std::move(r)) {}
  virtual ~Transfer() { curl_slist_free_all(headers); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Called exactly once, from any thread.
  virtual void Complete(Result<HttpResponse> result) = 0;

  HttpRequest request;
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse response;
  std::string phrase;   // reason phrase of the latest status line
  long lastStatus = 0;  // code of the latest status line
  std::string refusal;  // why a redirect was not followed
  char error[CURL_ERROR_SIZE] = {};
  bool resent = false;  // sent once more, on a new connection
  int requestsStarted = 0;
};

template <class Handler>
struct TransferFor final : Transfer {
  TransferFor(Handler h, HttpRequest r) : Transfer(std::move(r)), handler(std::move(h)) {}

  void Complete(Result<HttpResponse> result) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

  Handler handler;
};

// What other threads hand to the client's thread. Shared with cancellation
// handlers, which may outlive the client.
struct Inbox {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the client is gone
  bool stopping = false;
  std::uint64_t nextId = 1;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
};

struct CancelTransfer {
  std::shared_ptr<Inbox> inbox;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t) const {
    std::lock_guard lock(inbox->mu);
    if (inbox->multi == nullptr || inbox->stopping) return;
    inbox->cancels.push_back(id);
    curl_multi_wakeup(inbox->multi);
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string& body = t->response.body;
  body.append(data, std::min(n, kMaxKeptBody - std::min(kMaxKeptBody, body.size())));
  t->response.bodyLength += n;
  return n;
}

std::string_view TrimHeaderValue(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

// Whether the URL is plain http to a loopback host. Every upload asks, and
// nearly all of them are https: those are told apart without parsing.
bool PlainLoopback(std::string_view url) {
  if (StartsWithIgnoringAsciiCase(url, "https://")) return false;
  auto parts = ParseUrl(url);
  return parts && TransportOf(*parts) == Transport::kPlainLoopback;
}

// Judged while the redirecting answer's headers arrive: a refused one ends
// the transfer before curl connects anywhere new.
bool MayFollow(Transfer* t, std::string_view location) {
  auto first = ParseUrl(t->request.url);
  if (!first) {
    t->refusal = "redirect refused: " + first.failure().message;
    return false;
  }
  char* current = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
  auto checked = CheckRedirect(*first, current ? current : t->request.url,
                               TrimHeaderValue(location), t->request.redirectsKeepOrigin);
  if (checked) return true;
  t->refusal = checked.failure().message;
  return false;
}

// libcurl sends a request again on its own when a reused connection dies
// before any answer: the server may have taken the first one.
int OnRequestStart(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->requestsStarted++ > 0 && t->lastStatus == 0) t->response.resent = true;
  return CURL_PREREQFUNC_OK;
}

// A status line starts each response (interim, redirect, proxy CONNECT and
// final alike); the last one seen is the final response's.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kLocation = "location:";
  if (t->lastStatus >= 300 && t->lastStatus < 400 && StartsWithIgnoringAsciiCase(line, kLocation)) {
    return MayFollow(t, line.substr(kLocation.size())) ? size * count : 0;
  }
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (StartsWithIgnoringAsciiCase(line, kRetryAfter)) {
    t->response.retryAfter = TrimHeaderValue(line.substr(kRetryAfter.size())).substr(0, 64);
    return size * count;
  }
  if (line.starts_with("HTTP/")) {
    t->response.body.clear();
    t->response.bodyLength = 0;
    t->response.retryAfter.clear();
    t->phrase.clear();
    t->lastStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);  // "204 No Content\r\n"
      for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        t->lastStatus = t->lastStatus * 10 + (rest[i] - '0');
      }
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) {
        std::string_view phrase = rest.substr(sp2 + 1);
        while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n' ||
                                   phrase.back() == ' ' || phrase.back() == '\t')) {
          phrase.remove_suffix(1);
        }
        t->phrase.assign(phrase);
      }
    }
  }
  return size * count;
}

std::string_view BadHeader(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      std::string_view name(h);
      return name.substr(0, name.find(':'));
    }
  }
  return {};
}

}  // namespace

Result<void> CheckRequestUrl(std::string_view url) {
  GlobalInit();
  auto fail = [&](std::string_view reason) {
    std::string message = "parse \"";
    message.append(url).append("\": ").append(reason);
    return Failure{std::move(message)};
  };
  if (url.find('\0') != std::string_view::npos) return fail("invalid control character in URL");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  char* host = nullptr;
  rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  bool hasHost = rc == CURLUE_OK && host != nullptr && host[0] != '\0';
  curl_free(host);
  if (!hasHost) return fail("missing host");
  return {};
}

namespace {

// libcurl 7.88 reports a stream error for some HTTP/2 exchanges whose answer
// arrived whole (a POST answered 204, for one). An answer with its final
// status and all of its body is an answer, whatever happened to the stream
// afterwards.
bool CompleteDespiteStreamError(CURL* easy, CURLcode code, long status, std::uint64_t bodyLength) {
  if (code != CURLE_HTTP2_STREAM || status < 200) return false;
  if (status == 204 || status == 304) return true;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 && bodyLength == static_cast<std::uint64_t>(length);
}

// A request that failed while being sent on a reused connection never reached
// the server: the server had closed that connection while it sat idle. libcurl
// 7.88 takes a connection on which the server's TLS close_notify is waiting
// for a live one, so after a quiet spell every kept connection can be dead
// and the message would be lost. Such a request is sent once more, on a new
// connection; one that may have been received is never sent twice.
bool NeverLeft(CURL* easy, CURLcode code, long status) {
  if (code != CURLE_SEND_ERROR || status != 0) return false;
  long connects = -1;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  return connects == 0;
}

}  // namespace

std::string StatusText(long status, std::string_view phrase) {
  std::string text = std::to_string(status);
  if (phrase.empty()) phrase = StandardPhrase(status);
  if (!phrase.empty()) text.append(" ").append(phrase);
  return text;
}

struct CloudClient::Impl {
  // The CA file for the handles made from now on; a new generation retires
  // the idle handles made under an older one.
  struct CaSetting {
    std::string file;
    std::string note;
    std::uint64_t generation = 0;
  };
  Impl(std::string ca, std::string caNote)
      : ca{std::move(ca), std::move(caNote), 0},
        noProxy(NoProxyHosts()),
        inbox(std::make_shared<Inbox>()) {
    GlobalInit();
    share = curl_share_init();
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Finished transfers leave the multi handle, and curl would otherwise
    // keep only a few idle connections per attached transfer: a dip in
    // traffic would close good connections that the next burst reopens.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1024L);
    inbox->multi = multi;
    worker = std::thread([this] { Run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(inbox->mu);
      inbox->stopping = true;
      if (multi) curl_multi_wakeup(multi);
    }
    if (worker.joinable()) worker.join();
    {
      std::lock_guard lock(inbox->mu);
      inbox->multi = nullptr;
    }
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  void Submit(std::unique_ptr<Transfer> t, asio::cancellation_slot slot) {
    if (auto name = BadHeader(t->request.headers); !name.empty()) {
      std::string message = "invalid header field value for \"";
      message.append(name).append("\"");
      t->Complete(Failure{std::move(message)});
      return;
    }
    std::unique_lock lock(inbox->mu);
    if (inbox->stopping || inbox->multi == nullptr) {
      lock.unlock();
      t->Complete(Failure{"HTTP client stopped"});
      return;
    }
    t->id = inbox->nextId++;
    // Connected before the transfer is queued: its completion clears the slot.
    if (slot.is_connected()) slot.emplace<CancelTransfer>(CancelTransfer{inbox, t->id});
    inbox->incoming.push_back(std::move(t));
    curl_multi_wakeup(inbox->multi);
  }

  // The client's thread.
  void Run() {
    std::vector<std::unique_ptr<Transfer>> fresh;
    std::vector<std::uint64_t> cancels;
    for (;;) {
      {
        std::lock_guard lock(inbox->mu);
        if (inbox->stopping) break;
        fresh.swap(inbox->incoming);
        cancels.swap(inbox->cancels);
      }
      for (auto& t : fresh) Start(std::move(t));
      fresh.clear();
      for (std::uint64_t id : cancels) Abandon(id, "operation canceled");
      cancels.clear();
      int running = 0;
      curl_multi_perform(multi, &running);
      Collect();
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    {
      std::lock_guard lock(inbox->mu);
      fresh.swap(inbox->incoming);
    }
    for (auto& t : fresh) t->Complete(Failure{"HTTP client stopped"});
    while (!active.empty()) Abandon(active.begin()->first, "HTTP client stopped");
  }

  CaSetting Ca() {
    std::lock_guard lock(caMu);
    return ca;
  }

  CURL* TakeEasy() {
    const CaSetting current = Ca();
    while (!idle.empty()) {
      CURL* easy = idle.back();
      idle.pop_back();
      if (caOf[easy] == current.generation) return easy;
      // Made under a CA file since replaced.
      caOf.erase(easy);
      curl_easy_cleanup(easy);
    }
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    caOf[easy] = current.generation;
    const std::string& caFile = current.file;
    // Everything that is the same for every request is set once per handle.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
      // The bundle replaces the system's roots, which curl also finds by path.
      curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else {
#ifdef _WIN32
      // OpenSSL on Windows has no roots of its own: take the system store's.
      curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA});
#endif
    }
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Hollenby");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnRequestStart);
    if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    return easy;
  }

  void ReleaseEasy(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    if (idle.size() < kIdleHandles) {
      idle.push_back(easy);
    } else {
      caOf.erase(easy);
      curl_easy_cleanup(easy);
    }
  }

  void Start(std::unique_ptr<Transfer> t) {
    if (!t->headers) {
      for (const auto& h : t->request.headers) {
        curl_slist* next = curl_slist_append(t->headers, h.c_str());
        if (!next) return t->Complete(Failure{"out of memory"});
        t->headers = next;
      }
      // No "Expect: 100-continue" round trip before larger bodies.
      curl_slist* next = curl_slist_append(t->headers, "Expect:");
      if (!next) return t->Complete(Failure{"out of memory"});
      t->headers = next;
    }

    CURL* easy = TakeEasy();
    if (!easy) return t->Complete(Failure{"curl_easy_init failed"});
    const HttpRequest& r = t->request;
    t->lastStatus = 0;
    t->refusal.clear();
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    if (rc == CURLE_OK) {
      // curl's own bound beneath the redirect check: plain http only for a
      // request that began on it, at a loopback host.
      const char* protocols = PlainLoopback(r.url) ? "http,https" : "https";
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, r.maxRedirects);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(t.get()));
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, t->resent ? 1L : 0L);
      t->error[0] = '\0';
    }
    if (rc != CURLE_OK) {
      ReleaseEasy(easy);
      return t->Complete(Failure{curl_easy_strerror(rc)});
    }
    CURLMcode mc = curl_multi_add_handle(multi, easy);
    if (mc != CURLM_OK) {
      ReleaseEasy(easy);
      return t->Complete(Failure{curl_multi_strerror(mc)});
    }
    t->easy = easy;
    active.emplace(t->id, std::move(t));
  }

  // Takes a transfer out of the multi handle; its easy handle goes back to the pool.
  std::unique_ptr<Transfer> Detach(std::uint64_t id) {
    auto it = active.find(id);
    if (it == active.end()) return nullptr;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    ReleaseEasy(t->easy);
    t->easy = nullptr;
    return t;
  }

  void Abandon(std::uint64_t id, const char* why) {
    if (auto t = Detach(id)) t->Complete(Failure{why});
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      void* p = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
      if (!p) continue;
      auto* transfer = static_cast<Transfer*>(p);
      // Everything read from the handle is read before it goes back to the pool.
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      const bool answered =
          code == CURLE_OK ||
          CompleteDespiteStreamError(easy, code, status, transfer->response.bodyLength);
      const bool resend = !answered && !transfer->resent && NeverLeft(easy, code, status);
      auto t = Detach(transfer->id);
      if (!t) continue;
      if (resend) {
        t->resent = true;
        t->response = {};
        t->response.resent = true;
        t->phrase.clear();
        Start(std::move(t));
        continue;
      }
      if (!answered) {
        std::string message = !t->refusal.empty() ? t->refusal
                              : t->error[0]       ? std::string(t->error)
                                                  : curl_easy_strerror(code);
        if (code == CURLE_SSL_CACERT_BADFILE) message += Ca().note;
        t->Complete(Failure{std::move(message)});
        continue;
      }
      t->response.status = status;
      t->response.statusText = StatusText(status, t->phrase);
      t->Complete(std::move(t->response));
    }
  }

  std::mutex caMu;
  CaSetting ca;               // guarded by caMu
  const std::string noProxy;  // taken when the client starts
  std::shared_ptr<Inbox> inbox;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::thread worker;
  // Only the client's thread touches these.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
  std::vector<CURL*> idle;
  std::unordered_map<CURL*, std::uint64_t> caOf;  // the CA generation each handle was made with
};

CloudClient::CloudClient(std::string caFile, std::string caFileNote)
    : impl_(std::make_unique<Impl>(std::move(caFile), std::move(caFileNote))) {}

CloudClient::~CloudClient() = default;

void CloudClient::SetCaFile(std::string caFile, std::string caFileNote) {
  std::lock_guard lock(impl_->caMu);
  if (impl_->ca.file == caFile) {
    impl_->ca.note = std::move(caFileNote);
    return;
  }
  impl_->ca = {std::move(caFile), std::move(caFileNote), impl_->ca.generation + 1};
}

asio::awaitable<Result<HttpResponse>> CloudClient::Post(HttpRequest request) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(Result<HttpResponse>)>(
      [impl = impl_.get()](auto handler, HttpRequest r) {
        using Handler = decltype(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        impl->Submit(std::make_unique<TransferFor<Handler>>(std::move(handler), std::move(r)),
                     slot);
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace hollenby
