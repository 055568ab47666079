#!/usr/bin/env python3
"""Load and fault tests through the real daemon, loopback only, bounded in
count and time. Prints every figure; exits 1 when anything failed, including
any sanitizer report from the daemon's processes.

    load.py DAEMON_BINARY
"""

import os
import shutil
import sys
import tempfile
import time
import traceback

# No __pycache__ left in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import exactly_once  # noqa: E402
import faults  # noqa: E402
import lifecycle  # noqa: E402
import traffic  # noqa: E402
import zez_harness as h  # noqa: E402

CLIENTS = 64
ROUNDS = 320  # per client: 20,480 rounds, a fifth of them two requests
FORK_LIMIT = 4
RSS_SLACK_KB = 256
STRESS_SECONDS = 10


def settle(daemon):
    """Waits for the connection processes to end; fails on a zombie."""
    gone = faults.wait_for(lambda: not daemon.children(), 30)
    zombies = [pid for pid, state in daemon.children() if state == "Z"]
    assert not zombies, "zombie children: %s" % zombies
    assert gone is not None, "connection processes still running: %s" % daemon.children()


def resources(daemon):
    return daemon.descriptor_count(), daemon.resident_kb()


def check_resources(daemon, before, when):
    settle(daemon)
    fds, rss = resources(daemon)
    assert fds == before[0], "%s: %d open descriptors, %d before" % (when, fds, before[0])
    assert rss <= before[1] + RSS_SLACK_KB, "%s: resident %d kB, %d kB before" % (when, rss, before[1])
    return {"fds": "%d -> %d" % (before[0], fds), "rss_kb": "%d -> %d" % (before[1], rss)}


def mixed_load(daemon, before):
    tally, seconds = traffic.run_mixed(daemon, CLIENTS, ROUNDS, seed=7, deadline=time.monotonic() + 150)
    figures = {"clients": CLIENTS, "requests": tally.requests, "errors": tally.errors,
               "seconds": round(seconds, 1), "per_second": int(tally.requests / seconds),
               "slowest_s": round(tally.slowest, 3)}
    figures.update(check_resources(daemon, before, "after the load"))
    assert tally.errors == 0, "%d errors, first ones: %s" % (tally.errors, tally.samples)
    # How many fit in the time is a figure, not a verdict.
    assert tally.requests > 0, "no request was made"
    return figures


def delivered_exactly_once(counts):
    assert not counts.wrong, "%d wrong answers, e.g. %s" % (counts.wrong, counts.wrong_samples)
    assert not counts.failed_polls, "%d polls failed" % counts.failed_polls
    assert not counts.duplicated, "%d notifications delivered more than once" % counts.duplicated
    assert not counts.lost, "%d notifications never delivered" % counts.lost
    assert not counts.stranded, "%d claims left behind" % counts.stranded
    return counts.figures()


def notification_integrity(daemon):
    """Many users, each notification checked whole."""
    counts = exactly_once.stress(daemon.tree.profiles, [(h.HOST, daemon.port)], users=200, writers=8, pollers=32,
                                 seconds=120, count=2000)
    return delivered_exactly_once(counts)


def exactly_once_few_users(daemons, waiting=0):
    """Many overlapping polls of few users, through every daemon given;
    `waiting` of them wait for a notification to come."""
    counts = exactly_once.stress(daemons[0].tree.profiles, [(h.HOST, d.port) for d in daemons], users=4, pollers=12,
                                 seconds=STRESS_SECONDS, waiting=waiting)
    return delivered_exactly_once(counts)


class Run:
    def __init__(self):
        self.failed = []

    def skip(self, name, reason):
        """A step this machine cannot run; under CI (CI=true), which runs
        every step, a failure."""
        if os.environ.get("CI") == "true":
            self.failed.append(name)
        print("%s %s: %s" % ("FAIL" if os.environ.get("CI") == "true" else "SKIP", name, reason), flush=True)

    def step(self, name, action, *args):
        started = time.monotonic()
        try:
            figures = action(*args)
        except Exception as error:  # a failed step is reported; the others still run
            self.failed.append(name)
            print("FAIL %s (%.1f s): %s" % (name, time.monotonic() - started, error), flush=True)
            if not isinstance(error, AssertionError):
                traceback.print_exc()
            return None
        print("ok   %s (%.1f s): %s" % (name, time.monotonic() - started,
                                        ", ".join("%s=%s" % item for item in figures.items())), flush=True)
        return figures


def unexpected_log_lines(tree, allowed):
    expected = {"ZEZ-Iredid is started", "", "DAEMON EXITED", "ZEZ-Iredid: Got TERM signal over TCP"} | allowed
    return [line for line in tree.log().split("\n") if line not in expected]


def main(binary):
    h.raise_descriptor_limit()
    run = Run()
    trees, daemons = [], []  # trees: (tree, log lines allowed beyond the usual)
    shared_profiles = tempfile.mkdtemp(prefix="zez-profiles-")
    try:
        missing = lifecycle.why_no_fork_user()
        if missing:
            run.skip("start as an unprivileged user, fork failure", missing)
        else:
            fork_tree = h.CrmTree()
            trees.append((fork_tree, {lifecycle.FORK_FAILED}))
            # Its limit counts the tasks the user runs already too: they are
            # let be, so that the daemon has FORK_LIMIT to itself.
            fork_daemon = h.Daemon(binary, fork_tree, user=lifecycle.FORK_USER,
                                   nproc=FORK_LIMIT + lifecycle.tasks_of())
            daemons.append(fork_daemon)
            if run.step("start as an unprivileged user", lambda: {"pid": fork_daemon.start().pid}):
                run.step("fork failure", lifecycle.fork_failure, fork_daemon, FORK_LIMIT)
                fork_daemon.signal_stop()  # its 10-second wait overlaps the load

        limited_tree = h.CrmTree()
        trees.append((limited_tree, {lifecycle.ACCEPT_FAILED}))
        limited = h.Daemon(binary, limited_tree)
        daemons.append(limited)
        limited.start()
        run.step("descriptor limit", lifecycle.descriptor_limit, limited)

        pair = []
        for _ in range(2):
            trees.append((h.CrmTree(profiles_dir=shared_profiles), set()))
            pair.append(h.Daemon(binary, trees[-1][0]))
            daemons.append(pair[-1])
        if run.step("start two daemons sharing profiles", lambda: {"pids": [d.start().pid for d in pair]}):
            run.step("exactly once, two daemons", exactly_once_few_users, pair)
            run.step("exactly once, two daemons, waiting and plain polls", exactly_once_few_users, pair, 8)
            for paired in pair:
                paired.signal_stop()

        tree = h.CrmTree()
        trees.append((tree, set()))
        daemon = h.Daemon(binary, tree)
        daemons.append(daemon)
        daemon.start()
        for _ in range(50):
            daemon.request(b"SELFTEST")
        settle(daemon)
        before = resources(daemon)
        run.step("mixed load", mixed_load, daemon, before)
        run.step("exactly once, one daemon", exactly_once_few_users, [daemon])
        run.step("exactly once, one daemon, waiting polls only", exactly_once_few_users, [daemon], 12)
        run.step("notification integrity", notification_integrity, daemon)
        run.step("polls killed at random", exactly_once.killed_polls, daemon)
        run.step("silent connections", faults.silent_connections, daemon)
        run.step("misbehaving clients", faults.misbehaving_clients, daemon)
        run.step("clients that never read", faults.stalled_readers, daemon)
        run.step("resources after the faults", check_resources, daemon, before, "after the faults")
        run.step("SIGTERM under load", lifecycle.stop_under_load, daemon)
    finally:
        for daemon in daemons:
            if daemon.pid is not None and not daemon.wait_gone(25):
                daemon.kill()
                run.failed.append("daemon %d did not exit" % daemon.pid)
        for daemon in daemons:
            for name, text in daemon.sanitizer_reports():
                run.failed.append("sanitizer report " + name)
                print("== sanitizer report %s\n%s" % (name, text), flush=True)
        for tree, allowed in trees:
            strange = unexpected_log_lines(tree, allowed)
            if strange:
                run.failed.append("unexpected log lines")
                print("unexpected log lines in %s: %s" % (tree.log_path, strange[:10]), flush=True)
            tree.remove()
        shutil.rmtree(shared_profiles, ignore_errors=True)
    if run.failed:
        print("FAILED: " + "; ".join(run.failed))
        return 1
    print("all load and fault checks passed")
    return 0


if __name__ == "__main__":
    h.run_script(main)
