#!/usr/bin/env python3
"""Figures and goals for bench/flood.sh.

    flood_report.py run DIR NAME EXTRA_JSON   DIR/run-NAME.json from what the
        round NAME left in DIR (NAME-agents.json, NAME-polls.tsv,
        NAME-flood.json, NAME-samples.tsv, NAME-processes.tsv, NAME-before.json
        and NAME-after.json (the host's TCP counters) and, where it was taken,
        NAME-memory.json) and EXTRA_JSON (label, round, binary, caps,
        machine); prints the round's figures; exits 1 when a call was lost,
        duplicated or wrong, an answer was wrong, or a notification was left
    flood_report.py summary DIR               summary.md from DIR/run-*.json

The agents' polls are put in a phase by when they began: before the flood's
first query, during the flood (until its client closed everything), after.
A poll that failed counts as slower than any answered one in the phase's
percentiles: it was not answered at all.
"""
import bisect
import glob
import json
import math
import os
import sys

GOAL_P99_MS = 100.0
GOAL_RELEASE_S = 60.0
# A process seen alive this long is held: a plain poll's lives for
# milliseconds here, a waiting query's until it is answered or its client goes.
HELD_S = 2.0
PHASES = ("before", "during", "after")


def read_tsv(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f if line.strip()]


def percentile(sorted_values, p):
    """The nearest rank, as the load tools take it."""
    if not sorted_values:
        return None
    return sorted_values[int(p * (len(sorted_values) - 1) + 0.5)]


def phase_of(started, flood):
    if started < flood["flood_started"]:
        return "before"
    return "during" if started < flood["flood_closed"] else "after"


def poll_phases(polls, flood):
    by = {p: {"polls": 0, "failed": {}, "ms": []} for p in PHASES}
    for poll in polls:
        phase = by[phase_of(float(poll["started"]), flood)]
        phase["polls"] += 1
        arrived = float(poll["arrived"])
        if poll["outcome"] in ("zero", "call") and arrived > 0:
            phase["ms"].append((arrived - float(poll["started"])) * 1000)
        else:
            phase["failed"][poll["outcome"]] = phase["failed"].get(poll["outcome"], 0) + 1
            phase["ms"].append(math.inf)
    for phase in by.values():
        ms = sorted(phase.pop("ms"))
        phase["p50_ms"], phase["p99_ms"] = percentile(ms, 0.50), percentile(ms, 0.99)
        phase["max_ms"] = ms[-1] if ms else None
    return by


def in_flight(intervals):
    """A function of t: how many of the (start, end) intervals hold t."""
    starts = sorted(s for s, _ in intervals)
    ends = sorted(e for _, e in intervals)
    return lambda t: bisect.bisect_right(starts, t) - bisect.bisect_left(ends, t)


def process_bound(samples, lives, caps):
    """Each count of the daemon's processes, split into those it holds (seen
    alive HELD_S or more: the daemon itself and the waiting queries) and the
    others (plain polls passing through); the goal is that the held ones
    never outnumber the daemon and its cap on waits in total."""
    held = in_flight([(float(p["first"]), float(p["last"])) for p in lives
                      if float(p["last"]) - float(p["first"]) >= HELD_S])
    worst = {"held": 0, "others": 0, "bound": 1 + caps["in_total"]}
    for sample in samples:
        t, count = float(sample["t"]), int(sample["processes"])
        worst["held"] = max(worst["held"], held(t))
        worst["others"] = max(worst["others"], count - held(t))
    return worst


def run(outdir, name, extra):
    def path(suffix):
        return os.path.join(outdir, "%s-%s" % (name, suffix))

    with open(path("agents.json")) as f:
        agents = json.load(f)
    with open(path("flood.json")) as f:
        flood = json.load(f)
    polls = read_tsv(path("polls.tsv"))
    record = dict(extra)
    record.update(agents=agents, flood=flood, phases=poll_phases(polls, flood))
    record["processes"] = process_bound(read_tsv(path("samples.tsv")), read_tsv(path("processes.tsv")), extra["caps"])
    with open(path("before.json")) as f, open(path("after.json")) as g:
        before, after = json.load(f)["tcp"], json.load(g)["tcp"]
    record["listen_overflows"] = after["ListenOverflows"] - before["ListenOverflows"]
    if os.path.exists(path("memory.json")):
        with open(path("memory.json")) as f:
            record["memory"] = json.load(f).get("cgroup_kb")
    p99 = record["phases"]["during"]["p99_ms"]
    record["goals"] = {
        "p99": p99 is not None and p99 <= GOAL_P99_MS,
        "processes": record["processes"]["held"] <= record["processes"]["bound"],
        "released": 0 <= flood["released_s"] <= GOAL_RELEASE_S,
    }
    record["broken"] = broken(record)
    with open(os.path.join(outdir, "run-%s.json" % name), "w") as f:
        json.dump(record, f, indent=1)
        f.write("\n")
    return record


def broken(record):
    """What fails the run: never a timing, only a wrong, lost or duplicated
    answer, or a tool that could not run."""
    a, f = record["agents"], record["flood"]
    faults = []
    if a["lost"] or a["undelivered_in_place"]:
        faults.append("%d call(s) lost" % (a["lost"] + a["undelivered_in_place"]))
    if a["duplicated"]:
        faults.append("%d call(s) duplicated" % a["duplicated"])
    if a["wrong"] or a["wrong_notification"] or a["foreign_notification"]:
        faults.append("%d wrong answer(s) to the agents" % a["wrong"])
    if f["wrong"]:
        faults.append("%d wrong answer(s) to the flood" % f["wrong"])
    if record.get("files_left"):
        faults.append("%d notification file(s) left" % record["files_left"])
    if record.get("tool_status", 0) > 1:
        faults.append("a load tool could not run")
    return faults


def ms(value):
    if value is None:
        return "-"
    return "failed" if math.isinf(value) else "%.1f" % value


def yes(met):
    return "met" if met else "NOT met"


def latency(phase):
    """A table cell: the phase's poll count, p50 / p99 / max."""
    return lambda r: "%d: %s" % (r["phases"][phase]["polls"],
                                 " / ".join(ms(r["phases"][phase][k]) for k in ("p50_ms", "p99_ms", "max_ms")))


ROWS = [
    ("daemon", lambda r: r["label"]),
    ("caps on waits: per user id / in total (as set)",
     lambda r: "%d / %d" % (r["caps"]["per_user"], r["caps"]["in_total"])),
    ("flood: queries opened (s to open them); their users' directories",
     lambda r: "%d (%.2f); %s" % (r["flood"]["queries"], r["flood"]["opening_s"],
                                  "made" if r.get("flood_dirs") else "none")),
    ("flood: held at its close / still being resent then / answered at once / failed",
     lambda r: "%d / %d / %d / %d" % (r["flood"]["held_at_close"], r["flood"]["resent_at_close"],
                                      r["flood"]["answered_at_once"], r["flood"]["failed"])),
    ("listen queue overflows (the host's, over the flood)", lambda r: "%d" % r["listen_overflows"]),
] + [("agents' polls %s the flood: count, p50 / p99 / max ms" % p, latency(p)) for p in PHASES] + [
    ("agents' polls failed (before, during, after)",
     lambda r: ", ".join(" ".join("%s %d" % kv for kv in sorted(r["phases"][p]["failed"].items())) or "0"
                         for p in PHASES)),
    ("daemon's CPU from the flood's first query to its close, s",
     lambda r: "%.2f" % r["flood"]["daemon_cpu_s"] if r["flood"].get("daemon_cpu_s", -1) >= 0 else "-"),
    ("daemon processes: idle / most",
     lambda r: "%d / %d" % (r["flood"]["idle_processes"], r["flood"]["processes_max"])),
    ("most held at once (alive 2 s or more), against 1 + the cap in total",
     lambda r: "%d against %d" % (r["processes"]["held"], r["processes"]["bound"])),
    ("most others at once (plain polls passing through)", lambda r: "%d" % r["processes"]["others"]),
    ("back to idle after the flood's close, s",
     lambda r: "%.1f" % r["flood"]["released_s"] if r["flood"]["released_s"] >= 0 else "not seen"),
    ("PSS of the daemon's processes mid-flood, MB (processes)",
     lambda r: "%.1f (%d)" % (r["memory"]["Pss"] / 1024, r["memory"]["processes"]) if r.get("memory") else "-"),
    ("calls made / delivered once, whole, to their agent",
     lambda r: "%d / %d" % (r["agents"]["calls"], r["agents"]["delivered"] - r["agents"]["duplicated"])),
    ("calls lost / duplicated / wrong",
     lambda r: "%d / %d / %d" % (r["agents"]["lost"] + r["agents"]["undelivered_in_place"], r["agents"]["duplicated"],
                                 r["agents"]["wrong_notification"])),
    ("goal: agents' p99 during the flood <= 100 ms", lambda r: yes(r["goals"]["p99"])),
    ("goal: processes <= caps + plain polls in flight", lambda r: yes(r["goals"]["processes"])),
    ("goal: back to idle within 60 s of the flood's close", lambda r: yes(r["goals"]["released"])),
]


def table(runs):
    names = ["%s, round %d" % (r["label"], r["round"]) for r in runs]
    lines = ["| | " + " | ".join(names) + " |", "|---|" + "---|" * len(runs)]
    for title, cell in ROWS:
        lines.append("| %s | %s |" % (title, " | ".join(cell(r) for r in runs)))
    return "\n".join(lines)


def summary(outdir):
    runs = []
    for path in sorted(glob.glob(os.path.join(outdir, "run-*.json"))):
        with open(path) as f:
            runs.append(json.load(f))
    runs.sort(key=lambda r: (r.get("started", 0), r["round"]))
    machine = runs[0].get("machine", "") if runs else ""
    return "Machine: %s\n\n%s\n" % (machine, table(runs))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "run":
        record = run(args[0], args[1], json.loads(args[2]))
        print(table([record]))
        for fault in record["broken"]:
            print("FAULT: " + fault)
        sys.exit(1 if record["broken"] else 0)
    elif command == "summary":
        sys.stdout.write(summary(args[0]))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
