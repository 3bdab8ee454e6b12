#!/usr/bin/env bash
# Sets up the machine, builds the library, and runs its example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/plain -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/plain -j "$(nproc)" --target velto_frame_demo
build/plain/examples/velto_frame_demo
