#!/usr/bin/env python3
"""Turns one benchmark run (results.tsv, memory.tsv) into summary.md on
stdout and the plot's data files. Figures are medians over the rounds;
ratios are medians of the per-round ratios, since the rounds interleave
the servers and so share whatever else the machine was doing."""
import csv
import os
import sys
from collections import defaultdict
from statistics import median

MAIN = ["floor-static", "floor-dynamic", "daemon", "nginx-static", "nginx-php"]
WORKLOADS = {"zero": '"no notification" poll (answer 0)',
             "note": "notification poll, file present (delivered and deleted)",
             "template": "template query (1 KB template)"}
LEVELS = [1, 8, 64]


def load(out):
    cells = defaultdict(dict)  # (server, workload, c) -> round -> row
    with open(os.path.join(out, "results.tsv")) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            key = (row["server"], row["workload"], int(row["c"]))
            cells[key][int(row["round"])] = {k: float(v or 0) for k, v in row.items()
                                             if k not in ("server", "workload")}
    return cells


def med(cells, key, field):
    rows = cells.get(key)
    return median(r[field] for r in rows.values()) if rows else None


def ratio(cells, a, b, field="rps"):
    """Median over rounds of a's figure over b's, where both ran."""
    ra, rb = cells.get(a, {}), cells.get(b, {})
    pairs = [ra[r][field] / rb[r][field] for r in ra if r in rb and rb[r][field]]
    return median(pairs) if pairs else None


def fmt(x, digits=2):
    return "-" if x is None else ("%.*fx" % (digits, x))


def main_table(cells, servers):
    lines = []
    for w, title in WORKLOADS.items():
        lines += ["", "**%s**: requests/s (p99 latency, ms)" % title, "",
                  "| server | " + " | ".join("c=%d" % c for c in LEVELS) + " |",
                  "|---|" + "---|" * len(LEVELS)]
        for s in servers:
            row = []
            for c in LEVELS:
                rps, p99 = med(cells, (s, w, c), "rps"), med(cells, (s, w, c), "p99_us")
                row.append("-" if rps is None else "%.0f (%.1f)" % (rps, p99 / 1000))
            if any(x != "-" for x in row):
                lines.append("| %s | %s |" % (s, " | ".join(row)))
    return lines


def ratio_table(cells, servers, builds):
    lines = ["", "**Ratios** (medians of per-round ratios)", "",
             "| ratio | " + " | ".join("c=%d" % c for c in LEVELS) + " |",
             "|---|" + "---|" * len(LEVELS)]
    rows = [(b, "floor-static", w, "rps") for w in WORKLOADS for b in builds]
    rows += [(s, "floor-static", "zero", "rps") for s in servers if s not in builds and s != "floor-static"]
    rows += [("daemon", "floor-dynamic", "zero", "rps"), ("daemon", "nginx-php", "zero", "rps"),
             ("daemon", "nginx-static", "zero", "rps")]
    rows += [(b, "floor-static", "zero", "p99_us") for b in builds]
    for a, b, w, field in rows:
        vals = [ratio(cells, (a, w, c), (b, w, c), field) for c in LEVELS]
        if any(v is not None for v in vals):
            what = "req/s" if field == "rps" else "p99"
            lines.append("| %s / %s, %s %s | %s |" % (a, b, w, what, " | ".join(fmt(v) for v in vals)))
    return lines


SIZES = [("", "1 KB"), ("-64k", "64 KB"), ("-1m", "1 MB")]
NGINX = {"": "nginx-static", "-64k": "nginx-64k", "-1m": "nginx-1m"}


def template_table(cells, builds):
    """The template query by size (c=8): each build against its own 1 KB
    rate and against nginx serving the same rendered bytes as a file."""
    lines = ["", "**Template query by size** (c=8; requests/s (p99 ms); ratios are medians of per-round ratios)",
             "", "| build | template | requests/s | vs its 1 KB | nginx, same bytes | vs nginx |"
             + "".join(" vs %s |" % b for b in builds[1:]),
             "|---|---|---|---|---|---|" + "---|" * len(builds[1:])]
    for b in builds:
        for suffix, label in SIZES:
            key, own, peer = (b + suffix, "template", 8), (b, "template", 8), (NGINX[suffix], "template", 8)
            rps = med(cells, key, "rps")
            if rps is None:
                continue
            nginx = med(cells, peer, "rps")
            row = "| %s | %s | %.0f (%.1f) | %s | %s | %s |" % (
                b, label, rps, med(cells, key, "p99_us") / 1000, fmt(ratio(cells, key, own)),
                "-" if nginx is None else "%.0f" % nginx, fmt(ratio(cells, key, peer)))
            for other in builds[1:]:
                row += " %s |" % fmt(ratio(cells, key, (other + suffix, "template", 8)))
            lines.append(row)
    return lines


def growth_table(cells, builds):
    lines = ["", "**Cost growth** (c=8; medians; ratio to the first line of each group)", "",
             "| daemon | workload | requests/s | p99 ms | ratio |", "|---|---|---|---|---|"]
    groups = [[("users10", "zero", "10 user directories"), ("users10k", "zero", "10,000 user directories")]]
    groups += [[(b + suffix, "zero", "%s, %s template" % (b, label)) for suffix, label in SIZES] for b in builds]
    for group in groups:
        base = (group[0][0], group[0][1], 8)
        for s, w, label in group:
            key = (s, w, 8)
            rps = med(cells, key, "rps")
            if rps is None:
                continue
            lines.append("| %s | %s | %.0f | %.1f | %s |" % (
                label, w, rps, med(cells, key, "p99_us") / 1000, fmt(ratio(cells, key, base))))
    return lines


def memory_table(out):
    path = os.path.join(out, "memory.tsv")
    if not os.path.exists(path):
        return []
    lines = ["", "**Memory**", "", "| what | RSS KiB | PSS KiB | mappings | processes |",
             "|---|---|---|---|---|"]
    with open(path) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            lines.append("| %s | %s | %s | %s | %s |" % (row["what"], row["rss_kb"], row["pss_kb"],
                                                       row["mappings"], row["processes"]))
    return lines


def errors(cells):
    total = sum(int(r["errors"]) for rows in cells.values() for r in rows.values())
    bad = sorted("%s %s c=%d" % k for k, rows in cells.items() if any(r["errors"] for r in rows.values()))
    return ["", "Failed requests in the whole run: %d%s" % (total, (" (" + ", ".join(bad) + ")") if bad else "")]


def plot_data(cells, out, servers):
    os.makedirs(os.path.join(out, "plot"), exist_ok=True)
    for w in WORKLOADS:
        for s in servers:
            with open(os.path.join(out, "plot", "%s-%s.dat" % (w, s)), "w") as f:
                for c in LEVELS:
                    rps, p99 = med(cells, (s, w, c), "rps"), med(cells, (s, w, c), "p99_us")
                    if rps is not None:
                        f.write("%d %.0f %.3f\n" % (c, rps, p99 / 1000))


def main():
    out = sys.argv[1]
    cells = load(out)
    rounds = max((r for rows in cells.values() for r in rows), default=0)
    # Other builds of the daemon (--variant) run the daemon's cells under their own names.
    variants = sorted({s for s, w, c in cells if w == "zero" and c == 1} - set(MAIN))
    builds = ["daemon"] + variants
    present = [s for s in MAIN if any(k[0] == s for k in cells)]
    servers = present[:present.index("daemon") + 1] + variants + present[present.index("daemon") + 1:]
    lines = ["Rounds: %d; every cell is one closed-loop run of c connections." % rounds]
    lines += main_table(cells, servers) + ratio_table(cells, servers, builds)
    lines += template_table(cells, builds) + growth_table(cells, builds) + memory_table(out) + errors(cells)
    print("\n".join(lines))
    plot_data(cells, out, [s for s in servers if s in MAIN])


if __name__ == "__main__":
    main()
