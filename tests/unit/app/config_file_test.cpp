/*
 * Checks how a file name from the configuration is resolved: first against the working directory,
 * then beside the executable. The fixture gives each test two real folders in the temporary
 * directory and moves the process into one of them, since relative names depend on that
 * process-wide state. Tests create small files in these folders, call ResolveConfigFile with the
 * second folder, and compare the path and the note it returns.
 */
#include "app/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace hollenby {
namespace {

namespace fs = std::filesystem;

// In C++20 u8string() yields char8_t, which does not convert to std::string, so the bytes are
// copied one by one.
std::string Utf8(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Going through u8string marks the bytes as UTF-8; on Windows a path built from a plain
// std::string would be read in the system's code page.
fs::path FromUtf8(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

// A working directory and an executable's folder of the test's own; the
// process's working directory is the former while the test runs.
class ResolveConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("hollenby-config-file-" + std::to_string(std::random_device{}()));
    working_ = root_ / "working";
    beside_ = root_ / "executable";
    fs::create_directories(working_);
    fs::create_directories(beside_ / "certs");
    // Must be saved before the move below, or TearDown could not return to it.
    previous_ = fs::current_path();
    fs::current_path(working_);
  }
  void TearDown() override {
    // Leave the folder before deleting it: Windows refuses to remove a process's current
    // directory, and elsewhere later tests would be left in a deleted one.
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call. The parent folder must exist, as opening a stream does not create it.
  static void Touch(const fs::path& file) { std::ofstream(file) << "pem"; }

  fs::path root_;
  fs::path working_;
  fs::path beside_;
  fs::path previous_;
};

TEST_F(ResolveConfigFileTest, WorkingDirectoryFirstThenBesideTheExecutable) {
  enum Where { kNowhere, kWorking, kBeside, kBoth };
  struct Case {
    const char* label;
    std::string name;
    Where where;
    bool expectBeside;  // the path beside the executable is taken
    bool expectNote;    // found nowhere: the other place is named
  };
  const Case cases[] = {
      {"in the working directory", "a.pem", kWorking, false, false},
      {"in both: the working directory wins", "b.pem", kBoth, false, false},
      {"beside the executable", "c.pem", kBeside, true, false},
      {"in a folder beside the executable", "certs/d.pem", kBeside, true, false},
      {"non-ASCII, beside the executable", "Z\xc3\xbcrich \xe6\x97\xa5.pem", kBeside, true, false},
      {"in neither", "e.pem", kNowhere, false, true},
      {"empty", "", kNowhere, false, false},
  };
  // The folders are shared by the whole table, so each case has its own file name; a file left by
  // an earlier case would otherwise change where a later one is found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path name = FromUtf8(c.name);
    if (c.where == kWorking || c.where == kBoth) Touch(working_ / name);
    if (c.where == kBeside || c.where == kBoth) Touch(beside_ / name);
    // Needed for names such as "certs/d.pem": on Windows the expected path has only backslashes,
    // elsewhere this changes nothing.
    const std::string besidePath = Utf8((beside_ / name).make_preferred());
    ConfigFile file = ResolveConfigFile(c.name, beside_);
    EXPECT_EQ(file.path, c.expectBeside ? besidePath : c.name);
    EXPECT_EQ(file.alsoLookedIn, c.expectNote ? besidePath : "");
    EXPECT_EQ(file.Note(), c.expectNote ? " (also looked in " + besidePath + ")" : "");
  }
}

TEST_F(ResolveConfigFileTest, NamesWithARootStayAsWritten) {
  const fs::path absolute = root_ / "elsewhere" / "f.pem";
  std::vector<std::string> names = {Utf8(absolute)};
#ifdef _WIN32
  // Relative to the current drive's root, and to a drive's working directory.
  names.push_back("\\f.pem");
  names.push_back("C:f.pem");
#endif
  // Bait: a search that wrongly dropped the root and looked beside the executable would find this
  // file.
  Touch(beside_ / "f.pem");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ConfigFile file = ResolveConfigFile(name, beside_);
    EXPECT_EQ(file.path, name);
    EXPECT_EQ(file.alsoLookedIn, "");
  }
}

TEST_F(ResolveConfigFileTest, StartedBesideTheExecutableOnePlaceIsNamed) {
  // Both places are now the same folder and g.pem is in neither, so a note would only name the
  // same place twice.
  fs::current_path(beside_);
  ConfigFile file = ResolveConfigFile("g.pem", beside_);
  EXPECT_EQ(file.path, "g.pem");
  EXPECT_EQ(file.Note(), "");
}

}  // namespace
}  // namespace hollenby
