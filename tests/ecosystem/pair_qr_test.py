#!/usr/bin/env python3
"""`mosswell-daemon pair`: the QR code it draws in the terminal decodes to the first URL it prints.

Runs the real command with a temporary HOME (the wildcard bind address, so the machine's own
addresses are listed), turns the block characters back into modules, writes them as a picture and
reads it with zbarimg. Also checks the URLs: the page, the token in the fragment, loopback last.

Usage: pair_qr_test.py path/to/mosswell-daemon [artifacts dir]
"""
import os
import re
import subprocess
import sys
import tempfile

LIGHT = {"\u2588": (True, True), "\u2580": (True, False), "\u2584": (False, True), " ": (False, False)}


def modules(text):
    rows = []
    for line in text.splitlines():
        line = re.sub(r"\x1b\[[0-9;]*m", "", line)
        if len(line) < 21 or any(c not in LIGHT for c in line):
            continue
        rows.append([LIGHT[c][0] for c in line])
        rows.append([LIGHT[c][1] for c in line])
    while rows and not any(rows[-1]):  # the lower half of an odd last line: terminal background
        rows.pop()
    return rows


def write_pgm(rows, path, scale=8, quiet=4):
    width = len(rows[0]) + 2 * quiet
    height = len(rows) + 2 * quiet
    pixels = bytearray()
    for y in range(height):
        line = bytearray()
        for x in range(width):
            inside = quiet <= y < height - quiet and quiet <= x < width - quiet
            light = rows[y - quiet][x - quiet] if inside else True
            line += bytes([255 if light else 0]) * scale
        pixels += bytes(line) * scale
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (width * scale, height * scale))
        f.write(pixels)


def main():
    daemon = sys.argv[1]
    artifacts = sys.argv[2] if len(sys.argv) > 2 else None
    failures = []
    with tempfile.TemporaryDirectory() as home:
        os.makedirs(os.path.join(home, ".kestrin"))
        with open(os.path.join(home, ".kestrin", "pairing-token"), "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        env = dict(os.environ, HOME=home, MOSSWELL_BIND_ADDR="0.0.0.0:47474",
                   MOSSWELL_TLS_BIND_ADDR="0.0.0.0:47443", NO_COLOR="")
        out = subprocess.run([daemon, "pair"], env=env, check=True, capture_output=True, text=True).stdout
        urls = re.findall(r"^  (http://\S+)$", out, re.M)
        if not urls:
            print(out)
            failures.append("no URL printed")
        else:
            want = "/app#token=0123456789abcdef0123456789abcdef"
            if not all(u.endswith(":47474" + want) for u in urls):
                failures.append("URLs not for the page and token: %r" % urls)
            if "127.0.0.1" not in urls[-1]:
                failures.append("loopback is not last: %r" % urls)
            if any("[" in u for u in urls):
                failures.append("an IPv6 address listed for an IPv4 wildcard: %r" % urls)
            rows = modules(out)
            picture = os.path.join(artifacts or home, "pair-qr.pgm")
            if artifacts:
                os.makedirs(artifacts, exist_ok=True)
            write_pgm(rows, picture)
            read = subprocess.run(["zbarimg", "--raw", "-q", picture], capture_output=True, text=True)
            decoded = read.stdout.strip()
            if decoded != urls[0]:
                failures.append("the QR code reads %r, not %r (zbarimg: %s)" % (decoded, urls[0], read.stderr.strip()))
            else:
                print("QR code of %d x %d modules decodes to %s" % (len(rows[0]), len(rows), decoded))
        if "Nothing answers on port 47474" not in out:
            failures.append("no word that the daemon is not running")
    for f in failures:
        print("FAIL", f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
