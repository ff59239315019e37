#!/usr/bin/env python3
"""qemu-skipped.py <ctest LastTest.log> <build dir>

Lists the cross-built test programs whose tests skipped under qemu-user
(the skip message names qemu or an emulator), one line each: the program's path under the
build dir and a --gtest_filter= argument naming just those tests, so that
the ARM guest runs exactly what the emulator could not."""
import collections
import os
import re
import sys

log, build = sys.argv[1], os.path.realpath(sys.argv[2])
skipped = collections.OrderedDict()
program = None
running = None
saw_qemu = False
for line in open(log, errors="replace"):
    if line.startswith("Command: "):
        args = re.findall(r'"([^"]*)"', line)
        # The program is the first argument after the emulator's options.
        program = next((a for a in args if a.startswith(build + "/")), None)
        continue
    m = re.match(r"\[ RUN      \] (\S+)", line)
    if m:
        running, saw_qemu = m.group(1), False
        continue
    if running and re.search(r"qemu|emulat", line, re.I):
        saw_qemu = True
    m = re.match(r"\[  SKIPPED \] (\S+) \(", line)
    if m and m.group(1) == running and saw_qemu and program:
        skipped.setdefault(os.path.relpath(program, build), []).append(running)
for prog, tests in skipped.items():
    print(prog, "--gtest_filter=" + ":".join(tests))
