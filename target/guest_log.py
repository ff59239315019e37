"""Blocks that a guest step prints on its serial console for the host:
the lines between GUEST-<KIND>-BEGIN <name> and GUEST-<KIND>-END <name>,
without the kernel's own messages, which the console may put among them."""
import re

KERNEL_LINE = re.compile(r"^\[\s*\d+\.\d+\]")


def blocks(log, kind):
    """{name: [line, ...]} of every complete block of that kind in the log."""
    marker = re.compile(r"^GUEST-%s-(BEGIN|END) (\S+)$" % re.escape(kind))
    found, name, lines = {}, None, []
    with open(log, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = marker.match(line)
            if m and m.group(1) == "BEGIN":
                name, lines = m.group(2), []
            elif m and name == m.group(2):
                found[name] = lines
                name = None
            elif name is not None and not KERNEL_LINE.match(line):
                lines.append(line)
    return found
