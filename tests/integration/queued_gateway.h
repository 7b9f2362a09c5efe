// A broker with queued delivery (queue.db beside it) and its stand-in cloud,
// with the monitoring endpoint when asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "cloud_fixture.h"
#include "monitoring_client.h"
#include "net.h"

namespace hollenby::test {

class QueuedGateway : public CloudGateway {
 public:
  QueuedGateway() { config.queueFile = "queue.db"; }

  std::filesystem::path QueueFile() const { return broker.Dir() / "queue.db"; }

  void WithMetrics() {
    metricsPort = FreePort();
    config.metrics = std::to_string(metricsPort);
  }
  std::map<std::string, double> Scrape() const {
    const HttpResult got = HttpGet(metricsPort, "/metrics");
    EXPECT_EQ(got.status, 200);
    return Samples(got.body);
  }
  std::uint16_t metricsPort = 0;
};

}  // namespace hollenby::test
