/*
 * Checks which changes to a configuration can be applied to a running broker and which wait for a
 * restart. Each test starts from the same Running() configuration and alters a copy as if it had
 * been loaded anew. RestartNeeded must then name the elements that wait, and KeepRestartValues
 * must merge the two so that only the other changes take effect.
 */
#include "app/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hollenby {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Builds a new object on each call, so a change made to one copy cannot leak into the next case or
// into the side it is compared with.
Config Running() {
  Config c;
  c.Broker.Users = {{"user", "secret", "Yes"}};
  c.Broker.MaxPacketSize = 65536;
  c.Broker.Ports = {"1883", "8883", "127.0.0.1:9100"};
  c.Broker.TLS = {true, "cert.pem", "key.pem"};
  c.Client.MaxClient = 10;
  c.Connect.ClientId = "id";
  c.Connect.ClientSecret = "secret";
  c.Connect.Queue.File = "queue.db";
  return c;
}

// One edit to the running configuration and the element paths expected for it, in the order
// RestartNeeded returns them.
struct Case {
  const char* what;
  std::function<void(Config&)> change;
  std::vector<std::string> named;  // empty: applies at once
};

TEST(RestartNeeded, NamesEachElementThatWaitsForARestartAndNoneThatApplies) {
  const Case cases[] = {
      {"a user",
       [](Config& c) {
         c.Broker.Users.push_back({"new", "pw", "Yes"});
       },
       {}},
      {"a permission", [](Config& c) { c.Broker.Users[0].Permission = "No"; }, {}},
      {"the certificate", [](Config& c) { c.Broker.TLS.CertPem = "other.pem"; }, {}},
      {"the credentials", [](Config& c) { c.Connect.ClientSecret = "new"; }, {}},
      {"the stream", [](Config& c) { c.Connect.StreamId = "s2"; }, {}},
      {"log rotation", [](Config& c) { c.Broker.LogRotation.MaxBytes = 1000; }, {}},
      {"health", [](Config& c) { c.Broker.HealthUploadFailureSeconds = 5; }, {}},
      {"aliases", [](Config& c) { c.Broker.TopicAliasMaximum = 3; }, {}},
      {"the plain port",
       [](Config& c) { c.Broker.Ports.Plain = "1884"; },
       {"BrokerConfig/Ports/Plain"}},
      {"TLS off", [](Config& c) { c.Broker.TLS.Enable = false; }, {"BrokerConfig/Tls/Enable"}},
      {"the client limit", [](Config& c) { c.Client.MaxClient = 11; }, {"ClientConfig/MaxClient"}},
      {"the queue file",
       [](Config& c) { c.Connect.Queue.File = "other.db"; },
       {"ConnectConfig/Queue/File"}},
      {"QoS 1", [](Config& c) { c.Broker.MaximumQos = 1; }, {"BrokerConfig/MaximumQos"}},
      {"a trusted proxy",
       [](Config& c) { c.Broker.TrustedProxies.push_back(*AddressRange::Parse("10.0.0.1")); },
       {"BrokerConfig/ProxyProtocol/TrustedProxy"}},
      {"compression", [](Config& c) { c.Connect.Compression = BodyCompression::kGzip; }, {}},
      {"a pending bound",
       [](Config& c) { c.Broker.MaxPendingClients = 4; },
       {"BrokerConfig/MaxPendingClients"}},
      {"two at once",
       [](Config& c) {
         // Three edits but two names: clearing the users applies at once. The names come with
         // MaxPacketSize first, although Metrics is edited first here.
         c.Broker.Ports.Metrics = "";
         c.Broker.MaxPacketSize = 1;
         c.Broker.Users.clear();
       },
       {"BrokerConfig/MaxPacketSize", "BrokerConfig/Ports/Metrics"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config loaded = Running();
    c.change(loaded);
    const auto named = RestartNeeded(Running(), loaded);
    // Copied into strings so that the two lists compare by text; the comparison covers order and
    // count too, so an extra name fails the case.
    EXPECT_EQ(std::vector<std::string>(named.begin(), named.end()), c.named);
  }
  EXPECT_THAT(RestartNeeded(Running(), Running()), IsEmpty());
}

// Mixes two changes that wait, the port and the queue file, with two that apply, the users and the
// secret. The merged result must keep 1883 and queue.db from the running side while taking the new
// user and secret from the loaded one.
TEST(RestartNeeded, WhatIsAppliedKeepsTheRunningValueOfWhatWaits) {
  Config loaded = Running();
  loaded.Broker.Ports.Plain = "1884";
  loaded.Connect.Queue.File = "other.db";
  loaded.Broker.Users = {{"other", "pw", "Yes"}};
  loaded.Connect.ClientSecret = "new";
  const Config applied = KeepRestartValues(Running(), loaded);
  EXPECT_EQ(applied.Broker.Ports.Plain, "1883");
  EXPECT_EQ(applied.Connect.Queue.File, "queue.db");
  ASSERT_EQ(applied.Broker.Users.size(), 1u);
  EXPECT_EQ(applied.Broker.Users[0].Username, "other");
  EXPECT_EQ(applied.Connect.ClientSecret, "new");
  // Ties the two functions together: an element that RestartNeeded names but KeepRestartValues
  // failed to hold back would show up here, at least for the fields edited above.
  EXPECT_THAT(RestartNeeded(Running(), applied), IsEmpty());
}

}  // namespace
}  // namespace hollenby
