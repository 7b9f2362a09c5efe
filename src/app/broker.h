// The composition root: the broker's parts made, wired and run.
#pragma once

#include <filesystem>
#include <memory>

#include "app/service.h"

namespace hollenby {

class Broker;

// What a start-up gave: a broker ready to run, or the exit status of its
// failure (its line already written).
struct BrokerStart {
  std::unique_ptr<Broker> broker;
  int exitStatus = 0;
};

class Broker {
 public:
  // Everything that can fail is made here, before any io thread runs: the
  // configuration from the directory, the listening sockets and the TLS
  // context.
  static BrokerStart Start(const std::filesystem::path& directory);

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Runs the io threads; returns after Stop.
  void Run();

  // From any thread, any number of times, also before Run.
  void Stop();

  // From any thread but an io thread: re-reads config.xml with the checks of
  // a start and applies what takes effect at once (users, the TLS
  // certificate and key, the cloud settings, log rotation, the health and
  // alias bounds); a file that fails to load changes nothing. Writes one
  // line for its result.
  void Reload();

  struct Parts;

 private:
  explicit Broker(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Console mode: starts the broker in the directory and runs it on this
// thread until Ctrl+C. Returns the exit status: that of a failed start, or 0
// once stopped.
int runBroker(const std::filesystem::path& directory);

// Service mode: starts the broker in the directory on this thread and runs it
// on a thread of its own; the handle stops it and waits for the thread.
StartedBroker StartBrokerTask(const std::filesystem::path& directory);

}  // namespace hollenby
