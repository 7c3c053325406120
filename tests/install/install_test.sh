#!/usr/bin/env bash
# Installs the build into a scratch root with DESTDIR and a prefix, makes the
# Debian package and unpacks it into another root, and runs the installed
# command from each. Usage: install_test.sh BUILD-DIR
set -euo pipefail
build=$1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -e "$1" ] || fail "missing $1"; }

# 1. cmake --install with DESTDIR and a prefix.
DESTDIR="$scratch/root" cmake --install "$build" --prefix /opt/vx >/dev/null
r=$scratch/root/opt/vx
expect_file "$r/bin/vortanex"
expect_file "$r/share/bash-completion/completions/vortanex"
expect_file "$r/share/doc/vortanex/README.md"
ls "$r"/lib*/wireshark/plugins/vortanex.lua >/dev/null 2>&1 || fail "missing the Wireshark dissector"
# The USB bundle goes where pcscd looks for it, whatever the prefix.
dropdir=$(pkg-config --variable=usbdropdir libpcsclite 2>/dev/null || echo /usr/lib/pcsc/drivers)
expect_file "$scratch/root$dropdir/ifd-vortanex.bundle/Contents/Info.plist"
expect_file "$scratch/root$dropdir/ifd-vortanex.bundle/Contents/Linux/libifd-vortanex.so"
expect_file "$r/share/man/man1/vortanex.1"
# The manual page describes every verb the command has.
verbs=$("$r/bin/vortanex" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[ -n "$verbs" ] || fail "no verbs in --help"
for v in $verbs; do
  grep -q "^\.SS $v\$" "$r/share/man/man1/vortanex.1" || fail "the manual page has no section for '$v'"
done
man -l "$r/share/man/man1/vortanex.1" >/dev/null 2>&1 || ! command -v man >/dev/null || fail "man cannot render the page"
"$r/bin/vortanex" decode 3B021450 >/dev/null || fail "the installed command does not run"

# The completion offers the verbs the command has.
words=$(bash -c "source '$r/share/bash-completion/completions/vortanex'; PATH='$r/bin':\$PATH
  COMP_WORDS=(vortanex de); COMP_CWORD=1; _vortanex; echo \${COMPREPLY[*]}")
[ "$words" = decode ] || fail "completion of 'vortanex de' gave '$words'"

# 2. The Debian package, unpacked into a scratch root.
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null) || fail "cpack failed"
deb=$(ls "$scratch"/pkg/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
case "$depends" in *libpcsclite1*) ;; *) fail "Depends lacks libpcsclite1: $depends" ;; esac
case "$depends" in *libc6*) ;; *) fail "Depends lacks the shared libraries found by dpkg-shlibdeps: $depends" ;; esac
case "$recommends" in *pcscd*) ;; *) fail "Recommends lacks pcscd: $recommends" ;; esac
dpkg -x "$deb" "$scratch/debroot"
installed=$(find "$scratch/debroot" -path '*/bin/vortanex' -type f)
[ -n "$installed" ] || fail "the package holds no bin/vortanex"
"$installed" --virtual-time --card t0 atr >/dev/null || fail "the packaged command does not run"
echo "installed and packaged: $(basename "$deb") (Depends: $depends)"
