#!/usr/bin/env bash
# Runs a command with the emulated VORTANEX reader plugged in as a USB device
# that libusb finds and opens (umockdev's testbed and preload, the reader
# model behind usbfs), e.g.
#   scripts/with-emulated-usb.sh build/bin/vortanex --device usb
#   scripts/with-emulated-usb.sh --card t0 build/bin/vortanex --device usb apdu "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"
#   scripts/with-emulated-usb.sh --control /tmp/vx-usb build/bin/vortanex --device usb monitor --for 30000
#     (and in another shell: echo remove > /tmp/vx-usb; echo insert t0 > /tmp/vx-usb; echo unplug > /tmp/vx-usb)
# Options before the command: --card PROFILE|none, --busy (the interface is
# in use), --control FIFO. The exit status is the command's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bin/vx-emulated-usb"
if [ ! -x "$bin" ] || [ ! -x "$root/build/bin/vortanex" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" -j"$(nproc)" --target vx-emulated-usb vortanex >/dev/null
fi
exec "$bin" "$@"
