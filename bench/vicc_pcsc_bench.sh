#!/usr/bin/env bash
# Runs vicc_pcsc_bench.py under a private pcscd with three readers: vpcd with
# a vicc, our handler with the vicc card slot and a vicc of the same type, our
# handler with its own t1 card; both of ours with the zero-latency reader
# (timing=zero). In a private mount and network namespace; every process is
# stopped by its pid. Usage: vicc_pcsc_bench.sh LIBIFD [ROUNDS [APDUS]]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/tests/vicc/vicc_env.sh"
if ! vicc_available || ! command -v pcscd >/dev/null || [ ! -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ]; then
  echo "vicc, vpcd or pcscd is not installed: skipped"
  exit 77
fi
vicc_isolate "$@"
LIBIFD=$1
ROUNDS=${2:-20}
APDUS=${3:-200}
WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do vicc_stop "$p"; done
  [ -n "${PCSCD:-}" ] && { kill "$PCSCD" 2>/dev/null || true; wait "$PCSCD" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT
vicc_prepare "$WORK"
mkdir -p "$WORK/conf"
cat >"$WORK/conf/a-vpcd" <<EOC
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
EOC
cat >"$WORK/conf/b-vortanex-vicc" <<EOC
FRIENDLYNAME "VORTANEX vicc"
DEVICENAME   "emu:card=vicc:35990,timing=zero"
LIBPATH      $LIBIFD
EOC
cat >"$WORK/conf/c-vortanex-t1" <<EOC
FRIENDLYNAME "VORTANEX t1"
DEVICENAME   "emu:card=t1,timing=zero"
LIBPATH      $LIBIFD
EOC
mount -t tmpfs tmpfs /run/pcscd
pcscd -f -c "$WORK/conf" >"$WORK/pcscd.log" 2>&1 &
PCSCD=$!
for i in $(seq 1 100); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done
vicc_start 35963 && pids+=("$VICC_PID")
vicc_start 35990 && pids+=("$VICC_PID")
for i in $(seq 1 100); do
  [ "$(opensc-tool -l 2>/dev/null | grep -c " Yes " || true)" -ge 3 ] && break
  sleep 0.1
done
timeout 600 /usr/bin/python3 "$ROOT/bench/vicc_pcsc_bench.py" "$ROUNDS" "$APDUS" \
  "vpcd+vicc=Virtual PCD" "ours+vicc=VORTANEX vicc" "ours+t1=VORTANEX t1"
