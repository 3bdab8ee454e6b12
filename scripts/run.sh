#!/usr/bin/env bash
# The main job: sets up the machine, builds the library and its two example
# programs, makes a throwaway CA with a host and a client certificate, and
# streams from velto_host_example to velto_client_example on loopback for a
# few seconds. Prints both programs' progress lines and summaries.
#
# Usage: scripts/run.sh [--duration SECONDS] [--rate FPS] [--size WIDTHxHEIGHT]
#                       [--build-dir DIR] [--no-build]
#        scripts/run.sh --help
#   --duration  seconds to stream, from 0.1 to 86400 (default 10)
#   --rate      frames per second, a whole number from 1 to 240 (default 60)
#   --size      WIDTHxHEIGHT, each even and from 16 to 8192 (default 1280x720)
#   --build-dir the build tree (default build/plain)
#   --no-build  use the programs already built in the build directory
#               without setting up or building.
# Exit status: 0 both programs ended well, 1 one of them did not (its error
# lines are printed) or the run could not be prepared, 2 bad options.
#
# Everything the run writes goes into one new directory below the temporary
# directory, whose path it prints: the certificates (private keys are
# deleted at the end), each program's log, the host's metrics and the
# client's decoder output (each program's TMPDIR points into it), the
# client's metrics and the capture of its upstream messages.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '/^# Usage/,/^# lines are printed/p' "$0" | sed 's/^# \{0,1\}//'; }
bad_option() { echo "run: $1" >&2; usage >&2; exit 2; }

duration=10 rate=60 size=1280x720 build=build/plain prepare=1
while [ $# -gt 0 ]; do
  case "$1" in
    --duration|--rate|--size|--build-dir)
      [ $# -ge 2 ] || bad_option "$1 needs a value"
      case "$1" in
        --duration) duration=$2 ;;
        --rate) rate=$2 ;;
        --size) size=$2 ;;
        --build-dir) build=$2 ;;
      esac
      shift 2 ;;
    --no-build) prepare=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) bad_option "unknown option '$1'" ;;
  esac
done

# The programs check these too, but only once they are built and started.
# Values reach awk as variables, never as program text.
if ! [[ $duration =~ ^([0-9]+(\.[0-9]*)?|\.[0-9]+)$ ]] \
    || ! awk -v d="$duration" 'BEGIN { exit !(d >= 0.1 && d <= 86400) }'; then
  bad_option "--duration takes seconds from 0.1 to 86400, not '$duration'"
fi
if ! [[ $rate =~ ^[0-9]{1,3}$ ]] || (( 10#$rate < 1 || 10#$rate > 240 )); then
  bad_option "--rate takes a whole number from 1 to 240, not '$rate'"
fi
width=0 height=0
if [[ $size =~ ^([0-9]{1,4})x([0-9]{1,4})$ ]]; then width=$((10#${BASH_REMATCH[1]})) height=$((10#${BASH_REMATCH[2]})); fi
if (( width < 16 || width > 8192 || height < 16 || height > 8192 || width % 2 || height % 2 )); then
  bad_option "--size takes WIDTHxHEIGHT, each even and from 16 to 8192, not '$size'"
fi
[ -n "$build" ] || bad_option "--build-dir is empty"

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

# The host streams a little longer than the client, which it outlives.
host_duration=$(awk -v duration="$duration" 'BEGIN { d = duration + 5; print (d > 86400 ? 86400 : d) }')

# A port that the host manages to listen on: the first free one of a few
# tries.
port="" tries=0
while [ -z "$port" ] && [ $tries -lt 5 ]; do
  tries=$((tries + 1))
  candidate=$((20000 + RANDOM % 40000))
  : >"$run/host.out"
  env "${gpu_env[@]}" TMPDIR="$run/host-tmp" \
    VX_TRANSPORT_CERT_PATH="$run/host-config/server.crt" VX_TRANSPORT_PKEY_PATH="$run/host-config/server.key" \
    "$host_bin" --listen "127.0.0.1:$candidate" --allow-uuid "$uuid" --duration "$host_duration" \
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

# The host ends shortly after the client has left; a host that no client
# reached would wait for one, and ends within a second on SIGTERM.
if [ "$client_status" != 0 ]; then
  echo "run: the client ended with status $client_status; stopping the host"
  kill -TERM "$host_pid" 2>/dev/null || true
fi
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
echo
cat "$run/host.out"

# Each side's file and those that its writer rotated out (".1" to ".6"; the
# ".bak" copy repeats the file).
metrics_files=()
for current in "$run/host-tmp/brightfen/remote_render/metrics/host_metrics.dat" \
    "$run/client-metrics/client_metrics.dat"; do
  for rotation in 1 2 3 4 5 6; do
    if [ -f "$current.$rotation" ]; then metrics_files+=("$current.$rotation"); fi
  done
  metrics_files+=("$current")
done
echo
echo "both sides' metrics files together (velto_metrics summary):"
"$metrics_bin" summary "${metrics_files[@]}" | sed 's/^/  /' || true
echo
echo "run: logs: $run/host.log, $run/client.log"

# A failing program's own messages and the library's warnings and errors,
# which went to its log.
show_error_lines() {  # WHO LOG
  local lines
  lines=$(grep -E '^(velto_(host|client)_example: | *(WARN|ERROR) \[)' "$2" | tail -n 20) || true
  echo "run: the $1's error lines (the last 20 at most; all in $2):" >&2
  sed 's/^/  /' <<<"${lines:-(none)}" >&2
}
if [ "$host_status" != 0 ]; then show_error_lines host "$run/host.log"; fi
if [ "$client_status" != 0 ]; then show_error_lines client "$run/client.log"; fi
if [ "$host_status" != 0 ] || [ "$client_status" != 0 ]; then
  echo "run: the host ended with status $host_status, the client with $client_status" >&2
  exit 1
fi
