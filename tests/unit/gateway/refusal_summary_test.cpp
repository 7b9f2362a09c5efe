// Refusals logged by burst, on a clock the test moves: the first of a kind
// from an address has its own line, the rest of its burst one summary line
// per kind, and the addresses held and named are bounded.
#include "gateway/refusal_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace hollenby {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = RefusalSummary::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000h;

NetAddress From(int i) { return {"192.0.2." + std::to_string(i)}; }

// The lines logged while it lives, without their time stamps.
class LoggedLines {
 public:
  LoggedLines() {
    // The test programs of every platform run side by side.
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("hollenby-summary-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directory(dir_);
    file_.emplace(std::move(LogFile::Open(dir_ / "Hollenby Logs.log")).value());
  }
  ~LoggedLines() {
    file_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(dir_ / "Hollenby Logs.log");
    std::vector<std::string> out;
    constexpr std::size_t kStamp = 27;  // "2024/03/05 14:07:09.123456 "
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(kStamp));
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::optional<LogFile> file_;
};

TEST(RefusalSummary, TheFirstOfABurstHasItsOwnLineAndTheRestAreSummed) {
  LoggedLines log;
  RefusalSummary summary;
  struct Step {
    Repeated kind;
    int from;
    Clock::duration at;
    bool ownLine;
  } steps[] = {
      {Repeated::kRefusal, 7, 0ms, true},
      {Repeated::kRefusal, 7, 100ms, false},
      {Repeated::kRefusal, 7, 200ms, false},
      {Repeated::kRefusal, 8, 300ms, true},    // another address
      {Repeated::kThrottled, 7, 400ms, true},  // another kind
      {Repeated::kThrottled, 7, 500ms, false},
      {Repeated::kRefusal, 7, 1100ms, false},  // under a second since the last: the same burst
      {Repeated::kRefusal, 8, 1300ms, true},   // a second after its last: a new burst
      {Repeated::kChecksBusy, 9, 1300ms, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.from) + " at " + std::to_string(s.at.count()));
    EXPECT_EQ(summary.OwnLine(s.kind, From(s.from), kStart + s.at), s.ownLine);
  }
  summary.Flush(kStart + 1500ms);
  // Nothing more was counted: no line.
  summary.Flush(kStart + 2500ms);
  EXPECT_THAT(log.Lines(),
              ElementsAre("Refusals not logged one by one: 3 from 192.0.2.7 (3)",
                          "Server Unavailable. Too many failed logins: 1 logins refused unchecked "
                          "from 192.0.2.7 (1)"));
  // The flush forgot the addresses quiet for a second: their next refusal
  // starts a burst.
  EXPECT_TRUE(summary.OwnLine(Repeated::kRefusal, From(7), kStart + 2500ms));
}

// A flood that never pauses gets one own line, then one line a flush.
TEST(RefusalSummary, AnEndlessBurstIsOneLineAPeriod) {
  LoggedLines log;
  RefusalSummary summary;
  int own = 0;
  for (int tick = 0; tick < 30; ++tick) {
    const auto now = kStart + tick * 100ms;
    if (summary.OwnLine(Repeated::kDropped, From(1), now)) ++own;
    if (summary.OwnLine(Repeated::kDropped, From(1), now)) ++own;
    if (tick % 10 == 9) summary.Flush(now);
  }
  EXPECT_EQ(own, 1);
  EXPECT_THAT(log.Lines(),
              ElementsAre("Logins dropped before their password check, their clients gone: 19 from "
                          "192.0.2.1 (19)",
                          "Logins dropped before their password check, their clients gone: 20 from "
                          "192.0.2.1 (20)",
                          "Logins dropped before their password check, their clients gone: 20 from "
                          "192.0.2.1 (20)"));
}

// A line names the addresses with the most refusals, then sums the rest;
// past the addresses held, refusals from new ones have no line of their own
// and are summed with them.
TEST(RefusalSummary, AddressesNamedAndHeldAreBounded) {
  LoggedLines log;
  RefusalSummary summary;
  const auto now = kStart;
  for (int i = 1; i <= 10; ++i) {
    summary.OwnLine(Repeated::kChecksBusy, From(i), now);
    for (int n = 0; n < i; ++n) summary.OwnLine(Repeated::kChecksBusy, From(i), now);
  }
  summary.Flush(now);

  for (std::size_t i = 0; i < RefusalSummary::kAddressesHeld; ++i) {
    ASSERT_TRUE(
        summary.OwnLine(Repeated::kRefusal, NetAddress{"10.0.0." + std::to_string(i)}, now));
  }
  int own = 0;
  for (int i = 0; i < 5; ++i) {
    if (summary.OwnLine(Repeated::kRefusal, NetAddress{"10.1.0." + std::to_string(i)}, now)) ++own;
  }
  EXPECT_EQ(own, 0);
  summary.Flush(now);
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("Server Unavailable. No password check free for logins: 55 from 192.0.2.10 "
                  "(10), 192.0.2.9 (9), 192.0.2.8 (8), 192.0.2.7 (7), 192.0.2.6 (6), 192.0.2.5 "
                  "(5), 192.0.2.4 (4), 192.0.2.3 (3), other addresses (3)",
                  "Refusals not logged one by one: 5 from other addresses (5)"));
}

// Started, it writes its line by itself within a period; stopped, it writes
// what is left.
TEST(RefusalSummary, ItsTimerWritesTheLineAndStopWritesWhatIsLeft) {
  LoggedLines log;
  asio::io_context io;
  RefusalSummary summary;
  summary.Start(io.get_executor());
  EXPECT_TRUE(summary.OwnLine(Repeated::kThrottled, From(3)));
  EXPECT_FALSE(summary.OwnLine(Repeated::kThrottled, From(3)));
  io.run_for(10s);  // returns once the timer has fired and nothing waits
  EXPECT_THAT(log.Lines(), ElementsAre("Server Unavailable. Too many failed logins: 1 logins "
                                       "refused unchecked from 192.0.2.3 (1)"));
  // A period has passed since: a new burst.
  EXPECT_TRUE(summary.OwnLine(Repeated::kThrottled, From(3)));
  EXPECT_FALSE(summary.OwnLine(Repeated::kThrottled, From(3)));
  summary.Stop();
  EXPECT_EQ(log.Lines().size(), 2u);
}

}  // namespace
}  // namespace hollenby
