// Rotation of the log file, through the process log as the broker writes it.
// Portable: these run on Linux and, cross-built, under Wine.
#include "core/log_rotation.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_catalogue.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace hollenby {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Binary mode keeps the line ends as they were written, so that sizes can be compared with the
// rotation bound on Windows too. A file that cannot be opened reads as an empty text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// u8string gives char8_t text, which does not convert to std::string, so the bytes are copied
// over. On Windows path.string() would depend on the code page instead.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // Two random numbers in the name keep test processes that run side by side apart.
    path_ = fs::temp_directory_path() / fmt::format("hollenby-rotate-{}-{}", random(), random());
    fs::create_directory(path_);
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Captures what the process writes to standard error.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    // Flushes the C streams while standard error is still the real one, so that text buffered
    // earlier does not end up in the capture.
    std::fflush(nullptr);
#ifdef _WIN32
    // Replaces the process's standard handle, which reaches writers that ask GetStdHandle after
    // this point. The C runtime's own stderr keeps the handle it has.
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, file_);
#else
    // The duplicate keeps the real standard error open while dup2 puts the file in its place. The
    // descriptor from open can then be closed, since 2 refers to the same open file.
    saved_ = dup(2);
    int file = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    ::close(file);
#endif
  }
  ~CapturedStandardError() { Restore(); }
  // Ends the capture: what is written after this call goes to the real standard error and is not
  // in the text.
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  // Runs from Text and again from the destructor. Resetting the saved state at the end makes the
  // second run do nothing.
  void Restore() {
#ifdef _WIN32
    if (file_ == INVALID_HANDLE_VALUE) return;
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
#else
    if (saved_ < 0) return;
    dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
#endif
  }
  // Must stand before path_, which is built from it. It is also destroyed after the destructor has
  // closed the capture, so the directory is removed with no handle left open in it.
  TempDir dir_;
  fs::path path_ = dir_.path() / "captured";
#ifdef _WIN32
  HANDLE saved_ = INVALID_HANDLE_VALUE;
  HANDLE file_ = INVALID_HANDLE_VALUE;
#else
  int saved_ = -1;
#endif
};

// Every line in the file: "YYYY/MM/DD HH:MM:SS.micros " (27 bytes), the
// message, the line end.
constexpr std::size_t kStamp = 27;
// What ConnectionTaskFailed writes before its argument, 24 bytes. Padded counts on this length, so
// a change of the catalogue's text must be made here too.
const std::string kTaskFailed = "Connection task failed: ";

// A line of exactly `bytes` bytes in the file, line end included, that says
// `tag` and then `=` up to its length.
std::string Padded(const std::string& tag, std::size_t bytes) {
  // For "L1" and 100 bytes this gives 100 - 27 - 24 - 1 - 2 = 46 signs. The arithmetic is
  // unsigned: a size below 52 plus the tag's length would wrap to a huge count and make the string
  // constructor throw.
  return tag + std::string(bytes - kStamp - kTaskFailed.size() - 1 - tag.size(), '=');
}
void WriteLine(const std::string& tag, std::size_t bytes) {
  say::ConnectionTaskFailed(Padded(tag, bytes));
}

// The tags of a file's lines in order; a line of another shape fails the test
// and shows as itself.
std::vector<std::string> Tags(const fs::path& file) {
  // The tag ends at the first "=", so a tag must not contain one itself.
  static const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} Connection task failed: ([^=]+)=*)");
  std::vector<std::string> tags;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    tags.push_back(m.empty() ? line : m[1].str());
  }
  return tags;
}

// Every file in the directory with the tags of its lines.
std::map<std::string, std::vector<std::string>> Files(const fs::path& dir) {
  // The map sorts by name, so the comparison does not depend on the order in which the directory
  // is listed. A surplus file shows up as well as a missing one.
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[Utf8(entry.path().filename())] = Tags(entry.path());
  }
  return files;
}

// Only the last extension counts: "a.b.log" with 3 becomes "a.b.3.log". A name without an
// extension gets the number at its end, and the directory part stays as it is.
TEST(RotatedName, PutsTheNumberBeforeTheExtension) {
  struct Case {
    fs::path name;
    std::int64_t number;
    fs::path rotated;
  } cases[] = {
      {"Hollenby Logs.log", 1, "Hollenby Logs.1.log"},
      {fs::path("dir") / "Hollenby Logs.log", 12, fs::path("dir") / "Hollenby Logs.12.log"},
      {"a.b.log", 3, "a.b.3.log"},
      {"log", 2, "log.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logdetail::RotatedName(c.name, c.number), c.rotated) << c.name;
  }
}

struct RotationCase {
  const char* name;
  // The size a file may reach with one more line; zero or less turns rotation off.
  std::int64_t maxBytes;
  // How many numbered files may stay beside the current one; below zero counts as zero.
  std::int64_t keep;
  std::size_t held;  // bytes in the file before it is opened, in one line tagged "held"
  std::vector<std::size_t> lines;  // tagged L1, L2, ...
  // The whole directory afterwards, each name with its tags in order.
  std::map<std::string, std::vector<std::string>> files;
};

// GoogleTest finds this function by the argument's type and prints the case by its name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, LeavesTheseFiles) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path log = dir.path() / "Hollenby Logs.log";
  if (c.held > 0) {
    // Written before the log opens, as an earlier run would leave it. The stamp here is also 27
    // bytes long, so the line has exactly c.held bytes, line end included.
    std::ofstream(log, std::ios::binary)
        << "2026/12/15 10:00:00.000000 " << kTaskFailed << Padded("held", c.held) << "\n";
  }
  {
    // The enclosing scope closes the log before the directory is read below.
    auto file = LogFile::Open(log);
    ASSERT_TRUE(file.ok()) << file.failure().message;
    // Comes after Open because the settings belong to the open file and end with it.
    SetLogRotation({c.maxBytes, c.keep});
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      WriteLine(fmt::format("L{}", i + 1), c.lines[i]);
    }
  }
  EXPECT_EQ(Files(dir.path()), c.files);
}

using Tagged = std::vector<std::string>;

// The bound is weighed before a line is written. In TheOnePastKeepGoes two lines make 200 bytes
// and a third would make 300, over 250, so each file takes two; eight lines fill four files, and
// keep 2 drops the one with L1 and L2. In WhatTheFileHeldCounts 250 + 100 passes 300, so the first
// new line already rotates. A line longer than the bound is still written whole, into an empty
// file. The case names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    LogFile, Rotation,
    ::testing::Values(RotationCase{"ALineEndingExactlyAtTheBoundStays",
                                   300,
                                   2,
                                   0,
                                   {100, 100, 100},
                                   {{"Hollenby Logs.log", Tagged{"L1", "L2", "L3"}}}},
                      RotationCase{"ALineOneBytePastTheBoundStartsANewFile",
                                   300,
                                   2,
                                   0,
                                   {100, 100, 101},
                                   {{"Hollenby Logs.1.log", Tagged{"L1", "L2"}},
                                    {"Hollenby Logs.log", Tagged{"L3"}}}},
                      RotationCase{"OlderFilesMoveUpANumber",
                                   100,
                                   3,
                                   0,
                                   {100, 100, 100, 100},
                                   {{"Hollenby Logs.3.log", Tagged{"L1"}},
                                    {"Hollenby Logs.2.log", Tagged{"L2"}},
                                    {"Hollenby Logs.1.log", Tagged{"L3"}},
                                    {"Hollenby Logs.log", Tagged{"L4"}}}},
                      RotationCase{"TheOnePastKeepGoes",
                                   250,
                                   2,
                                   0,
                                   {100, 100, 100, 100, 100, 100, 100, 100},
                                   {{"Hollenby Logs.2.log", Tagged{"L3", "L4"}},
                                    {"Hollenby Logs.1.log", Tagged{"L5", "L6"}},
                                    {"Hollenby Logs.log", Tagged{"L7", "L8"}}}},
                      RotationCase{"KeepOne",
                                   100,
                                   1,
                                   0,
                                   {100, 100, 100},
                                   {{"Hollenby Logs.1.log", Tagged{"L2"}},
                                    {"Hollenby Logs.log", Tagged{"L3"}}}},
                      RotationCase{"KeepZeroKeepsNoOldFile",
                                   200,
                                   0,
                                   0,
                                   {100, 100, 100, 100, 100},
                                   {{"Hollenby Logs.log", Tagged{"L5"}}}},
                      RotationCase{"KeepBelowZeroCountsAsZero",
                                   100,
                                   -3,
                                   0,
                                   {100, 100},
                                   {{"Hollenby Logs.log", Tagged{"L2"}}}},
                      RotationCase{"ALineLongerThanTheBoundGetsAFileOfItsOwn",
                                   100,
                                   5,
                                   0,
                                   {60, 250, 60},
                                   {{"Hollenby Logs.2.log", Tagged{"L1"}},
                                    {"Hollenby Logs.1.log", Tagged{"L2"}},
                                    {"Hollenby Logs.log", Tagged{"L3"}}}},
                      RotationCase{"WhatTheFileHeldCounts",
                                   300,
                                   2,
                                   250,
                                   {100, 100},
                                   {{"Hollenby Logs.1.log", Tagged{"held"}},
                                    {"Hollenby Logs.log", Tagged{"L1", "L2"}}}},
                      RotationCase{"ZeroIsOff",
                                   0,
                                   2,
                                   250,
                                   {100, 100, 100},
                                   {{"Hollenby Logs.log", Tagged{"held", "L1", "L2", "L3"}}}},
                      RotationCase{"BelowZeroIsOff",
                                   -1,
                                   2,
                                   0,
                                   {100, 100, 100},
                                   {{"Hollenby Logs.log", Tagged{"L1", "L2", "L3"}}}}),
    [](const auto& info) { return info.param.name; });

TEST(LogFileRotation, WithoutSettingsTheLogGrowsAsOneFile) {
  TempDir dir;
  {
    auto file = LogFile::Open(dir.path() / "Hollenby Logs.log");
    ASSERT_TRUE(file.ok());
    // 200,000 bytes in all; with no call to SetLogRotation nothing limits the file.
    for (int i = 0; i < 200; ++i) WriteLine("L", 1000);
  }
  auto files = Files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files["Hollenby Logs.log"].size(), 200u);
}

TEST(LogFileRotation, SettingsGoWithTheFile) {
  TempDir dir;
  {
    auto first = LogFile::Open(dir.path() / "first.log");
    ASSERT_TRUE(first.ok());
    // If this bound of 100 bytes outlived the first file, the two lines of 100 bytes below would
    // be split over two files.
    SetLogRotation({100, 2});
  }
  {
    auto second = LogFile::Open(dir.path() / "second.log");
    ASSERT_TRUE(second.ok());
    WriteLine("A", 100);
    WriteLine("B", 100);
  }
  // first.log is listed without tags: Open creates the file even if no line follows.
  EXPECT_EQ(Files(dir.path()), (std::map<std::string, std::vector<std::string>>{
                                   {"first.log", {}}, {"second.log", {"A", "B"}}}));
}

// A name that cannot be taken (here a directory holds it) stops the rotation;
// the lines go on into the open file, one line says why, and a later try
// after another maxBytes succeeds once the way is free.
TEST(LogFileRotation, AFailedRotationLosesNoLineAndIsReportedOnce) {
  TempDir dir;
  const fs::path log = dir.path() / "Hollenby Logs.log";
  const fs::path blocked = dir.path() / "Hollenby Logs.1.log";
  fs::create_directory(blocked);
  // With a file inside, the directory cannot be removed as an empty one either, so the name stays
  // taken until remove_all below.
  std::ofstream(blocked / "in the way") << "x";
  // Starts before the log opens, so that the report on standard error is caught whenever it comes.
  CapturedStandardError err;
  {
    auto file = LogFile::Open(log);
    ASSERT_TRUE(file.ok());
    SetLogRotation({300, 1});
    // Tried again at about every third line, failing each time.
    for (int i = 1; i <= 12; ++i) WriteLine(fmt::format("L{}", i), 100);
    // The failed tries must have left the obstacle as it was.
    ASSERT_TRUE(fs::is_directory(blocked));
    fs::remove_all(blocked);
    // The next try comes within four lines, and at most three follow it.
    for (int i = 13; i <= 16; ++i) WriteLine(fmt::format("L{}", i), 100);
  }
  const std::string stderrText = err.Text();

  // The line of the failure, and every tagged line once, in order.
  const std::string old = ReadFile(blocked);
  const std::string now = ReadFile(log);
  const std::regex report(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} Failed to rotate log: rename Hollenby Logs\.log to Hollenby Logs\.1\.log: .+; writing on to the current file\n)");
  auto reports = [&](const std::string& text) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), report),
                         std::sregex_iterator());
  };
  // Several tries failed, yet the report stands once, in the file that was open at the time.
  EXPECT_EQ(reports(old), 1) << old;
  EXPECT_EQ(reports(now), 0) << now;
  // regex_match must cover the whole text, so standard error holds this one line and nothing else.
  // Its stamp has no microseconds, unlike the one in the file.
  EXPECT_TRUE(std::regex_match(
      stderrText, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to rotate log: rename )"
                             R"(Hollenby Logs\.log to Hollenby Logs\.1\.log: .+; writing on to )"
                             R"(the current file\n)")))
      << stderrText;

  // Tags accepts tagged lines only, so the report is taken out and the rest written to a file of
  // its own.
  const std::string withoutReport = std::regex_replace(old, report, "");
  std::ofstream(dir.path() / "old without report", std::ios::binary) << withoutReport;
  std::vector<std::string> tags = Tags(dir.path() / "old without report");
  const auto newer = Tags(log);
  // Lines in the current file show that a rotation did succeed in the end.
  ASSERT_FALSE(newer.empty());
  tags.insert(tags.end(), newer.begin(), newer.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 16; ++i) expected.push_back(fmt::format("L{}", i));
  EXPECT_EQ(tags, expected);
}

// Many threads write while the file rotates again and again: every line is
// in exactly one file, whole, and each thread's lines are in order.
TEST(LogFileRotation, ConcurrentLinesAreNeitherLostNorSplit) {
  TempDir dir;
  const fs::path log = dir.path() / "Hollenby Logs.log";
  // No file may drop out here. The 3200 lines have at most 369 bytes each, 1,180,800 in all, and a
  // file is left only when it holds more than 16384 - 369 = 16015 bytes. That makes fewer than 75
  // files, well below kKeep.
  constexpr int kThreads = 8, kLines = 400;
  constexpr std::int64_t kMaxBytes = 16 * 1024, kKeep = 200;
  {
    auto file = LogFile::Open(log);
    ASSERT_TRUE(file.ok());
    SetLogRotation({kMaxBytes, kKeep});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // Lengths vary by thread and line, so that the bound falls anywhere.
          const std::string tag = fmt::format("t{}n{}", t, i);
          // Lengths run from 90 to 369. The longest tag, "t7n399", needs 58 bytes at least, so
          // Padded has room. The check below repeats this formula; change both together.
          WriteLine(tag, 90 + static_cast<std::size_t>((t * 53 + i * 31) % 280));
        }
      });
    }
    for (auto& th : threads) th.join();
  }

  std::vector<fs::path> files;
  // The highest number is the oldest file, so counting down and adding the current log last gives
  // the order in which the lines were written.
  for (std::int64_t n = kKeep; n >= 1; --n) {
    const fs::path old = logdetail::RotatedName(log, n);
    if (fs::exists(old)) files.push_back(old);
  }
  files.push_back(log);
  ASSERT_GT(files.size(), 10u);
  ASSERT_LT(files.size(), static_cast<std::size_t>(kKeep)) << "none may have been deleted";
  // The directory holds these files and no others, so the rotation leaves nothing else behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(files.size()));

  static const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} Connection task failed: t(\d+)n(\d+)=*)");
  // The line number expected next from each thread, carried on from file to file.
  std::vector<int> next(kThreads, 0);
  for (const auto& file : files) {
    const std::string text = ReadFile(file);
    EXPECT_LE(text.size(), static_cast<std::size_t>(kMaxBytes)) << Utf8(file);
    ASSERT_FALSE(text.empty()) << Utf8(file);
    EXPECT_EQ(text.back(), '\n') << Utf8(file);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << Utf8(file) << ": " << line;
      const int t = std::stoi(m[1]);
      const int i = std::stoi(m[2]);
      // Must hold before t is used as an index below.
      ASSERT_LT(t, kThreads);
      // getline drops the line end, hence the + 1. A line that was cut or joined with another
      // would miss its length.
      EXPECT_EQ(line.size() + 1, 90 + static_cast<std::size_t>((t * 53 + i * 31) % 280)) << line;
      EXPECT_EQ(i, next[t]) << "thread " << t << " in " << Utf8(file);
      // Goes on from the line found, so one gap is reported once and not again for each line after
      // it.
      next[t] = i + 1;
    }
  }
  // Catches lines missing at the end of a thread's run, which leave no gap behind them.
  EXPECT_THAT(next, ::testing::Each(kLines));
}

}  // namespace
}  // namespace hollenby
