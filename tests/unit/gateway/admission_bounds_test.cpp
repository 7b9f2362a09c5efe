// The admission bounds derived from MaxClient, and the configured ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "gateway/admission.h"

namespace hollenby {
namespace {

struct BoundsCase {
  const char* name;
  std::int64_t maxClient;
  std::optional<std::int64_t> pending, perAddress, refusals;  // configured
  AdmissionBounds want;
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class BoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsTest, FollowTheConfiguration) {
  const BoundsCase& c = GetParam();
  Config config;
  config.Client.MaxClient = c.maxClient;
  config.Broker.MaxPendingClients = c.pending;
  config.Broker.MaxPendingPerAddress = c.perAddress;
  config.Broker.MaxRefusalsInProgress = c.refusals;
  const AdmissionBounds got = AdmissionBoundsOf(config);
  EXPECT_EQ(got.maxClient, c.want.maxClient);
  EXPECT_EQ(got.maxPending, c.want.maxPending);
  EXPECT_EQ(got.maxPendingPerAddress, c.want.maxPendingPerAddress);
  EXPECT_EQ(got.maxRefusalsInProgress, c.want.maxRefusalsInProgress);
}

INSTANTIATE_TEST_SUITE_P(
    Admission, BoundsTest,
    ::testing::Values(
        // Absent: half of MaxClient wait at most, a quarter of those from one
        // address but not below 4 unless fewer may wait at all.
        BoundsCase{"MaxClient0", 0, {}, {}, {}, {0, 1, 1, 32}},
        BoundsCase{"MaxClient1", 1, {}, {}, {}, {1, 1, 1, 32}},
        BoundsCase{"MaxClient3", 3, {}, {}, {}, {3, 1, 1, 32}},
        BoundsCase{"MaxClient10", 10, {}, {}, {}, {10, 5, 4, 32}},
        BoundsCase{"MaxClient100", 100, {}, {}, {}, {100, 50, 12, 32}},
        BoundsCase{"MaxClient20000", 20000, {}, {}, {}, {20000, 10000, 2500, 32}},
        // Configured: taken as they are; the share follows a configured
        // pending bound; values below the least are raised to it.
        BoundsCase{"Configured", 100, 80, 7, 5, {100, 80, 7, 5}},
        BoundsCase{"ShareOfAConfiguredBound", 100, 400, {}, {}, {100, 400, 100, 32}},
        BoundsCase{"BelowTheLeast", 100, 0, -2, -1, {100, 1, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby
