/*
 * Exercises the logging functions from the outside: how operands and format directives become
 * text, and where finished lines end up. The process log and the standard descriptors belong to
 * the whole process, so the tests redirect a descriptor or open a log file in a temporary
 * directory, write through the free functions and read the result back. A log file opened by one
 * test stays the destination for later ones until another is opened, which makes the order of the
 * ProcessLog tests matter.
 */
#include "host/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hollenby {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hollenby-log-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Captures what the process writes to one of its standard descriptors.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(dup(fd)) {
    // Pushes out text buffered earlier, which would otherwise land in the capture.
    std::fflush(nullptr);
    int file = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(file, fd_);
    ::close(file);
  }
  ~CapturedFd() { Restore(); }
  // Ends the capture: anything written afterwards goes to the real descriptor again. No stdio
  // buffer is flushed, so only text that has already reached the descriptor is returned.
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    ::close(saved_);
    // Marks the descriptor as restored, so the destructor does nothing after Text() has run.
    saved_ = -1;
  }
  // Declared before path_, which is built from it. The directory is removed only after the
  // destructor's body has restored the descriptor.
  TempDir dir_;
  fs::path path_ = dir_.path() / "captured";
  int fd_;
  int saved_;
};

// The separator is added even next to an operand that ends in a space, hence the double space in
// the first case. A std::uint8_t prints as a number, not as a character.
TEST(LogOperands, JoinPutsOneSpaceBetweenEveryTwoOperands) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {logdetail::Join("Retain Not supported ", 1), "Retain Not supported  1"},
      {logdetail::Join("Mqtt V 3.1.1 Connected ", "Success "), "Mqtt V 3.1.1 Connected  Success "},
      {logdetail::Join("Expected CONNECT, got type:", std::uint8_t{3}),
       "Expected CONNECT, got type: 3"},
      {logdetail::Join("client id len in byte", std::size_t{23}), "client id len in byte 23"},
      {logdetail::Join(std::int64_t{-5}, std::uint16_t{65535}, std::uint32_t{4294967295u}),
       "-5 65535 4294967295"},
      {logdetail::Join(std::vector<std::uint8_t>{224, 38, 135}), "[224 38 135]"},
      {logdetail::Join(std::vector<std::uint8_t>{}), "[]"},
      {logdetail::Join("Client disconnected:", Failure{"EOF"}), "Client disconnected: EOF"},
      {logdetail::Join("from", NetAddress{"127.0.0.1:50312"}), "from 127.0.0.1:50312"},
      {logdetail::Join(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A directive without an argument becomes a visible marker, and a lone % at the end stays as it
// is; neither is an error.
TEST(LogOperands, FormatDirectives) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {logdetail::Formatted("Max packet size: %d", std::int64_t{1024}), "Max packet size: 1024"},
      {logdetail::Formatted(" MQTT Broker running WITHOUT TLS on  %s", std::string("1883")),
       " MQTT Broker running WITHOUT TLS on  1883"},
      {logdetail::Formatted("Mapped alias %d -> %s\n", std::uint16_t{7}, std::string_view("a/b")),
       "Mapped alias 7 -> a/b\n"},
      {logdetail::Formatted("token request failed: %v", Failure{"timeout"}),
       "token request failed: timeout"},
      {logdetail::Formatted("100%% sure %v", std::vector<std::uint8_t>{1, 2}), "100% sure [1 2]"},
      {logdetail::Formatted("%d and %d", 1), "1 and %!d(MISSING)"},
      {logdetail::Formatted("ends with %"), "ends with %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

const std::regex kFileLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)\n)");
const std::regex kStderrLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(ProcessLog, BeforeTheFileOpensLinesGoToStandardErrorWithoutMicroseconds) {
  CapturedFd err(2);
  LogFormatted("Failed to init log: %v", Failure{"open x: permission denied"});
  LogMessage("dropped while no file is open");
  std::string text = err.Text();
  std::smatch m;
  // The whole text must match a single line, which also proves that LogMessage wrote nothing.
  ASSERT_TRUE(std::regex_match(text, m, kStderrLine)) << text;
  EXPECT_EQ(m[1], "Failed to init log: open x: permission denied");
}

TEST(ProcessLog, FileLinesCarryMicrosecondsAndOneLineEnd) {
  TempDir dir;
  auto file = dir.path() / "Hollenby Logs.log";
  ASSERT_TRUE(InitLogFile(file).ok());
  // This message brings its own line end and the next two do not; the count of 3 below shows that
  // each gets exactly one.
  LogFormatted(" Topic Alias %d not mapped yet\n", 9);
  LogMessage("Max packet size: %d", 100);
  LogLine("Retain Not supported ", 1);

  std::string text = ReadFile(file);
  std::vector<std::string> messages;
  for (std::sregex_iterator it(text.begin(), text.end(), kFileLine), end; it != end; ++it) {
    messages.push_back((*it)[1]);
  }
  EXPECT_THAT(messages, ::testing::ElementsAre(" Topic Alias 9 not mapped yet",
                                               "Max packet size: 100", "Retain Not supported  1"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST(ProcessLog, FileIsCreatedWith0644AndASecondOpenAppends) {
  TempDir dir;
  auto file = dir.path() / "Hollenby Logs.log";
  // With the mask cleared, the mode seen below is exactly the one the log asked for.
  mode_t old = umask(0);
  ASSERT_TRUE(InitLogFile(file).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  LogHandle first = CurrentLogFile();
  LogLine("first");
  ASSERT_TRUE(InitLogFile(file).ok());
  LogLine("second");
  CloseLogFile(first);  // the first handle closing does not stop the second
  LogLine("third");
  std::string text = ReadFile(file);
  EXPECT_THAT(text, ::testing::ContainsRegex("first\n.*second\n.*third\n"));
}

TEST(ProcessLog, FailedOpenKeepsThePreviousDestinationAndClosesLogFile) {
  TempDir dir;
  auto good = dir.path() / "good.log";
  ASSERT_TRUE(InitLogFile(good).ok());
  // The parent directory does not exist, so the open must fail.
  auto failed = InitLogFile(dir.path() / "missing" / "x.log");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.failure().message, ::testing::HasSubstr("missing/x.log"));
  EXPECT_EQ(CurrentLogFile(), -1);
  // LogMessage needs a current log file and drops the line, while LogLine keeps writing to the
  // last good destination.
  LogMessage("not written: no log file");
  LogLine("still to the previous destination");
  std::string text = ReadFile(good);
  EXPECT_THAT(text, ::testing::HasSubstr("still to the previous destination"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("not written")));
}

TEST(ProcessLog, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  auto file = dir.path() / "log";
  ASSERT_TRUE(InitLogFile(file).ok());
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 100 times 'a' for thread 0 to 100 + 7 * 37
      // = 359 times 'h' for thread 7, so a mixed or cut line cannot pass.
      std::string body(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogLine(t, body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(file));
  std::string line;
  int count = 0;
  const std::regex shape(R"(\S+ \S+ (\d) ([a-h]+))");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
    ++count;
  }
  // 8 * 500 = 4000 lines: none lost and none split in two.
  EXPECT_EQ(count, kThreads * kLines);
}

// Since Text() flushes nothing, the lines must have left the process by the time each call
// returned. ConsoleLine adds the line end; the formatted text brings its own and gets no second
// one.
TEST(Console, LinesAreWrittenWholeAndAtOnce) {
  CapturedFd out(1);
  ConsoleLine(" Client sent DISCONNECT (MQTT 3.1.1)");
  ConsoleFormatted(" Client sent DISCONNECT, reason codes)\n");
  ConsoleLine(std::vector<std::uint8_t>{224, 38, 135});
  EXPECT_EQ(out.Text(),
            " Client sent DISCONNECT (MQTT 3.1.1)\n Client sent DISCONNECT, reason codes)\n[224 38 "
            "135]\n");
}

}  // namespace
}  // namespace hollenby
