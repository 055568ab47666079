#!/usr/bin/env python3
"""Call to screen for one way of reaching the daemon and one kind of poll:
CALLS calls made by the example CRM's writer, one at a time at random
moments of the poll beat, each timed from its rename to its line on the
agent page in headless Chromium (call_to_screen.mjs):

    call_to_screen.py DAEMON_BINARY proxy|direct [--calls N] [--poll wait|plain]
                                                 [--agents N] [--sip] [--out JSON]

'proxy' serves the site over HTTPS through nginx with the shipped /cti/
snippet; 'direct' serves it over HTTP, the page reaching the daemon's port.
--poll: whether the page's polls wait for a call (the client script's
default) or poll once a second without waiting (the page's wait=0).
--agents: this many other agents wait on the daemon meanwhile, held by
agents.sh --hold (users 1001 on, outside the page's own).
--sip: each call starts as a SIP INVITE sent to Kamailio on loopback, whose
shipped snippet asks the CRM's call hook, which writes the call; it is timed
from the INVITE's sending, with waiting polls only.
Prints the figures, and writes them as JSON to --out.
"""

import argparse
import contextlib
import json
import os
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
import agent_page  # noqa: E402
import crm_site  # noqa: E402


def hold_agents(count, port, tree_root, seconds):
    """Other agents (users 1001 on) waiting on the daemon while the page is
    measured, held by the benchmark's load tool; returned once all of them
    wait. The page's own user is outside their range."""
    holder = subprocess.Popen(["bash", os.path.join(HERE, "agents.sh"), "--hold", str(count),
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
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--poll", choices=("wait", "plain"), default="wait")
    parser.add_argument("--agents", type=int, default=0)
    parser.add_argument("--sip", action="store_true")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.sip and args.poll == "plain":
        parser.error("--sip is a measure of waiting polls")

    missing = agent_page.missing_programs(args.way, with_sip=args.sip)
    if missing:
        print("missing: " + ", ".join(missing))
        return 1

    failures = []
    with agent_page.page_daemon(args.binary, failures, with_sip=args.sip) as daemon:
        others = None
        try:
            if args.agents:
                others = hold_agents(args.agents, daemon.port, daemon.tree.root, seconds=120 + 3 * args.calls)
            site = crm_site.CrmSite(daemon.tree, daemon)
            with site.start(https=args.way == "proxy"), \
                    agent_page.phone_system(site, failures) if args.sip else contextlib.nullcontext() as kamailio:
                config = dict(agent_page.driver_config(site, args.way, args.poll, kamailio), calls=args.calls)
                status, result = agent_page.run_driver(os.path.join(HERE, "call_to_screen.mjs"), config,
                                                       180 + 3 * args.calls)
            if status != 0:
                failures.append("the measurement failed (status %d)" % status)
            else:
                # Which figures these are travels with them.
                result = json.dumps(dict(json.loads(result), way=args.way, poll=args.poll,
                                         start="invite" if args.sip else "rename"))
                print("%s, %s polls%s: %s" % (args.way, args.poll, " (SIP INVITEs)" if args.sip else "", result))
                if args.out:
                    with open(args.out, "w") as out:
                        out.write(result + "\n")
        finally:
            if others:
                os.killpg(others.pid, signal.SIGTERM)  # the script and its load tool
                others.wait(timeout=30)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
