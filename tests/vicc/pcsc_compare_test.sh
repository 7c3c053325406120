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
trap vicc_pcscd_cleanup EXIT
vicc_prepare "$WORK"
mkdir -p "$WORK/conf"
# vpcd listens on 35963 (first slot) and 35964: only loopback exists here.
vpcd_reader "$WORK/conf/vpcd"
readers=("Virtual PCD")
ports=(35963)
if [ -n "$LIBIFD" ]; then
  cat >"$WORK/conf/vortanex" <<EOC
FRIENDLYNAME "VORTANEX vicc"
DEVICENAME   emu:card=vicc:35990
LIBPATH      $LIBIFD
EOC
  readers+=("VORTANEX vicc")
  ports+=(35990)
fi
vicc_pcscd_start "$WORK/conf" "${#readers[@]}" "${ports[@]}"
if ! timeout 60 /usr/bin/python3 "$HERE/pcsc_compare.py" "${readers[@]}"; then
  echo "--- pcscd" >&2; tail -50 "$WORK/pcscd.log" >&2
  echo "--- vicc" >&2; tail -20 "$VICC_LOG" >&2
  exit 1
fi
