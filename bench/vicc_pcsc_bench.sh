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
trap vicc_pcscd_cleanup EXIT
vicc_prepare "$WORK"
mkdir -p "$WORK/conf"
vpcd_reader "$WORK/conf/a-vpcd"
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
vicc_pcscd_start "$WORK/conf" 3 35963 35990
timeout 600 /usr/bin/python3 "$ROOT/bench/vicc_pcsc_bench.py" "$ROUNDS" "$APDUS" \
  "vpcd+vicc=Virtual PCD" "ours+vicc=VORTANEX vicc" "ours+t1=VORTANEX t1"
