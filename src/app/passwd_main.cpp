// hollenby-passwd: prints the stored form of a password for config.xml.
//
//   hollenby-passwd [-i ITERATIONS] < password.txt
//
// The password is read from standard input (one line; the line end is not
// part of it), so it never shows in a process list or a shell history. Paste
// the printed line into a user's <Password> element.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "config/password.h"

int main(int argc, char** argv) {
  std::uint32_t iterations = hollenby::kDefaultHashIterations;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
      char* end = nullptr;
      unsigned long value = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || value == 0 || value > 10'000'000) {
        std::fprintf(stderr, "hollenby-passwd: iterations must be 1 to 10000000\n");
        return 2;
      }
      iterations = static_cast<std::uint32_t>(value);
    } else {
      std::fprintf(stderr, "usage: hollenby-passwd [-i ITERATIONS] < password\n");
      return 2;
    }
  }
  std::string password;
  if (!std::getline(std::cin, password) && password.empty()) {
    std::fprintf(stderr, "hollenby-passwd: no password on standard input\n");
    return 1;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::cout << hollenby::HashPassword(password, iterations) << '\n';
  return 0;
}
