/*
 * Brings the broker up, runs it on a pool of threads and takes it down again. runBroker opens the
 * log, loads the configuration, queues the listeners and then blocks in io.run(). Stop requests
 * come from other threads through one shared record, which holds the io_context only while it may
 * be stopped.
 */
#include "host/broker.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/upload.h"
#include "config/config.h"
#include "host/executable_path.h"
#include "host/listeners.h"
#include "host/log.h"
#include "mqtt/keep_alive.h"
#include "mqtt/session.h"

namespace hollenby {

namespace {

// The running broker's io_context, so that a service stop can end it.
struct Running {
  std::mutex mu;
  asio::io_context* io = nullptr;
  bool stopRequested = false;
};

// Allocated once and not destroyed, so a stop request arriving during process exit still finds a
// live mutex.
Running& running() {
  static Running* r = new Running;
  return *r;
}

// stop() is called with the mutex held because runBroker clears the pointer under the same mutex
// before its io_context goes; the pointer cannot dangle here.
void RequestBrokerStop() {
  auto& r = running();
  std::lock_guard lock(r.mu);
  r.stopRequested = true;
  if (r.io) r.io->stop();
}

struct StopAtEnd {
  KeepAliveSchedule& schedule;
  ~StopAtEnd() { schedule.Stop(); }
};

class ThreadBrokerTask final : public BrokerTask {
 public:
  ThreadBrokerTask() : thread_([] { runBroker(); }) {}
  ~ThreadBrokerTask() override {
    RequestBrokerStop();
    thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

void runBroker() {
  auto exe = ExecutablePath();
  // LogFatal does not return, so exe holds a path from here on.
  if (!exe.ok()) LogFatal("Cannot get executable path: %v", exe.failure());
  const auto dir = exe->parent_path();
  if (auto opened = InitLogFile(dir / "Hollenby Logs.log"); !opened.ok()) {
    LogLine("Failed to open log file:", opened.failure());
    return;
  }
  auto loaded = LoadConfig(dir / "config.xml");
  if (!loaded.ok()) {
    LogLine("Failed to load config:", loaded.failure());
    return;
  }
  Config& config = *loaded;
  LogMessage("Max packet size: %d", config.Broker.MaxPacketSize);

  // The schedule outlives the io_context, whose end ends the connections that
  // leave it; its timer goes before the io_context. The cloud client outlives
  // nothing that waits on it: it goes before the io_context whose coroutines
  // it would resume.
  std::unique_ptr<KeepAliveSchedule> keepAlive;
  asio::io_context io;
  keepAlive = std::make_unique<KeepAliveSchedule>(io.get_executor());
  const StopAtEnd stopSchedule{*keepAlive};
  CloudClient cloud(config.Connect.CaFile);
  BrokerContext broker{
      config,
      [&config, &cloud](std::span<const std::uint8_t> payload, std::string_view streamKey) {
        return SendToAveva(config.Connect, cloud, payload, streamKey);
      },
      *keepAlive};

  // This only queues the listener; its code first runs inside io.run(), so the early return below
  // ends without having accepted anything.
  asio::co_spawn(io, PlainListener(io, broker), asio::detached);
  if (config.Broker.TLS.Enable) {
    asio::co_spawn(io, TlsListener(io, broker), asio::detached);
  } else {
    LogMessage("TLS disabled in config, skipping TLS listener");
  }

  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    if (r.stopRequested) return;
    r.io = &io;
  }
  // Without the guard, run() would return as soon as no work was pending; with it, the threads
  // stay until stop() is called.
  auto work = asio::make_work_guard(io);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread runs the loop too: with 8 hardware threads, 7
  // are created here. An unknown count is reported as 0 and becomes 1.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    r.io = nullptr;
  }
}

std::unique_ptr<BrokerTask> StartBrokerTask() { return std::make_unique<ThreadBrokerTask>(); }

void StopBroker() { RequestBrokerStop(); }

}  // namespace hollenby
