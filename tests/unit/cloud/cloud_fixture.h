// Shared pieces of the cloud tests: an HTTPS server on loopback with a fixed
// test certificate authority, an io_context to run coroutines on, and a
// reader for the process log file.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/log.h"

namespace hollenby::test {

using namespace std::chrono_literals;

// Test-only keys and certificates (EC P-256, valid 2000 to 2100). The server
// certificate names 127.0.0.1 and localhost and is signed by the CA; the rogue
// one names the same but signs itself.
inline constexpr const char* kCaPem = R"(-----BEGIN CERTIFICATE-----
MIIBajCCARCgAwIBAgICEAAwCgYIKoZIzj0EAwIwGzEZMBcGA1UEAwwQSG9sbGVu
YnkgVGVzdCBDQTAgFw0wMDAxMDEwMDAwMDBaGA8yMTAwMDEwMTAwMDAwMFowGzEZ
MBcGA1UEAwwQSG9sbGVuYnkgVGVzdCBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABAA/aI0Cv8WsrI1VEoc7pVwwGz+4iPwryD23SKXHztcM+0vkdx/LjujDaWFM
5qQINL0QMZ7q2TwHzxKm0IUDoWWjQjBAMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0P
AQH/BAQDAgEGMB0GA1UdDgQWBBTCWQXhCTCoOFCuJnF0c7zNPqdZFDAKBggqhkjO
PQQDAgNIADBFAiEA063zbK2YDOfP8JJIu1tpunHXcACKNneIGAERC8eo+jQCICvT
Jdu31Rpm1j5o6aiNFXYWhXrF7XtdeytBQ/ycoidx
-----END CERTIFICATE-----
)";

inline constexpr const char* kServerPem = R"(-----BEGIN CERTIFICATE-----
MIIBsTCCAVegAwIBAgICEAEwCgYIKoZIzj0EAwIwGzEZMBcGA1UEAwwQSG9sbGVu
YnkgVGVzdCBDQTAgFw0wMDAxMDEwMDAwMDBaGA8yMTAwMDEwMTAwMDAwMFowFDES
MBAGA1UEAwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEgMpv
D9f71sAQFjHI8EPolanI+fSKMOcoSB3/ilmUmm0E8SIcPp0HFYy1dwos6yJSMt+Z
xxi2Qm+f0IeWKdGWAKOBjzCBjDAaBgNVHREEEzARhwR/AAABgglsb2NhbGhvc3Qw
CQYDVR0TBAIwADAOBgNVHQ8BAf8EBAMCB4AwEwYDVR0lBAwwCgYIKwYBBQUHAwEw
HwYDVR0jBBgwFoAUwlkF4QkwqDhQriZxdHO8zT6nWRQwHQYDVR0OBBYEFGAwKHkp
CVwjC6q20RKkkGHnCkgAMAoGCCqGSM49BAMCA0gAMEUCIDLDwvuxDkZyLHBOKbCA
k3e36FVFCHh3NkCrWQa4WRMCAiEA9qcf6pnVDYoPfzeqsUvSMA7lGMjB78uVjqcU
RbZTbtA=
-----END CERTIFICATE-----
)";

inline constexpr const char* kServerKey = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIN6eEpZYZ9cSPCbbjSoay1WEU5Sh8NHQD4RXL3pnLxhNoAoGCCqGSM49
AwEHoUQDQgAEgMpvD9f71sAQFjHI8EPolanI+fSKMOcoSB3/ilmUmm0E8SIcPp0H
FYy1dwos6yJSMt+Zxxi2Qm+f0IeWKdGWAA==
-----END EC PRIVATE KEY-----
)";

inline constexpr const char* kRoguePem = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASWgAwIBAgICEAIwCgYIKoZIzj0EAwIwEDEOMAwGA1UEAwwFUm9ndWUw
IBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBAxDjAMBgNVBAMMBVJv
Z3VlMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEFjcg83zaP/33XbRApK1WXgal
Gcq2APXGCLMT8i9i7XrlWioAWcSYpAxHH8Wpou0Ft1rVdcVUtYFgEaKtooA+naNt
MGswGgYDVR0RBBMwEYcEfwAAAYIJbG9jYWxob3N0MAkGA1UdEwQCMAAwDgYDVR0P
AQH/BAQDAgeAMBMGA1UdJQQMMAoGCCsGAQUFBwMBMB0GA1UdDgQWBBROleE1spta
FmX/cMMUVRIV2xRQYzAKBggqhkjOPQQDAgNJADBGAiEAgiaeFF2X9CeXZoeRoqAs
SnMJD/ml4T93aKII6X/NkjUCIQCIK+wMMxCqAILV5J5ymC7ph87lpA2n/nDEC8iy
fYKoAA==
-----END CERTIFICATE-----
)";

inline constexpr const char* kRogueKey = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIKX5IAsYsS9GNfMkN2a+Wi88a7pvA5FAnP8LMQ4ACn23oAoGCCqGSM49
AwEHoUQDQgAEFjcg83zaP/33XbRApK1WXgalGcq2APXGCLMT8i9i7XrlWioAWcSY
pAxHH8Wpou0Ft1rVdcVUtYFgEaKtooA+nQ==
-----END EC PRIVATE KEY-----
)";

// Proxy settings of the machine running the tests must not send loopback
// traffic elsewhere; the proxy tests set their own.
inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}
inline const bool kProxyEnvironmentCleared = (ClearProxyEnvironment(), true);

// The test servers write TLS records to sockets that clients may have closed.
inline const bool kBrokenPipesIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of this test process, removed when it exits.
inline const std::filesystem::path& TempDir() {
  struct Owned {
    Owned()
        : path(std::filesystem::temp_directory_path() /
               ("hollenby-cloud-test-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Owned() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };
  static const Owned dir;
  return dir.path;
}

inline std::string WriteTempFile(const std::string& name, std::string_view content) {
  auto path = TempDir() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path.string();
}

inline std::string CaFile() {
  static const std::string path = WriteTempFile("ca.pem", kCaPem);
  return path;
}

// A port on loopback that nothing listens on.
inline unsigned short UnusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, still percent-encoded
  httplib::Headers headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A loopback server answering every POST through one replaceable handler.
// It records what it sees and counts the TCP connections it accepts.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  enum class Kind { kTrusted, kUntrusted, kPlain };

  explicit TestServer(Kind kind = Kind::kTrusted) : kind_(kind) {
    if (kind == Kind::kPlain) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      bool rogue = kind == Kind::kUntrusted;
      static const std::string cert = WriteTempFile("server.pem", kServerPem);
      static const std::string key = WriteTempFile("server.key", kServerKey);
      static const std::string rogueCert = WriteTempFile("rogue.pem", kRoguePem);
      static const std::string rogueKey = WriteTempFile("rogue.key", kRogueKey);
      server_ = std::make_unique<httplib::SSLServer>(rogue ? rogueCert.c_str() : cert.c_str(),
                                                     rogue ? rogueKey.c_str() : key.c_str());
    }
    server_->new_task_queue = [this] { return new CountingQueue(connections_); };
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);  // no Nagle wait between header and body writes
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.headers, req.body});
        handler = handler_;
      }
      cv_.notify_all();
      if (handler) {
        handler(req, res);
      } else {
        res.status = 204;
      }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server cannot listen");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server whose accept loop has not begun yet, and
    // this version of the library has no event to wait for.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }

  ~TestServer() {
    Release();
    server_->stop();
    thread_.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // Answers every request with this status and body.
  void Answer(int status, std::string body = {}, std::string type = "application/json") {
    SetHandler([status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type.c_str());
    });
  }

  std::string Url(std::string_view path) const {
    std::string url = kind_ == Kind::kPlain ? "http://" : "https://";
    url.append("127.0.0.1:").append(std::to_string(port_)).append(path);
    return url;
  }
  int port() const { return port_; }

  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  int Connections() const { return connections_.load(); }

  // For handlers that hold their answer until the test lets them go; bounded
  // so that a failing test still ends.
  bool WaitForRelease(std::chrono::milliseconds limit = 15s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct CountingQueue : httplib::TaskQueue {
    explicit CountingQueue(std::atomic<int>& n) : pool(8), count(n) {}
    void enqueue(std::function<void()> fn) override {
      ++count;  // one task per accepted connection
      pool.enqueue(std::move(fn));
    }
    void shutdown() override { pool.shutdown(); }
    void on_idle() override { pool.on_idle(); }
    httplib::ThreadPool pool;
    std::atomic<int>& count;
  };

  Kind kind_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  bool released_ = false;
};

template <class T>
asio::awaitable<std::optional<T>> Optional(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs coroutines on two threads, as the broker's io_context does.
class Runner {
 public:
  Runner() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  asio::io_context& io() { return io_; }

  // co_spawn hands back a default-constructed value on failure, which a
  // Result does not have; hence the optional.
  template <class T>
  auto Spawn(asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
      return asio::co_spawn(io_, std::move(a), asio::use_future);
    } else {
      return asio::co_spawn(io_, Optional(std::move(a)), asio::use_future);
    }
  }

  template <class T>
  T Run(asio::awaitable<T> a, std::chrono::milliseconds limit = 20s) {
    auto f = Spawn(std::move(a));
    if (f.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    if constexpr (std::is_void_v<T>) {
      f.get();
    } else {
      return *f.get();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The messages the process log received since construction, without their
// time stamps.
class LogCapture {
 public:
  LogCapture() {
    // One file for the whole test program, open until it ends.
    static const std::string path = [] {
      std::string p = (TempDir() / "Hollenby Logs.log").string();
      static auto file = LogFile::Open(p);
      if (!file) throw std::runtime_error("cannot open the test log");
      return p;
    }();
    path_ = path;
    start_ = std::filesystem::file_size(path_);
  }

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::vector<std::string> Lines() const {
    static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
    }
    return lines;
  }

 private:
  std::string path_;
  std::uintmax_t start_ = 0;
};

}  // namespace hollenby::test
