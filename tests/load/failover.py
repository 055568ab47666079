#!/usr/bin/env python3
"""Two daemons behind HAProxy, started from the shipped configuration, with
one profiles directory between them. Pollers go through the balancer while
writers hand out numbered notifications, and the daemons are stopped,
killed and restarted under them. Every notification must arrive exactly
once and whole; polls that fail in a failover are counted and printed, as
is how long the balancer took to take a dead daemon out, never judged.

    failover.py DAEMON_BINARY
"""

import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import balancer as lb  # noqa: E402
import integrity  # noqa: E402
import zez_harness as h  # noqa: E402

USERS = 4
POLLERS = 12
TRAFFIC_BEFORE_EVENT = 2.0
DRAIN_LIMIT = 30.0
# Generous bounds on what must happen at all; the times are printed.
STATE_LIMIT = 30.0
STOP_LIMIT = 25.0


class Ledger(integrity.Ledger):
    """What was written and delivered, and the polls that failed (no answer
    at all: a failover) apart from those answered with something broken."""

    def __init__(self):
        super().__init__()
        self.failed = 0
        self.partial = []


def writer(profiles, user, ledger, stop):
    """The CRM's side for one user: the next notification, written under a
    temporary name and renamed into place, as soon as the last is gone."""
    final = os.path.join(profiles, "user%d" % user, "tmp", "incoming_call")
    sequence = 0
    while not stop.is_set():
        if os.path.exists(final):
            time.sleep(0.001)
            continue
        with ledger.lock:
            ledger.written.add((user, sequence))
        with open(final + ".new", "wb") as note:
            note.write(integrity.content_for(user, sequence))
        os.rename(final + ".new", final)
        sequence += 1


def poller(port, seed, ledger, stop):
    rng = random.Random(seed)
    while not stop.is_set():
        user = rng.randrange(USERS)
        try:
            answer = h.exchange(port, h.notification_query(b"%d" % user))
        except OSError:
            answer = b""
        try:
            delivered = integrity.parse(answer) if answer else None
        except ValueError:
            with ledger.lock:
                ledger.partial.append(answer[:200])
            continue
        with ledger.lock:
            ledger.polls += 1
            ledger.failed += not answer
        if delivered is not None:
            ledger.note_delivery(*delivered)


class Traffic:
    """Writers and pollers in threads until stop(); then the pollers alone
    collect what is still pending."""

    def __init__(self, port, profiles):
        self.ledger = Ledger()
        self.writing = threading.Event()
        self.polling = threading.Event()
        self.threads = [threading.Thread(target=writer, args=(profiles, user, self.ledger, self.writing))
                        for user in range(USERS)]
        self.threads += [threading.Thread(target=poller, args=(port, n, self.ledger, self.polling))
                         for n in range(POLLERS)]
        for user in range(USERS):
            os.makedirs(os.path.join(profiles, "user%d" % user, "tmp"), exist_ok=True)
        self.started = time.monotonic()
        for thread in self.threads:
            thread.start()

    def failed_polls(self):
        with self.ledger.lock:
            return self.ledger.failed

    def stop(self):
        self.writing.set()
        deadline = time.monotonic() + DRAIN_LIMIT
        while time.monotonic() < deadline:
            with self.ledger.lock:
                if self.ledger.written <= set(self.ledger.delivered):
                    break
            time.sleep(0.05)
        self.polling.set()
        for thread in self.threads:
            thread.join()
        self.ledger.seconds = time.monotonic() - self.started
        return self.ledger


class Host:
    """One daemon's own tree, port, log and pid file, on the shared profiles
    directory; restarted on the same port, as a service would be."""

    def __init__(self, binary, name, profiles):
        self.binary = binary
        self.name = name
        self.tree = h.CrmTree(profiles_dir=profiles)
        self.port = h.free_port()
        self.daemon = None

    def start(self, limit=10.0):
        """The port can be held for a moment by what a killed daemon left."""
        deadline = time.monotonic() + limit
        while True:
            try:
                self.daemon = h.Daemon(self.binary, self.tree, port=self.port).start()
                return
            except h.StartFailed:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def terminate(self):
        self.daemon.signal_stop()

    def kill(self):
        """The daemon process alone, as a crash or the OOM killer would: its
        connection processes finish what they took."""
        os.kill(self.daemon.pid, signal.SIGKILL)

    def wait_gone(self):
        assert self.daemon.wait_gone(STOP_LIMIT), "%s: daemon %d still running" % (self.name, self.daemon.pid)


class Failover:
    def __init__(self, balancer, traffic):
        self.balancer = balancer
        self.traffic = traffic
        self.events = []

    def event(self, host, how):
        """Stops or kills host's daemon under the traffic, restarts it, and
        records how long the balancer took to take it out and back in and
        how many polls failed meanwhile."""
        time.sleep(TRAFFIC_BEFORE_EVENT)
        failed_before = self.traffic.failed_polls()
        struck = time.monotonic()
        host.terminate() if how == "SIGTERM" else host.kill()
        out = self.balancer.wait_status(host.name, "DOWN", STATE_LIMIT, since=struck)
        assert out is not None, "%s was never taken out after %s" % (host.name, how)
        host.wait_gone()
        host.start()
        restarted = time.monotonic()
        back = self.balancer.wait_status(host.name, "UP", STATE_LIMIT, since=restarted)
        assert back is not None, "%s was never taken back after its restart" % host.name
        self.events.append({"daemon": host.name, "how": how, "out_s": round(out, 3),
                            "restarted_after_s": round(restarted - struck, 1), "back_s": round(back, 2),
                            "failed_polls": self.traffic.failed_polls() - failed_before})


def idle_kill(balancer, host):
    """With no traffic only the health check can notice: its interval is
    what a dead daemon costs then."""
    struck = time.monotonic()
    host.kill()
    out = balancer.wait_status(host.name, "DOWN", STATE_LIMIT, since=struck)
    assert out is not None, "%s was never taken out without traffic" % host.name
    host.wait_gone()
    return out


def check(ledger):
    missing = ledger.written - set(ledger.delivered)
    twice = sorted(key for key, count in ledger.delivered.items() if count > 1)
    figures = {"written": len(ledger.written), "delivered": len(ledger.delivered),
               "duplicates": ledger.duplicates, "lost": len(missing), "partial": len(ledger.partial),
               "corrupt": len(ledger.corrupt), "polls": ledger.polls, "failed_polls": ledger.failed,
               "seconds": round(ledger.seconds, 1)}
    print("notifications: " + ", ".join("%s=%s" % item for item in figures.items()), flush=True)
    problems = []
    if twice:
        problems.append("%d delivered more than once, e.g. %s" % (len(twice), twice[:5]))
    if missing:
        problems.append("%d never delivered, e.g. %s" % (len(missing), sorted(missing)[:5]))
    if ledger.partial or ledger.corrupt:
        problems.append("broken answers: %r; wrong content: %s" % (ledger.partial[:3], ledger.corrupt[:5]))
    return problems


def print_balancer_log(text):
    """Its state changes, and the polls it logged, which are only those
    that were cut (a termination state other than "--") or served after a
    retry on another server."""
    lines = [line for line in text.split("\n") if line and not line.startswith("[")]
    changes = [line for line in lines if line.startswith("Server ")]
    sessions = [line.split() for line in lines if line not in changes and " %s/" % lb.BACKEND in line]
    cut = [fields for fields in sessions if fields[6] != "--"]
    print("balancer log: %d state changes; %d polls cut, %d served after a retry elsewhere\n  %s"
          % (len(changes), len(cut), len(sessions) - len(cut),
             "\n  ".join(changes + [" ".join(fields) for fields in cut[:10]])), flush=True)


def main(binary):
    h.raise_descriptor_limit()
    work = tempfile.mkdtemp(prefix="zez-failover-")
    profiles = os.path.join(work, "profiles") + "/"
    os.mkdir(profiles)
    hosts = [Host(binary, "crm1", profiles), Host(binary, "crm2", profiles)]
    decoy = lb.Decoy()
    balancer = lb.Balancer(work, [(host.name, host.port) for host in hosts] + [("decoy", decoy.port)])
    problems = []
    try:
        for host in hosts:
            host.start()
        balancer.start()
        for host in hosts:
            assert balancer.wait_status(host.name, "UP", STATE_LIMIT) is not None, host.name + " never up"
        assert balancer.wait_status("decoy", "DOWN", STATE_LIMIT) is not None, \
            "the health check let a server that answers \"0\" to the self-test in"
        print("balancer on port %d in front of %s; decoy kept out after %d checks"
              % (balancer.port, ", ".join("%s:%d" % (host.name, host.port) for host in hosts),
                 decoy.served), flush=True)

        traffic = Traffic(balancer.port, profiles)
        failover = Failover(balancer, traffic)
        try:
            first, other = hosts
            failover.event(first, "SIGTERM")
            failover.event(first, "SIGKILL")
            failover.event(other, "SIGTERM")
            failover.event(other, "SIGKILL")
            time.sleep(TRAFFIC_BEFORE_EVENT)
        finally:
            ledger = traffic.stop()
        for figures in failover.events:
            print("failover: " + ", ".join("%s=%s" % item for item in figures.items()), flush=True)
        problems += check(ledger)
        stats = balancer.stats()
        print("balancer: " + "; ".join("%s stot=%s econ=%s eresp=%s wretr=%s wredis=%s chkdown=%s"
                                        % (name, row["stot"], row["econ"], row["eresp"], row["wretr"],
                                           row["wredis"], row["chkdown"])
                                        for name, row in sorted(stats.items())), flush=True)

        out = idle_kill(balancer, first)
        print("without traffic, a killed daemon was taken out after %.3f s (checks every 1 s, "
              "then 250 ms; out after 2 failures)" % out, flush=True)
    except AssertionError as error:
        problems.append(str(error))
    finally:
        balancer.stop()
        decoy.close()
        for host in hosts:
            if host.daemon is not None and host.daemon.alive():
                host.daemon.stop()
            host.tree.remove()
        print_balancer_log(balancer.log())
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        print("FAILED: " + "; ".join(problems))
        return 1
    print("two daemons behind the balancer: every notification delivered once")
    return 0


if __name__ == "__main__":
    h.run_script(main)
