# Shared by the scripts that run pcscd for real (tests/pcsc, tests/emulated_usb,
# tests/vicc, bench). pcscd has no option for its socket path: the daemon and
# its clients both use /run/pcscd/pcscd.comm, so a script keeps away from the
# machine's own pcscd by running in a private mount namespace with a tmpfs of
# its own over /run/pcscd, bounded in time, and stops what it started by pid.
# Safe under `set -e`.
#
# pcscd_require CMD...: exits 77 (skipped) unless every CMD is installed.
# pcscd_isolate SECONDS [--or-user-namespace] "$0" "$@": re-runs the calling
#   script in a private mount namespace (with --or-user-namespace, in a user
#   namespace of its own where root cannot make one), the whole run bounded by
#   SECONDS; exits 77 where no namespace can be made. Returns inside it.
# pcscd_private_socket: a tmpfs over /run/pcscd, the namespace's own.
# pcscd_start LOG CMD...: starts CMD (pcscd -f ..., or a program that runs
#   pcscd for its whole life) in the background, its output to LOG; sets
#   PCSCD_PID (CMD's own pid: no wrapper in between) and PCSCD_LOG.
# pcscd_wait_ready SECONDS [TEXT]: until the socket is there (and the log holds
#   TEXT); 1 when the time runs out or PCSCD_PID has ended.
# pcscd_wait_cards N [SECONDS]: until N readers hold a card (opensc-tool -l).
# pcscd_kill [GRACE]: stops PCSCD_PID and reaps it: with GRACE, SIGTERM and
#   SIGKILL GRACE seconds later if it still runs; without, SIGKILL.
#
# For the scripts that count their failed checks:
# fail TEXT: prints "FAIL: TEXT" and counts it in $failures.
# pcscd_cleanup WORK [GRACE]: for the exit trap: pcscd_kill GRACE, pcscd's log
#   shown when a check failed, WORK removed.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

pcscd_require() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "SKIP: $p is not installed (scripts/install-deps.sh)"; exit 77; }
  done
}

pcscd_isolate() {
  [ -z "${VX_PCSCD_NAMESPACE:-}" ] || return 0
  local seconds=$1 user=
  shift
  if [ "$1" = --or-user-namespace ]; then
    user=1
    shift
  fi
  export VX_PCSCD_NAMESPACE=1
  if unshare -m true 2>/dev/null; then
    exec timeout -k 5 "$seconds" unshare -m bash "$@"
  elif [ -n "$user" ] && unshare -r -m true 2>/dev/null; then
    exec timeout -k 5 "$seconds" unshare -r -m bash "$@"
  fi
  echo "SKIP: no private mount namespace can be made here (unshare -m)"
  exit 77
}

pcscd_private_socket() {
  mkdir -p /run/pcscd 2>/dev/null || true
  mount -t tmpfs -o mode=0755 tmpfs /run/pcscd || { echo "FAIL: cannot mount a tmpfs over /run/pcscd"; exit 1; }
}

pcscd_start() {
  PCSCD_LOG=$1
  shift
  "$@" > "$PCSCD_LOG" 2>&1 &
  PCSCD_PID=$!
}

pcscd_wait_ready() {
  local i
  for i in $(seq $(($1 * 10))); do
    if [ -S /run/pcscd/pcscd.comm ] && { [ -z "${2:-}" ] || grep -qF -- "$2" "$PCSCD_LOG"; }; then return 0; fi
    kill -0 "$PCSCD_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

pcscd_wait_cards() {
  local i
  for i in $(seq $((${2:-10} * 10))); do
    [ "$(opensc-tool -l 2>/dev/null | grep -c " Yes " || true)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

pcscd_kill() {
  [ -n "${PCSCD_PID:-}" ] || return 0
  if kill -0 "$PCSCD_PID" 2>/dev/null; then
    if [ -n "${1:-}" ]; then
      kill "$PCSCD_PID" 2>/dev/null || true
      local i
      for i in $(seq $(($1 * 10))); do
        kill -0 "$PCSCD_PID" 2>/dev/null || break
        sleep 0.1
      done
    fi
    kill -KILL "$PCSCD_PID" 2>/dev/null || true
  fi
  wait "$PCSCD_PID" 2>/dev/null || true
  PCSCD_PID=
}

pcscd_cleanup() {
  pcscd_kill "${2:-}"
  if [ "$failures" -ne 0 ] && [ -n "${PCSCD_LOG:-}" ]; then
    echo "---- pcscd log"
    cat "$PCSCD_LOG"
  fi
  rm -rf "$1"
}
