// The password tool's console input. Standard input is redirected here by
// SetStdHandle, as a pipe and, where the process has a console, to the
// console itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "core/hidden_input.h"

namespace hollenby {
namespace {

// Standard input replaced for one test, put back after it.
class StandardInputAs {
 public:
  explicit StandardInputAs(HANDLE handle) : before_(GetStdHandle(STD_INPUT_HANDLE)) {
    SetStdHandle(STD_INPUT_HANDLE, handle);
  }
  ~StandardInputAs() { SetStdHandle(STD_INPUT_HANDLE, before_); }

 private:
  HANDLE before_;
};

// A pipe is what scripts give: no console, so no echo to turn off.
TEST(HiddenInput, APipeIsNoTerminal) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  {
    StandardInputAs input(read);
    EXPECT_FALSE(StandardInputIsTerminal());
    auto hidden = HiddenInput::Open();
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.failure().message.rfind("GetConsoleMode: ", 0), 0u)
        << hidden.failure().message;
  }
  CloseHandle(read);
  CloseHandle(write);
}

// The echo is off while the input is open and as before once it is gone.
TEST(HiddenInput, TheConsoleEchoIsOffWhileOpen) {
  HANDLE console =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD before = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &before)) {
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    GTEST_SKIP() << "this process has no console";
  }
  ASSERT_TRUE(SetConsoleMode(console, before | ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT));
  {
    StandardInputAs input(console);
    EXPECT_TRUE(StandardInputIsTerminal());
    {
      auto hidden = HiddenInput::Open();
      ASSERT_TRUE(hidden.ok()) << hidden.failure().message;
      DWORD mode = 0;
      ASSERT_TRUE(GetConsoleMode(console, &mode));
      EXPECT_EQ(mode & ENABLE_ECHO_INPUT, 0u);
      EXPECT_NE(mode & ENABLE_LINE_INPUT, 0u);
    }
    DWORD after = 0;
    ASSERT_TRUE(GetConsoleMode(console, &after));
    EXPECT_NE(after & ENABLE_ECHO_INPUT, 0u);
  }
  SetConsoleMode(console, before);
  CloseHandle(console);
}

}  // namespace
}  // namespace hollenby
