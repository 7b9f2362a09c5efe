// The broker's log as the wire tests read it: quiet start-up, the messages
// written after a mark with their time stamps checked and cut off, and
// comparison against expected messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace hollenby::test {

// Starts the broker and waits for all of its start-up lines, so that every
// later line is the doing of the test.
inline testing::AssertionResult StartQuiet(BrokerProcess& broker, const TestConfig& config) {
  broker.WriteConfig(config);
  if (auto started = broker.StartListening(); !started) return started;
  if (config.tlsEnable)
    return broker.WaitTlsListening(static_cast<std::uint16_t>(std::stoi(config.tlsPort)));
  return broker.WaitForLog("TLS disabled in config, skipping TLS listener\n");
}

inline std::uint16_t PortOf(const TestConfig& config) {
  return static_cast<std::uint16_t>(std::stoi(config.plainPort));
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The messages of the log lines in `log`, each checked for its time stamp and
// cut from it.
inline std::vector<std::string> LogMessages(std::string_view log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::vector<std::string> messages;
  for (auto& line : SplitLines(log)) {
    std::smatch m;
    messages.push_back(std::regex_search(line, m, stamp) ? std::string(m.suffix())
                                                         : "(no time stamp) " + line);
  }
  return messages;
}

// The messages of the log lines after `mark` (a length of the log text).
inline std::vector<std::string> MessagesSince(const BrokerProcess& broker, std::size_t mark) {
  std::string log = broker.LogText();
  return LogMessages(std::string_view(log).substr(std::min(mark, log.size())));
}

inline testing::AssertionResult WaitForLinesSince(BrokerProcess& broker, std::size_t mark,
                                                  std::size_t count,
                                                  Deadline deadline = std::chrono::seconds(5)) {
  return broker.WaitForLog(TextMatcher::Where(
                               [mark, count](std::string_view text) {
                                 return text.size() > mark &&
                                        SplitLines(text.substr(mark)).size() >= count;
                               },
                               std::to_string(count) + " new lines"),
                           deadline);
}

// An expected message ending in "*" stands for any message with that prefix
// (for failure texts that are not fixed).
inline bool MessageMatches(const std::string& actual, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*')
    return actual.starts_with(expected.substr(0, expected.size() - 1));
  return actual == expected;
}

inline testing::AssertionResult MessagesAre(const std::vector<std::string>& actual,
                                            const std::vector<std::string>& expected) {
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i)
    same = MessageMatches(actual[i], expected[i]);
  if (same) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "log lines:";
  for (const auto& m : actual) failure << "\n  \"" << m << "\"";
  failure << "\nexpected:";
  for (const auto& m : expected) failure << "\n  \"" << m << "\"";
  return failure;
}

// A broker's peak (VmHWM) and current (VmRSS) resident memory.
struct Memory {
  long peakKiB = -1;
  long residentKiB = -1;
};

inline Memory MemoryOf(pid_t pid) {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) memory.peakKiB = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) memory.residentKiB = std::stol(line.substr(6));
  }
  return memory;
}

// A log that holds the message, as a whole line, at least `count` times.
inline TextMatcher HasMessage(const std::string& message, std::size_t count = 1) {
  return TextMatcher::Where(
      [message, count](std::string_view log) {
        auto messages = LogMessages(log);
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message)) >=
               count;
      },
      std::to_string(count) + " times the log line \"" + message + "\"");
}

}  // namespace hollenby::test
