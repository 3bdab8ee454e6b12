#!/usr/bin/env bash
# Sets up the machine, builds an optimised tree (build/bench) and measures
# every benchmark figure beside its reference on this machine, now: each
# round runs each figure next to its reference (alternating which goes
# first), and the table shows the median (min-max) over the rounds. Loopback
# only, no GPU (the encoder runs on the GPU stand-in). Never part of the
# test command. About ten minutes with the default three rounds.
#
#   scripts/bench.sh            # BENCH_ROUNDS=N for another number of rounds
#
# Prints the table and writes it to build/bench/bench-results.txt; every
# single measurement, with the machine's load average at that moment, goes
# to build/bench/bench-raw.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

rounds=${BENCH_ROUNDS:-3}
dir=build/bench
raw=$dir/bench-raw.txt
results=$dir/bench-results.txt

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_SANITIZE= -DVELTO_BUILD_TESTS=ON \
  -DVELTO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$dir" -j 4 --target velto_loopback_bench framing_bench metrics_bench audio_benchmark \
  nv_video_encoder_bench velto_standin_cuda velto_standin_nvenc >/dev/null

loopback=$dir/lib/transport/velto_loopback_bench
standin="LD_LIBRARY_PATH=$dir/lib/gpu_standin/drivers"
round=0
: >"$raw"

load() { cut -d' ' -f1 /proc/loadavg; }

# loop NAME ARGS...: one loopback run; records NAME.KEY for each figure.
loop() {
  local name=$1 out
  shift
  local before
  before=$(load)
  if ! out=$(VELTOREMOTE_LOG=warn "$loopback" "$@" 2>/dev/null); then
    echo "bench: $name ($*) failed in round $round" >&2
    return 0
  fi
  while read -r key value; do
    echo "$round $name.$key $value $before" >>"$raw"
  done <<<"$out"
}

# gbench NAME BINARY BENCHMARK COLUMN: one Google Benchmark run of
# BENCHMARK; records NAME, taken from the CSV COLUMN (real_time in ns, or a
# counter).
gbench() {
  local name=$1 binary=$2 benchmark=$3 column=$4 before out
  before=$(load)
  if ! out=$(env ${GBENCH_ENV:-} "$binary" --benchmark_filter="^${benchmark}\$" --benchmark_min_time=0.5 \
    --benchmark_format=csv 2>/dev/null); then
    echo "bench: $name failed in round $round" >&2
    return 0
  fi
  awk -F, -v col="$column" -v name="$name" -v r="$round" -v l="$before" '
    NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); idx[h] = i } next }
    $0 != "" {
      v = $(idx[col])
      if (col == "real_time") {
        u = $(idx["time_unit"])
        v *= (u == "us") ? 1e3 : (u == "ms") ? 1e6 : (u == "s") ? 1e9 : 1
      }
      if (v != "") print r, name, v, l
    }' <<<"$out" >>"$raw"
}

# pair A B: runs A then B in odd rounds, B then A in even ones.
pair() {
  if ((round % 2)); then eval "$1"; eval "$2"; else eval "$2"; eval "$1"; fi
}

echo "bench: $rounds rounds, load average now $(cut -d' ' -f1-3 /proc/loadavg)" >&2
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
for ((round = 1; round <= rounds; round++)); do
  echo "bench: round $round of $rounds" >&2
  for spec in "lat60 83333 60 10" "lat10 400000 10 10"; do
    read -r name bytes fps seconds <<<"$spec"
    pair "loop $name.transport latency transport $bytes $fps $seconds" "loop $name.layer latency layer $bytes $fps $seconds"
    loop "$name.udp" latency udp "$bytes" "$fps" "$seconds"
  done
  pair "loop bulk.engine bulk engine 200000000" "loop bulk.gtls bulk gtls 200000000"
  pair "loop bulk.layer bulk layer 200000000" "loop bulk.gtls1 bulk gtls-single 200000000"
  pair "loop listen.transport listen transport 10" "loop listen.layer listen layer 10"
  # 7 s: an idle connection ends after 8 s. Reported per 10 s.
  pair "loop idle.transport idle transport 7" "loop idle.layer idle layer 7"
  for chunk in 1200 65536; do
    pair "gbench reasm.$chunk $dir/lib/transport/framing_bench BM_Reassembly/$chunk bytes_per_second" \
      "gbench memcpy.$chunk $dir/lib/transport/framing_bench BM_MemcpyPattern/$chunk bytes_per_second"
  done
  gbench metrics.event "$dir/lib/metrics/metrics_bench" "BM_RecordingEvent/observer:0" real_time
  gbench metrics.writer "$dir/lib/metrics/metrics_bench" "BM_WriterRecordsPerSecond/50000/manual_time" items_per_second
  for size in 64/32 1920/1080; do
    GBENCH_ENV=$standin pair \
      "gbench encode.${size/\//x} $dir/lib/video/nv_video_encoder_bench BM_EncodeToDelegate/$size/real_time real_time" \
      "gbench driver.${size/\//x} $dir/lib/video/nv_video_encoder_bench BM_StandinCallsPerFrame/$size/real_time real_time"
  done
  pair "gbench opus.encoder $dir/lib/audio/audio_benchmark 'BM_Encode<OpusAudioEncoder>' real_time" \
    "gbench opus.direct $dir/lib/audio/audio_benchmark BM_OpusDirect real_time"
done
end_load=$(cut -d' ' -f1-3 /proc/loadavg)

# label | figure | reference label | reference | scale | decimals
rows() {
  cat <<'EOF'
latency 83,333 B @60 fps, p50 (ms), transports|lat60.transport.p50_us|layer, one thread per side|lat60.layer.p50_us|0.001|2
latency 83,333 B @60 fps, p50 (ms), transports|lat60.transport.p50_us|plain UDP, 1200-byte datagrams|lat60.udp.p50_us|0.001|2
latency 83,333 B @60 fps, p99 (ms), transports|lat60.transport.p99_us|layer, one thread per side|lat60.layer.p99_us|0.001|2
latency 83,333 B @60 fps, p99 (ms), transports|lat60.transport.p99_us|plain UDP, 1200-byte datagrams|lat60.udp.p99_us|0.001|2
latency 83,333 B @60 fps, max (ms), transports|lat60.transport.max_us|layer, one thread per side|lat60.layer.max_us|0.001|2
latency 83,333 B @60 fps, max (ms), transports|lat60.transport.max_us|plain UDP, 1200-byte datagrams|lat60.udp.max_us|0.001|2
latency 83,333 B @60 fps, frames lost of 600|lat60.transport.lost|layer, one thread per side|lat60.layer.lost|1|0
streaming 40 Mbit/s (83,333 B @60 fps), host CPU s in 10 s|lat60.transport.host_cpu_s|layer, one thread per side|lat60.layer.host_cpu_s|1|3
streaming 40 Mbit/s (83,333 B @60 fps), host CPU s in 10 s|lat60.transport.host_cpu_s|plain UDP, 1200-byte datagrams|lat60.udp.host_cpu_s|1|3
streaming 40 Mbit/s (83,333 B @60 fps), client CPU s in 10 s|lat60.transport.client_cpu_s|layer, one thread per side|lat60.layer.client_cpu_s|1|3
streaming 40 Mbit/s (83,333 B @60 fps), client CPU s in 10 s|lat60.transport.client_cpu_s|plain UDP, 1200-byte datagrams|lat60.udp.client_cpu_s|1|3
latency 400,000 B @10 fps, p50 (ms), transports|lat10.transport.p50_us|layer, one thread per side|lat10.layer.p50_us|0.001|2
latency 400,000 B @10 fps, p50 (ms), transports|lat10.transport.p50_us|plain UDP, 1200-byte datagrams|lat10.udp.p50_us|0.001|2
latency 400,000 B @10 fps, p99 (ms), transports|lat10.transport.p99_us|layer, one thread per side|lat10.layer.p99_us|0.001|2
latency 400,000 B @10 fps, p99 (ms), transports|lat10.transport.p99_us|plain UDP, 1200-byte datagrams|lat10.udp.p99_us|0.001|2
latency 400,000 B @10 fps, max (ms), transports|lat10.transport.max_us|layer, one thread per side|lat10.layer.max_us|0.001|2
latency 400,000 B @10 fps, max (ms), transports|lat10.transport.max_us|plain UDP, 1200-byte datagrams|lat10.udp.max_us|0.001|2
latency 400,000 B @10 fps, frames lost of 100|lat10.transport.lost|layer, one thread per side|lat10.layer.lost|1|0
latency 400,000 B @10 fps, host CPU s in 10 s|lat10.transport.host_cpu_s|layer, one thread per side|lat10.layer.host_cpu_s|1|3
latency 400,000 B @10 fps, host CPU s in 10 s|lat10.transport.host_cpu_s|plain UDP, 1200-byte datagrams|lat10.udp.host_cpu_s|1|3
latency 400,000 B @10 fps, client CPU s in 10 s|lat10.transport.client_cpu_s|layer, one thread per side|lat10.layer.client_cpu_s|1|3
latency 400,000 B @10 fps, client CPU s in 10 s|lat10.transport.client_cpu_s|plain UDP, 1200-byte datagrams|lat10.udp.client_cpu_s|1|3
bulk 200 MB, engines (MB/s)|bulk.engine.mb_per_s|gtls pair, GSO batches, not stored|bulk.gtls.mb_per_s|1|0
bulk 200 MB, engines (MB/s)|bulk.engine.mb_per_s|gtls pair, 1 datagram/send, not stored|bulk.gtls1.mb_per_s|1|0
bulk 200 MB, layer alone (MB/s)|bulk.layer.mb_per_s|gtls pair, GSO batches, not stored|bulk.gtls.mb_per_s|1|0
bulk 200 MB, layer alone (MB/s)|bulk.layer.mb_per_s|gtls pair, 1 datagram/send, not stored|bulk.gtls1.mb_per_s|1|0
bulk 200 MB, engines, sender CPU ms/MB|bulk.engine.host_cpu_s_per_mb|gtls pair, GSO batches, not stored|bulk.gtls.host_cpu_s_per_mb|1000|2
bulk 200 MB, engines, sender CPU ms/MB|bulk.engine.host_cpu_s_per_mb|gtls pair, 1 datagram/send, not stored|bulk.gtls1.host_cpu_s_per_mb|1000|2
bulk 200 MB, engines, receiver CPU ms/MB|bulk.engine.client_cpu_s_per_mb|gtls pair, GSO batches, not stored|bulk.gtls.client_cpu_s_per_mb|1000|2
bulk 200 MB, engines, receiver CPU ms/MB|bulk.engine.client_cpu_s_per_mb|gtls pair, 1 datagram/send, not stored|bulk.gtls1.client_cpu_s_per_mb|1000|2
bulk 200 MB, layer alone, sender CPU ms/MB|bulk.layer.host_cpu_s_per_mb|gtls pair, GSO batches, not stored|bulk.gtls.host_cpu_s_per_mb|1000|2
bulk 200 MB, layer alone, sender CPU ms/MB|bulk.layer.host_cpu_s_per_mb|gtls pair, 1 datagram/send, not stored|bulk.gtls1.host_cpu_s_per_mb|1000|2
bulk 200 MB, layer alone, receiver CPU ms/MB|bulk.layer.client_cpu_s_per_mb|gtls pair, GSO batches, not stored|bulk.gtls.client_cpu_s_per_mb|1000|2
bulk 200 MB, layer alone, receiver CPU ms/MB|bulk.layer.client_cpu_s_per_mb|gtls pair, 1 datagram/send, not stored|bulk.gtls1.client_cpu_s_per_mb|1000|2
reassembly, 1,200-byte chunks (GB/s)|reasm.1200|memcpy, same pattern|memcpy.1200|1e-9|1
reassembly, 64 KiB chunks (GB/s)|reasm.65536|memcpy, same pattern|memcpy.65536|1e-9|1
recording metrics event, reporting thread (ns)|metrics.event|-|-|1|0
metrics writer (records/s)|metrics.writer|-|-|1|0
listening host, no client: CPU s in 10 s|listen.transport.host_cpu_s|layer endpoint, one thread|listen.layer.host_cpu_s|1|4
connected idle pair, host: CPU s per 10 s|idle.transport.host_cpu_s|layer, one thread per side|idle.layer.host_cpu_s|1.428571|4
connected idle pair, client: CPU s per 10 s|idle.transport.client_cpu_s|layer, one thread per side|idle.layer.client_cpu_s|1.428571|4
video encode to delegate, 64x32, stand-in (us)|encode.64x32|same driver calls, direct|driver.64x32|0.001|1
video encode to delegate, 1920x1080, stand-in (us)|encode.1920x1080|same driver calls, direct|driver.1920x1080|0.001|1
Opus encode, 10 ms stereo frame (us)|opus.encoder|libopus called directly|opus.direct|0.001|1
EOF
}

table() {
  echo "velto_remote benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $rounds rounds in $(($(date +%s) - started)) s"
  echo "machine: $(nproc) cores; load average (1, 5, 15 min) $start_load at the start, $end_load at the end"
  echo "ratio = figure / reference; every value: median (min-max) over the rounds"
  echo "gtls pair: Debian's gtlsserver sending, gtlsclient receiving and storing nothing (as our side), with"
  echo "  gtlsserver's default GSO batches or one datagram per send call (as ours sends)"
  echo
  rows | awk -F'|' -v rawfile="$raw" '
    BEGIN {
      while ((getline line < rawfile) > 0) {
        split(line, f, " ")
        vals[f[2]] = (f[2] in vals) ? vals[f[2]] " " f[3] : f[3]
      }
      printf "%-62s %-26s %-40s %-26s %s\n", "figure", "median (min-max)", "reference", "median (min-max)", "ratio"
    }
    function stats(key, scale,    n, a, i, j, t) {
      if (!(key in vals)) { med = ""; return }
      n = split(vals[key], a, " ")
      for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      lo = a[1] * scale; hi = a[n] * scale
      med = (n % 2) ? a[(n + 1) / 2] * scale : (a[n / 2] + a[n / 2 + 1]) / 2 * scale
    }
    function cell(d) { return med == "" ? "n/a" : sprintf("%." d "f (%." d "f-%." d "f)", med, lo, hi) }
    {
      stats($2, $5); ours = med; c1 = cell($6)
      ratio = "-"; c2 = "-"
      if ($4 != "-") {
        stats($4, $5); c2 = cell($6)
        if (ours != "" && med != "" && med + 0 != 0) ratio = sprintf("%.2f", ours / med)
      }
      printf "%-62s %-26s %-40s %-26s %s\n", $1, c1, $3, c2, ratio
    }'
}

table | tee "$results"
echo "bench: table written to $results, every measurement in $raw" >&2
