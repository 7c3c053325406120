#!/usr/bin/env bash
# The host cost of an APDU against pcscd's whole round trip for the same APDU,
# measured in one run: vx_bench_apdu's wall time per APDU (the zero-latency
# reader, no pcscd), and the median round trip of SCardTransmit from a C
# client (pcsc_round_trip) through a private pcscd and our IFD handler with
# the same card and the zero-latency reader (timing=zero), then the ratio of
# the two for GET CHALLENGE 8 and READ BINARY 256 over T=0 and T=1.
#
#   pcsc_round_trip_bench.sh BUILD_DIR [COUNT [MIN_TIME [REPETITIONS]]]
#
# COUNT round trips per APDU (default 2000), MIN_TIME vx_bench_apdu's
# --benchmark_min_time (default 0.5), REPETITIONS its runs of each APDU
# (default 5), of which the median is taken: one run alone moves by up to
# two times on a busy machine, as pcscd's median of COUNT round trips does
# not. pcscd runs in a private mount
# namespace with a tmpfs over /run/pcscd, in the foreground, bounded by
# timeout and stopped by its pid (tests/pcsc/pcscd_env.sh). Exit status 0,
# 1 failed, 77 skipped.
set -uo pipefail

build=$(cd "$1" && pwd)
count=${2:-2000}
min_time=${3:-0.5}
repetitions=${4:-5}
source "$(cd "$(dirname "$0")/.." && pwd)/tests/pcsc/pcscd_env.sh"

pcscd_require pcscd
pcscd_isolate 600 --or-user-namespace "$0" "$@"

# ---------------------------------------------------------------- inside the namespace
pcscd_private_socket
work=$(mktemp -d "${TMPDIR:-/tmp}/vx-pcsc-bench.XXXXXX")
trap 'pcscd_cleanup "$work" 2' EXIT

mkdir -p "$work/conf"
for card in t0 t1; do
  cat >"$work/conf/vortanex-$card" <<EOC
FRIENDLYNAME "VORTANEX $card"
DEVICENAME   "emu:card=$card,timing=zero"
LIBPATH      $build/lib/libifd-vortanex.so
EOC
done
pcscd_start "$work/pcscd.log" pcscd -f -c "$work/conf"
pcscd_wait_ready 10 || { fail "pcscd did not start"; exit 1; }

client=$build/bin/pcsc_round_trip
get_challenge=0084000008
read_binary=00B0000000
select_aid=00A4040008A00000059956580100
select_ef=00A4020C025001
# The readers come up once pcscd has opened them and seen the cards.
for card in t0 t1; do
  for _ in $(seq 1 100); do
    timeout 10 "$client" "VORTANEX $card" 1 "$get_challenge" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

declare -A pcsc
for card in t0 t1; do
  r=$(timeout 120 "$client" "VORTANEX $card" "$count" "$get_challenge") || { fail "$card GET CHALLENGE through pcscd"; exit 1; }
  pcsc[${card}_get_challenge]=$(echo "$r" | awk '{print $2}')
  r=$(timeout 120 "$client" "VORTANEX $card" "$count" "$read_binary" "$select_aid" "$select_ef") || { fail "$card READ BINARY through pcscd"; exit 1; }
  pcsc[${card}_read_binary_256]=$(echo "$r" | awk '{print $2}')
done

json=$work/apdu.json
timeout 300 "$build/bin/vx_bench_apdu" --benchmark_filter='/t[01]_(get_challenge|read_binary_256)$' \
  --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json" 2>/dev/null ||
  { fail "vx_bench_apdu"; exit 1; }

printf '%-20s %14s %14s %8s\n' "APDU" "host us" "pcscd us" "ratio"
status=0
for name in t0_get_challenge t1_get_challenge t0_read_binary_256 t1_read_binary_256; do
  host=$(python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_name") == "ApduRoundTrip/" + sys.argv[2] and b.get("aggregate_name") == "median":
        print(b["real_time"] if b.get("time_unit") == "us" else b["real_time"] / 1000.0)' "$json" "$name")
  [ -n "$host" ] || { fail "no figure of vx_bench_apdu for $name"; status=1; continue; }
  awk -v n="$name" -v h="$host" -v p="${pcsc[$name]}" 'BEGIN { printf "%-20s %14.1f %14.1f %8.3f\n", n, h, p, h / p }'
done
exit $status
