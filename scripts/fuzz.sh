#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan), replays each
# target's regression cases, then fuzzes each target for FUZZ_SECONDS seconds
# (default 60), one after the other. Any crash, leak, timeout, out-of-memory
# or sanitizer report fails the run; the input that caused it is kept under
# the build directory and belongs in fuzz/regressions/<target>/ once fixed.
#
#   FUZZ_SECONDS    time per target (default 60)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   FUZZ_TARGETS    targets to run (default: packet connect publish config log proxy_header)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-$here/build/fuzz}
read -r -a targets <<<"${FUZZ_TARGETS:-packet connect publish config log proxy_header}"

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOLLENBY_FUZZ=ON -DHOLLENBY_TESTS=OFF -DHOLLENBY_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1

# Options beyond the defaults, per target.
declare -A extra=(
  # Longer than the reader's 4096-byte buffer, so that refills are reached.
  [packet]="-max_len=10000"
  [config]="-dict=fuzz/fuzz_config.dict"
)

passed=0
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  ok=1

  shopt -s nullglob
  cases=(fuzz/regressions/"$t"/*)
  shopt -u nullglob
  if ((${#cases[@]})); then
    if ! "$bin" "${cases[@]}" >"$work/regressions.log" 2>&1; then
      echo "fuzz_$t: a regression case fails again:" >&2
      tail -n 40 "$work/regressions.log" >&2
      ok=0
    fi
  fi

  if ((ok)); then
    # The first directory takes what the run adds; the seeds stay untouched.
    # shellcheck disable=SC2086
    if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" ${extra[$t]:-} "$work/corpus" "fuzz/corpus/$t" \
      >"$work/run.log" 2>&1; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/run.log")
      cov=$(grep -o 'cov: [0-9]*' "$work/run.log" | tail -n 1)
      echo "fuzz_$t: ${seconds}s, ${runs:-?} inputs, ${cov:-cov: ?}, ${#cases[@]} regression case(s), no findings"
    else
      echo "fuzz_$t: finding (log $work/run.log):" >&2
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*invariant violated|.*Test unit written)' \
        "$work/run.log" >&2 || tail -n 40 "$work/run.log" >&2
      ok=0
    fi
  fi

  if ((ok)); then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done

echo "fuzz: $passed passed, $failed failed"
((failed == 0))
