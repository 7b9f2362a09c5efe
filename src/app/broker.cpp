#include "app/broker.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config_file.h"
#include "app/process.h"
#include "cloud/cloud_client.h"
#include "cloud/token.h"
#include "cloud/upload.h"
#include "config/config.h"
#include "config/password.h"
#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "core/work_pool.h"
#include "gateway/admission.h"
#include "gateway/keep_alive.h"
#include "gateway/login.h"
#include "gateway/session.h"
#include "net/connection.h"
#include "net/http_endpoint.h"
#include "net/listener.h"
#include "net/tls_context.h"
#include "queue/event_queue.h"

namespace hollenby {

namespace {

// Exit statuses of a failed start.
constexpr int kConfigFailed = 1;
constexpr int kListenFailed = 2;
constexpr int kTlsFailed = 1;

// Files the broker holds besides its clients' sockets: the standard streams,
// the log, the listeners, the event loop's own, the connections to the cloud.
constexpr std::int64_t kReservedFiles = 64;

// How long a stop waits for the PUBACKs of what it committed.
constexpr auto kPubackGraceAtStop = std::chrono::seconds(2);

// Every client holds a socket: says so when the limit would refuse clients
// before MaxClient does.
void CheckOpenFileLimit(std::int64_t maxClient) {
  const auto limit = OpenFileLimit();
  if (!limit || maxClient <= 0) return;
  const std::int64_t room = static_cast<std::int64_t>(
      std::min<std::uint64_t>(*limit, std::numeric_limits<std::int64_t>::max()));
  if (maxClient > room - kReservedFiles) say::FileLimitTooLow(*limit, maxClient, kReservedFiles);
}

// A health reason may carry an error text from a library.
std::string JsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The monitoring endpoint's answers, made from the process's counters.
HttpAnswer AnswerMonitoring(std::string_view path, const ProcessInfo& info,
                            std::chrono::seconds failingFor) {
  path = path.substr(0, path.find('?'));
  const auto now = std::chrono::system_clock::now();
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8",
            RenderPrometheus(ProcessMetrics(), info, now)};
  }
  if (path == "/health") {
    const HealthReport health = JudgeHealth(ProcessMetrics(), now, failingFor);
    if (health.healthy) return {200, "application/json", "{\"status\":\"ok\"}\n"};
    return {503, "application/json",
            fmt::format("{{\"status\":\"unhealthy\",\"reason\":\"{}\"}}\n",
                        JsonEscaped(health.reason))};
  }
  return {404, "text/plain; charset=utf-8", "not found: try /metrics or /health\n"};
}

}  // namespace

// Members go in reverse order. What a connection's task may touch while the
// io_context destroys it (the configuration, the admission, the token cache,
// the keep-alive schedule, the user check) is made before the io_context; the
// cloud client and the hashing pool, which resume coroutines on it, and the
// acceptors go before it.
struct Broker::Parts {
  Parts(Config loaded, const ConfigFile& caFile)
      : config(std::move(loaded)),
        admission(AdmissionBoundsOf(config)),
        cloud(caFile.path, caFile.Note()),
        hashing(kHashThreads, kHashesWaiting) {
    keepAlive.emplace(io.get_executor());
    admission.Start(io.get_executor());
    login.emplace(config.Broker.Users, hashing);
    context.emplace(
        BrokerContext{config,
                      [this](std::span<const std::uint8_t> payload, std::string_view streamKey) {
                        return SendToAveva(config.Connect, token, cloud, payload, streamKey);
                      },
                      *keepAlive, *login});
  }

  // The timers of the schedule and of the admission go before the io_context.
  ~Parts() {
    // What was accepted is written before the uploads' context goes.
    if (queue) queue->Stop();
    keepAlive->Stop();
    admission.Stop();
  }

  Config config;
  Admission admission;
  TokenCache token;
  std::optional<KeepAliveSchedule> keepAlive;
  std::optional<LoginCheck> login;
  std::optional<BrokerContext> context;
  AckTracker acks;
  std::shared_ptr<asio::ssl::context> tlsContext;
  asio::io_context io;
  CloudClient cloud;
  std::unique_ptr<EventQueue> queue;  // with queued delivery
  // Joined before the io_context goes; a login still waiting for it is
  // answered "not run", on an io_context that no longer runs.
  WorkPool hashing;
  std::optional<asio::ip::tcp::acceptor> plain;
  std::optional<asio::ip::tcp::acceptor> tls;
  std::optional<asio::ip::tcp::acceptor> monitoring;

  std::mutex mu;
  bool stopRequested = false;
};

Broker::Broker(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Broker::~Broker() = default;

BrokerStart Broker::Start(const std::filesystem::path& directory) {
  auto loaded = LoadConfig(directory / "config.xml");
  if (!loaded.ok()) {
    say::FailedToLoadConfig(loaded.failure());
    return {nullptr, kConfigFailed};
  }
  const ConfigFile caFile = ResolveConfigFile(loaded->Connect.CaFile, directory);
  auto parts = std::make_unique<Parts>(std::move(loaded).value(), caFile);
  const Config& config = parts->config;
  SetLogRotation({config.Broker.LogRotation.MaxBytes, config.Broker.LogRotation.Keep});
  say::MaxPacketSize(config.Broker.MaxPacketSize);
  for (const User& user : config.Broker.Users) {
    if (user.Password.empty()) say::EmptyPassword(user.Username);
    if (auto scheme = ForeignHashScheme(user.Password)) {
      say::ForeignPasswordHash(user.Username, *scheme);
    }
  }
  CheckOpenFileLimit(config.Client.MaxClient);

  if (!config.Connect.Queue.File.empty()) {
    auto queue = EventQueue::Open(OwnFile(config.Connect.Queue.File, directory),
                                  config.Connect.Queue, parts->io.get_executor(),
                                  CloudSide{config.Connect, parts->token, parts->cloud});
    if (!queue) {
      say::FailedToOpenQueue(queue.failure());
      return {nullptr, kConfigFailed};
    }
    parts->queue = std::move(queue).value();
    // Chosen once, not per message.
    parts->context->upload = [q = parts->queue.get()](std::span<const std::uint8_t> payload,
                                                      std::string_view streamKey) {
      return q->Append(payload, streamKey);
    };
    if (config.Broker.MaximumQos >= 1) {
      parts->context->uploadAcknowledged = [q = parts->queue.get()](
                                               std::span<const std::uint8_t> payload,
                                               std::string_view streamKey, bool resent,
                                               std::function<void()> stored) {
        return q->AppendAcknowledged(payload, streamKey, resent, std::move(stored));
      };
      parts->context->acks = &parts->acks;
      say::Qos1Taken(kReceiveMaximum);
    }
  }

  auto plain = Listen(parts->io, config.Broker.Ports.Plain);
  if (!plain.ok()) {
    say::ListenFailed(plain.failure());
    return {nullptr, kListenFailed};
  }
  parts->plain.emplace(std::move(plain).value());
  say::RunningWithoutTls(config.Broker.Ports.Plain);

  if (config.Broker.TLS.Enable) {
    const ConfigFile cert = ResolveConfigFile(config.Broker.TLS.CertPem, directory);
    const ConfigFile key = ResolveConfigFile(config.Broker.TLS.KeyPem, directory);
    auto context = LoadServerTLSConfig(cert.path, key.path);
    if (!context.ok()) {
      // Both files are opened before either is read, the certificate first:
      // the first one found nowhere is the one whose opening failed.
      const ConfigFile& missing = cert.alsoLookedIn.empty() ? key : cert;
      say::FailedToLoadCertKeyPair(Failure{context.failure().message + missing.Note()});
      return {nullptr, kTlsFailed};
    }
    parts->tlsContext = std::move(context).value();
    auto tls = Listen(parts->io, config.Broker.Ports.TLS);
    if (!tls.ok()) {
      say::ListenFailed(tls.failure());
      return {nullptr, kListenFailed};
    }
    parts->tls.emplace(std::move(tls).value());
    say::RunningWithTls(config.Broker.Ports.TLS);
  } else {
    say::TlsDisabled();
  }

  if (!config.Broker.Ports.Metrics.empty()) {
    auto address = ParseListenAddress(config.Broker.Ports.Metrics);
    if (!address.ok()) {
      say::FailedToLoadConfig(Failure{"BrokerConfig/Ports/Metrics: " + address.failure().message});
      return {nullptr, kConfigFailed};
    }
    auto monitoring = ListenOn(parts->io, *address);
    if (!monitoring.ok()) {
      say::ListenFailed(monitoring.failure());
      return {nullptr, kListenFailed};
    }
    parts->monitoring.emplace(std::move(monitoring).value());
    say::ServingMetrics(FormatListenAddress(parts->monitoring->local_endpoint()));
  }

  Parts& p = *parts;
  asio::co_spawn(p.io,
                 AcceptLoop(p.io, *p.plain, say::AcceptErrorTcp,
                            [&p](asio::ip::tcp::socket socket) {
                              p.admission.HandleNewClient(
                                  std::make_shared<Connection>(std::move(socket)), *p.context);
                            }),
                 asio::detached);
  if (p.tls) {
    asio::co_spawn(p.io,
                   AcceptLoop(p.io, *p.tls, say::AcceptErrorTls,
                              [&p](asio::ip::tcp::socket socket) {
                                // The handshake runs on the connection's first read or
                                // write; one closed unanswered gets no line of its own.
                                p.admission.HandleNewClient(
                                    std::make_shared<Connection>(std::move(socket),
                                                                 p.tlsContext->native_handle()),
                                    *p.context, say::TlsCompletedAndConnected);
                              }),
                   asio::detached);
  }
  if (p.monitoring) {
    const ProcessInfo info{HOLLENBY_VERSION,
                           std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()};
    const std::chrono::seconds failingFor(
        std::max<std::int64_t>(0, config.Broker.HealthUploadFailureSeconds));
    asio::co_spawn(p.io,
                   ServeHttp(p.io, *p.monitoring,
                             [info, failingFor](std::string_view path) {
                               return AnswerMonitoring(path, info, failingFor);
                             }),
                   asio::detached);
  }
  return {std::unique_ptr<Broker>(new Broker(std::move(parts))), 0};
}

void Broker::Run() {
  Parts& p = *parts_;
  {
    std::lock_guard lock(p.mu);
    if (p.stopRequested) return;
  }
  auto work = asio::make_work_guard(p.io);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&p] { p.io.run(); });
  p.io.run();
  for (auto& t : pool) t.join();
}

void Broker::Stop() {
  Parts& p = *parts_;
  std::lock_guard lock(p.mu);
  // QoS 1 publishers are owed a PUBACK for what the file holds: what was
  // taken is committed, and its PUBACKs written, before the connections go.
  if (!p.stopRequested && p.queue && p.context->acks) {
    p.queue->Stop();
    if (!p.acks.WaitPaid(kPubackGraceAtStop)) say::PubacksLostAtStop();
  }
  p.stopRequested = true;
  p.io.stop();
}

int runBroker(const std::filesystem::path& directory) {
  // Ctrl+C is answered from before the listeners open, so that no early one
  // ends the process on the spot.
  std::mutex mu;
  Broker* running = nullptr;
  bool stopRequested = false;
  StopOnConsoleInterrupt([&] {
    std::lock_guard lock(mu);
    stopRequested = true;
    if (running) running->Stop();
  });
  BrokerStart start = Broker::Start(directory);
  if (start.broker) {
    {
      std::lock_guard lock(mu);
      running = start.broker.get();
      if (stopRequested) running->Stop();
    }
    start.broker->Run();
  }
  StopOnConsoleInterrupt(nullptr);
  return start.exitStatus;
}

namespace {

// Runs a started broker until the handle goes.
class ThreadBrokerTask final : public BrokerTask {
 public:
  explicit ThreadBrokerTask(std::unique_ptr<Broker> broker)
      : broker_(std::move(broker)), thread_([this] { broker_->Run(); }) {}

  ~ThreadBrokerTask() override {
    broker_->Stop();
    thread_.join();
  }

 private:
  std::unique_ptr<Broker> broker_;
  std::thread thread_;
};

}  // namespace

StartedBroker StartBrokerTask(const std::filesystem::path& directory) {
  BrokerStart start = Broker::Start(directory);
  if (!start.broker) return {nullptr, static_cast<std::uint32_t>(start.exitStatus)};
  return {std::make_unique<ThreadBrokerTask>(std::move(start.broker)), 0};
}

}  // namespace hollenby
