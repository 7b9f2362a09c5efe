#include "cloud/cloud_client.h"

#include <curl/curl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace hollenby {

namespace {

constexpr std::size_t kIdleHandles = 16;  // easy handles kept for reuse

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

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// curl takes only the lower-case http_proxy for http:// URLs, guarding CGI
// programs whose HTTP_PROXY comes from a request header. This process is no
// CGI program, so the upper-case form counts too, unless it runs as one.
// NO_PROXY still applies. Set this way, the proxy also carries a redirect
// from such a URL to an https:// one. The environment is read once.
std::string UpperCaseHttpProxy() {
  if (std::getenv("http_proxy") != nullptr || std::getenv("REQUEST_METHOD") != nullptr) return {};
  const char* proxy = std::getenv("HTTP_PROXY");
  return proxy ? proxy : "";
}

// One request from submission to completion.
struct Transfer {
  explicit Transfer(HttpRequest r) : request(std::move(r)) {}
  virtual ~Transfer() { curl_slist_free_all(headers); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Called exactly once; the result reaches the awaiting coroutine through
  // its own executor, never inline.
  virtual void Complete(Result<HttpResponse> result) = 0;

  HttpRequest request;
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse response;
  std::string phrase;  // reason phrase of the latest status line
  char error[CURL_ERROR_SIZE] = {};
  bool resent = false;  // sent once more, on a new connection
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

// A socket curl asked to have watched. The asio object only waits on it:
// curl reads, writes and closes the socket itself, so it is released, never
// closed, when curl lets go of it.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t s) : fd(s), socket(io) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const curl_socket_t fd;
  asio::generic::stream_protocol::socket socket;
  int wanted = 0;   // CURL_POLL_IN and CURL_POLL_OUT bits curl asked for
  int waiting = 0;  // the same bits, for waits in progress
  bool gone = false;
};

std::error_code Adopt(asio::generic::stream_protocol::socket& socket, curl_socket_t fd) {
  sockaddr_storage address{};
#ifdef _WIN32
  int length = sizeof address;
#else
  socklen_t length = sizeof address;
#endif
  int family = AF_INET;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    family = address.ss_family;
  }
  std::error_code ec;
  socket.assign(asio::generic::stream_protocol(family, SOCK_STREAM), fd, ec);
  return ec;
}

void LetGo(Watch& w) {
  w.gone = true;
  std::error_code ignored;
  if (w.socket.is_open()) w.socket.release(ignored);  // pending waits end as aborted
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

// A status line starts each response (interim, redirect, proxy CONNECT and
// final alike); the last one seen is the final response's.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.body.clear();
    t->phrase.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);  // "204 No Content\r\n"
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
bool CompleteDespiteStreamError(CURL* easy, CURLcode code, long status, const std::string& body) {
  if (code != CURLE_HTTP2_STREAM || status < 200) return false;
  if (status == 204 || status == 304) return true;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 && static_cast<curl_off_t>(body.size()) == length;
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

// All of the client's curl state, driven by the io_context through curl's
// socket interface: the thread that reads a client's packets also sends its
// uploads, and no transfer hops between threads. Waits and timers hold the
// state alive; the mutex makes it safe when several threads run the
// io_context (uncontended when one does).
struct CloudClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, std::string ca)
      : io(context), caFile(std::move(ca)), httpProxy(UpperCaseHttpProxy()), timer(context) {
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
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() { Shutdown(); }

  void Submit(std::unique_ptr<Transfer> t, asio::cancellation_slot slot) {
    if (auto name = BadHeader(t->request.headers); !name.empty()) {
      std::string message = "invalid header field value for \"";
      message.append(name).append("\"");
      t->Complete(Failure{std::move(message)});
      return;
    }
    std::lock_guard lock(mu);
    if (stopped || multi == nullptr) return t->Complete(Failure{"HTTP client stopped"});
    t->id = nextId++;
    if (slot.is_connected()) {
      slot.emplace<CancelTransfer>(CancelTransfer{weak_from_this(), t->id});
    }
    Start(std::move(t));
  }

  void Cancel(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (!stopped) Abandon(id, "operation canceled");
  }

  // Fails every transfer in flight; afterwards nothing touches curl again.
  void Shutdown() {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    while (!active.empty()) Abandon(active.begin()->first, "HTTP client stopped");
    timer.cancel();
    if (multi) curl_multi_cleanup(multi);  // closes connections, letting go of their sockets
    multi = nullptr;
    for (auto& [fd, w] : watches) LetGo(*w);
    watches.clear();
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    idle.clear();
    if (share) curl_share_cleanup(share);
    share = nullptr;
  }

 private:
  struct CancelTransfer {
    std::weak_ptr<Impl> impl;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t) const {
      if (auto i = impl.lock()) i->Cancel(id);
    }
  };

  // curl's callbacks; they run inside curl calls made with the mutex held.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketData) {
    auto* self = static_cast<Impl*>(user);
    auto* known = static_cast<Watch*>(socketData);
    if (what == CURL_POLL_REMOVE) {
      if (known) self->Forget(fd);
      return 0;
    }
    std::shared_ptr<Watch> w;
    if (known) {
      w = self->watches.at(fd);
    } else {
      w = std::make_shared<Watch>(self->io, fd);
      if (Adopt(w->socket, fd)) return -1;
      self->watches[fd] = w;
      curl_multi_assign(self->multi, fd, w.get());
    }
    w->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    for (int bit : {CURL_POLL_IN, CURL_POLL_OUT}) {
      if ((w->wanted & bit) && !(w->waiting & bit)) self->Arm(w, bit);
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeoutMs < 0) {
      self->timer.cancel();
      return 0;
    }
    // Never acted on from inside curl: even a zero time-out goes through the
    // io_context, which also gathers the requests queued meanwhile.
    self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer.async_wait([self = self->shared_from_this()](std::error_code ec) {
      if (!ec) self->Expired();
    });
    return 0;
  }

  void Forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    LetGo(*it->second);
    watches.erase(it);
    curl_multi_assign(multi, fd, nullptr);
  }

  void Arm(const std::shared_ptr<Watch>& w, int bit) {
    w->waiting |= bit;
    auto type = bit == CURL_POLL_IN ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    w->socket.async_wait(
        type, [self = shared_from_this(), w, bit](std::error_code ec) { self->Ready(w, bit, ec); });
  }

  void Ready(const std::shared_ptr<Watch>& w, int bit, std::error_code ec) {
    std::lock_guard lock(mu);
    w->waiting &= ~bit;
    if (stopped || w->gone || !(w->wanted & bit)) return;
    if (!ec) {
      int running = 0;
      int event = bit == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      curl_multi_socket_action(multi, w->fd, event, &running);
      Collect();
    } else if (ec != asio::error::operation_aborted) {
      // The socket failed: curl finds out why when it acts on it.
      int running = 0;
      curl_multi_socket_action(multi, w->fd, CURL_CSELECT_ERR, &running);
      Collect();
    }
    if (!w->gone && (w->wanted & bit) && !(w->waiting & bit)) Arm(w, bit);
  }

  void Expired() {
    std::lock_guard lock(mu);
    if (stopped) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    Collect();
  }

  CURL* TakeEasy() {
    if (!idle.empty()) {
      CURL* easy = idle.back();
      idle.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    // Everything that is the same for every request is set once per handle.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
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
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    if (rc == CURLE_OK) {
      const bool viaHttpProxy = !httpProxy.empty() && StartsWithNoCase(r.url, "http://");
      curl_easy_setopt(easy, CURLOPT_PROXY, viaHttpProxy ? httpProxy.c_str() : nullptr);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, r.maxRedirects);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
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
      const bool answered = code == CURLE_OK ||
                            CompleteDespiteStreamError(easy, code, status, transfer->response.body);
      const bool resend = !answered && !transfer->resent && NeverLeft(easy, code, status);
      auto t = Detach(transfer->id);
      if (!t) continue;
      if (resend) {
        t->resent = true;
        t->response = {};
        t->phrase.clear();
        Start(std::move(t));
        continue;
      }
      if (!answered) {
        t->Complete(Failure{t->error[0] ? std::string(t->error) : curl_easy_strerror(code)});
        continue;
      }
      t->response.status = status;
      t->response.statusText = StatusText(status, t->phrase);
      t->Complete(std::move(t->response));
    }
  }

  asio::io_context& io;
  const std::string caFile;
  const std::string httpProxy;  // for http:// URLs
  std::mutex mu;
  bool stopped = false;
  std::uint64_t nextId = 1;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
  std::vector<CURL*> idle;
};

CloudClient::CloudClient(asio::io_context& io, std::string caFile)
    : impl_(std::make_shared<Impl>(io, std::move(caFile))) {}

CloudClient::~CloudClient() { impl_->Shutdown(); }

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
