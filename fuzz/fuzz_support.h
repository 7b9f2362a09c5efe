// Shared by the fuzz targets: quiet logging and an invariant check that
// fails the run loudly.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "core/log.h"

namespace hollenby::fuzz {

// The parsers log as they go; the lines are of no interest here and would
// drown the fuzzer's own output.
inline void QuietLog() {
  // Open for the life of the process.
  static const auto file = LogFile::Open("/dev/null");
  (void)file;
}

[[noreturn]] inline void Violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace hollenby::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::hollenby::fuzz::Violated(#cond, __FILE__, __LINE__))
