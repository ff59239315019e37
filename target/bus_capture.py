#!/usr/bin/env python3
"""The guests' bus captures (target/steps/85-bus-capture.sh), decoded by
tshark with the Wireshark dissector and compared with what was sent.

  bus_capture.py check <guest log> <prefix> <dissector> <exchange file>
      writes each capture printed between GUEST-PCAP-BEGIN <name> /
      GUEST-PCAP-END <name> to <prefix><name>.pcap, decodes it and checks
      it: every bus message's CRC good, and the exchange's messages there
      with their endpoints, mids, payloads and log record fields. Prints a
      report and one tshark decode per capture; exits 1 on a difference.

The captures: tool-30 and tool-2, what dmsctl capture received as the log
collector on protocol 30 and on NETLINK_USERSOCK; nlmon, what tcpdump saw on
the guest's netlink monitor device during both. The kernel passes the
datagrams of only some netlink protocols to a monitor; NETLINK_USERSOCK is
one of them, but a protocol a module registers (30) is not unless its
kernel adds it: where the monitor saw none of protocol 30, that is said and
the rest checked.
"""
import base64
import os
import shlex
import subprocess
import sys
import tempfile

import guest_log

PROTOCOL_BUS = 30
PROTOCOL_USERSOCK = 2
MID_ADVERTISE, MID_LEAVE, MID_PROBE, MID_PUSH_LOG = 1, 2, 3, 34
FIELDS = ["frame.number", "frame.time_epoch", "dms.protocol", "dms.src", "dms.dst", "dms.mid",
          "dms.len", "dms.crc.status", "dms.payload", "dms.advertise.mid", "dms.log.level",
          "dms.log.code", "dms.log.module", "dms.log.text"]
# Lines of a guest log that say why a capture is missing on purpose.
STEP_SKIPPED = "dmsctl or bus_netlink.ko not built: skipped"
NLMON_SKIPPED = "nlmon capture: "


def load_exchange(path):
    """The exchange file's shell assignments, as strings."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key] = " ".join(shlex.split(value))
    return values


def tshark(pcap, dissector, args):
    with tempfile.TemporaryDirectory() as conf:
        # Its own settings apart from the user's.
        env = dict(os.environ, WIRESHARK_CONFIG_DIR=conf)
        run = subprocess.run(["tshark", "-X", "lua_script:" + dissector, "-r", pcap] + args,
                             env=env, capture_output=True, text=True)
    # Running as root draws one warning; anything else (a Lua error) is a fault.
    err = [l for l in run.stderr.splitlines() if "This could be dangerous" not in l]
    if run.returncode != 0 or err:
        raise RuntimeError("tshark on %s failed: %s" % (pcap, "\n".join(err)))
    return run.stdout


def records(pcap, dissector):
    """Every frame as a dict of FIELDS ('' where a field is absent)."""
    out = tshark(pcap, dissector, ["-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
                                   "-E", "aggregator=,"] + sum((["-e", f] for f in FIELDS), []))
    rows = []
    for line in out.splitlines():
        values = (line + "|" * len(FIELDS)).split("|")
        rows.append(dict(zip(FIELDS, values)))
    return rows


def wanted(ex, nlmon):
    """The exchange's messages in the order sent: groups of (what, fields to
    match), a group's in any order. The collector captured what reached it;
    the monitor saw the message by mid delivered to both of its subscribers,
    in the order the sender took them. The advertisement (group None) may
    come at any time before the message that it routes."""
    collector, listener = ex["collector"], ex["listener"]
    by_mid = [("the message by mid to %s" % d,
               {"dms.src": ex["by_mid"], "dms.dst": d, "dms.mid": ex["mid"],
                "dms.len": str(len(ex["mid_text"])), "dms.payload": ex["mid_text"].encode().hex()})
              for d in ([listener, collector] if nlmon else [collector])]
    return [
        (None, [("the listener's advertisement",
                 {"dms.src": listener, "dms.mid": str(MID_ADVERTISE), "dms.advertise.mid": ex["mid"]})]),
        (1, [("the sender's probe", {"dms.src": ex["by_mid"], "dms.dst": "0", "dms.mid": str(MID_PROBE)})]),
        (2, by_mid),
        (3, [("the sender's leave", {"dms.src": ex["by_mid"], "dms.dst": "0", "dms.mid": str(MID_LEAVE)})]),
        (4, [("the message to the collector",
              {"dms.src": ex["by_endpoint"], "dms.dst": collector, "dms.mid": ex["endpoint_mid"],
               "dms.payload": ex["endpoint_hex"].replace(" ", "")})]),
        (5, [("the log record",
              {"dms.src": ex["logger"], "dms.dst": collector, "dms.mid": str(MID_PUSH_LOG),
               "dms.log.level": ex["log_level"], "dms.log.code": "0x%08x" % int(ex["log_code"], 0),
               "dms.log.module": ex["log_module"], "dms.log.text": ex["log_text"]})]),
    ]


def matches(row, want):
    for key, value in want.items():
        if key == "dms.advertise.mid":
            if value not in row[key].split(","):
                return False
        elif row[key] != value:
            return False
    return True


def check_protocol(rows, protocol, ex, nlmon):
    """The faults of one protocol's bus messages in a capture."""
    faults = []
    mine = [r for r in rows if r["dms.protocol"] == str(protocol)]
    for r in mine:
        if r["dms.crc.status"] != "good":
            faults.append("frame %s: CRC %s" % (r["frame.number"], r["dms.crc.status"] or "not checked"))
    # The tool stamps each message as its one thread takes it. The monitor's
    # stamps come from whichever CPU handed the datagram to the tap, so two
    # deliveries microseconds apart may be stamped out of order there.
    times = [float(r["frame.time_epoch"]) for r in mine]
    if not nlmon and times != sorted(times):
        faults.append("the time stamps go backwards")
    at = 0
    for group, wants in wanted(ex, nlmon):
        start = 0 if group is None else at
        ends = []
        for what, want in wants:
            found = next((i for i in range(start, len(mine)) if matches(mine[i], want)), None)
            if found is None:
                faults.append("missing after frame %s: %s (%s)"
                              % (mine[start - 1]["frame.number"] if start else 0, what, want))
            else:
                ends.append(found + 1)
        if group is not None and ends:
            at = max(ends)
    return len(mine), faults


def check_capture(name, pcap, dissector, ex):
    rows = records(pcap, dissector)
    nlmon = name == "nlmon"
    protocols = [PROTOCOL_BUS, PROTOCOL_USERSOCK] if nlmon else [int(name.split("-")[1])]
    others = [r for r in rows if r["dms.protocol"] not in {str(p) for p in protocols}]
    ok = True
    print("capture %s: %d frames" % (name, len(rows)))
    if others and not nlmon:
        print("  DIFFERENT %d frames that are not bus messages of protocol %s" % (len(others), protocols[0]))
        ok = False
    elif others:
        print("  %d other netlink datagrams of the guest (not bus messages) left out" % len(others))
    for protocol in protocols:
        count, faults = check_protocol(rows, protocol, ex, nlmon)
        if nlmon and protocol == PROTOCOL_BUS and count == 0:
            print("  protocol 30: none: this kernel passes no datagram of protocol 30 to a netlink "
                  "monitor (only the protocols it lists itself); dmsctl capture's tool-30 has them")
            continue
        for fault in faults:
            print("  DIFFERENT protocol %d: %s" % (protocol, fault))
        ok = ok and not faults
        if not faults:
            print("  protocol %d: %d bus messages, every CRC good, the exchange as sent" % (protocol, count))
    print("  tshark -X lua_script:dms.lua -r %s -Y dms:" % os.path.basename(pcap))
    for line in tshark(pcap, dissector, ["-Y", "dms"]).splitlines():
        print("    " + line)
    return ok


def check(log, prefix, dissector, exchange):
    ex = load_exchange(exchange)
    with open(log, errors="replace") as f:
        text = f.read()
    if STEP_SKIPPED in text:
        print("bus captures: the guest step was skipped")
        return 0
    found = guest_log.blocks(log, "PCAP")
    expected = ["tool-30", "tool-2"]
    if NLMON_SKIPPED in text and "nlmon" not in found:
        line = next(l for l in text.splitlines() if l.startswith(NLMON_SKIPPED))
        print("bus captures: " + line)
    else:
        expected.append("nlmon")
    ok = True
    for name in expected:
        if name not in found:
            print("bus captures: DIFFERENT no %s capture in the guest log" % name)
            ok = False
            continue
        pcap = prefix + name + ".pcap"
        with open(pcap, "wb") as f:
            f.write(base64.b64decode("".join(found[name])))
        ok = check_capture(name, pcap, dissector, ex) and ok
    return 0 if ok else 1


def main(argv):
    if len(argv) == 6 and argv[1] == "check":
        return check(*argv[2:])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
