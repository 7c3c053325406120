#!/usr/bin/python3
"""APDU round trips through pcscd from one client, interleaved in one run:
through vpcd and through our IFD handler against the same kind of vicc, and
through our handler with its own card, to show what our stack adds above
pcscd's own round trip. Prints the median time per APDU of each path and the
ratio of ours to vpcd's.

Usage: vicc_pcsc_bench.py ROUNDS APDUS-PER-ROUND NAME=READER...
"""
import statistics
import sys
import time

from smartcard.CardConnection import CardConnection
from smartcard.System import readers

APDU = [0x00, 0x84, 0x00, 0x00, 0x08]  # GET CHALLENGE, 8 bytes: short both ways


def connect(prefix, warmup):
    r = [x for x in readers() if str(x).startswith(prefix + " ") and str(x).endswith(" 00")]
    if not r:
        raise SystemExit("no reader %r among %s" % (prefix, [str(x) for x in readers()]))
    c = r[0].createConnection()
    c.connect(CardConnection.T1_protocol)
    for _ in range(warmup):
        _, sw1, _ = c.transmit(APDU)
        assert sw1 == 0x90, sw1
    return c


def main():
    rounds, per_round = int(sys.argv[1]), int(sys.argv[2])
    paths = [a.split("=", 1) for a in sys.argv[3:]]
    conns = {name: connect(reader, min(20, per_round)) for name, reader in paths}
    times = {name: [] for name, _ in paths}
    for _ in range(rounds):
        for name, _ in paths:
            c = conns[name]
            t0 = time.perf_counter()
            for _ in range(per_round):
                _, sw1, _ = c.transmit(APDU)
                if sw1 != 0x90:
                    raise SystemExit("%s: SW1 %02X" % (name, sw1))
            times[name].append((time.perf_counter() - t0) / per_round * 1e6)
    for c in conns.values():
        c.disconnect()
    med = {name: statistics.median(v) for name, v in times.items()}
    for name, _ in paths:
        v = times[name]
        print("%-28s median %8.1f us per APDU   (rounds %d x %d, min %.1f, max %.1f)" %
              (name, med[name], rounds, per_round, min(v), max(v)))
    if "vpcd+vicc" in med and "ours+vicc" in med:
        print("ours+vicc / vpcd+vicc: %.3f" % (med["ours+vicc"] / med["vpcd+vicc"]))
    if "ours+t1" in med and "ours+vicc" in med:
        print("vicc's share of ours+vicc: %.1f us" % (med["ours+vicc"] - med["ours+t1"]))


if __name__ == "__main__":
    main()
