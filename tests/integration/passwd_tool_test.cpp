// hollenby-passwd as an administrator meets it: typed at a terminal (a
// pseudo-terminal here, whose echo is on as a new terminal's is), it asks
// twice with the echo off and refuses an empty password or two that differ;
// fed from a pipe, as scripts use it, it reads one line without a prompt.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "config/password.h"
#include "harness.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

const std::filesystem::path kPasswd = HOLLENBY_PASSWD_BINARY;

// Typed with a space and a non-ASCII letter: the hash is of exactly these bytes.
const std::string kPassword = "Zürich meter 7";

// The tool's terminal. Our copy of its far side stays open, so that the
// terminal's settings can be read after the tool has ended.
class Terminal {
 public:
  Terminal() {
    master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      return;
    }
    slave_ = UniqueFd(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  bool ok() const { return slave_.valid(); }

  Result<ChildProcess> Run(std::vector<std::string> args = {}) {
    SpawnOptions options;
    options.program = kPasswd;
    options.args = std::move(args);
    options.terminalFd = slave_.get();
    return ChildProcess::Spawn(options);
  }

  void Type(std::string_view text) {
    ASSERT_EQ(::write(master_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Everything the terminal has shown so far, once it holds `text` after
  // what an earlier wait saw.
  testing::AssertionResult WaitForShown(std::string_view text, Deadline deadline = 10s) {
    for (;;) {
      if (shown_.find(text, seen_) != std::string::npos) {
        seen_ = shown_.find(text, seen_) + text.size();
        return testing::AssertionSuccess();
      }
      pollfd fd{master_.get(), POLLIN, 0};
      const int n = ::poll(&fd, 1, deadline.PollTimeoutMs());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return testing::AssertionFailure()
               << "the terminal never showed \"" << text << "\"; it showed \"" << shown_ << "\"";
      }
      char buffer[4096];
      const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
      if (got <= 0) return testing::AssertionFailure() << "reading the terminal failed";
      shown_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::string& shown() const { return shown_; }

  bool EchoOn() const {
    termios settings{};
    return ::tcgetattr(slave_.get(), &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

 private:
  UniqueFd master_;
  UniqueFd slave_;
  std::string shown_;
  std::size_t seen_ = 0;
};

// The hash line a run printed, from its output.
std::optional<std::string> HashLine(const std::string& output) {
  std::smatch match;
  static const std::regex kHash(R"((\$7\$[0-9]+\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+)\r?\n)");
  if (!std::regex_search(output, match, kHash)) return std::nullopt;
  return match[1];
}

TEST(PasswdAtATerminal, AsksTwiceWithTheEchoOffAndPrintsA210000IterationHash) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  auto tool = terminal.Run();
  ASSERT_TRUE(tool.ok()) << tool.failure().message;
  ASSERT_TRUE(terminal.WaitForShown("Password: "));
  EXPECT_FALSE(terminal.EchoOn());
  terminal.Type(kPassword + "\n");
  ASSERT_TRUE(terminal.WaitForShown("Password again: "));
  terminal.Type(kPassword + "\n");
  EXPECT_EQ(tool->WaitExit(30s), ExitStatus::Exited(0));
  ASSERT_TRUE(terminal.WaitForShown("$7$210000$"));
  ASSERT_TRUE(terminal.WaitForShown("\n"));
  EXPECT_TRUE(terminal.EchoOn()) << "the echo was not put back";

  EXPECT_THAT(terminal.shown(), Not(HasSubstr("Zürich"))) << "the password was echoed";
  const auto hash = HashLine(terminal.shown());
  ASSERT_TRUE(hash.has_value()) << terminal.shown();
  const auto parsed = ParsePasswordHash(*hash);
  ASSERT_TRUE(parsed.has_value()) << *hash;
  EXPECT_EQ(parsed->iterations, 210000u);
  EXPECT_TRUE(PasswordMatches(kPassword, *hash));
}

// Each run types its answers at the prompts, and ends with status 1 and the
// line named (the terminal shows its line end as \r\n), printing no hash.
struct Refusal {
  const char* name;
  std::vector<std::string> answers;  // one for each prompt the tool shows
  const char* line;
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class PasswdRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(PasswdRefuses, WithStatusOneAndNoHash) {
  const Refusal& refusal = GetParam();
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  auto tool = terminal.Run({"-i", "1000"});
  ASSERT_TRUE(tool.ok()) << tool.failure().message;
  const char* prompts[] = {"Password: ", "Password again: "};
  for (std::size_t i = 0; i < refusal.answers.size(); ++i) {
    ASSERT_TRUE(terminal.WaitForShown(prompts[i]));
    terminal.Type(refusal.answers[i]);
  }
  EXPECT_EQ(tool->WaitExit(10s), ExitStatus::Exited(1));
  EXPECT_TRUE(terminal.WaitForShown(refusal.line));
  EXPECT_THAT(terminal.shown(), Not(HasSubstr("$7$")));
  EXPECT_THAT(terminal.shown(), Not(HasSubstr("secret")));
  if (refusal.answers.size() < 2) {
    EXPECT_THAT(terminal.shown(), Not(HasSubstr("again")));
  }
  EXPECT_TRUE(terminal.EchoOn());
}

INSTANTIATE_TEST_SUITE_P(
    Passwd, PasswdRefuses,
    testing::Values(
        Refusal{"TwoPasswordsThatDiffer",
                {"secret one\n", "secret two\n"},
                "hollenby-passwd: the two passwords differ; nothing is hashed"},
        Refusal{
            "AnEmptyPassword", {"\n"}, "hollenby-passwd: the password is empty; nothing is hashed"},
        // Ctrl+D, the terminal's end of input.
        Refusal{"NoPasswordAtAll", {"\x04"}, "hollenby-passwd: no password on standard input"},
        Refusal{"NoSecondAnswer",
                {"secret\n", "\x04"},
                "hollenby-passwd: no password on standard input"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C while the password is typed ends the tool; the shell gets its echo
// back.
TEST(PasswdAtATerminal, AnInterruptPutsTheEchoBack) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  auto tool = terminal.Run();
  ASSERT_TRUE(tool.ok()) << tool.failure().message;
  ASSERT_TRUE(terminal.WaitForShown("Password: "));
  ASSERT_FALSE(terminal.EchoOn());
  terminal.Type("half a pass");
  ASSERT_TRUE(tool->Signal(SIGINT));
  EXPECT_EQ(tool->WaitExit(10s), ExitStatus::Signaled(SIGINT));
  EXPECT_TRUE(terminal.EchoOn());
}

// Scripts pipe one line in; no prompt is written, and only the hash goes to
// standard output.
struct Piped {
  const char* name;
  std::string input;
  int status;
  const char* password;  // the hash's, when the status is 0
  const char* error;     // standard error
};

void PrintTo(const Piped& p, std::ostream* out) { *out << p.name; }

class PasswdFromAPipe : public testing::TestWithParam<Piped> {};

TEST_P(PasswdFromAPipe, ReadsOneLine) {
  const Piped& c = GetParam();
  TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read(ends[0]);
  UniqueFd write(ends[1]);
  ASSERT_EQ(::write(write.get(), c.input.data(), c.input.size()),
            static_cast<ssize_t>(c.input.size()));
  write.Reset();
  SpawnOptions options;
  options.program = kPasswd;
  options.stdinFd = read.get();
  options.stdoutFile = dir / "out";
  options.stderrFile = dir / "err";
  auto tool = ChildProcess::Spawn(options);
  ASSERT_TRUE(tool.ok()) << tool.failure().message;
  EXPECT_EQ(tool->WaitExit(30s), ExitStatus::Exited(c.status));
  const std::string out = ReadFileText(dir / "out");
  EXPECT_EQ(ReadFileText(dir / "err"), c.error);
  if (c.status != 0) {
    EXPECT_EQ(out, "");
    return;
  }
  ASSERT_TRUE(out.starts_with("$7$210000$") && out.ends_with("\n")) << out;
  const std::string hash = out.substr(0, out.size() - 1);
  EXPECT_EQ(HashLine(out), hash) << "more than the hash on standard output";
  EXPECT_TRUE(PasswordMatches(c.password, hash));
}

INSTANTIATE_TEST_SUITE_P(
    Passwd, PasswdFromAPipe,
    testing::Values(Piped{"OneLine", kPassword + "\nsecond line\n", 0, "Zürich meter 7", ""},
                    Piped{"WithoutALineEnd", "pw", 0, "pw", ""},
                    Piped{"WindowsLineEnd", "pw\r\n", 0, "pw", ""},
                    Piped{"KeepsSpaces", " pw \n", 0, " pw ", ""},
                    Piped{"AnEmptyLine", "\n", 1, "",
                          "hollenby-passwd: the password is empty; nothing is hashed\n"},
                    Piped{"NothingAtAll", "", 1, "",
                          "hollenby-passwd: no password on standard input\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby::test
