"""Helpers of check-macos.sh.

  plan.py cc1 ARGS_OUT < zig's -### output
      Writes the clang front-end arguments zig would use (NUL-separated), without the action, the
      output and the input, so that sources can be handed to the front end directly: zig's own
      driver hashes every header of every source for its cache, which costs a third of the time.
  plan.py prefix-users SOURCE...
      Prints the sources whose includes, followed through the project's own headers, reach
      Boost.Asio, Beast or GoogleTest: those get the parsed prefix header.
"""
import os
import re
import shlex
import sys


def cc1(out):
    lines = [l for l in sys.stdin.read().splitlines() if '"-cc1"' in l]
    if len(lines) != 1:
        sys.exit("check-macos: no single front-end command in zig's -### output")
    args = shlex.split(lines[0])[1:]  # without the program itself
    keep, skip = [], 0
    for i, a in enumerate(args):
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-main-file-name", "-x"):
            skip = 1
            continue
        if a == "-emit-obj" or i == len(args) - 1:  # the action and the input file
            continue
        keep.append(a)
    with open(out, "wb") as f:
        f.write(b"\0".join(k.encode() for k in keep) + b"\0")


# The include roots check-macos.sh gives the compiler, in its order.
ROOTS = ("src", "src/logging", "src/store", "src/models", "src/watchers", "src/pair", "tests")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
HEAVY = re.compile(r"^(boost/(asio|beast)|gtest/)")


def prefix_users(sources):
    memo = {}

    def reaches(path, seen):
        if path in memo:
            return memo[path]
        if path in seen:
            return False
        seen.add(path)
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            return False
        found = False
        for kind, name in INCLUDE.findall(text):
            if kind == "<" and HEAVY.match(name):
                found = True
                break
            for base in (os.path.dirname(path), *ROOTS):
                candidate = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(candidate):
                    if reaches(candidate, seen):
                        found = True
                    break
            if found:
                break
        memo[path] = found
        return found

    for s in sources:
        if reaches(s, set()):
            print(s)


if __name__ == "__main__":
    if sys.argv[1] == "cc1":
        cc1(sys.argv[2])
    elif sys.argv[1] == "prefix-users":
        prefix_users(sys.argv[2:])
