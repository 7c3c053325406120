#!/usr/bin/env bash
# vortanex --card vicc:PORT with vicc (vsmartcard's virtual card) connected:
# the ATR vicc gives, a SELECT / GET CHALLENGE session, the card removed when
# vicc exits; and the virtual clock refused. Usage: vicc_cli_test.sh VORTANEX
set -euo pipefail
VORTANEX=$1
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/vicc_env.sh"
if ! vicc_available; then echo "vicc is not installed: skipped"; exit 77; fi
vicc_isolate "$@"
WORK=$(mktemp -d)
trap vicc_cleanup EXIT
vicc_prepare "$WORK"
fail() { echo "FAIL: $*" >&2; cat "$WORK"/out* >&2 || true; exit 1; }

# atr: the answer vicc gives, decoded.
timeout 30 "$VORTANEX" --card vicc:35901 atr >"$WORK/out1" 2>&1 &
vx=$!
vicc_start 35901
wait "$vx" || fail "atr exited with $?"
vicc_stop "$VICC_PID"
grep -q "ATR: 3B 95 13 81 01 80 73 FF 01 00 0B" "$WORK/out1" || fail "atr"
grep -q "T=1:        IFSC 32, CWI 13, BWI 4, EDC LRC" "$WORK/out1" || fail "atr decoding"

# apdu: SELECT MF (P2 0C) and GET CHALLENGE through T=1.
timeout 30 "$VORTANEX" --card vicc:35902 apdu 00A4000C023F00 0084000008 00B0000010 >"$WORK/out2" 2>&1 &
vx=$!
vicc_start 35902
wait "$vx" || fail "apdu exited with $?"
vicc_stop "$VICC_PID"
grep -q "Protocol: T=1" "$WORK/out2" || fail "protocol"
[ "$(grep -c '< 90 00  9000: success' "$WORK/out2")" = 2 ] || fail "two commands with 9000"
grep -Eq '^< ([0-9A-F]{2} ){7}[0-9A-F]{2} ' "$WORK/out2" || fail "8 challenge bytes"
grep -q "< 69 86" "$WORK/out2" || fail "READ BINARY without a current EF"

# monitor: the card arrives with vicc and leaves when vicc exits.
timeout 30 "$VORTANEX" --card vicc:35903 monitor --for 4000 >"$WORK/out3" 2>&1 &
vx=$!
vicc_start 35903
wait_for "$WORK/out3" "ATR: 3B 95 13" 10 || fail "monitor saw no card"
vicc_stop "$VICC_PID"
wait_for "$WORK/out3" "card removed" 10 || fail "monitor saw no removal"
wait "$vx" || fail "monitor exited with $?"

# The virtual clock cannot run a card that answers in real time.
set +e
"$VORTANEX" --virtual-time --card vicc:35904 atr >"$WORK/out4" 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || fail "--virtual-time gave exit status $rc"
grep -q "cannot run on the virtual clock" "$WORK/out4" || fail "--virtual-time message"
echo "vicc through vortanex: ok"
