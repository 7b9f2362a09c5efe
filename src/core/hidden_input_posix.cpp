/*
 * Reads a secret from the terminal with its echo off and puts the terminal back afterwards. Open
 * saves the settings and signal handlers for the destructor to restore; RestoreAndEnd works from a
 * global copy instead. That state belongs to the whole process, so a second HiddenInput must not
 * be opened while one is live: it would save the echo-off settings as the ones to restore.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>

#include "core/hidden_input.h"

namespace hollenby {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// For the signal handler, which may only use what is already in place.
struct termios restoreOnSignal;

void RestoreAndEnd(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &restoreOnSignal);
  // The handler was reset to the default on entry: the signal ends the
  // process once this returns.
  raise(signal);
}

Failure ErrnoFailure(const char* what) {
  return Failure{std::string(what) + ": " + std::strerror(errno)};
}

}  // namespace

struct HiddenInput::Saved {
  struct termios settings;
  struct sigaction previous[std::size(kEndingSignals)];
};

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

Result<HiddenInput> HiddenInput::Open() {
  auto saved = std::make_unique<Saved>();
  if (tcgetattr(STDIN_FILENO, &saved->settings) != 0) return ErrnoFailure("tcgetattr");
  // Has to be set before the handlers are installed, or an early signal would apply blank
  // settings.
  restoreOnSignal = saved->settings;
  struct sigaction restore {};
  restore.sa_handler = RestoreAndEnd;
  // Without the reset, raise in the handler would start the handler again instead of ending the
  // process.
  restore.sa_flags = SA_RESETHAND;
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    // A signal ignored by whoever started the tool stays ignored.
    sigaction(kEndingSignals[i], nullptr, &saved->previous[i]);
    if (saved->previous[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &restore, nullptr);
  }
  HiddenInput input(std::move(saved));  // from here the destructor restores
  struct termios hidden = input.saved_->settings;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  hidden.c_lflag |= ICANON;
  // TCSAFLUSH drops unread input, so keys typed before the echo went off do not become part of the
  // secret.
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) return ErrnoFailure("tcsetattr");
  return input;
}

HiddenInput::HiddenInput(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

HiddenInput::HiddenInput(HiddenInput&& other) noexcept = default;

HiddenInput::~HiddenInput() {
  if (!saved_) return;
  // The terminal goes first, while the handlers are still there to restore it if a signal arrives.
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], &saved_->previous[i], nullptr);
  }
}

Result<std::string> HiddenInput::ReadLine() {
  std::string line;
  for (;;) {
    char c = 0;
    // One byte at a time, so that nothing after the line end is taken away from a later read.
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoFailure("read");
    if (n == 0) {
      if (line.empty()) return Failure{"end of input"};
      return line;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace hollenby
