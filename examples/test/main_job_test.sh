#!/usr/bin/env bash
# Usage: main_job_test.sh SOURCE_DIR BUILD_DIR
# The README's main job, short, on the programs of this build tree: a host
# and a client stream on loopback through a throwaway CA. Both must end
# well, every frame that reached the client must be in the decoder's file,
# byte for byte as the client counted it, and the two metrics files must
# hold each side's records. Around it, the edges of run.sh and of the two
# programs: options refused at once, files that cannot be used, rotated
# metrics files, a program that fails, a client that the host refuses.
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

# expect STATUS TEXT COMMAND...: the command ends with STATUS and says TEXT
# (a fixed string) on its standard output or error.
expect() {
  local want=$1 text=$2 status=0
  shift 2
  "$@" >"$work/out.txt" 2>&1 || status=$?
  [ "$status" = "$want" ] || { cat "$work/out.txt" >&2; fail "$* ended with $status, not $want"; }
  grep -qF -- "$text" "$work/out.txt" || { cat "$work/out.txt" >&2; fail "$* did not say: $text"; }
}

# run.sh's options: status 2 at once, with the reason, before anything is
# set up, built or started.
mkdir -p "$work/refused"
refused() {  # TEXT ARG...
  expect 2 "run: $1" env TMPDIR="$work/refused" "$source/scripts/run.sh" --no-build --build-dir "$build" "${@:2}"
  [ -z "$(ls -A "$work/refused")" ] || fail "run.sh ${*:2} began a run"
}
refused "--duration takes seconds from 0.1 to 86400, not '-1'" --duration -1
refused "--duration takes seconds from 0.1 to 86400, not 'abc'" --duration abc
refused "--duration takes seconds from 0.1 to 86400, not '0'" --duration 0
refused "--rate needs a value" --rate
refused "--rate takes a whole number from 1 to 240, not '0'" --rate 0
refused "--size takes WIDTHxHEIGHT, each even and from 16 to 8192, not '17x16'" --size 17x16
refused "unknown option '--bogus'" --bogus
# An option's value is never program text.
refused "--duration takes seconds" --duration "0.5;system(\"touch $work/injected\")"
[ ! -e "$work/injected" ] || fail "a --duration value ran as awk program text"
expect 0 "Usage: scripts/run.sh" "$source/scripts/run.sh" --help

# The programs' own edges: --help, an --allow-uuid that is not a UUID, and
# certificate, key and CA files that they cannot use, each refused before
# anything starts; one that went on would end after a short wait, status 1.
uuid=$(cat /proc/sys/kernel/random/uuid)
"$source/scripts/example_pki.sh" "$work/pki" "$uuid" >"$work/pki.log" 2>&1 || { cat "$work/pki.log"; fail "no PKI"; }
hc=$work/pki/host-config cc=$work/pki/client-config
mkdir -p "$work/program-tmp"
host() {  # CERT KEY ARG...: the host with that pair
  env TMPDIR="$work/program-tmp" VX_TRANSPORT_CERT_PATH="$1" VX_TRANSPORT_PKEY_PATH="$2" \
    "$build/examples/velto_host_example" --wait-for-client 0.1 --listen 127.0.0.1:0 "${@:3}"
}
client() {
  env TMPDIR="$work/program-tmp" "$build/examples/velto_client_example" --metrics-dir "$work/program-tmp" \
    --wait-for-host 0.1 --connect 127.0.0.1:1 "$@"
}
expect 0 "VX_TRANSPORT_CERT_PATH and" "$build/examples/velto_host_example" --help
expect 0 "VX_TRANSPORT_PKEY_PATH name" "$build/examples/velto_host_example" --help
expect 0 "usage: velto_client_example" "$build/examples/velto_client_example" --help
[ -z "$("$build/examples/velto_host_example" --help 2>&1 >/dev/null)" ] || fail "the host's --help writes to standard error"
for bad in not-a-uuid "${uuid:0:35}" "${uuid}0" "${uuid:0:35}g" "${uuid//-/}----"; do
  expect 2 "--allow-uuid takes a UUID (8-4-4-4-12 hexadecimal digits), not '$bad'" \
    host "$hc/server.crt" "$hc/server.key" --allow-uuid "$bad"
done
printf 'not a certificate\n' >"$work/garbage.pem"
mkdir -p "$work/empty"
broken() {  # CASE: a copy of the host's configuration in $work/CASE
  cp -r "$hc" "$work/$1"
  echo "$work/$1"
}
d=$(broken no-key); rm "$d/server.key"
expect 4 "the host's private key $d/server.key does not exist" host "$d/server.crt" "$d/server.key" --allow-uuid "$uuid"
d=$(broken key-is-certificate)
expect 4 "the host's private key $d/server.crt holds no PEM private key" \
  host "$d/server.crt" "$d/server.crt" --allow-uuid "$uuid"
d=$(broken key-is-directory)
expect 4 "the host's private key $d is not a regular file" host "$d/server.crt" "$d" --allow-uuid "$uuid"
d=$(broken garbage-certificate); cp "$work/garbage.pem" "$d/server.crt"
expect 4 "the host's certificate $d/server.crt holds no PEM certificate" \
  host "$d/server.crt" "$d/server.key" --allow-uuid "$uuid"
d=$(broken no-ca-directory); rm -r "$d/ca-certs"
expect 4 "the directory of the clients' CA certificates $d/ca-certs does not exist" \
  host "$d/server.crt" "$d/server.key" --allow-uuid "$uuid"
d=$(broken empty-ca-directory); rm "$d"/ca-certs/*
expect 4 "$d/ca-certs holds no CA certificate under its subject hash" \
  host "$d/server.crt" "$d/server.key" --allow-uuid "$uuid"
d=$(broken garbage-ca); cp "$work/garbage.pem" "$d/ca-certs/0badc0de.0"
expect 4 "the CA certificate $d/ca-certs/0badc0de.0 holds no PEM certificate" \
  host "$d/server.crt" "$d/server.key" --allow-uuid "$uuid"
expect 4 "the client's certificate (--cert) $cc/none.crt does not exist" \
  client --cert "$cc/none.crt" --key "$cc/client.key" --ca-dir "$cc/trust"
expect 4 "the client's private key (--key) $work/garbage.pem holds no PEM private key" \
  client --cert "$cc/client.crt" --key "$work/garbage.pem" --ca-dir "$cc/trust"
expect 4 "the CA directory (--ca-dir) $cc/client.crt is not a directory" \
  client --cert "$cc/client.crt" --key "$cc/client.key" --ca-dir "$cc/client.crt"
expect 4 "the CA directory (--ca-dir) $work/empty holds no CA certificate" \
  client --cert "$cc/client.crt" --key "$cc/client.key" --ca-dir "$work/empty"

# The main job.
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

# Runs on trees whose programs are this tree's, wrapped (the wrappers find
# them through MAIN_JOB_TEST_BUILD, and this test's directory through
# MAIN_JOB_TEST_WORK).
export MAIN_JOB_TEST_BUILD=$build MAIN_JOB_TEST_WORK=$work
wrapped_run() {  # NAME: run.sh, short, on the tree $work/NAME, into $work/NAME.txt; sets status
  ln -s "$build/lib" "$work/$1/lib"
  ln -s "$build/tools" "$work/$1/tools"
  chmod +x "$work/$1/examples/"*
  mkdir -p "$work/$1-run"
  status=0
  TMPDIR=$work/$1-run timeout 120 "$source/scripts/run.sh" --no-build --build-dir "$work/$1" --duration 1 --rate 30 \
    --size 320x240 >"$work/$1.txt" 2>&1 || status=$?
  if [ "$status" = 124 ]; then
    # A host that ignored run.sh's SIGTERM would outlive the test.
    if [ -s "$work/$1-host.pid" ]; then kill -KILL "$(cat "$work/$1-host.pid")" 2>/dev/null || true; fi
    cat "$work/$1.txt"
    fail "run.sh on $1 did not end within 120 s"
  fi
}

# Each program copies its metrics file, once it has ended, to the first
# rotated name (".1"), as a run longer than the rotation period leaves it:
# the summary of both sides reads those too.
mkdir -p "$work/rotating/examples"
cat >"$work/rotating/examples/velto_host_example" <<'EOF'
#!/usr/bin/env bash
status=0
"$MAIN_JOB_TEST_BUILD/examples/velto_host_example" "$@" || status=$?
metrics=$TMPDIR/brightfen/remote_render/metrics/host_metrics.dat
if [ -f "$metrics" ]; then cp "$metrics" "$metrics.1"; fi
exit $status
EOF
cat >"$work/rotating/examples/velto_client_example" <<'EOF'
#!/usr/bin/env bash
status=0
"$MAIN_JOB_TEST_BUILD/examples/velto_client_example" "$@" || status=$?
while [ $# -gt 1 ] && [ "$1" != --metrics-dir ]; do shift; done
metrics=$2/client_metrics.dat
if [ -f "$metrics" ]; then cp "$metrics" "$metrics.1"; fi
exit $status
EOF
wrapped_run rotating
[ "$status" = 0 ] || { cat "$work/rotating.txt"; fail "the run with rotated files ended with status $status"; }
together=$(sed -n "/^both sides' metrics files together/,/^$/p" "$work/rotating.txt")
for name in host_metrics.dat.1 host_metrics.dat client_metrics.dat.1 client_metrics.dat; do
  grep -q "/$name: " <<<"$together" || { cat "$work/rotating.txt"; fail "the summary of both sides left out $name"; }
done

# The host admits another UUID and would wait an hour for a client: the
# client, waiting 2 s, says what the host sent and ends with status 5;
# run.sh stops the host (SIGTERM ends its wait) and shows the client's
# error lines.
mkdir -p "$work/refusing/examples"
cat >"$work/refusing/examples/velto_client_example" <<'EOF'
#!/usr/bin/env bash
exec "$MAIN_JOB_TEST_BUILD/examples/velto_client_example" "$@" --wait-for-host 2
EOF
cat >"$work/refusing/examples/velto_host_example" <<'EOF'
#!/usr/bin/env bash
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --allow-uuid ]; then args+=(--allow-uuid "$(cat /proc/sys/kernel/random/uuid)"); shift 2
  else args+=("$1"); shift; fi
done
echo $$ >"$MAIN_JOB_TEST_WORK/refusing-host.pid"
exec "$MAIN_JOB_TEST_BUILD/examples/velto_host_example" "${args[@]}" --wait-for-client 3600
EOF
wrapped_run refusing
[ "$status" = 1 ] || { cat "$work/refusing.txt"; fail "the run with a refused client ended with $status, not 1"; }
grep -q '^run: the host ended with status 1, the client with 5$' "$work/refusing.txt" \
  || { cat "$work/refusing.txt"; fail "the refused client did not end with status 5"; }
errors=$(sed -n "/^run: the client's error lines/,/^run: /p" "$work/refusing.txt")
for text in "velto_client_example: the host refused the connection: TLS alert" \
    "velto_client_example: no connection within 2 s: the host refused it (TLS alert"; do
  grep -qF "  $text" <<<"$errors" || { cat "$work/refusing.txt"; fail "run.sh did not show the client's line: $text"; }
done
