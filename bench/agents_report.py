#!/usr/bin/env python3
"""Samples and tables for bench/agents.sh.

    agents_report.py sample CGROUP_DIR      one JSON object on stdout: the
        memory of every process in the cgroup (the daemon and its connection
        processes), the kernel's memory, TCP counters, load average
    agents_report.py merge OUT.json TOOL.json BEFORE.json MID.json AFTER.json [EXTRA_JSON]
        the run's record: what the load tool said, what was sampled, and
        EXTRA_JSON (mode, round, machine)
    agents_report.py summary OUT_DIR        summary.md from OUT_DIR/run-*.json
"""
import glob
import json
import os
import sys
from statistics import median

KERNEL_KEYS = ("Slab", "SUnreclaim", "KernelStack", "PageTables", "MemAvailable")


def meminfo():
    found = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            if key in KERNEL_KEYS:
                found[key] = int(value.split()[0])
    return found


def tcp_counters():
    """TcpExt ListenOverflows/ListenDrops (a full listen queue drops SYNs),
    and the sockets in use, from /proc/net."""
    found = {}
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            for key in ("ListenOverflows", "ListenDrops"):
                found[key] = int(table.get(key, 0))
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                parts = line.split()[1:]
                table = dict(zip(parts[::2], parts[1::2]))
                found["tcp_inuse"] = int(table["inuse"])
                found["tcp_timewait"] = int(table["tw"])
                found["tcp_mem_pages"] = int(table["mem"])
    return found


def process_memory(group):
    """Sums over every process in the cgroup: smaps_rollup's Rss, Pss and
    its kinds, and the page tables (status's VmPTE), which are the kernel's
    and in no PSS. A process that ends while it is read is left out."""
    with open(os.path.join(group, "cgroup.procs")) as f:
        pids = [int(p) for p in f.read().split()]
    sums = {"processes": 0, "Rss": 0, "Pss": 0, "Pss_Anon": 0, "Pss_File": 0, "Pss_Shmem": 0, "VmPTE": 0}
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                text = f.read()
            with open("/proc/%d/status" % pid) as f:
                text += f.read()
        except OSError:
            continue
        sums["processes"] += 1
        for line in text.splitlines():
            key = line.split(":", 1)[0]
            if key in sums:
                sums[key] += int(line.split()[1])
    return sums


def sample(group):
    with open("/proc/loadavg") as f:
        load = [float(x) for x in f.read().split()[:3]]
    record = {"loadavg": load, "meminfo_kb": meminfo(), "tcp": tcp_counters()}
    if group:
        record["cgroup_kb"] = process_memory(group)
    return record


def kernel_kb(s):
    m = s["meminfo_kb"]
    return m["Slab"] + m["KernelStack"] + m["PageTables"]


def merge(out, tool, before, mid, after, extra):
    run = dict(extra)
    run["tool"] = tool
    run["samples"] = {"before": before, "mid": mid, "after": after}
    agents = tool["agents"]
    mem = mid.get("cgroup_kb", {})
    run["pss_kb"] = mem.get("Pss")
    run["rss_kb"] = mem.get("Rss")
    run["processes_mid"] = mem.get("processes")
    run["pss_per_agent_kb"] = mem["Pss"] / agents if mem else None
    delta = {k: mid["meminfo_kb"][k] - before["meminfo_kb"][k] for k in ("Slab", "KernelStack", "PageTables")}
    run["kernel_delta_kb"] = delta
    run["kernel_per_agent_kb"] = (kernel_kb(mid) - kernel_kb(before)) / agents
    run["listen_overflows"] = after["tcp"]["ListenOverflows"] - before["tcp"]["ListenOverflows"]
    run["loadavg_mid"] = mid["loadavg"]
    with open(out, "w") as f:
        json.dump(run, f, indent=1)
        f.write("\n")


def fmt(values, form):
    return " / ".join(form % v for v in values) if values else "-"


def summary(outdir):
    runs = []
    for path in sorted(glob.glob(os.path.join(outdir, "run-*.json"))):
        with open(path) as f:
            runs.append(json.load(f))
    modes = [m for m in ("waiting", "polling") if any(r["mode"] == m for r in runs)]
    by = {m: [r for r in runs if r["mode"] == m] for m in modes}

    def col(m, get, form):
        values = [get(r) for r in by[m]]
        values = [v for v in values if v is not None]
        return fmt(values, form)

    rows = [
        ("agents", lambda r: r["tool"]["agents"], "%d"),
        ("measured window, s", lambda r: r["tool"]["window_s"], "%.0f"),
        ("requests per agent per minute", lambda r: r["tool"]["polls_per_agent_min"], "%.2f"),
        ("calls made", lambda r: r["tool"]["calls"], "%d"),
        ("delivered once, to their agent, whole", lambda r: r["tool"]["delivered"] - r["tool"]["duplicated"], "%d"),
        ("lost / duplicated / wrong", lambda r: None, ""),
        ("call to answer p50, ms", lambda r: r["tool"]["latency_ms"]["p50"], "%.1f"),
        ("call to answer p99, ms", lambda r: r["tool"]["latency_ms"]["p99"], "%.1f"),
        ("call to answer max, ms", lambda r: r["tool"]["latency_ms"]["max"], "%.1f"),
        ("daemon CPU over the window, s", lambda r: r["tool"].get("daemon_cpu_s"), "%.2f"),
        ("daemon CPU per agent-hour, ms", lambda r: r["tool"].get("daemon_cpu_ms_per_agent_hour"), "%.0f"),
        ("daemon processes (mid-run)", lambda r: r["processes_mid"], "%d"),
        ("PSS, daemon + connection processes, MB", lambda r: r["pss_kb"] / 1024, "%.1f"),
        ("PSS per agent, KB", lambda r: r["pss_per_agent_kb"], "%.1f"),
        ("page tables of those processes (VmPTE) per agent, KB",
         lambda r: r["samples"]["mid"]["cgroup_kb"].get("VmPTE", 0) / r["tool"]["agents"], "%.1f"),
        ("kernel memory (Slab+KernelStack+PageTables) per agent, KB",
         lambda r: r["kernel_per_agent_kb"], "%.1f"),
        ("load tool's own CPU, s", lambda r: r["tool"]["tool_cpu_s"], "%.2f"),
        ("load average mid-run (1 min)", lambda r: r["loadavg_mid"][0], "%.2f"),
        ("listen queue overflows", lambda r: r["listen_overflows"], "%d"),
        ("request errors", lambda r: r["tool"]["errors"], "%d"),
    ]
    lines = ["| figure (each round) | " + " | ".join(modes) + " |", "|---|" + "---|" * len(modes)]
    for name, get, form in rows:
        if name.startswith("lost"):
            cells = []
            for m in modes:
                cells.append(" / ".join("%d, %d, %d" % (r["tool"]["lost"] + r["tool"]["undelivered_in_place"],
                                                         r["tool"]["duplicated"], r["tool"]["wrong_notification"])
                                        for r in by[m]))
            lines.append("| %s | %s |" % (name, " | ".join(cells)))
            continue
        lines.append("| %s | %s |" % (name, " | ".join(col(m, get, form) for m in modes)))
    med = ["", "Medians over the rounds:", ""]
    for m in modes:
        rs = by[m]
        med.append("- %s: p99 %.1f ms, %.2f requests per agent per minute, CPU %.0f ms per agent-hour, "
                   "PSS %.1f MB, kernel memory %.1f KB per agent" % (
                       m, median(r["tool"]["latency_ms"]["p99"] for r in rs),
                       median(r["tool"]["polls_per_agent_min"] for r in rs),
                       median(r["tool"].get("daemon_cpu_ms_per_agent_hour", 0) for r in rs),
                       median(r["pss_kb"] for r in rs) / 1024,
                       median(r["kernel_per_agent_kb"] for r in rs)))
    machine = runs[0].get("machine", "") if runs else ""
    return "\n".join(["Machine: " + machine, ""] + lines + med) + "\n"


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "sample":
        print(json.dumps(sample(args[0] if args else None)))
    elif command == "merge":
        loaded = [json.load(open(p)) for p in args[1:5]]
        extra = json.loads(args[5]) if len(args) > 5 else {}
        merge(args[0], *loaded, extra)
    elif command == "summary":
        sys.stdout.write(summary(args[0]))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
