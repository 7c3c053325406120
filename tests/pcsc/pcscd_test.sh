#!/usr/bin/env bash
# Runs pcscd with the IFD handler and PC/SC clients against it, kept away from
# the machine's own pcscd: everything runs in a private mount namespace with a
# tmpfs over /run/pcscd (pcscd has no option for its socket path), pcscd in the
# foreground with a reader.conf.d folder of the test's (the build tree's for
# the tools), every process bounded by
# timeout and stopped by its pid.
#
#   pcscd_test.sh CASE BUILD_DIR SOURCE_DIR
#
# CASE: tools (pcsc_scan, opensc-tool, scriptor), pyscard (sessions, card
# removal, memory card through SCardControl, two readers and two clients,
# the control socket's bad input, a bad DEVICENAME beside good readers).
# Exit status 0 passed, 1 failed, 77 skipped (no way to make the namespace).
set -uo pipefail

case_name=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
source "$src/tests/pcsc/pcscd_env.sh"

pcscd_require pcscd pcsc_scan opensc-tool scriptor
pcscd_isolate 170 --or-user-namespace "$0" "$@"

# ---------------------------------------------------------------- inside the namespace
pcscd_private_socket
# The build tree's reader.conf.d names /run/vortanex/reader0.sock: private too.
mkdir -p /run/vortanex
mount -t tmpfs -o mode=0700 tmpfs /run/vortanex || { echo "FAIL: cannot mount a tmpfs over /run/vortanex"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vx-pcscd.XXXXXX")
conf=$work/reader.conf.d
mkdir -p "$conf"
log=$work/pcscd.log
vortanex=$build/bin/vortanex
lib=$build/lib/libifd-vortanex.so
bg_pids=()

cleanup() {
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null; done
  pcscd_cleanup "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
has() { grep -qF -- "$2" "$1"; }

# reader NAME DEVICENAME: one reader.conf.d entry.
reader() {
  printf 'FRIENDLYNAME "%s"\nDEVICENAME   "%s"\nLIBPATH      %s\n' "$1" "$2" "$lib" > "$conf/$1"
}

start_pcscd() {  # [CONFDIR]
  # Its own pid (not that of a timeout wrapper, which would pass a signal on
  # twice): the whole script is bounded by timeout, and cleanup stops pcscd.
  LIBVORTANEX_ifdLogLevel=${LOG_LEVEL:-3} LIBVORTANEX_pcap=${PCAP:-} \
    pcscd_start "$log" pcscd -f --info -c "${1:-$conf}"
  pcscd_wait_ready 10 "daemon ready" && return 0
  fail "pcscd did not start"
  return 1
}

# Ctrl-C: pcscd closes every reader (IFDHCloseChannel) before it exits.
# pcscd's main loop looks at the Ctrl-C only when its select() returns; when
# the signal lands while the loop is between two selects it sleeps on until a
# client comes, so a client is sent every 2 s until it has gone.
stop_pcscd() {
  kill -INT "$PCSCD_PID"
  # Usually gone within about a second. On a loaded machine the first client
  # may come before the loop missed the Ctrl-C, so one comes every 2 s.
  local i
  for i in $(seq 200); do
    kill -0 "$PCSCD_PID" 2>/dev/null || break
    if [ $((i % 20)) -eq 0 ]; then
      echo "(pcscd still running $((i / 10)) s after SIGINT: a client wakes its main loop)"
      timeout 5 pcsc_scan -r >/dev/null 2>&1
    fi
    sleep 0.1
  done
  if kill -0 "$PCSCD_PID" 2>/dev/null; then
    fail "pcscd did not stop within 20 s of SIGINT"
    kill -KILL "$PCSCD_PID"
  fi
  wait "$PCSCD_PID" 2>/dev/null
  local rc=$?
  PCSCD_PID=
  # pcscd ends with 1 after SIGINT.
  [ $rc -le 1 ] || fail "pcscd ended with status $rc"
  check "the handler reports nothing left allocated" has "$log" "vortanex: driver unloaded; nothing left allocated"
  if grep -q "left behind\|kernel check failed" "$log"; then fail "the handler reported a leak or a failed kernel check"; fi
}

# wait_for FILE TEXT [SECONDS]: until FILE holds TEXT.
wait_for() {
  local i
  for i in $(seq $((${3:-10} * 10))); do
    has "$1" "$2" && return 0
    sleep 0.1
  done
  return 1
}

# wait_count FILE TEXT N [SECONDS]: until FILE holds TEXT N times.
wait_count() {
  local i
  for i in $(seq $((${4:-10} * 10))); do
    [ "$(grep -cF -- "$2" "$1")" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

ctl() { timeout 15 "$vortanex" reader --control "$@"; }

# ---------------------------------------------------------------- cases
case_tools() {
  # The reader.conf.d folder the build writes: one reader with a T=1 card,
  # control socket /run/vortanex/reader0.sock.
  PCAP=$work/pcscd.pcapng start_pcscd "$build/pcsc/reader.conf.d" || return
  local sock=/run/vortanex/reader0.sock

  local scan=$work/scan.out
  timeout 60 pcsc_scan -n > "$scan" 2>&1 &
  local scan_pid=$!
  bg_pids+=("$scan_pid")
  check "pcsc_scan lists the reader with the card" wait_for "$scan" "Card inserted"
  check "pcsc_scan shows the t1 ATR" wait_for "$scan" "3B F4 13 00 00 81 31 FE 45 56 58 54 31 87"
  check "the control socket removes the card" ctl "$sock" remove
  check "pcsc_scan reports the removal" wait_for "$scan" "Card removed"
  check "the control socket inserts a t0 card" ctl "$sock" insert t0
  check "pcsc_scan reports the insertion of the t0 card" wait_for "$scan" "3B 64 00 00 56 58 54 30"
  kill "$scan_pid"
  wait "$scan_pid" 2>/dev/null
  check "pcsc_scan names the reader" has "$scan" "VORTANEX emulated reader 00 00"

  local out=$work/opensc.out
  timeout 30 opensc-tool -r 0 -a > "$out" 2>&1
  check "opensc-tool -a shows the t0 ATR" has "$out" "3b:64:00:00:56:58:54:30"
  ctl "$sock" remove >/dev/null && ctl "$sock" insert t1 >/dev/null
  check "pcscd sees the t1 card again" wait_count "$log" "Card inserted into" 2
  timeout 30 opensc-tool -r 0 -a > "$out" 2>&1
  check "opensc-tool -a shows the t1 ATR" has "$out" "3b:f4:13:00:00:81:31:fe:45:56:58:54:31:87"
  timeout 30 opensc-tool -r 0 -s "00 A4 04 0C 08 A0 00 00 05 99 56 58 01" -s "00 A4 02 0C 02 50 01" \
    -s "00 B0 00 00 04" > "$out" 2>&1
  check "opensc-tool -s: SELECT by name answers 90 00" grep -q "SW1=0x90, SW2=0x00" "$out"
  check "opensc-tool -s: READ BINARY answers the file's first bytes" grep -qi "03 0A 11 18" "$out"

  local script=$work/script.txt
  printf 'reset\n00 A4 04 0C 08 A0 00 00 05 99 56 58 01\n00 A4 02 0C 02 50 01\n00 B0 00 00 04\nexit\n' > "$script"
  timeout 30 scriptor -r "VORTANEX emulated reader 00 00" "$script" > "$out" 2>&1
  check "scriptor resets the card and shows the ATR" has "$out" "< OK: 3B F4 13 00 00 81 31 FE 45 56 58 54 31 87"
  check "scriptor's READ BINARY answers the file's first bytes" has "$out" "< 03 0A 11 18 90 00 : Normal processing."
  check "pcscd's reset is a warm reset" has "$log" "warm reset, ATR 3B F4 13 00 00 81 31 FE 45 56 58 54 31 87"
  stop_pcscd

  # LIBVORTANEX_pcap: the session's USB traffic, as Wireshark reads it.
  if command -v tshark >/dev/null; then
    local blocks=$work/blocks.out
    timeout 60 tshark -r "$work/pcscd.pcapng" -X lua_script:"$src/tools/wireshark/vortanex.lua" -Y vortanex.t1 \
      -T fields -E separator=, -e vortanex.t1.from -e vortanex.t1.type -e vortanex.t1.edc_ok > "$blocks" 2>/dev/null
    check "the capture holds the card's T=1 I-blocks with good epilogues" grep -q "^card,I,1$" "$blocks"
    check "the capture holds the host's T=1 I-blocks" grep -q "^host,I,1$" "$blocks"
  fi
}

case_pyscard() {
  reader "VX T0" "emu:card=t0,timing=zero,control=$work/t0.sock"
  reader "VX T1" "emu:card=t1,timing=zero,control=$work/t1.sock"
  reader "VX MEM" "emu:card=memory,timing=zero"
  reader "VX BAD" "emu:card=t1,colour=blue"
  start_pcscd || return
  check "a bad DEVICENAME is refused with a clear line" has "$log" "unknown key 'colour'"
  VX_VORTANEX=$vortanex VX_WORK=$work timeout 120 /usr/bin/python3 "$src/tests/pcsc/pyscard_client.py"
  local rc=$?
  [ $rc -eq 0 ] || fail "pyscard client (exit status $rc)"
  check "pcscd is still running" kill -0 "$PCSCD_PID"
  stop_pcscd
}

"case_$case_name"
[ "$failures" -eq 0 ] && { echo "PASS: $case_name"; exit 0; }
echo "FAIL: $case_name ($failures failed)"
exit 1
