#!/usr/bin/python3
"""One PC/SC client session, the same for every reader named, each reader
with its own vicc: pyscard (connect with T=1, APDUs, a reset, the APDU again)
and opensc-tool (-a, -s, -n). With two readers (vpcd and ours) the answers are
compared: the same ATR, the same status words, the same response lengths (the
GET CHALLENGE data differ by nature). With vpcd alone, the session is checked
against what vicc's iso7816 card answers.

Usage: pcsc_compare.py READER [READER]   (friendly names; the first slot of each)
"""
import subprocess
import sys

from smartcard.CardConnection import CardConnection
from smartcard.scard import SCARD_RESET_CARD
from smartcard.System import readers

VICC_ATR = "3B 95 13 81 01 80 73 FF 01 00 0B"

# (what, APDU, status word and length vicc's iso7816 card gives). SELECT
# asking for control information (P2 00) is left out: it breaks vicc.
SESSION = [
    ("SELECT MF, no response data (P2 0C)", "00A4000C023F00", "9000", 0),
    ("GET CHALLENGE, 8 bytes", "0084000008", "9000", 8),
    ("GET CHALLENGE, Le 00", "0084000000", "9000", 8),
    ("GET CHALLENGE, extended Le 0100", "00840000000100", "9000", 8),
    ("READ BINARY without a current EF", "00B0000010", "6986", 0),
    ("SELECT by name, not there", "00A4040C08A000000599560801", "6A82", 0),
    ("SELECT EF 2F00, not there", "00A4000C022F00", "6A82", 0),
    ("GET DATA", "00CA000000", "6A81", 0),
    ("VERIFY, no data: tries left", "0020000000", "6300", 0),
]

# Differences between vpcd and our reader that are understood, by step:
# which answer is right and why. Any other difference fails the test.
EXPLAINED = {}


def hexs(b):
    return " ".join("%02X" % x for x in b)


def pyscard_session(name):
    r = [x for x in readers() if str(x).startswith(name + " ") and str(x).endswith(" 00")]
    if not r:
        raise SystemExit("no reader %r among %s" % (name, [str(x) for x in readers()]))
    c = r[0].createConnection()
    c.connect(CardConnection.T1_protocol)
    out = [("ATR", hexs(c.getATR())), ("protocol", "T=1" if c.getProtocol() == CardConnection.T1_protocol else str(c.getProtocol()))]
    for what, apdu, _, _ in SESSION:
        data, sw1, sw2 = c.transmit(list(bytes.fromhex(apdu)))
        out.append((what, "%02X%02X, %d bytes" % (sw1, sw2, len(data))))
    c.reconnect(disposition=SCARD_RESET_CARD)
    out.append(("ATR after a reset", hexs(c.getATR())))
    data, sw1, sw2 = c.transmit(list(bytes.fromhex("0084000008")))
    out.append(("GET CHALLENGE after the reset", "%02X%02X, %d bytes" % (sw1, sw2, len(data))))
    c.disconnect()
    return out


def opensc_session(index):
    def tool(*args):
        p = subprocess.run(["opensc-tool", "-r", str(index)] + list(args), capture_output=True, text=True, timeout=30)
        return p.returncode, p.stdout.strip()

    out = []
    rc, atr = tool("-a")
    out.append(("opensc-tool -a", "%d: %s" % (rc, atr.upper().replace(":", " "))))
    rc, name = tool("-n")
    out.append(("opensc-tool -n", "%d: %s" % (rc, name)))
    rc, text = tool("-s", "00A4000C023F00", "-s", "0084000008")
    # The challenge bytes differ by nature: the status lines and the number
    # of data bytes of each answer are compared.
    answers = []
    for line in text.splitlines():
        if line.startswith("Received"):
            answers.append([line.split("(")[1].split(")")[0], 0])
        elif answers and not line.startswith("Sending"):
            tokens = line.split()
            n = 0
            while n < min(16, len(tokens)) and len(tokens[n]) == 2 and all(c in "0123456789ABCDEF" for c in tokens[n]):
                n += 1
            answers[-1][1] += n
    out.append(("opensc-tool -s", "%d: %s" % (rc, "; ".join("%s, %d bytes" % (a, n) for a, n in answers))))
    return out


def reader_index(name):
    p = subprocess.run(["opensc-tool", "-l"], capture_output=True, text=True, timeout=30)
    for line in p.stdout.splitlines():
        parts = line.split(None, 1)
        if parts and parts[0].isdigit() and (" " + name + " ") in line and line.rstrip().endswith(" 00"):
            return int(parts[0])
    raise SystemExit("opensc-tool -l does not list %r:\n%s" % (name, p.stdout))


def expected():
    out = [("ATR", VICC_ATR), ("protocol", "T=1")]
    out += [(what, "%s, %d bytes" % (sw, n)) for what, _, sw, n in SESSION]
    out += [("ATR after a reset", VICC_ATR), ("GET CHALLENGE after the reset", "9000, 8 bytes")]
    return out


def main():
    names = sys.argv[1:]
    results = {n: pyscard_session(n) + opensc_session(reader_index(n)) for n in names}
    failed = False
    first = results[names[0]]
    if len(names) == 1:
        # vpcd alone: vicc's answers as they are known.
        for (what, got), (_, want) in zip(first, expected()):
            mark = "ok" if got == want else "DIFFERS"
            failed |= got != want
            print("%-45s %-30s %s" % (what, got, mark if got == want else "%s (vicc gives %s)" % (mark, want)))
        for what, got in first[len(expected()):]:
            print("%-45s %s" % (what, got))
    else:
        other = results[names[1]]
        print("%-40s | %-32s | %s" % ("step", names[0], names[1]))
        for (what, a), (_, b) in zip(first, other):
            note = ""
            if a != b:
                if what in EXPLAINED:
                    note = "  <- " + EXPLAINED[what]
                else:
                    note = "  <- DIFFERS"
                    failed = True
            print("%-40s | %-32s | %s%s" % (what, a, b, note))
    if failed:
        raise SystemExit("the readers answer differently")
    print("same answers")


if __name__ == "__main__":
    main()
