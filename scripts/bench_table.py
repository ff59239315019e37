#!/usr/bin/env python3
"""Turns the raw results of scripts/bench.sh into one Markdown table.

usage: bench_table.py <results dir> <cpu model> <date> <cpus> <repetitions>

Each row compares one benchmark of this project with its peer from the same
run. Repetitions are paired by index (they ran interleaved), the ratio is
taken per pair, and the table gives the median ratio with the smallest and
largest. A benchmark that is missing or failed leaves its row as "not run";
benchmarks that no row names are listed after the table, so that a new one
shows up without editing this file.
"""
import glob
import json
import os
import re
import statistics
import sys

TIME = "time"          # real time per iteration, lower is better
PER_ITEM = "per_item"  # time per processed item (1 / items_per_second)
RATE = "rate"          # items per second, higher is better

# The bus's round trip pinned to one core (source dms) and to two (dms_2cpu),
# against raw netlink that blocks in recv and raw netlink that polls before
# each receive as a loop-driven bus endpoint does: goal per size, or None.
BUS_PEERS = [
    ("dms", "one core", "Netlink", "", {64: 1.3, 8192: 1.2}),
    ("dms", "one core", "NetlinkPoll", ", vs raw netlink polling", {64: 1.1, 8192: 1.35}),
    ("dms_2cpu", "two cores", "Netlink", "", {}),
    ("dms_2cpu", "two cores", "NetlinkPoll", ", vs raw netlink polling", {64: 1.2, 8192: 1.2}),
]
BUS_ROWS = [
    (f"bus: {label} round trip, {cores}{versus}", src, rf"^BM_RoundTrip_Bus/{size}/",
     rf"^BM_RoundTrip_{peer}/{size}/", TIME, "<=" if size in goals else None, goals.get(size))
    for src, cores, peer, versus, goals in BUS_PEERS for size, label in ((64, "64 B"), (8192, "8 KiB"))
]

# The ring's 1 KiB curve, a row per consumer count.
RING_CURVE_ROWS = [
    (f"ring: 1 KiB units, {n} consumer{'s' if n > 1 else ''}", "media_ring",
     rf"^BM_RingThroughput/unit:1024/consumers:{n}/", rf"^BM_CopyQueueThroughput/unit:1024/consumers:{n}/",
     RATE, ">=", 1.0)
    for n in (1, 2, 4, 8, 16)
]

# (path, source, this project, peer, metric, goal operator, goal value)
# The ratio is this project / peer of the metric; with "abs" the goal holds
# for this project's own figure in nanoseconds and the peer is shown only.
ROWS = [
    ("loop: timer callback, N=1", "loop", r"^loop/timer/1/basalt$", r"^loop/timer/1/libev-select$", TIME, "<=", 1.2),
    ("loop: timer callback, N=16", "loop", r"^loop/timer/16/basalt$", r"^loop/timer/16/libev-select$", TIME, "<=", 1.2),
    ("loop: timer callback, N=64", "loop", r"^loop/timer/64/basalt$", r"^loop/timer/64/libev-select$", TIME, "<=", 1.2),
    ("loop: ready descriptor, N=1", "loop", r"^loop/fd/1/basalt$", r"^loop/fd/1/libev-select$", TIME, "<=", 1.2),
    ("loop: ready descriptor, N=16", "loop", r"^loop/fd/16/basalt$", r"^loop/fd/16/libev-select$", TIME, "<=", 1.2),
    ("loop: ready descriptor, N=64", "loop", r"^loop/fd/64/basalt$", r"^loop/fd/64/libev-select$", TIME, "<=", 1.2),
    ("dns: one lookup in flight (loop chain)", "dns", (r"^chain/basalt/1/", r"^latency/basalt_loop_chain/1/"), (r"^chain/cares/1/", r"^latency/cares/1/"), PER_ITEM, "<=", 1.1),
    ("dns: one lookup in flight (caller thread)", "dns", r"^latency/basalt_caller_thread/", r"^latency/cares/1/", PER_ITEM, "<=", 1.1),
    ("dns: 16 in flight", "dns", (r"^chain/basalt/16/", r"^throughput16/basalt/"), (r"^chain/cares/16/", r"^throughput16/cares/"), PER_ITEM, "<=", 1.5),
    ("dns: 64 in flight", "dns", r"^chain/basalt/64/", r"^chain/cares/64/", PER_ITEM, "<=", 1.5),
    ("dns: cached lookup, 1,000 names vs 10", "dns", r"^cache/basalt/1000/", r"^cache/basalt/10/", PER_ITEM, "<=", 2.0),
    ("dns: cached lookup, 10,000 names vs 10", "dns", r"^cache/basalt/10000/", r"^cache/basalt/10/", PER_ITEM, "<=", 2.0),
    ("dns: cached lookup, 100,000 names vs 10", "dns", r"^cache/basalt/100000/", r"^cache/basalt/10/", PER_ITEM, "<=", 2.0),
    ("dns: cached lookup vs plain hash, 10 names", "dns", r"^cache/basalt/10/", r"^cache/hash/10$", PER_ITEM, "<=", 2.0),
    ("dns: cached lookup vs plain hash, 1,000 names", "dns", r"^cache/basalt/1000/", r"^cache/hash/1000$", PER_ITEM, "<=", 2.0),
    ("dns: cached lookup vs plain hash, 10,000 names", "dns", r"^cache/basalt/10000/", r"^cache/hash/10000$", PER_ITEM, "<=", 2.0),
    ("dns: cached lookup vs plain hash, 100,000 names", "dns", r"^cache/basalt/100000/", r"^cache/hash/100000$", PER_ITEM, "<=", 2.0),
    ("dns: record index vs plain hash, 10 names", "dns_index", r"^index/basalt/10$", r"^index/hash/10$", TIME, "<=", 2.0),
    ("dns: record index vs plain hash, 1,000 names", "dns_index", r"^index/basalt/1000$", r"^index/hash/1000$", TIME, "<=", 2.0),
    ("dns: record index vs plain hash, 10,000 names", "dns_index", r"^index/basalt/10000$", r"^index/hash/10000$", TIME, "<=", 2.0),
    ("dns: record index vs plain hash, 100,000 names", "dns_index", r"^index/basalt/100000$", r"^index/hash/100000$", TIME, "<=", 2.0),
    ("dns: record index, 100,000 names vs 10", "dns_index", r"^index/basalt/100000$", r"^index/basalt/10$", TIME, "<=", 2.0),
    ("dns: fresh-lookup rate, 1,000 records vs 10", "dns", r"^fresh/basalt/1000/", r"^fresh/basalt/10/", RATE, ">=", 0.8),
    ("dns: fresh-lookup rate, 10,000 records vs 10", "dns", r"^fresh/basalt/10000/", r"^fresh/basalt/10/", RATE, ">=", 0.8),
    ("dns: fresh-lookup rate, 100,000 records vs 10", "dns", r"^fresh/basalt/100000/", r"^fresh/basalt/10/", RATE, ">=", 0.8),
    ("ring: reserve+push, 1024 vs 16 slots", "media_ring", r"^BM_RingReservePush/slots:1024$", r"^BM_RingReservePush/slots:16$", TIME, "<=", 2.0),
    ("ring: get+put, 1 KiB (vs copy-out)", "media_ring", r"^BM_RingGetPut/unit:1024$", r"^BM_CopyQueueGetPut/unit:1024$", TIME, "abs<", 200),
    *RING_CURVE_ROWS,
    ("ring: 64 KiB units, 1 consumer", "media_ring", r"^BM_RingThroughput/unit:65536/consumers:1/", r"^BM_CopyQueueThroughput/unit:65536/consumers:1/", RATE, ">=", 10.0),
    ("ring: 64 KiB units, 4 consumers", "media_ring", r"^BM_RingThroughput/unit:65536/consumers:4/", r"^BM_CopyQueueThroughput/unit:65536/consumers:4/", RATE, ">=", 10.0),
    ("ring: 64 KiB units, 8 consumers", "media_ring", r"^BM_RingThroughput/unit:65536/consumers:8/", r"^BM_CopyQueueThroughput/unit:65536/consumers:8/", RATE, ">=", 10.0),
    *BUS_ROWS,
    ("tls: handshake", "tls", r"^handshake/facade/", r"^handshake/wolfssl/", TIME, "<=", 1.05),
    ("tls: 16 KiB bulk", "tls", r"^bulk16k/facade", r"^bulk16k/wolfssl", TIME, "<=", 1.05),
    ("tls client handshake vs OpenSSL: default policy, static RSA", "tls_policy", r"^client/default_rsa_aes256cbc/tether/", r"^client/default_rsa_aes256cbc/openssl/", TIME, None, None),
    ("tls client handshake vs OpenSSL: modern, TLS 1.3 X25519, RSA", "tls_policy", r"^client/tls13_x25519_rsa/tether/", r"^client/tls13_x25519_rsa/openssl/", TIME, None, None),
    ("tls client handshake vs OpenSSL: modern, TLS 1.3 P-256, RSA", "tls_policy", r"^client/tls13_p256_rsa/tether/", r"^client/tls13_p256_rsa/openssl/", TIME, None, None),
    ("tls client handshake vs OpenSSL: modern, TLS 1.3 X25519, ECDSA", "tls_policy", r"^client/tls13_x25519_ecdsa/tether/", r"^client/tls13_x25519_ecdsa/openssl/", TIME, None, None),
    ("tls client handshake vs OpenSSL: modern, TLS 1.2 ECDHE-RSA", "tls_policy", r"^client/tls12_ecdhe_rsa_aes128gcm/tether/", r"^client/tls12_ecdhe_rsa_aes128gcm/openssl/", TIME, None, None),
    ("tls client handshake vs OpenSSL: modern, TLS 1.2 ECDHE-ECDSA", "tls_policy", r"^client/tls12_ecdhe_ecdsa_chacha/tether/", r"^client/tls12_ecdhe_ecdsa_chacha/openssl/", TIME, None, None),
    ("tls server handshake vs OpenSSL: default policy, static RSA", "tls_policy", r"^server/default_rsa_aes256cbc/tether/", r"^server/default_rsa_aes256cbc/openssl/", TIME, None, None),
    ("tls server handshake vs OpenSSL: modern, TLS 1.3 X25519, RSA", "tls_policy", r"^server/tls13_x25519_rsa/tether/", r"^server/tls13_x25519_rsa/openssl/", TIME, None, None),
    ("tls server handshake vs OpenSSL: modern, TLS 1.3 P-256, RSA", "tls_policy", r"^server/tls13_p256_rsa/tether/", r"^server/tls13_p256_rsa/openssl/", TIME, None, None),
    ("tls server handshake vs OpenSSL: modern, TLS 1.3 X25519, ECDSA", "tls_policy", r"^server/tls13_x25519_ecdsa/tether/", r"^server/tls13_x25519_ecdsa/openssl/", TIME, None, None),
    ("tls server handshake vs OpenSSL: modern, TLS 1.2 ECDHE-RSA", "tls_policy", r"^server/tls12_ecdhe_rsa_aes128gcm/tether/", r"^server/tls12_ecdhe_rsa_aes128gcm/openssl/", TIME, None, None),
    ("tls server handshake vs OpenSSL: modern, TLS 1.2 ECDHE-ECDSA", "tls_policy", r"^server/tls12_ecdhe_ecdsa_chacha/tether/", r"^server/tls12_ecdhe_ecdsa_chacha/openssl/", TIME, None, None),
    ("tls over TCP loopback, tls_server_new + client session vs s_server + libssl client: default policy", "tls_tcp", r"^tcp/default/tether/", r"^tcp/default/openssl/", TIME, "<=", 1.2),
    ("tls over TCP loopback, tls_server_new + client session vs s_server + libssl client: modern", "tls_tcp", r"^tcp/modern/tether/", r"^tcp/modern/openssl/", TIME, "<=", 1.2),
    ("tls over TCP loopback, our client session vs libssl client, both to s_server: default policy", "tls_tcp", r"^tcp/default/tether_client/", r"^tcp/default/openssl/", TIME, None, None),
    ("tls over TCP loopback, our client session vs libssl client, both to s_server: modern", "tls_tcp", r"^tcp/modern/tether_client/", r"^tcp/modern/openssl/", TIME, None, None),
    ("tls over TCP loopback, tls_server_new vs s_server, both from libssl client: default policy", "tls_tcp", r"^tcp/default/tether_server/", r"^tcp/default/openssl/", TIME, None, None),
    ("tls over TCP loopback, tls_server_new vs s_server, both from libssl client: modern", "tls_tcp", r"^tcp/modern/tether_server/", r"^tcp/modern/openssl/", TIME, None, None),
    ("tls over TCP loopback, connection manager less its 100 ms tick vs OpenSSL pair: default policy", "tls_tcp", r"^manager/default/tether/", r"^manager/default/openssl/", TIME, "<=", 1.2),
    ("tls over TCP loopback, connection manager less its 100 ms tick vs OpenSSL pair: modern", "tls_tcp", r"^manager/modern/tether/", r"^manager/modern/openssl/", TIME, "<=", 1.2),
    ("tls over TCP loopback, connection manager start to on_connected, whole: default policy", "tls_tcp", r"^manager/default/whole/", None, TIME, None, None),
    ("tls over TCP loopback, connection manager start to on_connected, whole: modern", "tls_tcp", r"^manager/modern/whole/", None, TIME, None, None),
    ("text: UTF-8 to GB2312", "text", r"^BM_Utf8ToGb2312_Basalt$", r"^BM_Utf8ToGb2312_Iconv$", TIME, "<=", 1.0),
    ("text: GB2312 to UTF-8", "text", r"^BM_Gb2312ToUtf8_Basalt$", r"^BM_Gb2312ToUtf8_Iconv$", TIME, "<=", 1.0),
    ("motor: one tick, 10,000-step move", "gimbal", r"^BM_GimbalTick/10000$", None, TIME, "abs<", 1000),
    ("command, 1,024 fds (close_range)", "sysnet_system", r"^ozmo_system/1024/", r"^bare_fork/1024/", TIME, "<=", 1.1),
    ("command, 16,384 fds (close_range)", "sysnet_system", r"^ozmo_system/16384/", r"^bare_fork/16384/", TIME, "<=", 1.1),
    ("command, 1,024 fds (/proc/self/fd walk)", "sysnet_system_no_close_range", r"^ozmo_system/1024/", r"^bare_fork/1024/", TIME, "<=", 1.1),
    ("command, 16,384 fds (/proc/self/fd walk)", "sysnet_system_no_close_range", r"^ozmo_system/16384/", r"^bare_fork/16384/", TIME, "<=", 1.1),
    ("command vs libc system(), 1,024 fds", "sysnet_system", r"^ozmo_system/1024/", r"^libc_system/1024/", TIME, None, None),
    ("command vs libc system(), 16,384 fds", "sysnet_system", r"^ozmo_system/16384/", r"^libc_system/16384/", TIME, None, None),
]

# Curves: a row per size against the smallest size of the same benchmark.
ROWS += [
    (f"loop: timer add+delete, {n:,} vs 1 timers", "loop_scale", rf"^BM_TimerAddDelete/{n}/",
     r"^BM_TimerAddDelete/1/", PER_ITEM, "<=", 2.0) for n in (100, 1000, 10000)
] + [
    (f"conn: idle CPU per connection-tick, {n} vs 16", "loop_scale", rf"^BM_IdleConnectionTick/{n}/",
     r"^BM_IdleConnectionTick/16/", TIME, "<=", 1.2) for n in (128, 512)
] + [
    (f"conn: idle CPU per connection-tick beyond one select per pass, {n} vs 16", "loop_scale",
     rf"^BM_IdleConnectionTick/{n}/", r"^BM_IdleConnectionTick/16/",
     "counter:beyond_select_ns_per_tick", "<=", 1.2) for n in (128, 512)
] + [
    (f"conn: round trip, {n} vs 16 connections", "loop_scale", rf"^BM_RoundTrip/{n}/",
     r"^BM_RoundTrip/16/", TIME, None, None) for n in (128, 512)
] + [
    (f"conn: round trip, {n} connections vs raw select", "loop_scale", rf"^BM_RoundTrip/{n}/",
     rf"^BM_RawSelectRoundTrip/{n}/", TIME, None, None) for n in (16, 128, 512)
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_gbench(path):
    """run name -> list of entries (one per repetition, in order)."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(b.get("run_name", b.get("name", "")), []).append(b)
    for entries in runs.values():
        entries.sort(key=lambda b: b.get("repetition_index", 0))
    return runs


LOOP_ROW = re.compile(r"^\s+(\d+)" + r"\s+(-?[\d.]+)\s+\(\s*-?\d+\)" * 4)


def load_loop(paths):
    """bench_loop's text tables, one file per repetition."""
    runs = {}
    names = ["basalt", "libev", "libev-select", "libuv"]
    for path in sorted(paths):
        work = None
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("timer callback"):
                    work = "timer"
                elif line.startswith("ready descriptor"):
                    work = "fd"
                m = LOOP_ROW.match(line)
                if work and m:
                    for name, value in zip(names, m.groups()[1:]):
                        runs.setdefault(f"loop/{work}/{m.group(1)}/{name}", []).append(
                            {"real_time": float(value), "time_unit": "ns"})
    return runs


def value(entry, metric):
    if metric.startswith("counter:"):
        return entry.get(metric[len("counter:"):])
    ns = entry.get("real_time", 0.0) * UNIT_NS.get(entry.get("time_unit", "ns"), 1.0)
    ips = entry.get("items_per_second")
    if metric == RATE:
        return ips
    if metric == PER_ITEM and ips:
        return 1e9 / ips
    return ns


def find(runs, patterns):
    """The first run matching a pattern; a tuple is tried in its order (a
    benchmark renamed since, listed after its new name)."""
    for pattern in patterns if isinstance(patterns, tuple) else (patterns,):
        for name in runs:
            if re.search(pattern, name):
                return name
    return None


def fmt(v, metric):
    if v is None:
        return "—"
    if metric.startswith("counter:"):
        metric = TIME
    if metric == RATE:
        for div, unit in ((1e6, "M/s"), (1e3, "k/s")):
            if v >= div:
                return f"{v / div:.3g} {unit}"
        return f"{v:.3g}/s"
    for div, unit in ((1e6, "ms"), (1e3, "µs")):
        if v >= div:
            return f"{v / div:.3g} {unit}"
    return f"{v:.3g} ns"


def goal_text(op, goal, metric):
    if op is None:
        return "—"
    if op == "abs<":
        return f"< {fmt(goal, TIME)}"
    return f"{'≤' if op == '<=' else '≥'} {goal:g}×"


def met(op, goal, ratio, ours):
    if op is None:
        return "—"
    if op == "abs<":
        return "yes" if ours < goal else "no"
    return "yes" if (ratio <= goal if op == "<=" else ratio >= goal) else "no"


def main():
    out, cpu, date, cpus, reps = sys.argv[1:6]
    sources = {os.path.basename(p)[:-5]: load_gbench(p) for p in glob.glob(os.path.join(out, "*.json"))}
    sources["loop"] = load_loop(glob.glob(os.path.join(out, "loop.*.txt")))
    used = set()
    print(f"# Benchmarks, {date}\n")
    load = " / ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"{cpu}, {os.cpu_count()} CPUs, load average {load} at the end; "
          f"pinned to CPUs {cpus} (single-threaded ones and one-core rows to the first, two-core rows to "
          f"the first two); "
          f"{reps} repetitions, interleaved; figures are medians, the ratio is this project / peer "
          f"per repetition (for rates: throughput ratio), median with (min–max).\n")
    print("| path | this project | peer | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for path, src, ours_re, peer_re, metric, op, goal in ROWS:
        runs = sources.get(src, {})
        ours_name = find(runs, ours_re)
        peer_name = find(runs, peer_re) if peer_re else None
        if not ours_name or (peer_re and not peer_name):
            print(f"| {path} | not run | | | {goal_text(op, goal, metric)} | — |")
            continue
        used.update({(src, ours_name), (src, peer_name)})
        ours = [value(e, metric) for e in runs[ours_name]]
        ours = [v for v in ours if v]
        ours_med = statistics.median(ours) if ours else None
        if not peer_name:
            print(f"| {path} | {fmt(ours_med, metric)} | — | — | {goal_text(op, goal, metric)} | "
                  f"{met(op, goal, None, ours_med) if ours_med is not None else '—'} |")
            continue
        peer = [value(e, metric) for e in runs[peer_name]]
        ratios = [a / b for a, b in zip(ours, peer) if a and b]
        if not ratios:
            print(f"| {path} | {fmt(ours_med, metric)} | — | — | {goal_text(op, goal, metric)} | — |")
            continue
        r = statistics.median(ratios)
        print(f"| {path} | {fmt(ours_med, metric)} | {fmt(statistics.median(peer), metric)} | "
              f"{r:.2f}× ({min(ratios):.2f}–{max(ratios):.2f}) | {goal_text(op, goal, metric)} | "
              f"{met(op, goal, r, ours_med)} |")
    others = [(src, name, runs[name]) for src, runs in sorted(sources.items()) for name in sorted(runs)
              if (src, name) not in used and src != "loop"]
    if others:
        print("\nOther figures (median real time per iteration):\n")
        print("| run | benchmark | time |")
        print("|---|---|---|")
        for src, name, entries in others:
            print(f"| {src} | {name} | {fmt(statistics.median(value(e, TIME) for e in entries), TIME)} |")


if __name__ == "__main__":
    main()
