#!/usr/bin/env bash
# Sets up the machine, then builds and runs the test suite: a plain build,
# then AddressSanitizer+UBSan and ThreadSanitizer builds, then each libFuzzer
# harness for a minute from its seed corpus (when clang is installed).
# Usage: [JOBS=N] scripts/test.sh [plain|address|thread|fuzz]...   (default: all four)
# JOBS: parallel jobs of the builds and the test runs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "test: JOBS must be a number of parallel jobs above 0, not '$jobs'" >&2; exit 2 ;;
esac
export JOBS=$jobs

scripts/setup.sh

variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain address thread fuzz)

for v in "${variants[@]}"; do
  case "$v" in
    plain)   san="" ;;
    address) san="address" ;;
    thread)  san="thread" ;;
    fuzz)
      echo "=== fuzzers ==="
      scripts/fuzz.sh 60
      continue
      ;;
    *) echo "unknown variant: $v" >&2; exit 2 ;;
  esac
  dir="build/$v"
  echo "=== $v build ==="
  cmake -S . -B "$dir" -DVELTO_SANITIZE="$san" -DVELTO_BUILD_BENCHMARKS=$([ "$v" = plain ] && echo ON || echo OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $v tests ==="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
