// fake_cloud: a local stand-in for the cloud service (token endpoint and
// stream data endpoint) over HTTPS, for demos and integration tests.
//
//   fake_cloud --ca-out PATH [--port N] [--record PATH] [--client-id ID]
//              [--client-secret SECRET] [--untrusted] [--threads N] [--plain]
//
// At start it makes a throwaway certificate authority and a server
// certificate for 127.0.0.1 and localhost signed by it, writes the CA
// certificate (PEM) to --ca-out for the broker's CaFile, listens on
// 127.0.0.1 at --port (0, the default: any free port) and prints
// "listening on PORT" as its first line on standard output. With --untrusted
// the server certificate is signed by a second authority that is not written
// anywhere, so clients trusting --ca-out must refuse it. With --plain it also
// serves the same endpoints, with the same answers and record, by plain HTTP
// on a second free port of 127.0.0.1, named by a second line
// "plain listening on PORT": the place a redirect must not lead to.
//
// Endpoints:
//   POST /token   client-credentials grant. By default it checks
//                 grant_type=client_credentials (else 400) and the configured
//                 client id and secret (else 401, defaults "client" and
//                 "secret"), then answers 200
//                 {"access_token":"<random>","expires_in":3600}.
//   POST /api/v1/Tenants/{t}/Namespaces/{n}/Streams/{s}/Data
//                 answers 204 by default and prints one line per request:
//                 event stream=<s> body=<body>
//                 A request answered 2xx keeps its events: a body that is a
//                 JSON array has each element appended, in order, to stream
//                 s's list (any other body keeps nothing, answered alike).
//                 A body declared "Content-Encoding: gzip" or "deflate" (the
//                 zlib format) is decoded first, and the decoded body is what
//                 the line shows and the checks and the list see; one that
//                 does not decode whole, or has bytes after its end, is
//                 answered 400 and keeps nothing; one that inflates past
//                 190 MB, 413; any other declared encoding, 415.
//   POST /control/token  {"status":401,"body":"...","content_type":"...",
//                         "repeat":1,"delay_ms":0,"hang":false,
//                         "location":"URL","retry_after":"2",
//                         "store_then_drop":false,"times":1}
//                 fixes the token answer (absent fields keep their defaults;
//                 a fixed answer skips the credential checks; status 200
//                 without a body still hands out a random token). The body
//                 is sent "repeat" times over (at most 256 MiB in all): a
//                 huge answer, such as a proxy's error page. "location" is
//                 sent as the Location header (a redirect with status 307,
//                 say), "retry_after" (text or number) as Retry-After. With
//                 "times" the fixed answer serves that many requests, and the
//                 default answer the ones after them.
//                 A JSON array of such objects is a script: each answer serves
//                 its "times" requests (default 1 here), in order, then the
//                 default answer serves the rest ([] clears the script).
//                 "store_then_drop": the data request's events are kept as
//                 a 204 would keep them (the checks below included), then the
//                 connection is cut without an answer, at once or after
//                 delay_ms: an answer lost on the way back. On /token it only
//                 cuts the connection.
//   POST /control/data   the same for the data endpoint.
//   POST /control/store  {"unique":true,"refuse_containing":"TEXT",
//                         "max_body":N,"refuse_malformed":true}
//                 the data endpoint's checks (absent fields keep their
//                 setting, null turns refuse_containing or max_body off):
//                 a body over max_body bytes is answered 413; with
//                 refuse_malformed, a body that is not JSON is answered 400,
//                 as the service answers it; a batch with an
//                 element whose compact JSON text contains TEXT is answered
//                 400 naming it; with unique, a batch with an element whose
//                 compact text equals one already kept on its stream is
//                 answered 409 Conflict. A refused batch keeps nothing (inserts
//                 are atomic). Compact text: the element written with no
//                 white space between its tokens, object keys in their order.
//   POST /control/outage {"on":true} or {"on":false}: while on, every token
//                 and data request has its connection cut at once without an
//                 answer; it keeps nothing, is counted as "dropped" (not as a
//                 token or data request, and printed as no event) and is
//                 recorded with kind "token_dropped" or "data_dropped".
//                 /control/* still answers.
//   POST /control/reset  (empty body) back to the default answers, no checks,
//                 outage off; forgets the recorded requests, the kept events
//                 and the counts (the --record file is kept).
//   GET  /control/requests  the recorded requests as a JSON array.
//   GET  /control/events    the kept events: {"<stream>":[<element>,...],...}
//   GET  /control/stats     {"connections":N,"plain_connections":N,
//                            "token_requests":N,"data_requests":N,
//                            "events":N,"dropped":N}
//                 (connections: TLS ones; plain_connections: to --plain's
//                 port; events: kept in all; dropped: cut by the outage)
//
// A data request meets, in this order: the outage; its scripted or fixed
// answer, if any, which when it is neither 2xx nor store_then_drop is sent as
// it is (after delay_ms or hang) and keeps nothing, so that transient failures
// can be scripted ahead of refusals; else, after delay_ms or hang, the 413,
// 400 and 409 checks; then its events are kept and the fixed 2xx answer, or
// 204, is sent. A hang, or a client that goes away during delay_ms, keeps
// nothing; store_then_drop keeps first and waits after.
//
// delay_ms holds the answer for that long (at most 60 s); hang holds it until
// the client disconnects, then drops the connection without an answer (at
// most 60 s). Every token and data request is recorded as one JSON object per
// line, flushed, appended to --record: time_ms, kind ("token" or "data", or
// "token_dropped" or "data_dropped" in an outage),
// scheme ("https", or "http" on --plain's port), method, path (as sent),
// headers, body (text, invalid UTF-8 replaced),
// body_base64 (the exact bytes; for an encoded data request the decoded ones,
// with encoded_base64 the bytes as sent and encoded_bytes their count) and,
// for data, stream (decoded).
// SIGINT or SIGTERM ends it.
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#endif

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kLongestHold = 60s;
constexpr std::uint64_t kLargestBody = 256u << 20;
// The most the service inflates a request body to.
constexpr std::size_t kLargestInflated = 190'000'000;

// httplib would inflate a declared body itself, and take a truncated one; the
// declaration is moved here before it reads the body, so that the data
// endpoint decodes it strictly.
constexpr const char* kDeclaredEncoding = "X-Fake-Cloud-Declared-Encoding";

struct Decoded {
  int status = 200;  // 400: does not decode; 413: too large inflated; 415: unknown
  std::string body;
  std::string error;
};

// gzip (one or more members) or the zlib format, whole, nothing after it.
Decoded Inflate(const std::string& in, bool gzip) {
  Decoded out;
  z_stream z{};
  if (inflateInit2(&z, gzip ? 16 + 15 : 15) != Z_OK) return {500, {}, "inflateInit2"};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buffer[64 * 1024];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.body.append(buffer, sizeof buffer - z.avail_out);
    if (out.body.size() > kLargestInflated) {
      inflateEnd(&z);
      return {413, {}, "inflated body too large"};
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      if (!gzip) break;  // trailing bytes: refused below
      inflateReset(&z);  // another gzip member
      continue;
    }
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_out == 0)) break;
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole)
    return {400, {}, gzip ? "body does not decode as gzip" : "body does not decode as deflate"};
  return out;
}

Decoded DecodeBody(const httplib::Request& req) {
  if (!req.has_header(kDeclaredEncoding)) return {200, req.body, {}};
  std::string encoding = req.get_header_value(kDeclaredEncoding);
  for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (encoding == "gzip" || encoding == "x-gzip") return Inflate(req.body, true);
  if (encoding == "deflate") return Inflate(req.body, false);
  if (encoding == "identity") return {200, req.body, {}};
  return {415, {}, "unsupported content encoding"};
}

// ---- certificates --------------------------------------------------------

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key`, signed by `issuerKey` under `issuer` (itself when
// null). Valid from an hour ago for 30 days: it lives as long as the process.
Cert NewCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return nullptr;
  }
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Written beside the target and renamed over it, so that a reader never sees
// half a file.
bool WritePem(X509* cert, const std::string& path) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return false;
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data, size);
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// ---- form bodies ---------------------------------------------------------

std::string FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> FormValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    if (FormDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// ---- state ---------------------------------------------------------------

struct Answer {
  bool fixed = false;  // set through the control API
  int status = 0;
  std::optional<std::string> body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  bool hang = false;
  std::optional<std::string> location;
  std::optional<std::string> retryAfter;
  bool storeThenDrop = false;
  std::uint64_t times = 0;  // requests left to serve; 0: every one
};

// The data endpoint's checks, set by /control/store.
struct StoreChecks {
  bool unique = false;
  std::optional<std::string> refuseContaining;
  std::optional<std::uint64_t> maxBody;
  bool refuseMalformed = false;
};

// A data request the checks turn away.
struct Refusal {
  int status = 0;
  std::string body;
};

struct Options {
  int port = 0;
  std::string caOut;
  std::string record;
  std::string clientId = "client";
  std::string clientSecret = "secret";
  bool untrusted = false;
  bool plain = false;
  std::size_t threads = 64;
};

// The connection a request came on. The library names a TLS one; a plain one
// is found among the process's sockets by its two ends.
int SocketOf(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
#ifdef __linux__
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), last; !ec && it != last;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (*end != '\0') continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
        local.sin_family == AF_INET && peer.sin_family == AF_INET &&
        ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      return static_cast<int>(fd);
    }
  }
#endif
  return -1;
}

class Cloud {
 public:
  explicit Cloud(const Options& options) : options_(options) {
    if (!options.record.empty()) record_ = std::fopen(options.record.c_str(), "ab");
  }
  ~Cloud() {
    if (record_) std::fclose(record_);
  }
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  bool recordOpen() const { return options_.record.empty() || record_ != nullptr; }

  std::atomic<long> connections{0};
  std::atomic<long> plainConnections{0};
  std::atomic<bool> stopping{false};

  void Token(const httplib::Request& req, httplib::Response& res) {
    if (outage_) return DropInOutage(req, res, "token_dropped", nullptr);
    tokenRequests_++;
    Record(req, "token", nullptr);
    Answer answer = Take(tokenScript_);
    if (!Hold(req, answer) || answer.storeThenDrop) return Drop(req, res);
    if (!answer.fixed) {
      if (FormValue(req.body, "grant_type") != std::optional<std::string>("client_credentials")) {
        res.status = 400;
        res.set_content(R"({"error":"unsupported_grant_type"})", "application/json");
        return;
      }
      if (FormValue(req.body, "client_id") != options_.clientId ||
          FormValue(req.body, "client_secret") != options_.clientSecret) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
    }
    res.status = answer.fixed ? answer.status : 200;
    SetHeaders(answer, res);
    if (answer.body) {
      res.set_content(*answer.body, answer.contentType.c_str());
    } else if (res.status == 200) {
      json token = {{"access_token", RandomHex(24)}, {"expires_in", 3600}};
      res.set_content(token.dump(), "application/json");
    }
  }

  void Data(const httplib::Request& req, httplib::Response& res) {
    const std::string stream = req.matches[3];
    if (outage_) return DropInOutage(req, res, "data_dropped", &stream);
    dataRequests_++;
    Decoded decoded = DecodeBody(req);
    Record(req, "data", &stream, &decoded);
    if (decoded.status != 200) {
      res.status = decoded.status;
      res.set_content(json{{"error", decoded.error}}.dump(), "application/json");
      return;
    }
    const std::string& body = decoded.body;
    {
      std::string line = "event stream=" + stream + " body=" + body + "\n";
      std::lock_guard lock(outMu_);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    Answer answer = Take(dataScript_);
    if (answer.storeThenDrop) {
      // The service took the batch (or refused it); only its answer is lost.
      Keep(stream, body);
      Hold(req, answer);
      return Drop(req, res);
    }
    if (!Hold(req, answer)) return Drop(req, res);
    if (!answer.fixed || answer.status / 100 == 2) {
      if (auto refusal = Keep(stream, body)) {
        res.status = refusal->status;
        res.set_content(refusal->body, "application/json");
        return;
      }
    }
    res.status = answer.fixed ? answer.status : 204;
    SetHeaders(answer, res);
    if (answer.body && !answer.body->empty()) {
      res.set_content(*answer.body, answer.contentType.c_str());
    }
  }

  void Control(const httplib::Request& req, httplib::Response& res) {
    const std::string what = req.matches[1];
    if (req.method == "GET" && what == "requests") {
      std::lock_guard lock(mu_);
      res.set_content(recorded_.dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json");
    } else if (req.method == "GET" && what == "events") {
      ordered_json events = ordered_json::object();
      {
        std::lock_guard lock(mu_);
        for (const auto& [stream, list] : events_) events[stream] = list;
      }
      res.set_content(events.dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json");
    } else if (req.method == "GET" && what == "stats") {
      json stats = {{"connections", connections.load()},
                    {"plain_connections", plainConnections.load()},
                    {"token_requests", tokenRequests_.load()},
                    {"data_requests", dataRequests_.load()},
                    {"events", eventCount_.load()},
                    {"dropped", dropped_.load()}};
      res.set_content(stats.dump(), "application/json");
    } else if (req.method == "POST" && what == "reset") {
      std::lock_guard lock(mu_);
      tokenScript_.clear();
      dataScript_.clear();
      checks_ = StoreChecks{};
      outage_ = false;
      recorded_ = json::array();
      events_.clear();
      keptTexts_.clear();
      connections = 0;
      plainConnections = 0;
      tokenRequests_ = 0;
      dataRequests_ = 0;
      eventCount_ = 0;
      dropped_ = 0;
      res.status = 204;
    } else if (req.method == "POST" && (what == "token" || what == "data")) {
      auto script = ParseScript(req.body, what == "token" ? 200 : 204);
      if (!script) {
        res.status = 400;
        res.set_content(
            R"({"error":"expected {\"status\":N,\"body\":\"...\",\"content_type\":\"...\",\"repeat\":N,\"delay_ms\":N,\"hang\":B,\"location\":\"...\",\"retry_after\":\"...\",\"store_then_drop\":B,\"times\":N} or an array of them"})",
            "application/json");
        return;
      }
      std::lock_guard lock(mu_);
      (what == "token" ? tokenScript_ : dataScript_) = std::move(*script);
      res.status = 204;
    } else if (req.method == "POST" && what == "store") {
      std::lock_guard lock(mu_);
      if (!ParseChecks(req.body, checks_)) {
        res.status = 400;
        res.set_content(
            R"({"error":"expected {\"unique\":B,\"refuse_containing\":\"...\"|null,\"max_body\":N|null}"})",
            "application/json");
        return;
      }
      res.status = 204;
    } else if (req.method == "POST" && what == "outage") {
      json j = json::parse(req.body, nullptr, false);
      if (!j.is_object() || j.size() != 1 || !j.contains("on") || !j["on"].is_boolean()) {
        res.status = 400;
        res.set_content(R"({"error":"expected {\"on\":B}"})", "application/json");
        return;
      }
      outage_ = j["on"].get<bool>();
      res.status = 204;
    } else {
      res.status = 404;
    }
  }

 private:
  using Script = std::deque<Answer>;

  // One answer object; `scripted` ones serve one request unless told more.
  static std::optional<Answer> ParseAnswer(const json& j, int defaultStatus, bool scripted) {
    if (!j.is_object()) return std::nullopt;
    Answer a;
    a.fixed = true;
    a.status = defaultStatus;
    if (scripted) a.times = 1;
    if (j.contains("status")) {
      if (!j["status"].is_number_integer()) return std::nullopt;
      a.status = j["status"].get<int>();
      if (a.status < 100 || a.status > 999) return std::nullopt;
    }
    if (j.contains("body")) {
      if (!j["body"].is_string()) return std::nullopt;
      a.body = j["body"].get<std::string>();
    }
    if (j.contains("repeat")) {
      if (!j["repeat"].is_number_unsigned() || !a.body) return std::nullopt;
      const auto times = j["repeat"].get<std::uint64_t>();
      if (times == 0 || a.body->empty() || times > kLargestBody / a.body->size()) {
        return std::nullopt;
      }
      std::string once = std::move(*a.body);
      a.body->clear();
      a.body->reserve(once.size() * times);
      for (std::uint64_t i = 0; i < times; ++i) a.body->append(once);
    }
    if (j.contains("content_type")) {
      if (!j["content_type"].is_string()) return std::nullopt;
      a.contentType = j["content_type"].get<std::string>();
    }
    if (j.contains("delay_ms")) {
      if (!j["delay_ms"].is_number_integer()) return std::nullopt;
      auto ms = std::clamp<long long>(j["delay_ms"].get<long long>(), 0,
                                      std::chrono::milliseconds(kLongestHold).count());
      a.delay = std::chrono::milliseconds(ms);
    }
    if (j.contains("hang")) {
      if (!j["hang"].is_boolean()) return std::nullopt;
      a.hang = j["hang"].get<bool>();
    }
    if (j.contains("location")) {
      if (!j["location"].is_string()) return std::nullopt;
      a.location = j["location"].get<std::string>();
    }
    if (j.contains("retry_after")) {
      const json& v = j["retry_after"];
      if (v.is_string()) {
        a.retryAfter = v.get<std::string>();
      } else if (v.is_number_unsigned()) {
        a.retryAfter = std::to_string(v.get<std::uint64_t>());
      } else {
        return std::nullopt;
      }
    }
    if (j.contains("store_then_drop")) {
      if (!j["store_then_drop"].is_boolean()) return std::nullopt;
      a.storeThenDrop = j["store_then_drop"].get<bool>();
    }
    if (j.contains("times")) {
      if (!j["times"].is_number_unsigned() || j["times"].get<std::uint64_t>() == 0) {
        return std::nullopt;
      }
      a.times = j["times"].get<std::uint64_t>();
    }
    return a;
  }

  // One answer object, or an array of them served in turn.
  static std::optional<Script> ParseScript(const std::string& body, int defaultStatus) {
    json j = json::parse(body, nullptr, false);
    Script script;
    if (j.is_object()) {
      auto answer = ParseAnswer(j, defaultStatus, false);
      if (!answer) return std::nullopt;
      script.push_back(std::move(*answer));
      return script;
    }
    if (!j.is_array()) return std::nullopt;
    for (const json& item : j) {
      auto answer = ParseAnswer(item, defaultStatus, true);
      if (!answer) return std::nullopt;
      script.push_back(std::move(*answer));
    }
    return script;
  }

  // Changes only the settings named, after all of them have been found sound.
  static bool ParseChecks(const std::string& body, StoreChecks& checks) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return false;
    StoreChecks next = checks;
    for (const auto& [key, value] : j.items()) {
      if (key == "unique" && value.is_boolean()) {
        next.unique = value.get<bool>();
      } else if (key == "refuse_containing" && (value.is_string() || value.is_null())) {
        next.refuseContaining =
            value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
      } else if (key == "max_body" && (value.is_number_unsigned() || value.is_null())) {
        next.maxBody = value.is_null() ? std::nullopt : std::optional(value.get<std::uint64_t>());
      } else if (key == "refuse_malformed" && value.is_boolean()) {
        next.refuseMalformed = value.get<bool>();
      } else {
        return false;
      }
    }
    checks = std::move(next);
    return true;
  }

  // The answer for one request; a scripted answer that has served its times
  // gives way to the next, the last to the default.
  Answer Take(Script& script) {
    std::lock_guard lock(mu_);
    if (script.empty()) return Answer{};
    Answer now = script.front();
    if (script.front().times > 0 && --script.front().times == 0) script.pop_front();
    return now;
  }

  // Keeps a batch's events unless a check refuses it; under one lock, so
  // that a batch is kept whole or not at all, as the service inserts.
  std::optional<Refusal> Keep(const std::string& stream, const std::string& body) {
    std::lock_guard lock(mu_);
    if (checks_.maxBody && body.size() > *checks_.maxBody) {
      return Refusal{413,
                     json{{"error", "payload too large"}, {"max_body", *checks_.maxBody}}.dump()};
    }
    ordered_json batch = ordered_json::parse(body, nullptr, false);
    if (checks_.refuseMalformed && batch.is_discarded()) {
      return Refusal{400, json{{"error", "malformed JSON"}}.dump()};
    }
    if (!batch.is_array() || batch.empty()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const auto& element : batch) {
      texts.push_back(element.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (checks_.refuseContaining) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(*checks_.refuseContaining) != std::string::npos) {
          json why = {{"error", "refused event"}, {"index", i}, {"event", texts[i]}};
          return Refusal{400, why.dump(-1, ' ', false, json::error_handler_t::replace)};
        }
      }
    }
    auto& kept = keptTexts_[stream];
    if (checks_.unique) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (kept.contains(texts[i])) {
          return Refusal{409, json{{"error", "conflict"}, {"index", i}}.dump()};
        }
      }
    }
    auto& list = events_[stream];
    for (std::size_t i = 0; i < texts.size(); ++i) {
      list.push_back(std::move(batch[i]));
      kept.insert(std::move(texts[i]));
    }
    eventCount_ += static_cast<long>(texts.size());
    return std::nullopt;
  }

  static void SetHeaders(const Answer& answer, httplib::Response& res) {
    if (answer.location) res.set_header("Location", *answer.location);
    if (answer.retryAfter) res.set_header("Retry-After", *answer.retryAfter);
  }

  void DropInOutage(const httplib::Request& req, httplib::Response& res, const char* kind,
                    const std::string* stream) {
    dropped_++;
    Record(req, kind, stream);
    Drop(req, res);
  }

  // Waits out a delay, or a hang until the client goes away. False when the
  // request is to be dropped unanswered.
  bool Hold(const httplib::Request& req, const Answer& answer) {
    if (!answer.hang && answer.delay.count() == 0) return true;
    auto until = std::chrono::steady_clock::now() + (answer.hang ? kLongestHold : answer.delay);
    const int fd = SocketOf(req);
    while (!stopping && std::chrono::steady_clock::now() < until) {
      if (PeerGone(fd)) return false;
    }
    return !answer.hang && !stopping;
  }

  // Blocks for up to 100 ms; true once the client has closed its side.
  static bool PeerGone(int fd) {
#if !defined(_WIN32) && defined(POLLRDHUP)
    if (fd >= 0) {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
#endif
    (void)fd;
    std::this_thread::sleep_for(100ms);
    return false;
  }

  // Ends the exchange without an answer: the connection is cut.
  static void Drop(const httplib::Request& req, httplib::Response& res) {
#ifndef _WIN32
    if (const int fd = SocketOf(req); fd >= 0) ::shutdown(fd, SHUT_RDWR);
#endif
    res.status = 500;
  }

  void Record(const httplib::Request& req, const char* kind, const std::string* stream,
              const Decoded* decoded = nullptr) {
    json headers = json::object();
    for (const auto& [header, value] : req.headers) {
      const std::string_view name =
          header == kDeclaredEncoding ? std::string_view("Content-Encoding") : header;
      // The library files the peer's and its own address among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      auto& slot = headers[std::string(name)];
      slot = slot.is_null() ? json(value) : json(slot.get<std::string>() + ", " + value);
    }
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    json entry = {{"time_ms", now},
                  {"kind", kind},
                  {"scheme", req.ssl ? "https" : "http"},
                  {"method", req.method},
                  {"path", req.target},
                  {"headers", headers},
                  {"body", req.body},
                  {"body_base64", Base64(req.body)}};
    if (decoded && req.has_header(kDeclaredEncoding)) {
      entry["body"] = decoded->body;
      entry["body_base64"] = Base64(decoded->body);
      entry["encoded_base64"] = Base64(req.body);
      entry["encoded_bytes"] = req.body.size();
    }
    if (stream) entry["stream"] = *stream;
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    recorded_.push_back(std::move(entry));
    if (record_) {
      std::fwrite(line.data(), 1, line.size(), record_);
      std::fflush(record_);
    }
  }

  const Options options_;
  std::FILE* record_ = nullptr;
  std::mutex mu_;
  Script tokenScript_;
  Script dataScript_;
  StoreChecks checks_;
  std::atomic<bool> outage_{false};
  json recorded_ = json::array();
  // Stream -> its kept events, and their compact texts for the unique check.
  std::map<std::string, std::vector<ordered_json>> events_;
  std::map<std::string, std::unordered_set<std::string>> keptTexts_;
  std::atomic<long> tokenRequests_{0};
  std::atomic<long> dataRequests_{0};
  std::atomic<long> eventCount_{0};
  std::atomic<long> dropped_{0};
  std::mutex outMu_;
};

// The server hands each accepted connection to its task queue: counting the
// hand-overs counts the connections.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::atomic<long>& count) : pool_(threads), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    ++count_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }
  void on_idle() override { pool_.on_idle(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<long>& count_;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "fake_cloud: %s\nusage: fake_cloud --ca-out PATH [--port N] [--record PATH] "
               "[--client-id ID] [--client-secret SECRET] [--untrusted] [--threads N] "
               "[--plain]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--untrusted") {
      options.untrusted = true;
      continue;
    }
    if (arg == "--plain") {
      options.plain = true;
      continue;
    }
    if (!(v = value())) return Usage(("missing value for " + arg).c_str());
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(v, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage("bad --port");
      options.port = static_cast<int>(port);
    } else if (arg == "--threads") {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (*end != '\0' || n < 1 || n > 4096) return Usage("bad --threads");
      options.threads = static_cast<std::size_t>(n);
    } else if (arg == "--ca-out") {
      options.caOut = v;
    } else if (arg == "--record") {
      options.record = v;
    } else if (arg == "--client-id") {
      options.clientId = v;
    } else if (arg == "--client-secret") {
      options.clientSecret = v;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (options.caOut.empty()) return Usage("--ca-out is required");

#ifndef _WIN32
  // TLS records go out with write(); a client that went away must not end us.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // inherited by every thread from here on
#endif

  Key caKey = NewKey();
  Cert ca =
      caKey ? NewCert(caKey.get(), "fake_cloud throwaway CA", nullptr, nullptr, true) : nullptr;
  Key otherKey = options.untrusted ? NewKey() : nullptr;
  Cert other = otherKey ? NewCert(otherKey.get(), "fake_cloud untrusted CA", nullptr, nullptr, true)
                        : nullptr;
  Key serverKey = NewKey();
  X509* issuer = options.untrusted ? other.get() : ca.get();
  EVP_PKEY* issuerKey = options.untrusted ? otherKey.get() : caKey.get();
  Cert serverCert = serverKey && issuer
                        ? NewCert(serverKey.get(), "localhost", issuer, issuerKey, false)
                        : nullptr;
  if (!serverCert) {
    std::fprintf(stderr, "fake_cloud: cannot make certificates\n");
    return 1;
  }
  if (!WritePem(ca.get(), options.caOut)) {
    std::fprintf(stderr, "fake_cloud: cannot write %s\n", options.caOut.c_str());
    return 1;
  }

  Cloud cloud(options);
  if (!cloud.recordOpen()) {
    std::fprintf(stderr, "fake_cloud: cannot open %s\n", options.record.c_str());
    return 1;
  }
  httplib::SSLServer server(serverCert.get(), serverKey.get());
  if (!server.is_valid()) {
    std::fprintf(stderr, "fake_cloud: TLS setup failed\n");
    return 1;
  }
  server.new_task_queue = [&] { return new CountingPool(options.threads, cloud.connections); };
  auto serveEndpoints = [&](httplib::Server& on) {
    on.set_tcp_nodelay(true);
    on.set_pre_routing_handler([](const httplib::Request& q, httplib::Response&) {
      // The request is the server's own, not a constant: only its header moves.
      auto& request = const_cast<httplib::Request&>(q);
      if (auto it = request.headers.find("Content-Encoding"); it != request.headers.end()) {
        request.headers.emplace(kDeclaredEncoding, it->second);
        request.headers.erase(it);
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    on.set_keep_alive_max_count(100000);
    on.Post("/token", [&](const httplib::Request& q, httplib::Response& r) { cloud.Token(q, r); });
    on.Post(R"(/api/v1/Tenants/([^/]*)/Namespaces/([^/]*)/Streams/([^/]*)/Data)",
            [&](const httplib::Request& q, httplib::Response& r) { cloud.Data(q, r); });
  };
  serveEndpoints(server);
  auto control = [&](const httplib::Request& q, httplib::Response& r) { cloud.Control(q, r); };
  server.Post(R"(/control/(\w+))", control);
  server.Get(R"(/control/(\w+))", control);

  int port = options.port == 0
                 ? server.bind_to_any_port("127.0.0.1")
                 : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "fake_cloud: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  httplib::Server plain;
  int plainPort = 0;
  if (options.plain) {
    plain.new_task_queue = [&] {
      return new CountingPool(options.threads, cloud.plainConnections);
    };
    serveEndpoints(plain);
    plainPort = plain.bind_to_any_port("127.0.0.1");
    if (plainPort <= 0) {
      std::fprintf(stderr, "fake_cloud: cannot listen on 127.0.0.1 for plain HTTP\n");
      return 1;
    }
  }

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
#ifndef _WIN32
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cloud.stopping = true;
    // stop() is lost on a server whose accept loop has not begun; repeat it.
    std::unique_lock lock(doneMu);
    while (!done) {
      server.stop();
      if (options.plain) plain.stop();
      doneCv.wait_for(lock, 50ms);
    }
  });
#endif

  std::printf("listening on %d\n", port);
  if (options.plain) std::printf("plain listening on %d\n", plainPort);
  std::fflush(stdout);
  std::thread plainThread;
  if (options.plain) plainThread = std::thread([&] { plain.listen_after_bind(); });
  server.listen_after_bind();
#ifndef _WIN32
  if (!cloud.stopping) {
    // The server ended by itself: the stopper thread stops the plain one
    // too, and then goes.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
#endif
  if (plainThread.joinable()) plainThread.join();
  {
    std::lock_guard lock(doneMu);
    done = true;
  }
  doneCv.notify_all();
#ifndef _WIN32
  stopper.join();
#endif
  return 0;
}
