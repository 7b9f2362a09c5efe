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
#include "mqtt/session.h"

namespace hollenby {

namespace {

// One per core, each run by one thread: a connection and its watchdog stay
// on one thread, so nothing of theirs needs a strand or a lock.
struct Worker {
  Worker(Config& config, CloudClient& cloud)
      : broker{config,
               [&connect = config.Connect, &cloud](std::span<const std::uint8_t> payload,
                                                   std::string_view streamKey) {
                 return SendToAveva(connect, cloud, payload, streamKey);
               },
               keepAlive} {}
  // The schedule's timer goes before the io_context; the schedule itself
  // after it, for the connections that leave it as the io_context ends them.
  ~Worker() { keepAlive.Stop(); }

  KeepAliveSchedule keepAlive;
  asio::io_context io{1};
  BrokerContext broker;
};

// The running broker's workers, so that a service stop can end them.
struct Running {
  std::mutex mu;
  std::vector<std::unique_ptr<Worker>>* workers = nullptr;
  bool stopRequested = false;
};

Running& running() {
  static Running* r = new Running;
  return *r;
}

void RequestBrokerStop() {
  auto& r = running();
  std::lock_guard lock(r.mu);
  r.stopRequested = true;
  if (r.workers) {
    for (auto& w : *r.workers) w->io.stop();
  }
}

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

  // The cloud client resumes coroutines on the workers' io_contexts: it goes
  // before them.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Worker>> workers;
  CloudClient cloud(config.Connect.CaFile);
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>(config, cloud));
  std::size_t turn = 0;
  NextHome next = [&workers, turn]() mutable {
    Worker& w = *workers[turn++ % workers.size()];
    return ConnectionHome{w.io, w.broker};
  };

  asio::io_context& first = workers.front()->io;
  asio::co_spawn(first, PlainListener(first, config, next), asio::detached);
  if (config.Broker.TLS.Enable) {
    asio::co_spawn(first, TlsListener(first, config, next), asio::detached);
  } else {
    LogMessage("TLS disabled in config, skipping TLS listener");
  }

  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    if (r.stopRequested) return;
    r.workers = &workers;
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    threads.emplace_back([&io = workers[i]->io] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
  {
    auto work = asio::make_work_guard(first);
    first.run();
  }
  for (auto& w : workers) w->io.stop();
  for (auto& t : threads) t.join();
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    r.workers = nullptr;
  }
}

std::unique_ptr<BrokerTask> StartBrokerTask() { return std::make_unique<ThreadBrokerTask>(); }

void StopBroker() { RequestBrokerStop(); }

}  // namespace hollenby
