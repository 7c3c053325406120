#!/usr/bin/env bash
# The same PC/SC client session through pcscd twice in one run: through vpcd
# (vsmartcard's own virtual reader, a black box) and through our IFD handler
# with the vicc card slot, each with its own vicc of the same type. Without a
# handler (no argument) only vpcd's side runs, checked against what vicc is
# known to answer. Usage: pcsc_compare_test.sh [LIBIFD]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/vicc_env.sh"
if ! vicc_available || ! command -v pcscd >/dev/null || [ ! -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] ||
   ! /usr/bin/python3 -c "import smartcard" 2>/dev/null; then
  echo "vicc, vpcd, pcscd or pyscard is not installed: skipped"
  exit 77
fi
vicc_isolate "$@"
LIBIFD=${1:-}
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
# vpcd listens on 35963 (first slot) and 35964: only loopback exists here.
cat >"$WORK/conf/vpcd" <<EOC
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
EOC
readers=("Virtual PCD")
if [ -n "$LIBIFD" ]; then
  cat >"$WORK/conf/vortanex" <<EOC
FRIENDLYNAME "VORTANEX vicc"
DEVICENAME   emu:card=vicc:35990
LIBPATH      $LIBIFD
EOC
  readers+=("VORTANEX vicc")
fi

mount -t tmpfs tmpfs /run/pcscd
pcscd -f -c "$WORK/conf" >"$WORK/pcscd.log" 2>&1 &
PCSCD=$!
for i in $(seq 1 100); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done
[ -S /run/pcscd/pcscd.comm ] || { echo "pcscd did not start" >&2; cat "$WORK/pcscd.log" >&2; exit 1; }

vicc_start 35963 && pids+=("$VICC_PID")
[ -n "$LIBIFD" ] && vicc_start 35990 && pids+=("$VICC_PID")
# Until pcscd has seen every card.
for i in $(seq 1 100); do
  n=$(opensc-tool -l 2>/dev/null | grep -c " Yes " || true)
  [ "$n" -ge "${#readers[@]}" ] && break
  sleep 0.1
done
if ! timeout 60 /usr/bin/python3 "$HERE/pcsc_compare.py" "${readers[@]}"; then
  echo "--- pcscd" >&2; tail -50 "$WORK/pcscd.log" >&2
  echo "--- vicc" >&2; tail -20 "$VICC_LOG" >&2
  exit 1
fi
