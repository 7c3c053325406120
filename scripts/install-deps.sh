#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
pkgs=(
  # build and unit tests
  cmake g++ clang make libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libfmt-dev
  # the fuzz targets (clang's libFuzzer and sanitizer runtimes)
  libclang-rt-14-dev
  # the manual page, the capture test
  python3 man-db tshark
  # pcscd and its clients
  pcscd libpcsclite-dev pcsc-tools opensc python3-pyscard
  # vicc and vpcd (vsmartcard) for the vicc card tests; ip for their namespace
  vsmartcard-vpicc vsmartcard-vpcd python3-pycryptodome iproute2
  # libusb for real readers, umockdev to emulate one on the USB bus
  pkg-config libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
