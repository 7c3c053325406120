#!/usr/bin/env python3
"""Writes the vortanex(1) manual page from the command's own help texts
(vortanex --help and vortanex VERB --help), so that the page and --help never
disagree. Usage: make_man.py VORTANEX-BINARY VERSION OUTPUT"""
import re
import subprocess
import sys


def help_text(binary, *args):
    run = subprocess.run([binary, *args, "--help"], capture_output=True, text=True, timeout=30)
    return run.stdout


def roff_escape(line):
    line = line.replace("\\", "\\e")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line.replace("-", "\\-")


def preformatted(text):
    out = [".nf"]
    out += [roff_escape(l) for l in text.rstrip("\n").split("\n")]
    out.append(".fi")
    return out


def main():
    binary, version, output = sys.argv[1:4]
    top = help_text(binary)
    intro, _, rest = top.partition("Usage:")
    usage, _, rest = rest.partition("\n")
    options, _, verbs_block = rest.partition("Subcommands:")
    verbs = []
    for line in verbs_block.split("\n"):
        m = re.match(r"^  ([a-z][a-z0-9-]*)\s+(.*)$", line)
        if m:
            verbs.append((m.group(1), m.group(2)))

    page = [
        '.TH VORTANEX 1 "" "vortanex %s" "User Commands"' % version,
        ".SH NAME",
        "vortanex \\- the VORTANEX smart-card reader driver, run against an emulated or a real reader",
        ".SH SYNOPSIS",
        ".B vortanex",
        roff_escape(usage.strip().removeprefix("vortanex").strip()),
        ".SH DESCRIPTION",
    ]
    page += [roff_escape(l) for l in intro.strip().split("\n")]
    page += [".SH OPTIONS"]
    page += preformatted(options.replace("Options:", "", 1).strip("\n"))
    page += [".SH VERBS"]
    for name, summary in verbs:
        page += [".SS " + name, roff_escape(summary)]
        page += preformatted(help_text(binary, name))
    page += [
        ".SH EXIT STATUS",
        "0 done; 1 the reader, the card or a request failed, or a check did not hold;",
        "2 a wrong command line or input file (nothing was run, nothing printed on standard output).",
        ".SH SEE ALSO",
        ".BR pcscd (8),",
        ".BR pcsc_scan (1),",
        ".BR scriptor (1),",
        ".BR opensc\\-tool (1),",
        ".BR tshark (1)",
    ]
    with open(output, "w") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
