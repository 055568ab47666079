#!/usr/bin/env python3
"""The agent page of the example CRM in headless Chromium, for one way of
reaching the daemon:

    test_agent_page.py DAEMON_BINARY proxy|direct [--not-waiting] [--no-locks] [--sip] [--screenshot PNG]
                                                  [--poll wait|plain]

'proxy' serves the site over HTTPS through nginx with the shipped /cti/
snippet (same origin); 'direct' serves it over HTTP and the page loads the
daemon's answers as scripts from the daemon's port (another origin). Calls
are made by the example CRM's writer. The agent's scenario (agent_page.mjs)
is played, and any wrong outcome fails the test.

--poll: whether the page's polls wait for a call (the client script's
default) or poll once a second without waiting (the page's wait=0).
--not-waiting: a relay between the pages (or nginx) and the daemon drops
the wait= field, so the daemon answers every poll at once, as one too old to
wait would; the page must fall back to its one-second beat by itself, and
wait again once the relay lets the field through.
--no-locks: the pages have no Web Locks API, as in a browser without it (or
on a plain-HTTP page of another host than localhost): every tab of the agent
polls for itself, and a call still shows in each.
--sip: calls come from the phone system: SIP INVITEs sent to Kamailio on
loopback, with the shipped snippet asking the CRM's call hook (extension 201
is the agent's). The scenario is the phone system's (an INVITE to the agent,
one to an extension of nobody's, a retransmitted one) and that of calls that
rang while no page was open, on agents' PCs whose clocks are wrong.

With CI=true a missing program (php, nginx, php-fpm, node, chromium,
kamailio) is a failure.
"""

import argparse
import contextlib
import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import agent_page  # noqa: E402
import crm_site  # noqa: E402
from wait_stripper import WaitStripper  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("way", choices=("proxy", "direct"))
    parser.add_argument("--screenshot")
    parser.add_argument("--poll", choices=("wait", "plain"), default="wait")
    parser.add_argument("--not-waiting", action="store_true")
    parser.add_argument("--no-locks", action="store_true")
    parser.add_argument("--sip", action="store_true")
    args = parser.parse_args()
    if args.not_waiting and args.poll == "plain":
        parser.error("--not-waiting is a scenario of waiting polls")
    if args.sip and (args.not_waiting or args.no_locks or args.poll == "plain"):
        parser.error("--sip is a scenario of waiting polls")

    missing = agent_page.missing_programs(args.way, with_sip=args.sip)
    if missing:
        print("missing: " + ", ".join(missing))
        return 1 if os.environ.get("CI") == "true" else 77

    failures = []
    with agent_page.page_daemon(args.binary, failures, with_sip=args.sip) as daemon:
        relay = WaitStripper(daemon.port, daemon.tree.path("relay-strips-wait")) if args.not_waiting else None
        try:
            site = crm_site.CrmSite(daemon.tree, daemon, cti_port=relay.port if relay else None)
            with site.start(https=args.way == "proxy"), \
                    agent_page.phone_system(site, failures) if args.sip else contextlib.nullcontext() as kamailio:
                config = dict(agent_page.driver_config(site, args.way, args.poll, kamailio),
                              screenshot=args.screenshot, relaySwitch=relay.switch_path if relay else None,
                              webLocks=not args.no_locks, sipLog=kamailio.log_path if kamailio else None,
                              profilesDir=daemon.tree.profiles)
                # Bounded: a hung browser must not hold CI.
                status, result = agent_page.run_driver(os.path.join(HERE, "agent_page.mjs"), config, 180)
            if relay and status == 0 and relay.stripped == 0:
                failures.append("the relay had no wait= field to drop: the page never asked to wait")
            if status != 0:
                failures.append("the agent page scenario failed (status %d)" % status)
            else:
                print("%s, %s polls%s%s%s: %s" % (args.way, args.poll, " (daemon not waiting)" if relay else "",
                                                  " (no Web Locks)" if args.no_locks else "",
                                                  " (SIP INVITEs)" if args.sip else "", result))
        finally:
            if relay:
                relay.close()
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
