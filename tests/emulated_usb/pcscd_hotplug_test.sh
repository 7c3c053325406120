#!/usr/bin/env bash
# pcscd finds the emulated reader on the USB bus by hotplug, loads the
# bundle, and its clients use the reader; when the reader is pulled out pcscd
# removes it and the handler ends its run with nothing left behind.
#
#   pcscd_hotplug_test.sh BUILD_DIR
#
# Kept away from the machine's own pcscd and drivers: a private mount
# namespace with a tmpfs over /run/pcscd and the build's drivers folder
# mounted over pcscd's (this pcscd has no other place to look for bundles).
# pcscd runs under vx-emulated-usb, which holds the testbed and gives pcscd
# umockdev's preload; every process is bounded and stopped by its pid.
# Exit status 0 passed, 1 failed, 77 skipped.
set -uo pipefail
build=$(cd "$1" && pwd)

if [ -z "${VX_PCSCD_NAMESPACE:-}" ]; then
  for p in pcscd pcsc_scan opensc-tool; do
    command -v "$p" >/dev/null || { echo "SKIP: $p is not installed (scripts/install-deps.sh)"; exit 77; }
  done
  export VX_PCSCD_NAMESPACE=1
  if unshare -m true 2>/dev/null; then
    exec timeout -k 5 120 unshare -m bash "$0" "$@"
  fi
  echo "SKIP: no private mount namespace can be made here (unshare -m)"
  exit 77
fi

# ---------------------------------------------------------------- inside the namespace
drivers=$(pkg-config --variable=usbdropdir libpcsclite 2>/dev/null || echo /usr/lib/pcsc/drivers)
mkdir -p /run/pcscd "$drivers" 2>/dev/null
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd || { echo "FAIL: cannot mount a tmpfs over /run/pcscd"; exit 1; }
mount --bind "$build/pcsc/drivers" "$drivers" || { echo "FAIL: cannot mount the bundle over $drivers"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vx-hotplug.XXXXXX")
mkdir -p "$work/conf"
log=$work/pcscd.log
ctl=$work/control
emu_pid=
failures=0

cleanup() {
  if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then
    kill "$emu_pid" 2>/dev/null  # passed on to pcscd, which it waits for
    for _ in $(seq 50); do kill -0 "$emu_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$emu_pid" 2>/dev/null
    wait "$emu_pid" 2>/dev/null
  fi
  if [ "$failures" -ne 0 ]; then
    echo "---- pcscd log"
    cat "$log"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# eventually SECONDS CMD...: CMD succeeds within that many seconds.
eventually() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
readers() { timeout 10 pcsc_scan -r 2>&1; }
reader_listed() { readers | grep -q "VORTANEX USB reader 00 00"; }
no_reader() { readers | grep -q "No reader found"; }

# An empty reader.conf.d: the only reader is the one hotplug finds.
LIBVORTANEX_ifdLogLevel=3 "$build/bin/vx-emulated-usb" --control "$ctl" -- pcscd -f --info -c "$work/conf" > "$log" 2>&1 &
emu_pid=$!
eventually 10 test -S /run/pcscd/pcscd.comm || { fail "pcscd did not start"; exit 1; }

eventually 10 reader_listed && echo "ok: pcsc_scan lists the reader pcscd found by hotplug" ||
  fail "pcsc_scan does not list the reader: $(readers)"
grep -q "usb:2f4e/0101:libudev:0:/dev/bus/usb/001/002" "$log" && echo "ok: the handler got the hotplug DEVICENAME" ||
  fail "no usb:2f4e/0101:libudev:0:/dev/bus/usb/001/002 in the log"

out=$(timeout 20 opensc-tool -r 0 -a 2>&1)
case "$out" in *"3b:f4:13:00:00:81:31:fe:45:56:58:54:31:87"*) echo "ok: opensc-tool reads the ATR" ;;
  *) fail "opensc-tool -a: $out" ;; esac
out=$(timeout 20 opensc-tool -r 0 -s "00 A4 04 0C 08 A0 00 00 05 99 56 58 01" -s "00 A4 02 0C 02 50 01" -s "00 B0 00 00 04" 2>&1)
case "$out" in *"SW1=0x90, SW2=0x00):"*"03 0A 11 18"*) echo "ok: opensc-tool exchanges APDUs through libusb" ;;
  *) fail "opensc-tool -s: $out" ;; esac

echo remove > "$ctl"
out=$(eventually 10 sh -c 'timeout 10 opensc-tool -r 0 -a 2>&1 | grep -q -i "card not present\|no card"') &&
  echo "ok: the card's removal reaches pcscd" || fail "opensc-tool still finds a card: $(timeout 10 opensc-tool -r 0 -a 2>&1)"

echo unplug > "$ctl"
eventually 15 no_reader && echo "ok: pcscd removes the reader once it is pulled out" ||
  fail "the reader is still listed: $(readers)"
eventually 10 grep -q "driver unloaded; nothing left allocated" "$log" &&
  echo "ok: the handler's run ended with nothing left allocated" || fail "no clean end of the handler's run in the log"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
