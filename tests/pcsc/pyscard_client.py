#!/usr/bin/python3
"""pyscard against pcscd with the VORTANEX IFD handler (run by pcscd_test.sh).

Readers (reader.conf.d of the test): "VX T0" (card t0, control socket
$VX_WORK/t0.sock), "VX T1" (card t1, $VX_WORK/t1.sock), "VX MEM" (memory card).
Every wait is bounded; a failed check ends the script with status 1.

  pyscard_client.py               the whole session
  pyscard_client.py hammer NAME N  N SELECT / READ BINARY rounds on one reader
"""
import os
import subprocess
import sys
import time

from smartcard import scard

VORTANEX = os.environ.get("VX_VORTANEX", "vortanex")
WORK = os.environ.get("VX_WORK", "/tmp")

SELECT_APP = "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"
SELECT_FILE = "00 A4 02 0C 02 50 01"
READ_16 = "00 B0 00 00 10"
SELECT_MISSING = "00 A4 02 0C 02 6F 00"
SESSION = [SELECT_APP, SELECT_FILE, READ_16, SELECT_MISSING]

# The reader's own control codes (pcsc/vortanex_control.h).
IOCTL_MEM_SELECT = 0x00312004
IOCTL_MEM_READ = 0x0031200C
IOCTL_MEM_WRITE = 0x00312010
IOCTL_MEM_OP_1C = 0x0031201C
IOCTL_MEM_GET_LAST_STATUS = 0x00312028
IOCTL_RDR_GET_INFO = 0x00312414
CM_IOCTL_GET_FEATURE_REQUEST = 0x42000000 + 3400

failures = []


def check(what, good):
    print(("ok: " if good else "FAIL: ") + what, flush=True)
    if not good:
        failures.append(what)
    return good


def hexbytes(text):
    return [int(x, 16) for x in text.split()]


def hexstr(data):
    return " ".join("%02X" % b for b in data)


def ok(hresult):
    return hresult == scard.SCARD_S_SUCCESS


def reader_named(context, prefix):
    hresult, readers = scard.SCardListReaders(context, [])
    if not ok(hresult):
        return None
    for r in readers:
        if r.startswith(prefix + " "):
            return r
    return None


def wait_state(context, reader, present, seconds=10):
    """Until pcscd reports the card present (or absent) in reader."""
    deadline = time.time() + seconds
    state = scard.SCARD_STATE_UNAWARE
    while time.time() < deadline:
        hresult, states = scard.SCardGetStatusChange(context, 1000, [(reader, state)])
        if hresult not in (scard.SCARD_S_SUCCESS, scard.SCARD_E_TIMEOUT):
            return False
        _, state, _ = states[0]
        if bool(state & scard.SCARD_STATE_PRESENT) == present:
            return True
        state &= ~scard.SCARD_STATE_CHANGED
    return False


def control_socket(name, *words):
    r = subprocess.run([VORTANEX, "reader", "--control", os.path.join(WORK, name)] + list(words),
                       capture_output=True, text=True, timeout=15)
    return r.returncode, (r.stdout + r.stderr).strip()


def vortanex_answers(card, apdus):
    """What `vortanex apdu` answers to the same APDUs with the same profile."""
    r = subprocess.run([VORTANEX, "--virtual-time", "--card", card, "-q", "apdu"] + apdus,
                       capture_output=True, text=True, timeout=60)
    answers, current = [], None
    for line in r.stdout.splitlines():
        if line.startswith("> "):
            current = []
            answers.append(current)
        elif line.startswith("< ") and current is not None:
            current.extend(hexbytes(line[2:].split("  ")[0]))
    return answers


def transmit(card, protocol, apdu):
    pci = scard.SCARD_PCI_T1 if protocol == scard.SCARD_PROTOCOL_T1 else scard.SCARD_PCI_T0
    hresult, response = scard.SCardTransmit(card, pci, hexbytes(apdu))
    return hresult, response


def session(context, prefix, card_profile, protocol):
    reader = reader_named(context, prefix)
    if not check(prefix + " is listed", reader is not None):
        return
    check(prefix + " holds a card", wait_state(context, reader, True))
    hresult, card, active = scard.SCardConnect(context, reader, scard.SCARD_SHARE_SHARED, protocol)
    if not check("%s: connect with T=%d" % (prefix, protocol - 1), ok(hresult) and active == protocol):
        print("   ", scard.SCardGetErrorMessage(hresult), active)
        return
    expected = vortanex_answers(card_profile, SESSION)
    check("%s: vortanex apdu answered the %d APDUs" % (prefix, len(SESSION)), len(expected) == len(SESSION))
    for apdu, want in zip(SESSION, expected):
        hresult, got = transmit(card, protocol, apdu)
        check("%s: %s -> %s (as vortanex apdu)" % (prefix, apdu, hexstr(got)), ok(hresult) and got == want)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)


def removal_mid_session(context):
    reader = reader_named(context, "VX T1")
    hresult, card, active = scard.SCardConnect(context, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T1)
    if not check("VX T1: connect for the removal", ok(hresult)):
        return
    hresult, got = transmit(card, active, SELECT_APP)
    check("VX T1: SELECT before the removal", ok(hresult) and got == [0x90, 0x00])
    rc, text = control_socket("t1.sock", "remove")
    check("control socket: remove (%s)" % text, rc == 0 and text == "ok removed t1")
    check("pcscd sees the card leave", wait_state(context, reader, False))
    start = time.time()
    hresult, got = transmit(card, active, SELECT_FILE)
    check("VX T1: the transmit after the removal ends with the removed-card error (%s), at once"
          % scard.SCardGetErrorMessage(hresult),
          hresult in (scard.SCARD_W_REMOVED_CARD, scard.SCARD_E_NO_SMARTCARD) and time.time() - start < 5)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    rc, text = control_socket("t1.sock", "insert", "t1")
    check("control socket: insert t1 (%s)" % text, rc == 0)
    check("pcscd sees the card again", wait_state(context, reader, True))
    hresult, card, active = scard.SCardConnect(context, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T1)
    check("VX T1: connect after the insertion", ok(hresult))
    if ok(hresult):
        hresult, got = transmit(card, active, SELECT_APP)
        check("VX T1: SELECT after the insertion", ok(hresult) and got == [0x90, 0x00])
        # SCardReconnect with a reset: pcscd's reset is a warm one.
        hresult, active = scard.SCardReconnect(card, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T1,
                                               scard.SCARD_RESET_CARD)
        check("VX T1: reconnect with a reset", ok(hresult))
        hresult, got = transmit(card, active, SELECT_APP)
        check("VX T1: SELECT after the reset", ok(hresult) and got == [0x90, 0x00])
        scard.SCardDisconnect(card, scard.SCARD_UNPOWER_CARD)


def control_codes(context):
    reader = reader_named(context, "VX MEM")
    if not check("VX MEM is listed", reader is not None):
        return
    # The memory card answers no reset: a direct connection reaches the reader.
    hresult, card, _ = scard.SCardConnect(context, reader, scard.SCARD_SHARE_DIRECT, 0)
    if not check("VX MEM: direct connection", ok(hresult)):
        print("   ", scard.SCardGetErrorMessage(hresult))
        return

    def control(code, data):
        return scard.SCardControl(card, code, list(data))

    hresult, features = control(CM_IOCTL_GET_FEATURE_REQUEST, [])
    check("CM_IOCTL_GET_FEATURE_REQUEST: no features", ok(hresult) and features == [])
    hresult, r = control(IOCTL_MEM_SELECT, [0x00])
    check("IOCTL_MEM_SELECT -> %s" % hexstr(r), ok(hresult) and r == [0x00])
    pin = [0, 0, 0, 0, 0x56, 0x34, 0x12, 0x00]  # Operand 0x00123456: PIN 12 34 56
    hresult, r = control(IOCTL_MEM_OP_1C, pin)
    check("PIN verification (IOCTL_MEM_OP_1C) -> %s" % hexstr(r), ok(hresult) and r == [0x00])
    write = [0] * 268
    write[1:5] = [0xCA, 0xFE, 0xF0, 0x0D]
    write[260] = 4       # WriteLength
    write[264] = 0x20    # address
    hresult, r = control(IOCTL_MEM_WRITE, write)
    check("IOCTL_MEM_WRITE of 4 bytes -> %s" % hexstr(r), ok(hresult) and r == [0x00])
    read = [0] * 12
    read[4] = 4
    read[8] = 0x20
    hresult, r = control(IOCTL_MEM_READ, read)
    check("IOCTL_MEM_READ reads them back: %s" % hexstr(r), ok(hresult) and r == [0xCA, 0xFE, 0xF0, 0x0D])
    hresult, r = control(IOCTL_MEM_GET_LAST_STATUS, [])
    check("IOCTL_MEM_GET_LAST_STATUS -> %s" % hexstr(r), ok(hresult) and len(r) == 1)
    hresult, r = control(IOCTL_RDR_GET_INFO, [])
    check("IOCTL_RDR_GET_INFO: 16 bytes, firmware 2.1 build 5, answered",
          ok(hresult) and len(r) == 16 and r[0:3] == [5, 1, 2] and r[12] == 3)
    hresult, r = control(0x00312408, [])
    check("a code the driver refuses fails (%s)" % scard.SCardGetErrorMessage(hresult), not ok(hresult))
    hresult, r = control(0x00310004, [1, 0, 0, 0])
    check("a standard code does not pass through SCardControl (%s)" % scard.SCardGetErrorMessage(hresult),
          not ok(hresult))
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)


def control_socket_bad_input():
    rc, text = control_socket("t0.sock", "state")
    check("control socket: state (%s)" % text, rc == 0 and text.startswith("ok present t0"))
    rc, text = control_socket("t0.sock", "insert", "t1")
    check("control socket: insert into a full slot is refused (%s)" % text, rc == 1 and "error" in text)
    rc, text = control_socket("t0.sock", "insert", "no-such-card")
    check("control socket: an unknown profile is refused (%s)" % text, rc == 1 and "unknown card profile" in text)
    # Raw lines, as anything that connects may send them.
    import socket
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(os.path.join(WORK, "t0.sock"))
    s.sendall(b"\x00\xff\x01garbage\n" + b"x" * 5000 + b"\n" + b"fly away\n" + b"state\n")
    answers = b""
    while answers.count(b"\n") < 4:
        chunk = s.recv(4096)
        if not chunk:
            break
        answers += chunk
    s.close()
    lines = answers.decode("ascii", "replace").splitlines()
    check("control socket: bad lines get error lines, and the reader goes on (%s)" % lines,
          len(lines) == 4 and all(l.startswith("error") for l in lines[:3]) and lines[3].startswith("ok present"))


def hammer(prefix, rounds):
    hresult, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    reader = reader_named(context, prefix)
    protocol = scard.SCARD_PROTOCOL_T1 if prefix.endswith("T1") else scard.SCARD_PROTOCOL_T0
    hresult, card, active = scard.SCardConnect(context, reader, scard.SCARD_SHARE_SHARED, protocol)
    if not ok(hresult):
        print("FAIL: %s: connect: %s" % (prefix, scard.SCardGetErrorMessage(hresult)))
        return 1
    good = 0
    for _ in range(rounds):
        a = transmit(card, active, SELECT_APP)
        b = transmit(card, active, SELECT_FILE)
        c = transmit(card, active, READ_16)
        if a == (0, [0x90, 0x00]) and b == (0, [0x90, 0x00]) and c[0] == 0 and c[1][-2:] == [0x90, 0x00] \
                and len(c[1]) == 18:
            good += 1
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(context)
    print("%s: %d of %d rounds answered right" % (prefix, good, rounds), flush=True)
    return 0 if good == rounds else 1


def two_clients():
    """Two processes, each with its reader, at the same time."""
    procs = [subprocess.Popen([sys.executable, __file__, "hammer", name, "25"]) for name in ("VX T0", "VX T1")]
    codes = []
    for p in procs:
        try:
            codes.append(p.wait(timeout=60))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            codes.append(-1)
    check("two clients on two readers at the same time", codes == [0, 0])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "hammer":
        return hammer(sys.argv[2], int(sys.argv[3]))
    hresult, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    if not check("SCardEstablishContext", ok(hresult)):
        return 1
    hresult, readers = scard.SCardListReaders(context, [])
    check("three readers listed, the one with the bad DEVICENAME not (%s)" % readers,
          ok(hresult) and len(readers) == 3 and not any(r.startswith("VX BAD") for r in readers))
    session(context, "VX T0", "t0", scard.SCARD_PROTOCOL_T0)
    session(context, "VX T1", "t1", scard.SCARD_PROTOCOL_T1)
    removal_mid_session(context)
    control_codes(context)
    control_socket_bad_input()
    two_clients()
    scard.SCardReleaseContext(context)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
