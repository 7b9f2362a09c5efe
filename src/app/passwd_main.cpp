// hollenby-passwd: prints the stored form of a password for config.xml.
//
//   hollenby-passwd [-i ITERATIONS]               asks on the terminal, twice
//   hollenby-passwd [-i ITERATIONS] < password    one line from a file or pipe
//
// The password never shows in a process list or a shell history, nor on the
// screen: at a terminal it is typed with the echo off. Paste the printed line
// into a user's <Password> element.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "config/password.h"
#include "core/hidden_input.h"
#include "core/log_catalogue.h"

namespace {

using namespace hollenby;

// Typed twice, so that a slip of the finger cannot lock the user out.
std::optional<std::string> Typed() {
  auto input = HiddenInput::Open();
  if (!input) {
    say::PasswdCannotHide(input.failure());
    return std::nullopt;
  }
  say::PasswdPrompt();
  auto first = input->ReadLine();
  say::PasswdTyped();
  if (!first) {
    say::PasswdNoPassword();
    return std::nullopt;
  }
  if (first->empty()) return std::string();
  say::PasswdPromptAgain();
  auto second = input->ReadLine();
  say::PasswdTyped();
  if (!second) {
    say::PasswdNoPassword();
    return std::nullopt;
  }
  if (*second != *first) {
    say::PasswdMismatch();
    return std::nullopt;
  }
  return std::move(*first);
}

// One line; the line end is not part of it.
std::optional<std::string> Piped() {
  std::string password;
  if (!std::getline(std::cin, password) && password.empty()) {
    say::PasswdNoPassword();
    return std::nullopt;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t iterations = kDefaultHashIterations;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
      char* end = nullptr;
      unsigned long value = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || value == 0 || value > 10'000'000) {
        say::PasswdBadIterations();
        return 2;
      }
      iterations = static_cast<std::uint32_t>(value);
    } else {
      say::PasswdUsage();
      return 2;
    }
  }
  const auto password = StandardInputIsTerminal() ? Typed() : Piped();
  if (!password) return 1;
  // A hash of nothing lets in anyone who knows the name and, unlike an empty
  // plain password, gets no warning at start-up.
  if (password->empty()) {
    say::PasswdEmpty();
    return 1;
  }
  std::cout << HashPassword(*password, iterations) << '\n';
  return 0;
}
