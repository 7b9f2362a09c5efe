#include "app/broker.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <condition_variable>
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
#include "app/reload.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_settings.h"
#include "cloud/token.h"
#include "cloud/upload.h"
#include "config/config.h"
#include "config/password.h"
#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "core/work_pool.h"
#include "gateway/admission.h"
#include "gateway/client_host.h"
#include "gateway/handshake.h"
#include "gateway/keep_alive.h"
#include "gateway/login.h"
#include "gateway/refusal_summary.h"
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

// A trusted proxy's header must be complete within the time a CONNECT has.
constexpr auto kProxyHeaderLimit = std::chrono::seconds(10);

// With the monitoring endpoint on, a stop first turns /ready to 503 and
// closes the listeners only this much later: a balancer probing every second
// or two stops sending new clients before their connections go.
constexpr auto kStopDrain = std::chrono::seconds(2);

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
                            std::chrono::seconds failingFor, bool stopping) {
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
  if (path == "/ready") {
    const HealthReport ready = JudgeReadiness(ProcessMetrics(), stopping);
    if (ready.healthy) return {200, "application/json", "{\"status\":\"ready\"}\n"};
    return {
        503, "application/json",
        fmt::format("{{\"status\":\"not ready\",\"reason\":\"{}\"}}\n", JsonEscaped(ready.reason))};
  }
  return {404, "text/plain; charset=utf-8", "not found: try /metrics, /health or /ready\n"};
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::seconds FailingFor(const Config& config) {
  return std::chrono::seconds(std::max<std::int64_t>(0, config.Broker.HealthUploadFailureSeconds));
}

// The same checks of the users as at the start.
void SayUserWarnings(const Config& config) {
  for (const User& user : config.Broker.Users) {
    if (user.Password.empty()) say::EmptyPassword(user.Username);
    if (auto scheme = ForeignHashScheme(user.Password)) {
      say::ForeignPasswordHash(user.Username, *scheme);
    }
  }
}

// An upload under the cloud settings in force when it starts.
asio::awaitable<void> SendUnderSettings(const CloudSettings& settings, TokenCache& token,
                                        CloudClient& cloud, std::span<const std::uint8_t> payload,
                                        std::string_view streamKey) {
  const std::shared_ptr<const ConnectConfig> connect = settings.Current();
  co_await SendToAveva(*connect, token, cloud, payload, streamKey);
}

// Loads the server's certificate and key named in `config`; the failure
// says where else each file was looked for.
Result<std::shared_ptr<asio::ssl::context>> LoadTls(const Config& config,
                                                    const std::filesystem::path& directory) {
  const ConfigFile cert = ResolveConfigFile(config.Broker.TLS.CertPem, directory);
  const ConfigFile key = ResolveConfigFile(config.Broker.TLS.KeyPem, directory);
  auto context = LoadServerTLSConfig(cert.path, key.path);
  if (!context.ok()) {
    // Both files are opened before either is read, the certificate first:
    // the first one found nowhere is the one whose opening failed.
    const ConfigFile& missing = cert.alsoLookedIn.empty() ? key : cert;
    return Failure{context.failure().message + missing.Note()};
  }
  return context;
}

}  // namespace

// Members go in reverse order. What a connection's task may touch while the
// io_context destroys it (the configuration, the admission, the refusal
// summary, the token cache, the keep-alive schedule, the user check) is made
// before the io_context; the
// cloud client and the hashing pool, which resume coroutines on it, and the
// acceptors go before it.
struct Broker::Parts {
  Parts(Config loaded, const ConfigFile& caFile, std::filesystem::path dir)
      : config(std::move(loaded)),
        directory(std::move(dir)),
        cloudSettings(config.Connect),
        failingForSeconds(FailingFor(config).count()),
        aliasBounds(TopicAliasBounds(config.Broker)),
        admission(AdmissionBoundsOf(config)),
        cloud(caFile.path, caFile.Note()),
        hashing(kHashThreads, kHashesWaiting) {
    keepAlive.emplace(io.get_executor());
    admission.Start(io.get_executor());
    refusals.Start(io.get_executor());
    login.emplace(config.Broker.Users, hashing);
    context.emplace(
        BrokerContext{config,
                      [this](std::span<const std::uint8_t> payload, std::string_view streamKey) {
                        return SendUnderSettings(cloudSettings, token, cloud, payload, streamKey);
                      },
                      *keepAlive, *login, refusals, [this] { return AliasBoundsNow(); }});
  }

  AliasBounds AliasBoundsNow() {
    std::lock_guard lock(liveMu);
    return aliasBounds;
  }
  std::shared_ptr<asio::ssl::context> TlsNow() {
    std::lock_guard lock(liveMu);
    return tlsContext;
  }

  // The timers of the schedule, the admission and the refusal summary go
  // before the io_context.
  ~Parts() {
    if (drainer.joinable()) drainer.join();
    // What was accepted is written before the uploads' context goes.
    if (queue) queue->Stop();
    // Windows still waiting for a hand-over the stopped io threads never ran
    // hold timers of the io_context.
    acks.Forget();
    keepAlive->Stop();
    admission.Stop();
    refusals.Stop();
  }

  // As loaded at the start: a reload leaves it be, and what needs a restart
  // is judged against it.
  Config config;
  const std::filesystem::path directory;
  // What a reload replaces.
  CloudSettings cloudSettings;
  std::atomic<std::int64_t> failingForSeconds;
  std::mutex liveMu;
  AliasBounds aliasBounds;                         // guarded by liveMu
  std::shared_ptr<asio::ssl::context> tlsContext;  // guarded by liveMu; for new handshakes
  std::mutex reloadMu;                             // one reload at a time
  Admission admission;
  RefusalSummary refusals;
  TokenCache token;
  std::optional<KeepAliveSchedule> keepAlive;
  std::optional<LoginCheck> login;
  std::optional<BrokerContext> context;
  AckTracker acks;
  asio::io_context io;
  CloudClient cloud;
  std::unique_ptr<EventQueue> queue;  // with queued delivery
  // Joined before the io_context goes; a login still waiting for it is
  // answered "not run", on an io_context that no longer runs.
  WorkPool hashing;
  std::optional<asio::ip::tcp::acceptor> plain;
  std::optional<asio::ip::tcp::acceptor> tls;
  std::optional<asio::ip::tcp::acceptor> monitoring;

  // A stop waiting for its drain (see kStopDrain), on a thread of its own:
  // the stop that follows waits for what io threads write.
  std::thread drainer;
  std::mutex drainMu;
  std::condition_variable drainCut;
  bool drainCutShort = false;  // guarded by drainMu

  std::mutex mu;
  bool stopRequested = false;
  std::atomic<bool> stopping{false};  // what /ready reports
};

namespace {

asio::awaitable<void> AdmitProxied(Broker::Parts& p, std::shared_ptr<Connection> connection,
                                   void (*announce)()) {
  const NetAddress proxy = ClientHost(connection->RemoteAddress());
  const ProxyHeaderState state = co_await connection->TakeProxyHeader(kProxyHeaderLimit);
  ProxyRefusal why = ProxyRefusal::kIncomplete;
  std::string_view text = "incomplete";
  switch (state) {
    case ProxyHeaderState::kDone:
      p.admission.HandleNewClient(std::move(connection), *p.context, announce);
      co_return;
    case ProxyHeaderState::kMissing:
      why = ProxyRefusal::kMissing;
      text = "missing";
      break;
    case ProxyHeaderState::kMalformed:
      why = ProxyRefusal::kMalformed;
      text = "malformed";
      break;
    case ProxyHeaderState::kOversized:
      why = ProxyRefusal::kOversized;
      text = "oversized";
      break;
    case ProxyHeaderState::kIncomplete:
      break;
  }
  connection->CloseNow();
  ProcessMetrics().ProxyRefused(why);
  if (p.refusals.OwnLine(Repeated::kProxyHeader, proxy)) say::ProxyHeaderRefused(proxy, text);
}

// A connection from a trusted proxy is admitted under the client its PROXY
// header names, once that has been read; any other as it comes.
void Accept(Broker::Parts& p, asio::ip::tcp::socket socket, SSL_CTX* tls, void (*announce)()) {
  const bool proxied = PeerIn(socket, p.config.Broker.TrustedProxies);
  auto connection = std::make_shared<Connection>(std::move(socket), tls);
  if (!proxied) {
    p.admission.HandleNewClient(std::move(connection), *p.context, announce);
    return;
  }
  auto ex = connection->get_executor();
  asio::co_spawn(ex, AdmitProxied(p, std::move(connection), announce), asio::detached);
}

std::string RangesText(const std::vector<AddressRange>& ranges) {
  std::string out;
  for (const AddressRange& r : ranges) {
    if (!out.empty()) out += ", ";
    out += r.Text();
  }
  return out;
}

// The monitoring address as the file gives it: judged with the rest of the
// file, so that neither a start that has opened other listeners nor a reload
// that the next start would refuse takes a bad one.
Result<std::optional<asio::ip::tcp::endpoint>> MonitoringAddress(const Config& config) {
  if (config.Broker.Ports.Metrics.empty()) return std::optional<asio::ip::tcp::endpoint>{};
  auto address = ParseListenAddress(config.Broker.Ports.Metrics);
  if (!address.ok()) {
    return Failure{"BrokerConfig/Ports/Metrics: " + address.failure().message};
  }
  return std::optional<asio::ip::tcp::endpoint>{*address};
}

}  // namespace

Broker::Broker(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Broker::~Broker() = default;

BrokerStart Broker::Start(const std::filesystem::path& directory) {
  auto loaded = LoadConfig(directory / "config.xml");
  if (!loaded.ok()) {
    say::FailedToLoadConfig(loaded.failure());
    return {nullptr, kConfigFailed};
  }
  auto monitoringAddress = MonitoringAddress(*loaded);
  if (!monitoringAddress.ok()) {
    say::FailedToLoadConfig(monitoringAddress.failure());
    return {nullptr, kConfigFailed};
  }
  const ConfigFile caFile = ResolveConfigFile(loaded->Connect.CaFile, directory);
  auto parts = std::make_unique<Parts>(std::move(loaded).value(), caFile, directory);
  const Config& config = parts->config;
  ProcessMetrics().configLoadedAtUnix.Set(UnixNow());
  SetLogRotation({config.Broker.LogRotation.MaxBytes, config.Broker.LogRotation.Keep});
  say::MaxPacketSize(config.Broker.MaxPacketSize);
  SayUserWarnings(config);
  CheckOpenFileLimit(config.Client.MaxClient);

  if (!config.Connect.Queue.File.empty()) {
    EventQueue::AfterStored afterStored;
    if (config.Broker.MaximumQos >= 1) afterStored = [&acks = parts->acks] { acks.HandOverDue(); };
    auto queue = EventQueue::Open(
        OwnFile(config.Connect.Queue.File, directory), config.Connect.Queue,
        parts->io.get_executor(),
        CloudSide{config.Connect, parts->token, parts->cloud, &parts->cloudSettings},
        std::move(afterStored));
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
    auto context = LoadTls(config, directory);
    if (!context.ok()) {
      say::FailedToLoadCertKeyPair(context.failure());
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

  if (*monitoringAddress) {
    auto monitoring = ListenOn(parts->io, **monitoringAddress);
    if (!monitoring.ok()) {
      say::ListenFailed(monitoring.failure());
      return {nullptr, kListenFailed};
    }
    parts->monitoring.emplace(std::move(monitoring).value());
    say::ServingMetrics(FormatListenAddress(parts->monitoring->local_endpoint()));
  }

  if (!config.Broker.TrustedProxies.empty()) {
    ProcessMetrics().proxyProtocolEnabled.Set(1);
    say::ExpectingProxyHeaders(RangesText(config.Broker.TrustedProxies));
  }

  Parts& p = *parts;
  asio::co_spawn(p.io,
                 AcceptLoop(p.io, *p.plain, say::AcceptErrorTcp,
                            [&p](asio::ip::tcp::socket socket) {
                              Accept(p, std::move(socket), nullptr, nullptr);
                            }),
                 asio::detached);
  if (p.tls) {
    asio::co_spawn(p.io,
                   AcceptLoop(p.io, *p.tls, say::AcceptErrorTls,
                              [&p](asio::ip::tcp::socket socket) {
                                // The handshake runs on the connection's first read or
                                // write; one closed unanswered gets no line of its own.
                                // The connection holds its own reference to the
                                // context: a reload may replace it meanwhile.
                                Accept(p, std::move(socket), p.TlsNow()->native_handle(),
                                       say::TlsCompletedAndConnected);
                              }),
                   asio::detached);
  }
  if (p.monitoring) {
    const ProcessInfo info{HOLLENBY_VERSION, UnixNow()};
    asio::co_spawn(p.io,
                   ServeHttp(p.io, *p.monitoring,
                             [info, &p](std::string_view path) {
                               return AnswerMonitoring(
                                   path, info, std::chrono::seconds(p.failingForSeconds.load()),
                                   p.stopping.load());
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

void Broker::Reload() {
  Parts& p = *parts_;
  std::lock_guard reloading(p.reloadMu);
  Metrics& metrics = ProcessMetrics();
  auto loaded = LoadConfig(p.directory / "config.xml");
  if (!loaded.ok()) {
    metrics.configReloadsFailed.Add();
    say::ConfigReloadFailed(loaded.failure());
    return;
  }
  if (auto address = MonitoringAddress(*loaded); !address.ok()) {
    metrics.configReloadsFailed.Add();
    say::ConfigReloadFailed(address.failure());
    return;
  }
  // Whatever can fail is done before anything changes.
  std::shared_ptr<asio::ssl::context> tls;
  if (p.config.Broker.TLS.Enable && loaded->Broker.TLS.Enable) {
    auto context = LoadTls(*loaded, p.directory);
    if (!context.ok()) {
      metrics.configReloadsFailed.Add();
      say::ConfigReloadFailed(context.failure());
      return;
    }
    tls = std::move(context).value();
  }
  for (std::string_view element : RestartNeeded(p.config, *loaded)) say::NeedsRestart(element);
  const Config next = KeepRestartValues(p.config, std::move(loaded).value());

  SayUserWarnings(next);
  p.login->Replace(next.Broker.Users);
  {
    std::lock_guard lock(p.liveMu);
    if (tls) p.tlsContext = std::move(tls);
    p.aliasBounds = TopicAliasBounds(next.Broker);
  }
  // The token cache sees new credentials at the next upload's EnsureValidToken.
  p.cloudSettings.Replace(next.Connect);
  const ConfigFile caFile = ResolveConfigFile(next.Connect.CaFile, p.directory);
  p.cloud.SetCaFile(caFile.path, caFile.Note());
  SetLogRotation({next.Broker.LogRotation.MaxBytes, next.Broker.LogRotation.Keep});
  p.failingForSeconds.store(FailingFor(next).count());
  metrics.configReloadsOk.Add();
  metrics.configLoadedAtUnix.Set(UnixNow());
  say::ConfigReloaded();
}

namespace {

// Commits what was taken and writes the PUBACKs owed for it, then ends the
// io_context. It waits for the io threads to write those PUBACKs, so it never
// runs on one of them. Once only.
void FinishStop(Broker::Parts& p) {
  std::lock_guard lock(p.mu);
  if (p.stopRequested) return;
  // QoS 1 publishers are owed a PUBACK for what the file holds: what was
  // taken is committed, and its PUBACKs written, before the connections go.
  if (p.queue && p.context->acks) {
    p.queue->Stop();
    if (!p.acks.WaitPaid(kPubackGraceAtStop)) say::PubacksLostAtStop();
  }
  p.stopRequested = true;
  p.io.stop();
}

}  // namespace

void Broker::Stop() {
  Parts& p = *parts_;
  {
    std::lock_guard lock(p.mu);
    // Without the monitoring endpoint no balancer probes this instance: the
    // stop is immediate, as it always was.
    if (p.monitoring && !p.stopRequested && !p.stopping.exchange(true)) {
      say::StopDraining(std::chrono::milliseconds(kStopDrain).count());
      p.drainer = std::thread([&p] {
        {
          std::unique_lock wait(p.drainMu);
          p.drainCut.wait_for(wait, kStopDrain, [&p] { return p.drainCutShort; });
        }
        FinishStop(p);
      });
      return;
    }
  }
  // A second stop request does not wait for the drain.
  {
    std::lock_guard cut(p.drainMu);
    p.drainCutShort = true;
  }
  p.drainCut.notify_all();
  FinishStop(p);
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
  // A SIGHUP during the start may come after the file was read: it is
  // answered once the broker is there.
  bool reloadRequested = false;
  ReloadOnHangup([&] {
    std::lock_guard lock(mu);
    if (running) {
      running->Reload();
    } else {
      reloadRequested = true;
    }
  });
  BrokerStart start = Broker::Start(directory);
  if (start.broker) {
    {
      std::lock_guard lock(mu);
      running = start.broker.get();
      if (stopRequested) running->Stop();
      if (reloadRequested && !stopRequested) running->Reload();
    }
    start.broker->Run();
  }
  ReloadOnHangup(nullptr);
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

  void Reload() override { broker_->Reload(); }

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
