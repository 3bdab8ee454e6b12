#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (tree build/fuzz) and runs each
# from its committed seed corpus for SECONDS (default 60). New inputs go to
# build/fuzz/corpus/NAME, findings to build/fuzz/artifacts. A finding, or a
# harness that does not run, fails the script.
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed (scripts/setup.sh installs it); the fuzzers do not run"
  exit 0
fi

dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DVELTO_FUZZ=ON -DVELTO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target fuzzers >/dev/null

# name and the directory of its seed corpus
harnesses=(
  "server_endpoint lib/transport/fuzz/corpus/server_endpoint"
  "established_connection lib/transport/fuzz/corpus/established_connection"
  "stream_handshake lib/transport/fuzz/corpus/stream_handshake"
  "framing lib/transport/fuzz/corpus/framing"
  "record_file tools/velto_metrics/fuzz/corpus/record_file"
)

mkdir -p "$dir/artifacts"
failed=0
for entry in "${harnesses[@]}"; do
  read -r name seeds <<<"$entry"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  binary=$(find "$dir" -name "${name}_fuzzer" -type f -perm -u+x | head -1)
  if [ -z "$binary" ]; then
    echo "fuzz $name: no harness built"
    failed=1
    continue
  fi
  work="$dir/corpus/$name"
  log="$dir/$name.log"
  mkdir -p "$work"
  # The seeds are read, never written: new inputs go to the first directory.
  if "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$name-" "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $name: ${runs:-?} runs in ${seconds} s, no finding"
  else
    echo "fuzz $name: FINDING (log $log, input in $dir/artifacts):"
    grep -E 'check failed|ERROR: |SUMMARY|Test unit written' "$log" | head -20
    failed=1
  fi
done
exit $failed
