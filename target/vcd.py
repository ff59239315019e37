#!/usr/bin/env python3
"""Step traces as Value Change Dumps (1 ns timescale, wires x_a..x_d, y_a..y_d).

  vcd.py extract <guest log> <prefix>   writes each trace printed between
      GUEST-VCD-BEGIN <name> / GUEST-VCD-END <name> to <prefix><name>.vcd and
      prints the paths
  vcd.py compare <real.vcd> <sim.vcd>   the same move in a real kernel and in
      the simulator: the same steps, in the same coil-pattern order, and the
      same final levels on every line; the step periods are only printed
      beside each other, and must merely be of the same order, because an
      emulated guest runs its timers late
  vcd.py selftest <trace.vcd>           compare accepts the trace against
      itself and refuses it with a step missing, with two steps swapped and
      with a final level changed
"""
import statistics
import sys

import guest_log

AXES = "xy"
COILS = "abcd"
# The real kernel's median step period may be this many times the
# simulator's either way before the traces are called different moves.
PERIOD_ORDER = 10


class Trace:
    """Initial levels, then (time, {wire: level}) per timestamp."""

    def __init__(self, initial, changes):
        self.initial = initial
        self.changes = changes

    def final(self):
        levels = dict(self.initial)
        for _, ch in self.changes:
            levels.update(ch)
        return levels

    def axis_steps(self, axis):
        """(time, pattern) for each timestamp that changed the axis's lines."""
        wires = [axis + "_" + c for c in COILS]
        levels = dict(self.initial)
        steps = []
        for t, ch in self.changes:
            levels.update(ch)
            if any(w in ch for w in wires):
                steps.append((t, "".join(str(levels.get(w, "?")) for w in wires)))
        return steps


def parse(text):
    ids, initial, changes = {}, {}, []
    tokens = text.split()
    i, in_dump = 0, False
    while i < len(tokens):
        tok = tokens[i]
        if tok == "$var":
            # $var wire 1 <id> <name> $end
            ids[tokens[i + 3]] = tokens[i + 4]
        if tok == "$dumpvars":
            in_dump = True
        elif tok == "$end":
            in_dump = False
        elif tok.startswith("$"):
            # Any other section ($timescale, $scope, $var, ...) up to its $end.
            i = tokens.index("$end", i)
        elif tok.startswith("#"):
            changes.append((int(tok[1:]), {}))
        elif tok[0] in "01xXzZ" and tok[1:] in ids:
            level = int(tok[0]) if tok[0] in "01" else tok[0].lower()
            if in_dump or not changes:
                initial[ids[tok[1:]]] = level
            else:
                changes[-1][1][ids[tok[1:]]] = level
        i += 1
    return Trace(initial, [c for c in changes if c[1]])


def load(path):
    with open(path) as f:
        return parse(f.read())


def periods_us(steps):
    return [(b[0] - a[0]) / 1000.0 for a, b in zip(steps, steps[1:])]


def compare(real, sim, out=print):
    """Prints the figures; returns the list of differences."""
    faults = []
    for axis in AXES:
        r, s = real.axis_steps(axis), sim.axis_steps(axis)
        rp, sp = [p for _, p in r], [p for _, p in s]
        if rp != sp:
            first = next((i for i, (a, b) in enumerate(zip(rp, sp)) if a != b),
                         min(len(rp), len(sp)))
            faults.append("%s: %d pattern changes against %d, first difference at %d"
                          % (axis, len(rp), len(sp), first))
        line = "%s: %d pattern changes (real) %d (sim)" % (axis, len(rp), len(sp))
        # The last change releases the coils; the periods are those between steps.
        rper, sper = periods_us(r[:-1]), periods_us(s[:-1])
        if rper and sper:
            rm, sm = statistics.median(rper), statistics.median(sper)
            line += ("; period us real min %.0f median %.0f max %.0f, sim min %.0f "
                     "median %.0f max %.0f, median ratio %.2f"
                     % (min(rper), rm, max(rper), min(sper), sm, max(sper),
                        rm / sm if sm else float("inf")))
            if sm and not (1.0 / PERIOD_ORDER <= rm / sm <= PERIOD_ORDER):
                faults.append("%s: median period %.0f us against %.0f us" % (axis, rm, sm))
        out(line)
    rf, sf = real.final(), sim.final()
    for axis in AXES:
        for c in COILS:
            w = axis + "_" + c
            if rf.get(w) != sf.get(w):
                faults.append("final level of %s: %s against %s" % (w, rf.get(w), sf.get(w)))
    return faults


def selftest(trace):
    faults = compare(trace, trace, out=lambda _: None)
    if faults:
        return ["a trace against itself: " + "; ".join(faults)]
    t = trace.changes
    # Three changes of one axis: the first two steps and a last change.
    axis = next((a for a in AXES if len(trace.axis_steps(a)) >= 3), None)
    if axis is None:
        return ["the trace has too few steps to test the comparison"]
    on_axis = [i for i, (_, ch) in enumerate(t) if any(w.startswith(axis) for w in ch)]
    a, b = on_axis[0], on_axis[1]
    missing = Trace(trace.initial, t[:a] + t[a + 1:])
    swapped = list(t)
    swapped[a], swapped[b] = (t[a][0], t[b][1]), (t[b][0], t[a][1])
    last_time, last = t[on_axis[-1]]
    wire = sorted(last)[0]
    changed = list(t)
    changed[on_axis[-1]] = (last_time, dict(last, **{wire: 1 - last[wire]}))
    problems = []
    for name, bad in (("a step missing", missing),
                      ("two steps swapped", Trace(trace.initial, swapped)),
                      ("a final level changed", Trace(trace.initial, changed))):
        if not compare(trace, bad, out=lambda _: None):
            problems.append("not refused: " + name)
    return problems


def extract(log, prefix):
    for n, lines in guest_log.blocks(log, "VCD").items():
        path = prefix + n + ".vcd"
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        print(path)


def main(argv):
    if len(argv) == 4 and argv[1] == "extract":
        extract(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        faults = compare(load(argv[2]), load(argv[3]))
        for f in faults:
            print("DIFFERENT " + f)
        return 1 if faults else 0
    if len(argv) == 3 and argv[1] == "selftest":
        problems = selftest(load(argv[2]))
        for p in problems:
            print("vcd.py selftest: " + p)
        return 1 if problems else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
