/*
 * Waits for a file to hold an expected text and explains the outcome as a gtest result. A matcher
 * pairs a predicate with a description for the failure message. The wait reads the whole file,
 * tests it, then sleeps in poll until the directory changes, the writer ends or the deadline
 * passes, and reads again. File events serve only as a wake-up; the decision rests on the content.
 */
#include "text_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#include "temp_dir.h"
#include "unique_fd.h"

namespace hollenby::test {

namespace fs = std::filesystem;

TextMatcher::TextMatcher(std::string_view substring)
    : TextMatcher(
          [s = std::string(substring)](std::string_view text) { return text.find(s) != text.npos; },
          "text \"" + std::string(substring) + "\"") {}

TextMatcher TextMatcher::LineMatching(const std::string& pattern) {
  // Compiled once and shared by all copies of the predicate. An invalid pattern throws
  // std::regex_error here, not during the wait.
  auto re = std::make_shared<std::regex>(pattern, std::regex::ECMAScript);
  return TextMatcher(
      [re](std::string_view text) {
        for (const auto& line : SplitLines(text)) {
          if (std::regex_search(line, *re)) return true;
        }
        return false;
      },
      "a line matching /" + pattern + "/");
}

TextMatcher TextMatcher::Occurrences(std::string_view substring, std::size_t count) {
  return TextMatcher(
      [s = std::string(substring), count](std::string_view text) {
        std::size_t found = 0;
        // Matches do not overlap: "aaaa" holds "aa" twice. The search stops once count is reached,
        // and a count of 0 accepts any text.
        for (auto pos = text.find(s); pos != text.npos && found < count;
             pos = text.find(s, pos + s.size())) {
          ++found;
        }
        return found >= count;
      },
      std::to_string(count) + " times the text \"" + std::string(substring) + "\"");
}

TextMatcher TextMatcher::Where(std::function<bool(std::string_view)> predicate,
                               std::string description) {
  return TextMatcher(std::move(predicate), std::move(description));
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    // Without a line end, end is npos and substr takes the rest. "a\nb" and "a\nb\n" both give two
    // lines, and an empty text gives none.
    lines.emplace_back(text.substr(0, end));
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

testing::AssertionResult WaitForFileText(const fs::path& file, const TextMatcher& matcher,
                                         Deadline deadline, int endFd, std::string_view what) {
  std::string name = what.empty() ? file.string() : std::string(what);
  UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!events.valid()) {
    return testing::AssertionFailure() << "inotify_init1: " << std::strerror(errno);
  }
  // The directory is watched, not the file: the file may not exist yet, and a
  // directory watch reports writes to every file in it.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // Set up before the first read, so a write that falls between reading and polling leaves an
  // event queued and poll returns at once.
  if (::inotify_add_watch(events.get(), dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return testing::AssertionFailure()
           << "inotify_add_watch " << dir << ": " << std::strerror(errno);
  }
  bool writerEnded = false;
  for (;;) {
    std::string text = ReadFileText(file);
    if (matcher.Matches(text)) return testing::AssertionSuccess();
    // Checked after the match, so text that arrived just in time still counts as success.
    if (writerEnded || deadline.Passed()) {
      return testing::AssertionFailure()
             << name << " never held " << matcher.description()
             << (writerEnded ? " (the process ended)" : " (timed out)") << "; it holds:\n"
             << text;
    }
    pollfd fds[2] = {{events.get(), POLLIN, 0}, {endFd, POLLIN, 0}};
    // The second entry is passed only for a real descriptor.
    int n = ::poll(fds, endFd >= 0 ? 2 : 1, deadline.PollTimeoutMs());
    if (n < 0 && errno != EINTR) {
      return testing::AssertionFailure() << "poll: " << std::strerror(errno);
    }
    if (fds[0].revents & POLLIN) {
      char buffer[4096];
      // Empties the queue, or the next poll would wake for old events. The descriptor is
      // non-blocking, so read fails instead of hanging when nothing is left.
      while (::read(events.get(), buffer, sizeof buffer) > 0) {
      }
    }
    // Does not return yet: the next round reads the file once more to catch what the process wrote
    // last.
    if (endFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) writerEnded = true;
  }
}

}  // namespace hollenby::test
