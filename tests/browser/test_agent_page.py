#!/usr/bin/env python3
"""The agent page of the example CRM in headless Chromium, for one way of
reaching the daemon:

    test_agent_page.py DAEMON_BINARY proxy|direct [--not-waiting] [--no-locks] [--screenshot PNG]
    test_agent_page.py DAEMON_BINARY proxy|direct --measure CALLS [--poll wait|plain] [--out JSON]

'proxy' serves the site over HTTPS through nginx with the shipped /cti/
snippet (same origin); 'direct' serves it over HTTP and the page loads the
daemon's answers as scripts from the daemon's port (another origin). Calls
are made by the example CRM's writer. The first form plays the agent's
scenario (agent_page.mjs) and fails on any wrong outcome; --measure makes
CALLS calls and prints the call-to-screen figures instead.

--poll: whether the page's polls wait for a call (the client script's
default) or poll once a second without waiting (the page's wait=0).
--not-waiting: a relay between the pages (or nginx) and the daemon drops
the wait= field, so the daemon answers every poll at once, as one too old to
wait would; the page must fall back to its one-second beat by itself, and
wait again once the relay lets the field through.
--no-locks: the pages have no Web Locks API, as in a browser without it (or
on a plain-HTTP page of another host than localhost): every tab of the agent
polls for itself, and a call still shows in each.

With CI=true a missing program (php, nginx, php-fpm, node, chromium) is a failure.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import crm_site  # noqa: E402
import zez_harness as h  # noqa: E402
from wait_stripper import WaitStripper  # noqa: E402

USER = "17"


def missing_programs(way):
    needed = ["node", os.environ.get("CHROMIUM", "chromium")]
    missing = crm_site.missing_programs(https=way == "proxy")
    missing += [program for program in needed if shutil.which(program) is None]
    if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
        missing.append("playwright-core (npm ci --prefix tests/browser)")
    return missing


def run_driver(site, args, relay_switch):
    config = {
        "mode": "measure" if args.measure else "test",
        "calls": args.measure,
        "poll": args.poll,
        "relaySwitch": relay_switch,
        "webLocks": not args.no_locks,
        "pageUrl": site.page_url(USER, args.way) + ("&wait=0" if args.poll == "plain" else ""),
        "user": USER,
        "call": site.call_command(),
        "env": {"CRM_ROOT": site.tree.root},
        "userTmpDir": site.tree.path("profiles", "user" + USER, "tmp"),
        "screenshot": args.screenshot,
        "daemonPid": site.daemon.pid,
    }
    # Bounded: a hung browser must not hold CI. SIGTERM first: the driver
    # then closes Chromium, which runs in a process group of its own.
    limit = 180 + 3 * (args.measure or 0)
    driver = subprocess.Popen(["node", os.path.join(HERE, "agent_page.mjs"), json.dumps(config)],
                              cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = driver.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        driver.terminate()
        try:
            out, err = driver.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            driver.kill()
            out, err = driver.communicate()
        err += "\nthe driver was stopped after %d s" % limit
    sys.stderr.write(err)
    return driver.returncode if driver.returncode >= 0 else 1, out.strip()


def hold_agents(count, port, tree_root, seconds):
    """Other agents (users 1001 on) waiting on the daemon while the page is
    measured, held by the benchmark's load tool; returned once all of them
    wait. The page's own user is outside their range."""
    holder = subprocess.Popen(["bash", os.path.join(HERE, "..", "..", "bench", "agents.sh"), "--hold", str(count),
                               "--port", str(port), "--tree", tree_root, "--seconds", str(seconds)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
    for line in holder.stderr:
        sys.stderr.write(line)
        if "agents waiting" in line:
            return holder
    holder.wait()
    raise RuntimeError("the other agents never all waited")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("way", choices=("proxy", "direct"))
    parser.add_argument("--screenshot")
    parser.add_argument("--measure", type=int, default=0)
    parser.add_argument("--poll", choices=("wait", "plain"), default="wait")
    parser.add_argument("--not-waiting", action="store_true")
    parser.add_argument("--no-locks", action="store_true")
    parser.add_argument("--agents", type=int, default=0,
                        help="with --measure: this many other agents wait on the daemon meanwhile (bench/agents.sh --hold)")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.not_waiting and (args.measure or args.poll == "plain"):
        parser.error("--not-waiting is a scenario of waiting polls")
    if args.no_locks and args.measure:
        parser.error("--no-locks is a scenario of two tabs, not a measure")
    if args.agents and not args.measure:
        parser.error("--agents is for --measure")

    missing = missing_programs(args.way)
    if missing:
        print("missing: " + ", ".join(missing))
        return 1 if os.environ.get("CI") == "true" else 77

    tree = h.CrmTree(template=crm_site.example_template())
    os.makedirs(tree.path("profiles", "user" + USER, "tmp"))
    daemon = h.Daemon(args.binary, tree)
    relay = None
    others = None
    failures = []
    try:
        daemon.start()
        if args.agents:
            others = hold_agents(args.agents, daemon.port, tree.root, seconds=120 + 3 * args.measure)
        if args.not_waiting:
            relay = WaitStripper(daemon.port, tree.path("relay-strips-wait"))
        site = crm_site.CrmSite(tree, daemon, cti_port=relay.port if relay else None)
        with site.start(https=args.way == "proxy"):
            status, result = run_driver(site, args, relay.switch_path if relay else None)
        if relay and status == 0 and relay.stripped == 0:
            failures.append("the relay had no wait= field to drop: the page never asked to wait")
        if status != 0:
            failures.append("the agent page scenario failed (status %d)" % status)
        else:
            if args.measure:
                # Which figures these are travels with them.
                result = json.dumps(dict(json.loads(result), way=args.way, poll=args.poll))
            print("%s, %s polls%s%s: %s" % (args.way, args.poll, " (daemon not waiting)" if relay else "",
                                            " (no Web Locks)" if args.no_locks else "", result))
            if args.out:
                with open(args.out, "w") as out:
                    out.write(result + "\n")
    finally:
        if relay:
            relay.close()
        if others:
            os.killpg(others.pid, signal.SIGTERM)  # the script and its load tool
            others.wait(timeout=30)
        daemon.stop()
        log = tree.log()
        reports = daemon.sanitizer_reports()
        tree.remove()
    if reports:
        failures.append("sanitizer reports:\n" + "\n".join(text for _, text in reports))
    if "ERROR" in log:
        failures.append("the daemon logged an error:\n" + log)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
