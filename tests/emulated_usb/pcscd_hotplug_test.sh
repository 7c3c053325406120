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
source "$(dirname "$0")/../pcsc/pcscd_env.sh"

pcscd_require pcscd pcsc_scan opensc-tool
pcscd_isolate 120 "$0" "$@"

# ---------------------------------------------------------------- inside the namespace
drivers=$(pkg-config --variable=usbdropdir libpcsclite 2>/dev/null || echo /usr/lib/pcsc/drivers)
mkdir -p "$drivers" 2>/dev/null
pcscd_private_socket
mount --bind "$build/pcsc/drivers" "$drivers" || { echo "FAIL: cannot mount the bundle over $drivers"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vx-hotplug.XXXXXX")
mkdir -p "$work/conf"
log=$work/pcscd.log
ctl=$work/control

# vx-emulated-usb passes SIGTERM on to pcscd, which it waits for.
trap 'pcscd_cleanup "$work" 5' EXIT
trap 'exit 1' TERM INT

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
# pcscd runs under vx-emulated-usb, which holds the testbed for pcscd's life.
LIBVORTANEX_ifdLogLevel=3 pcscd_start "$log" "$build/bin/vx-emulated-usb" --control "$ctl" -- pcscd -f --info -c "$work/conf"
pcscd_wait_ready 10 || { fail "pcscd did not start"; exit 1; }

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
