// Shared by the fuzz targets: quiet logging and an invariant check that
// fails the run loudly.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "host/log.h"

namespace hollenby::fuzz {

// The parsers log as they go; the lines are of no interest here and would
// drown the fuzzer's own output.
inline void QuietLog() {
  static const bool done = [] {
    (void)InitLogFile("/dev/null");
    return true;
  }();
  (void)done;
}

[[noreturn]] inline void Violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace hollenby::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::hollenby::fuzz::Violated(#cond, __FILE__, __LINE__))
