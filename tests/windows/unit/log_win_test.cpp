/*
 * Checks the log file under the Windows rules for sharing files: two opens at once, other writers
 * and readers, and rotation by renaming while a reader holds the file. The say functions take no
 * log argument; their lines go to the file that LogFile::Open opened, for as long as its object
 * lives. Tests that check the finished file close the log in an inner block first, then compare
 * the messages without their time stamps. Each test has its own directory, whose removal also
 * shows whether a handle was left open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_catalogue.h"

namespace hollenby {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::string ReadFile(const fs::path& path) {
  // Binary, so a carriage return at the end of a line stays in the text. The dot in the pattern
  // below does not match one, so Messages would report such a line.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The messages of a log file, without their time stamps; fails the test on a
// line of another shape.
std::vector<std::string> Messages(const std::string& text) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*))");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    // A line that did not match is kept whole, so it also shows up in the caller's comparison.
    out.push_back(m.size() > 1 ? m[1].str() : l);
  }
  return out;
}

// A directory with non-ASCII characters in its name, per test.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps apart two runs going on at the same time.
    dir_ = fs::temp_directory_path() /
           (L"hollenby Z\u00fcrich \u65e5\u672c " + std::to_wstring(GetCurrentProcessId()) + L" " +
            fs::path(::testing::UnitTest::GetInstance()->current_test_info()->name()).wstring());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "Hollenby Logs.log";
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code, a file still in use becomes a failed check that gives the reason, where
    // the other form of remove_all would throw.
    fs::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << "a handle of the log file was left open: " << ec.message();
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(LogFileTest, ASecondOpenAppendsWhileTheFirstIsStillOpen) {
  {
    auto first = LogFile::Open(file_);
    ASSERT_TRUE(first.ok());
    say::TooManyClients();
    auto second = LogFile::Open(file_);
    ASSERT_TRUE(second.ok()) << "the first handle must share the file for writing";
    // Has to land after the first line: the second open may neither empty the file nor start again
    // at its beginning.
    say::TlsCompletedAndConnected();
  }
  EXPECT_THAT(Messages(ReadFile(file_)),
              ElementsAre("Server Unavailable. Too many clients.", "TLS Completed and Connected"));
}

TEST_F(LogFileTest, AppendsToWhatIsThereAndLetsOthersReadMeanwhile) {
  { std::ofstream(file_, std::ios::binary) << "earlier run\n"; }
  auto log = LogFile::Open(file_);
  ASSERT_TRUE(log.ok());
  say::MaxPacketSize(1024);
  std::string text = ReadFile(file_);  // read while the log holds the file
  ASSERT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
  // Skips the 12 bytes of the earlier line, which has no time stamp and would be reported by
  // Messages.
  EXPECT_THAT(Messages(text.substr(12)), ElementsAre("Max packet size: 1024"));
}

TEST_F(LogFileTest, EveryWriteLandsAtTheCurrentEnd) {
  {
    auto log = LogFile::Open(file_);
    ASSERT_TRUE(log.ok());
    // Another appender, as a second instance writing to the same file would be.
    HANDLE other = CreateFileW(file_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Written in the log's own stamp format, so that Messages accepts it.
    const std::string external = "2024/03/05 14:07:09.042117 from elsewhere\n";
    say::TooManyClients();
    DWORD written = 0;
    WriteFile(other, external.data(), static_cast<DWORD>(external.size()), &written, nullptr);
    // A log that wrote at an offset it remembered would overwrite the other appender's line here.
    say::TlsCompletedAndConnected();
    CloseHandle(other);
  }
  EXPECT_THAT(Messages(ReadFile(file_)),
              ElementsAre("Server Unavailable. Too many clients.", "from elsewhere",
                          "TLS Completed and Connected"));
}

// A reader that does not allow deleting (the C runtime's fopen opens so)
// keeps the log from being renamed: the lines go on into it, one line says
// why, and once the reader lets go a later try rotates.
TEST_F(LogFileTest, AReaderThatForbidsDeletingHoldsRotationOff) {
  const fs::path first = dir_ / "Hollenby Logs.1.log";
  int written = 0;
  {
    auto log = LogFile::Open(file_);
    ASSERT_TRUE(log.ok());
    SetLogRotation({400, 2});
    HANDLE reader = CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // 45 bytes each: the ninth passes the bound, and the tries after it fail too.
    for (; written < 30; ++written) say::MaxPacketSize(written % 10);
    EXPECT_FALSE(fs::exists(first));
    CloseHandle(reader);
    // The next try need not come with the next line, so up to 20 more are written until the
    // renamed file appears. written goes on counting, as the expected list is built from it.
    for (int more = 0; more < 20 && !fs::exists(first); ++more, ++written) {
      say::MaxPacketSize(written % 10);
    }
  }
  ASSERT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(dir_ / "Hollenby Logs.2.log"));
  std::vector<std::string> expected;
  for (int i = 0; i < written; ++i)
    expected.push_back("Max packet size: " + std::to_string(i % 10));
  // The renamed file followed by the current one gives the lines in the order they were written.
  // Being equal to the expected list shows that the failed tries neither lost nor doubled a line.
  std::vector<std::string> messages = Messages(ReadFile(first) + ReadFile(file_));
  // Just the start of the line is compared; the reason for the failure follows it.
  const std::string report =
      "Failed to rotate log: rename Hollenby Logs.log to Hollenby Logs.1.log: ";
  const auto reports = std::count_if(messages.begin(), messages.end(),
                                     [&](const std::string& m) { return m.starts_with(report); });
  EXPECT_EQ(reports, 1) << ::testing::PrintToString(messages);
  std::erase_if(messages, [&](const std::string& m) { return m.starts_with(report); });
  EXPECT_EQ(messages, expected);
}

TEST_F(LogFileTest, AReaderThatAllowsDeletingKeepsReadingTheRenamedFile) {
  {
    auto log = LogFile::Open(file_);
    ASSERT_TRUE(log.ok());
    // A line is 27 characters of stamp, 18 of message and a newline, 46 bytes in all. Two make 92
    // and fit; a third would make 138, so the file is renamed before that line is written.
    SetLogRotation({100, 1});
    say::MaxPacketSize(1);
    // FILE_SHARE_DELETE allows the rename while this handle is open. The handle stays with the
    // file and not with its name, so it reads the old lines afterwards.
    HANDLE reader = CreateFileW(file_.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    say::MaxPacketSize(2);
    say::MaxPacketSize(3);  // passes 100 bytes: a new file
    char buffer[256];
    DWORD read = 0;
    // The leading colons pick the Windows call over the helper of the same name above.
    ASSERT_TRUE(::ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
    CloseHandle(reader);
    EXPECT_THAT(Messages(std::string(buffer, read)),
                ElementsAre("Max packet size: 1", "Max packet size: 2"));
  }
  EXPECT_THAT(Messages(ReadFile(dir_ / "Hollenby Logs.1.log")),
              ElementsAre("Max packet size: 1", "Max packet size: 2"));
  EXPECT_THAT(Messages(ReadFile(file_)), ElementsAre("Max packet size: 3"));
}

TEST_F(LogFileTest, AFailedOpenNamesTheFile) {
  // Fails because the directory does not exist; Open does not make it.
  auto failed = LogFile::Open(dir_ / "missing" / "x.log");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.failure().message, ::testing::HasSubstr("x.log"));
}

}  // namespace
}  // namespace hollenby
