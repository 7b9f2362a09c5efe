// Waiting for text to show up in a file (a log, a captured stdout), driven by
// inotify events rather than by polling the file.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"

namespace hollenby::test {

// What a wait looks for; a plain string means "contains this text".
class TextMatcher {
 public:
  TextMatcher(std::string_view substring);
  TextMatcher(const char* substring) : TextMatcher(std::string_view(substring)) {}
  TextMatcher(const std::string& substring) : TextMatcher(std::string_view(substring)) {}

  // Some line (without its line end) contains a match of the ECMAScript regex.
  static TextMatcher LineMatching(const std::string& pattern);
  // The text holds `substring` at least `count` times.
  static TextMatcher Occurrences(std::string_view substring, std::size_t count);
  static TextMatcher Where(std::function<bool(std::string_view)> predicate,
                           std::string description);

  bool Matches(std::string_view text) const { return predicate_(text); }
  const std::string& description() const { return description_; }

 private:
  TextMatcher(std::function<bool(std::string_view)> predicate, std::string description)
      : predicate_(std::move(predicate)), description_(std::move(description)) {}
  std::function<bool(std::string_view)> predicate_;
  std::string description_;
};

// Waits until the content of `file` satisfies `matcher` or the deadline
// passes. When `endFd` is given (a pidfd), the wait also ends as soon as it
// becomes readable, after one last look at the file, so that a writer that has
// died fails the wait at once. `what` names the file in the failure message.
testing::AssertionResult WaitForFileText(const std::filesystem::path& file,
                                         const TextMatcher& matcher, Deadline deadline,
                                         int endFd = -1, std::string_view what = {});

// The lines of a text, without their line ends; a last line without a line
// end is included.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace hollenby::test
