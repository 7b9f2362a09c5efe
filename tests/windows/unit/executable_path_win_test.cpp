/*
 * Checks that the program can find its own file: the path must be absolute, name this test
 * executable and lead to a regular file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/executable_path.h"

namespace hollenby {
namespace {

TEST(ExecutablePath, IsTheFullPathOfThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.failure().message;
  EXPECT_TRUE(path->is_absolute()) << path->string();
  EXPECT_EQ(path->filename(), "unit_windows.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << path->string();
}

}  // namespace
}  // namespace hollenby
