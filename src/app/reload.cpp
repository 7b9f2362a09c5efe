/*
 * Splits a newly loaded configuration into what may change now and what must wait for a restart.
 * One list of elements serves both functions, so what is reported as waiting is also what is held
 * back. RestartNeeded has to see the loaded values before KeepRestartValues overwrites them, or it
 * finds no difference.
 */
#include "app/reload.h"

#include <utility>

namespace hollenby {

namespace {

// Every element that waits for a restart, with the field it fills.
template <class Visit>
void ForEachRestartElement(Config& a, Config& b, Visit&& visit) {
  // A field missing from this list is neither reported nor held back: its loaded value passes
  // straight through.
  visit("BrokerConfig/MaxPacketSize", a.Broker.MaxPacketSize, b.Broker.MaxPacketSize);
  visit("BrokerConfig/Ports/Plain", a.Broker.Ports.Plain, b.Broker.Ports.Plain);
  visit("BrokerConfig/Ports/Tls", a.Broker.Ports.TLS, b.Broker.Ports.TLS);
  visit("BrokerConfig/Ports/Metrics", a.Broker.Ports.Metrics, b.Broker.Ports.Metrics);
  visit("BrokerConfig/Tls/Enable", a.Broker.TLS.Enable, b.Broker.TLS.Enable);
  visit("BrokerConfig/MaxPendingClients", a.Broker.MaxPendingClients, b.Broker.MaxPendingClients);
  visit("BrokerConfig/MaxPendingPerAddress", a.Broker.MaxPendingPerAddress,
        b.Broker.MaxPendingPerAddress);
  visit("BrokerConfig/MaxRefusalsInProgress", a.Broker.MaxRefusalsInProgress,
        b.Broker.MaxRefusalsInProgress);
  visit("BrokerConfig/MaximumQos", a.Broker.MaximumQos, b.Broker.MaximumQos);
  visit("BrokerConfig/ProxyProtocol/TrustedProxy", a.Broker.TrustedProxies,
        b.Broker.TrustedProxies);
  visit("ClientConfig/MaxClient", a.Client.MaxClient, b.Client.MaxClient);
  visit("ConnectConfig/Queue/File", a.Connect.Queue.File, b.Connect.Queue.File);
  visit("ConnectConfig/Queue/MaxBytes", a.Connect.Queue.MaxBytes, b.Connect.Queue.MaxBytes);
  visit("ConnectConfig/Queue/BatchEvents", a.Connect.Queue.BatchEvents,
        b.Connect.Queue.BatchEvents);
  visit("ConnectConfig/Queue/BatchBytes", a.Connect.Queue.BatchBytes, b.Connect.Queue.BatchBytes);
  visit("ConnectConfig/Queue/RequestsInFlight", a.Connect.Queue.RequestsInFlight,
        b.Connect.Queue.RequestsInFlight);
}

}  // namespace

// The returned views point at the string literals in the list, so they outlive both
// configurations.
std::vector<std::string_view> RestartNeeded(const Config& running, const Config& loaded) {
  std::vector<std::string_view> changed;
  // The list takes mutable references, because KeepRestartValues writes through them; copies leave
  // the caller's configurations untouched.
  Config a = running;
  Config b = loaded;
  ForEachRestartElement(a, b, [&](std::string_view name, const auto& was, const auto& now) {
    if (was != now) changed.push_back(name);
  });
  return changed;
}

// With MaxClient 100 running and 200 loaded, the result carries 100, while unlisted fields keep
// their loaded values.
Config KeepRestartValues(const Config& running, Config loaded) {
  Config a = running;
  ForEachRestartElement(a, loaded, [](std::string_view, const auto& was, auto& now) { now = was; });
  return loaded;
}

}  // namespace hollenby
