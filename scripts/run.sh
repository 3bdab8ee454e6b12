#!/usr/bin/env bash
# The main job: sets up the machine, builds the library and its two example
# programs, makes a throwaway CA with a host and a client certificate, and
# streams from velto_host_example to velto_client_example on loopback for a
# few seconds. Prints both programs' progress lines and summaries.
#
# Usage: scripts/run.sh [--duration SECONDS] [--rate FPS] [--size WIDTHxHEIGHT]
#                       [--build-dir DIR] [--no-build]
#   --no-build  use the programs already built in the build directory
#               (default build/plain) without setting up or building.
#
# Everything the run writes goes into one new directory below the temporary
# directory, whose path it prints: the certificates (private keys are
# deleted at the end), each program's log, the host's metrics and the
# client's decoder output (each program's TMPDIR points into it), the
# client's metrics and the capture of its upstream messages.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=10 rate=60 size=1280x720 build=build/plain prepare=1
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --no-build) prepare=0; shift ;;
    *) sed -n '/^# Usage/,/^#   --no-build/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

if [ "$prepare" = 1 ]; then
  scripts/setup.sh
  # The tree's options stay as they are (the test command builds the same
  # tree); only the programs of this job are built.
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target velto_host_example velto_client_example velto_metrics_tool
fi
shown_build=$build  # as given, for the messages
build=$(cd "$build" && pwd)
host_bin=$build/examples/velto_host_example
client_bin=$build/examples/velto_client_example
metrics_bin=$build/tools/velto_metrics/velto_metrics
for bin in "$host_bin" "$client_bin" "$metrics_bin"; do
  [ -x "$bin" ] || { echo "run: $bin is not built" >&2; exit 1; }
done

# The host takes its pair from a shared configuration directory before the
# variables; one there would not be this run's certificate.
for dir in /usr/local/share/tallwick /usr/share/tallwick; do
  if [ -e "$dir/server.crt" ] && [ -e "$dir/server.key" ]; then
    echo "run: $dir holds a host certificate pair, which the host would use instead of this run's" >&2
    exit 1
  fi
done

run=$(mktemp -d "${TMPDIR:-/tmp}/velto_run.XXXXXX")
host_pid=""
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then kill "$host_pid" 2>/dev/null || true; fi
  rm -f "$run"/pki/*.key "$run"/host-config/server.key "$run"/client-config/client.key
}
trap cleanup EXIT
mkdir -p "$run"/{host-tmp,client-tmp,client-metrics}

# A throwaway CA that issues the host's certificate (for 127.0.0.1) and the
# client's (naming its UUID).
uuid=$(cat /proc/sys/kernel/random/uuid)
scripts/example_pki.sh "$run" "$uuid" >"$run/pki.log" 2>&1 \
  || { cat "$run/pki.log" >&2; echo "run: making the certificates failed" >&2; exit 1; }

# The encoder loads the NVIDIA drivers by soname. Without them, the host
# runs on the GPU stand-in, chosen here on purpose.
gpu_env=()
if ldconfig -p 2>/dev/null | grep -q 'libnvidia-encode\.so\.1' && ldconfig -p 2>/dev/null | grep -q 'libcuda\.so\.1'; then
  gpu_note="run: the host's encoder runs on the NVIDIA driver of this machine"
else
  standin=lib/gpu_standin/drivers
  gpu_env=("LD_LIBRARY_PATH=$build/$standin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
  gpu_note="run: no NVIDIA driver found: the host's encoder runs on the GPU stand-in, put first on purpose with
     LD_LIBRARY_PATH=$shown_build/$standin
     (a CPU emulation of libcuda.so.1 and libnvidia-encode.so.1; its bitstream is placeholder records
     that describe each frame, not video: see lib/gpu_standin/README.md)"
fi

echo "run: $duration s at $rate fps, ${size}, on loopback; client UUID $uuid"
echo "$gpu_note"
echo "run: everything this run writes is in $run"

# A port that the host manages to listen on: the first free one of a few
# tries.
port="" tries=0
while [ -z "$port" ] && [ $tries -lt 5 ]; do
  tries=$((tries + 1))
  candidate=$((20000 + RANDOM % 40000))
  : >"$run/host.out"
  env "${gpu_env[@]}" TMPDIR="$run/host-tmp" \
    VX_TRANSPORT_CERT_PATH="$run/host-config/server.crt" VX_TRANSPORT_PKEY_PATH="$run/host-config/server.key" \
    "$host_bin" --listen "127.0.0.1:$candidate" --allow-uuid "$uuid" --duration "$(awk "BEGIN { print $duration + 5 }")" \
      --rate "$rate" --size "$size" >"$run/host.out" 2>"$run/host.log" &
  host_pid=$!
  # The host says when it listens, or ends.
  for _ in $(seq 300); do
    if grep -q '^host: listening on' "$run/host.out"; then port=$candidate; break; fi
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    status=0
    wait "$host_pid" || status=$?
    host_pid=""
    if [ "$status" != 3 ]; then
      cat "$run/host.out" "$run/host.log" >&2
      echo "run: the host did not start" >&2
      exit 1
    fi
  fi
done
[ -n "$port" ] || { echo "run: no free port found" >&2; exit 1; }

echo
client_status=0
env TMPDIR="$run/client-tmp" "$client_bin" --connect "127.0.0.1:$port" \
  --cert "$run/client-config/client.crt" --key "$run/client-config/client.key" --ca-dir "$run/client-config/trust" \
  --metrics-dir "$run/client-metrics" --capture "$run/capture.bin" --duration "$duration" --rate "$rate" \
  2>"$run/client.log" || client_status=$?

# The host ends shortly after the client has left.
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
echo
cat "$run/host.out"

host_metrics=$run/host-tmp/brightfen/remote_render/metrics/host_metrics.dat
client_metrics=$run/client-metrics/client_metrics.dat
echo
echo "both metrics files together (velto_metrics summary):"
"$metrics_bin" summary "$host_metrics" "$client_metrics" | sed 's/^/  /' || true
echo
echo "run: logs: $run/host.log, $run/client.log"
if [ "$host_status" != 0 ] || [ "$client_status" != 0 ]; then
  echo "run: the host ended with status $host_status, the client with $client_status" >&2
  exit 1
fi
