#!/usr/bin/env python3
"""Load and fault tests through the real daemon, loopback only, bounded in
count and time. Prints every figure; exits 1 when anything failed, including
any sanitizer report from the daemon's processes.

    load.py DAEMON_BINARY
"""

import os
import sys
import time
import traceback

# No __pycache__ left in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import faults  # noqa: E402
import integrity  # noqa: E402
import lifecycle  # noqa: E402
import traffic  # noqa: E402
import zez_harness as h  # noqa: E402

CLIENTS = 64
ROUNDS = 320  # per client: 20,480 rounds, a fifth of them two requests
FORK_LIMIT = 4
RSS_SLACK_KB = 256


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
    assert tally.requests >= 20000, "only %d requests" % tally.requests
    return figures


def notification_integrity(daemon):
    ledger = integrity.run_integrity(daemon)
    missing = ledger.written - set(ledger.delivered)
    figures = {"users": 200, "written": len(ledger.written), "delivered": len(ledger.delivered),
               "duplicates": ledger.duplicates, "corrupt": len(ledger.corrupt), "polls": ledger.polls,
               "poll_errors": len(ledger.errors), "seconds": round(ledger.seconds, 1)}
    assert not ledger.errors, "poll errors: %s" % ledger.errors[:5]
    assert not ledger.corrupt, "corrupt notifications: %s" % ledger.corrupt[:10]
    assert not missing, "%d notifications never delivered, e.g. %s" % (len(missing), sorted(missing)[:10])
    assert len(ledger.written) == 2000, "only %d notifications written in time" % len(ledger.written)
    return figures


class Run:
    def __init__(self):
        self.failed = []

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
    trees, daemons = [], []
    try:
        fork_tree = h.CrmTree()
        trees.append(fork_tree)
        fork_daemon = h.Daemon(binary, fork_tree, user=lifecycle.ensure_user(), nproc=FORK_LIMIT)
        daemons.append(fork_daemon)
        if run.step("start as an unprivileged user", lambda: {"pid": fork_daemon.start().pid}):
            run.step("fork failure", lifecycle.fork_failure, fork_daemon, FORK_LIMIT)
            fork_daemon.signal_stop()  # its 10-second wait overlaps the load

        tree = h.CrmTree()
        trees.append(tree)
        daemon = h.Daemon(binary, tree)
        daemons.append(daemon)
        daemon.start()
        for _ in range(50):
            daemon.request(b"SELFTEST")
        settle(daemon)
        before = resources(daemon)
        run.step("mixed load", mixed_load, daemon, before)
        run.step("notification integrity", notification_integrity, daemon)
        run.step("silent connections", faults.silent_connections, daemon)
        run.step("misbehaving clients", faults.misbehaving_clients, daemon)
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
        for tree, allowed in zip(trees, [{lifecycle.FORK_FAILED}, set()]):
            strange = unexpected_log_lines(tree, allowed)
            if strange:
                run.failed.append("unexpected log lines")
                print("unexpected log lines in %s: %s" % (tree.log_path, strange[:10]), flush=True)
            tree.remove()
    if run.failed:
        print("FAILED: " + "; ".join(run.failed))
        return 1
    print("all load and fault checks passed")
    return 0


if __name__ == "__main__":
    h.run_script(main)
