# Shared by the tests that run vicc (vsmartcard's virtual card) for real.
#
# vicc_isolate "$@": re-runs the calling script in a private mount and
# network namespace (only the loopback interface, brought up), so the ports
# and the /run/pcscd socket the test uses are its own.
# vicc_start PORT [TYPE]: starts vicc connecting to 127.0.0.1:PORT, retrying
# until something listens there; sets VICC_PID.
# vicc_stop PID: stops one vicc by its pid and reaps it.
# vicc_cleanup: for the exit trap: stops every vicc vicc_start started and not
#   stopped yet, and removes $WORK.
#
# For a PC/SC client session through pcscd, vpcd's readers beside ours:
# vpcd_reader FILE: the reader.conf.d entry of vpcd (vsmartcard's virtual
#   reader), whose first slot vicc reaches on 127.0.0.1:35963.
# vicc_pcscd_start CONFDIR CARDS PORT...: pcscd with CONFDIR's readers (its log
#   $WORK/pcscd.log) in the namespace's own /run/pcscd, a vicc connecting to each
#   PORT, then until CARDS readers hold a card.
# vicc_pcscd_cleanup: vicc_cleanup, and pcscd stopped by its pid before WORK goes.

source "$(dirname "${BASH_SOURCE[0]}")/../pcsc/pcscd_env.sh"

VICC_PY=""
VICC_PIDS=()

vicc_isolate() {
  if [ "${VX_ISOLATED:-}" != 1 ]; then
    local how=-mn
    [ "$(id -u)" -ne 0 ] && how=-rmn
    VX_ISOLATED=1 exec unshare "$how" bash "$0" "$@"
  fi
  ip link set lo up
}

vicc_available() {
  command -v vicc >/dev/null && [ -d /usr/lib/python3/site-packages/virtualsmartcard ] &&
    [ -d /usr/lib/python3/dist-packages/Cryptodome ]
}

vicc_prepare() {  # DIR: the folder for vicc's module path
  # Debian's vicc imports Crypto, which Debian ships as Cryptodome, and its
  # module lives outside the default path.
  mkdir -p "$1/py"
  ln -sfn /usr/lib/python3/dist-packages/Cryptodome "$1/py/Crypto"
  VICC_PY="$1/py:/usr/lib/python3/site-packages/virtualsmartcard"
  VICC_LOG="$1/vicc.log"
}

vicc_start() {
  local port=$1 type=${2:-iso7816} i
  for i in $(seq 1 100); do
    PYTHONPATH="$VICC_PY" vicc -t "$type" -H 127.0.0.1 -P "$port" >>"$VICC_LOG" 2>&1 &
    VICC_PID=$!
    sleep 0.15
    if kill -0 "$VICC_PID" 2>/dev/null; then
      VICC_PIDS+=("$VICC_PID")
      return 0
    fi
    wait "$VICC_PID" 2>/dev/null || true
  done
  echo "vicc could not connect to 127.0.0.1:$port" >&2
  return 1
}

vicc_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  # Reaped, its pid may be another process's by the time of the cleanup.
  local p kept=()
  for p in "${VICC_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  VICC_PIDS=("${kept[@]}")
}

vicc_cleanup() {
  local p
  for p in "${VICC_PIDS[@]}"; do vicc_stop "$p"; done
  rm -rf "$WORK"
}

vpcd_reader() {
  cat >"$1" <<EOC
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
EOC
}

vicc_pcscd_start() {
  local conf=$1 cards=$2 port
  shift 2
  pcscd_private_socket
  pcscd_start "$WORK/pcscd.log" pcscd -f -c "$conf"
  pcscd_wait_ready 5 || { echo "pcscd did not start" >&2; cat "$WORK/pcscd.log" >&2; exit 1; }
  for port in "$@"; do vicc_start "$port" || exit 1; done
  # Until pcscd has seen every card; the client says what it lacks.
  pcscd_wait_cards "$cards" || true
}

vicc_pcscd_cleanup() {
  local p
  for p in "${VICC_PIDS[@]}"; do vicc_stop "$p"; done
  pcscd_kill 5
  rm -rf "$WORK"
}

# wait_for FILE TEXT SECONDS: until FILE holds TEXT.
wait_for() {
  local i
  for i in $(seq 1 $(($3 * 20))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
