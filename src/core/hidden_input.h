// A secret typed at a terminal: standard input with the terminal's echo off
// while it is read. A signal or Ctrl+C that ends the process on the way puts
// the echo back first, so that the shell is not left typing blind.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace hollenby {

// True when standard input is a terminal (on Windows, a console).
bool StandardInputIsTerminal();

class HiddenInput {
 public:
  // Standard input's terminal with the echo off; fails when standard input is
  // no terminal or its echo cannot be turned off.
  static Result<HiddenInput> Open();

  HiddenInput(HiddenInput&& other) noexcept;
  HiddenInput& operator=(HiddenInput&&) = delete;
  ~HiddenInput();  // the echo as it was

  // One line as typed, without its line end, in UTF-8; fails at the end of
  // input before any character.
  Result<std::string> ReadLine();

 private:
  struct Saved;  // the terminal's settings before, per platform
  explicit HiddenInput(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

}  // namespace hollenby
