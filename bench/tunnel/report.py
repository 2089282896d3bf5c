#!/usr/bin/env python3
"""The table of the tunnel benchmark (run.sh) from its raw results.

    report.py OUT_DIR          Markdown table of every path and system, medians of the runs
    report.py --brief RUN_DIR  one line for one system's run (progress output)

OUT_DIR holds meta.tsv, systems.tsv and raw/<path>/<system>/run<N>/ with
tcp1.json, tcp4.json, udp.json (iperf3 -J), ping.txt (ping's output) and a
.cpu file per test: "<PC ticks> <relay ticks> <ticks per second>".
"""
import json
import math
import os
import re
import statistics
import sys

ORDER = ["lumo", "veth", "tinc", "wg", "ovpn"]
PATH_TITLES = {
    "lan": "LAN path (one Ethernet segment; lumo sends on channel 3, the others peer directly)",
    "relay": "Relay path (each PC behind a NAT, direct UDP between them dropped; lumo relays through "
             "LumoServer on channel 1, the others through a hub in the server's namespace)",
}


def load_json(path):
    try:
        with open(path) as f:
            d = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(d, dict) or d.get("error") or "end" not in d:
        return None
    return d


def tcp_gbps(path):
    d = load_json(path)
    if d is None:
        return None
    s = d["end"].get("sum_received")
    return s["bits_per_second"] / 1e9 if s else None


def udp_figures(path):
    """(kpps received, loss %, kpps sent)"""
    d = load_json(path)
    if d is None:
        return None
    end = d["end"]
    rx = end.get("sum_received") or end.get("sum")
    tx = end.get("sum_sent") or end.get("sum")
    if not rx or not rx.get("seconds"):
        return None
    packets = rx.get("packets", 0)
    lost = rx.get("lost_packets", 0)
    received = packets - lost
    return (received / rx["seconds"] / 1e3, rx.get("lost_percent", 0.0),
            tx.get("packets", packets) / tx["seconds"] / 1e3 if tx.get("seconds") else None)


def ping_figures(path):
    """(avg ms, p50 ms, p99 ms, loss %)"""
    try:
        text = open(path).read()
    except OSError:
        return None
    rtts = [float(x) for x in re.findall(r"time=([0-9.]+) ms", text)]
    m = re.search(r"(\d+) packets transmitted", text)
    sent = int(m.group(1)) if m else len(rtts)
    if not rtts:
        return None
    rtts.sort()
    p99 = rtts[max(0, math.ceil(0.99 * len(rtts)) - 1)]
    loss = 100.0 * (sent - len(rtts)) / sent if sent else 0.0
    return (statistics.fmean(rtts), statistics.median(rtts), p99, loss)


def cpu_seconds(path):
    """(PC seconds, relay seconds)"""
    try:
        pcs, relay, tck = open(path).read().split()
        return (int(pcs) / int(tck), int(relay) / int(tck))
    except (OSError, ValueError):
        return None


def run_figures(d):
    """All figures of one run directory as a dict (missing ones absent)."""
    f = {}
    v = tcp_gbps(os.path.join(d, "tcp1.json"))
    if v is not None:
        f["tcp1"] = v
    v = tcp_gbps(os.path.join(d, "tcp4.json"))
    if v is not None:
        f["tcp4"] = v
    u = udp_figures(os.path.join(d, "udp.json"))
    if u:
        f["udp_kpps"], f["udp_loss"] = u[0], u[1]
        if u[2] is not None:
            f["udp_sent_kpps"] = u[2]
    p = ping_figures(os.path.join(d, "ping.txt"))
    if p:
        f["ping_avg"], f["ping_p50"], f["ping_p99"], f["ping_loss"] = p
    for test in ("tcp1", "tcp4", "udp", "ping"):
        c = cpu_seconds(os.path.join(d, test + ".cpu"))
        if c:
            f["cpu_pc_" + test], f["cpu_relay_" + test] = c
    return f


def brief(d):
    f = run_figures(d)
    def g(k, fmt):
        return fmt % f[k] if k in f else "-"
    return ("TCP %s Gbit/s, 4x %s Gbit/s, UDP %s kpps (%s%% loss), ping %s/%s ms, CPU PCs %s s relay %s s"
            % (g("tcp1", "%.2f"), g("tcp4", "%.2f"), g("udp_kpps", "%.0f"), g("udp_loss", "%.0f"),
               g("ping_avg", "%.3f"), g("ping_p99", "%.3f"), g("cpu_pc_tcp1", "%.2f"),
               g("cpu_relay_tcp1", "%.2f")))


def read_tsv(path):
    rows = []
    try:
        with open(path) as f:
            for line in f:
                rows.append(line.rstrip("\n").split("\t"))
    except OSError:
        pass
    return rows


def medians(runs):
    keys = set()
    for r in runs:
        keys.update(r)
    return {k: statistics.median([r[k] for r in runs if k in r]) for k in keys}, \
        {k: len([r for r in runs if k in r]) for k in keys}


def fmt(v, digits):
    if v is None:
        return "-"
    return "%.*f" % (digits, v)


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs == 0:
        return ""
    return " (%.2f×)" % (ours / theirs)


def main(out):
    meta = {r[0]: r[1] for r in read_tsv(os.path.join(out, "meta.tsv")) if len(r) >= 2}
    info = {}
    for r in read_tsv(os.path.join(out, "systems.tsv")):
        if len(r) >= 4:
            info.setdefault((r[0], r[1]), {})[r[2]] = r[3]
    seconds = float(meta.get("seconds", "10"))
    lines = []
    lines.append("Command: `%s`" % meta.get("command", "?"))
    lines.append("")
    lines.append("lumo and LumoServer built from %s at commit %s, %s; %s cores, load average before %s, after %s; %s s in all. "
                 "Each figure is the median of %s run(s); iperf3 tests of %s s, %s pings every 10 ms. %s."
                 % (meta.get("source", "?"), meta.get("commit", "?"), meta.get("date", "?"), meta.get("cores", "?"),
                    meta.get("load_before", "?"), meta.get("load_after", "?"), meta.get("elapsed", "?"),
                    meta.get("runs", "?"), meta.get("seconds", "?"), meta.get("pings", "?"),
                    meta.get("versions", "")))
    lines.append("")
    lines.append("(n×) after a figure = lumo's figure ÷ that system's figure. UDP: 64-byte payloads sent "
                 "as fast as iperf3 can (-b 0), packets received per second. CPU: utime + stime of the "
                 "tunnel's processes during the single-stream TCP test (both PCs; relay = LumoServer or "
                 "the hub's daemons); kernel work in softirq is not counted anywhere.")
    goals = []
    results = {}
    paths_dir = os.path.join(out, "raw")
    paths = [p for p in meta.get("paths", "lan relay").split() if os.path.isdir(os.path.join(paths_dir, p))
             or any(k[0] == p for k in info)]
    for path in paths:
        systems = sorted({k[1] for k in info if k[0] == path},
                         key=lambda s: ORDER.index(s) if s in ORDER else 99)
        res = {}
        for s in systems:
            sdir = os.path.join(paths_dir, path, s)
            runs = []
            if os.path.isdir(sdir):
                for name in sorted(os.listdir(sdir)):
                    runs.append(run_figures(os.path.join(sdir, name)))
            res[s] = medians(runs) if runs else ({}, {})
        results[path] = res
        ours = res.get("lumo", ({}, {}))[0]
        lines.append("")
        lines.append("### " + PATH_TITLES.get(path, path))
        lines.append("")
        lines.append("| system | MTU | TCP 1 stream Gbit/s | TCP 4 streams Gbit/s | UDP 64 B kpps | UDP loss % "
                     "| ping avg ms | ping p50 ms | ping p99 ms | CPU s PCs | CPU s relay | CPU s per GB |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for s in systems:
            si = info.get((path, s), {})
            label = si.get("label", s)
            if "failed" in si:
                lines.append("| %s | - | %s |  |  |  |  |  |  |  |  |  |" % (label, si["failed"]))
                continue
            m, count = res[s]
            mine = s == "lumo"

            def cell(k, digits):
                v = m.get(k)
                return fmt(v, digits) + ("" if mine else ratio(ours.get(k), v))

            cpu_pc = m.get("cpu_pc_tcp1")
            cpu_relay = m.get("cpu_relay_tcp1")
            has_pcs = s != "veth"
            per_gb = None
            if has_pcs and m.get("tcp1") and cpu_pc is not None:
                per_gb = (cpu_pc + (cpu_relay or 0)) / (m["tcp1"] / 8 * seconds)
            if mine:
                per_gb_text = fmt(per_gb, 2)
            else:
                ours_gb = None
                if ours.get("tcp1") and ours.get("cpu_pc_tcp1") is not None:
                    ours_gb = (ours["cpu_pc_tcp1"] + (ours.get("cpu_relay_tcp1") or 0)) / (ours["tcp1"] / 8 * seconds)
                per_gb_text = fmt(per_gb, 2) + ratio(ours_gb, per_gb) if per_gb is not None else "-"
            runs_note = ""
            n = count.get("tcp1", 0)
            if n and n < int(meta.get("runs", "1")):
                runs_note = " [%d run(s)]" % n
            relay_text = fmt(cpu_relay, 2) if (has_pcs and path == "relay") else "-"
            lines.append("| %s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, runs_note, si.get("mtu", "?"), cell("tcp1", 2), cell("tcp4", 2), cell("udp_kpps", 0),
                fmt(m.get("udp_loss"), 0), cell("ping_avg", 3), cell("ping_p50", 3), cell("ping_p99", 3),
                fmt(cpu_pc, 2) if has_pcs else "-", relay_text, per_gb_text))
        lines.append("")
        lines.append("How each ran: " + "; ".join(
            "%s: %s" % (info.get((path, s), {}).get("label", s), info.get((path, s), {}).get("notes", ""))
            for s in systems) + ".")
        for s in systems:
            if "events" in info.get((path, s), {}):
                lines.append("")
                lines.append(info[(path, s)]["events"] + ".")
        for s in systems:
            if "skipped" in info.get((path, s), {}):
                lines.append("%s: %s." % (s, info[(path, s)]["skipped"]))
    # The team's goals, checked on this run's figures.
    lan = results.get("lan", {})
    relay = results.get("relay", {})

    def med(res, s, k):
        return res.get(s, ({}, {}))[0].get(k)

    def goal(text, value, target, higher=True):
        if value is None:
            goals.append("- %s: not measured in this run" % text)
            return
        met = value >= target if higher else value <= target
        goals.append("- %s: %.2f× (goal %s %.2f×): %s" % (text, value, "≥" if higher else "≤", target,
                                                         "met" if met else "NOT met"))

    def r(res, a, b, k):
        x, y = med(res, a, k), med(res, b, k)
        return x / y if x is not None and y else None

    goal("LAN path, single-stream TCP, lumo ÷ tinc", r(lan, "lumo", "tinc", "tcp1"), 1.5)
    goal("LAN path, single-stream TCP, lumo ÷ OpenVPN TAP", r(lan, "lumo", "ovpn", "tcp1"), 2.0)
    goal("LAN path, ping avg, lumo ÷ OpenVPN TAP", r(lan, "lumo", "ovpn", "ping_avg"), 1.0, higher=False)
    peers = [(med(relay, s, "tcp1"), s) for s in ("tinc", "wg", "ovpn") if med(relay, s, "tcp1")]
    if peers and med(relay, "lumo", "tcp1") is not None:
        best, name = max(peers)
        goal("Relay path, single-stream TCP, lumo ÷ fastest relayed peer (%s)" % name,
             med(relay, "lumo", "tcp1") / best, 1.5)
    else:
        goal("Relay path, single-stream TCP, lumo ÷ fastest relayed peer", None, 1.5)
    lines.append("")
    lines.append("Goals on this run:")
    lines.append("")
    lines.extend(goals)
    print("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--brief":
        print(brief(sys.argv[2]))
    elif len(sys.argv) == 2:
        main(sys.argv[1])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
