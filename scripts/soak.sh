#!/usr/bin/env bash
# Soak benchmark (not part of the test command): a host and a client process
# in network namespaces of their own at 1% loss, 40 Mbit/s of video down and
# 60 upstream messages a second up, for 30 minutes or the given duration.
# Samples both processes' resident set size and open descriptors every 10 s
# into build/soak/soak.csv. Needs root.
# Usage: scripts/soak.sh [-d SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=1800
while getopts "d:" opt; do
  case "$opt" in
    d) seconds=$OPTARG ;;
    *) echo "usage: $0 [-d SECONDS]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh >/dev/null
cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j4 --target transport_soak >/dev/null
mkdir -p build/soak
build/plain/lib/transport/transport_soak run "$seconds" build/soak/soak.csv
echo "soak: samples in build/soak/soak.csv"
