#!/usr/bin/env bash
# Usage: main_job_test.sh SOURCE_DIR BUILD_DIR
# The README's main job, short, on the programs of this build tree: a host
# and a client stream on loopback through a throwaway CA. Both must end
# well, every frame that reached the client must be in the decoder's file,
# byte for byte as the client counted it, and the two metrics files must
# hold each side's records.
set -euo pipefail
source=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velto_main_job_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "main job test: $*" >&2; exit 1; }

# The host would take a pair that this machine keeps in its shared
# configuration instead of the run's own.
for dir in /usr/local/share/tallwick /usr/share/tallwick; do
  if [ -e "$dir/server.crt" ] && [ -e "$dir/server.key" ]; then
    echo "main job test: skipped, $dir holds a host certificate pair"
    exit 77
  fi
done

status=0
TMPDIR=$work "$source/scripts/run.sh" --no-build --build-dir "$build" --duration 2 --rate 30 --size 320x240 \
  >"$work/out.txt" 2>&1 || status=$?
cat "$work/out.txt"
[ "$status" = 0 ] || fail "the run ended with status $status"
run=$(sed -n 's/^run: everything this run writes is in //p' "$work/out.txt")
[ -d "$run" ] || fail "the run did not say where it wrote"

# "video frames received N (ids A to B, BYTES bytes, ...), stored by the decoder S, ..."
line=$(grep '^  video frames received' "$work/out.txt") || fail "no client summary"
received=$(sed -n 's/^  video frames received \([0-9]*\) .*/\1/p' <<<"$line")
bytes=$(sed -n 's/.*, \([0-9]*\) bytes, .*/\1/p' <<<"$line")
stored=$(sed -n 's/.*stored by the decoder \([0-9]*\),.*/\1/p' <<<"$line")
[ "$received" -gt 0 ] || fail "no frame reached the client"
[ "$stored" = "$received" ] || fail "the decoder stored $stored of $received frames"
decoded=$run/client-tmp/output_bitstream.bin
[ "$(stat -c %s "$decoded")" = "$bytes" ] || fail "the decoder's file does not hold the $bytes bytes received"

for file in "$run/host-tmp/brightfen/remote_render/metrics/host_metrics.dat" "$run/client-metrics/client_metrics.dat"; do
  summary=$("$build/tools/velto_metrics/velto_metrics" summary "$file") || fail "$file cannot be read"
  grep -Eq ': [0-9]+ gzip members?, [1-9][0-9]* host and [1-9][0-9]* client records$' <<<"$summary" \
    || fail "$file lacks one side's records: $summary"
done
[ -s "$run/capture.bin" ] || fail "nothing was captured"
