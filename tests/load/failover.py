#!/usr/bin/env python3
"""Two daemons behind HAProxy, started from the shipped configuration, with
one profiles directory between them. Pollers go through the balancer while
writers hand out numbered notifications (exactly_once.stress), and the
daemons are stopped, killed and restarted under them. Every notification
must arrive exactly once and whole; polls that fail in a failover are
counted and printed, as is how long the balancer took to take a dead daemon
out, never judged.

    failover.py DAEMON_BINARY
"""

import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import balancer as lb  # noqa: E402
import exactly_once  # noqa: E402
import zez_harness as h  # noqa: E402

USERS = 4
POLLERS = 12
TRAFFIC_BEFORE_EVENT = 2.0
# Bounds on what must happen at all, generous for a busy machine; the times
# themselves are printed.
RUN_LIMIT = 150.0
DRAIN_LIMIT = 30.0
STATE_LIMIT = 30.0
STOP_LIMIT = 25.0


class Decoy:
    """Something on a port that accepts and answers, but not as the daemon:
    the HTTP "0" answer to every request. A health check worth the name
    keeps it out."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((h.HOST, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.served = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(2)
                    conn.recv(4096)
                    conn.sendall(h.NO_NOTIFICATION_ANSWER)
                    self.served += 1
                except OSError:
                    pass

    def close(self):
        self.sock.close()


class Host:
    """One daemon's own tree, port, log and pid file, on the shared profiles
    directory; restarted on the same port, as a service would be."""

    def __init__(self, binary, name, profiles):
        self.binary = binary
        self.name = name
        self.tree = h.CrmTree(profiles_dir=profiles)
        self.port = h.free_port()
        self.daemon = None

    def start(self, limit=30.0):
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

    def strike(self, how):
        """SIGTERM, or SIGKILL to the daemon process alone, as a crash or the
        OOM killer would: its connection processes finish what they took."""
        os.kill(self.daemon.pid, signal.SIGTERM if how == "SIGTERM" else signal.SIGKILL)

    def wait_gone(self):
        assert self.daemon.wait_gone(STOP_LIMIT), "%s: daemon %d still running" % (self.name, self.daemon.pid)


def backend_counts(balancer):
    """Polls the balancer could not complete (no connection, or cut by the
    server) and polls it retried on another server, so far."""
    row = balancer.stats()["BACKEND"]
    return int(row["econ"] or 0) + int(row["eresp"] or 0), int(row["wredis"] or 0)


def failover(balancer, host, how):
    """Stops or kills host's daemon under the traffic and restarts it; the
    balancer's view of it: how long until it was taken out and back in, and
    the polls cut or retried meanwhile."""
    time.sleep(TRAFFIC_BEFORE_EVENT)
    cut_before, retried_before = backend_counts(balancer)
    struck = time.monotonic()
    host.strike(how)
    out = balancer.wait_status(host.name, "DOWN", STATE_LIMIT, since=struck)
    assert out is not None, "%s was never taken out after %s" % (host.name, how)
    host.wait_gone()
    host.start()
    restarted = time.monotonic()
    back = balancer.wait_status(host.name, "UP", STATE_LIMIT, since=restarted)
    assert back is not None, "%s was never taken back after its restart" % host.name
    cut, retried = backend_counts(balancer)
    return {"daemon": host.name, "how": how, "out_after_s": round(out, 3),
            "restarted_after_s": round(restarted - struck, 1), "back_after_s": round(back, 2),
            "polls_cut": cut - cut_before, "polls_retried": retried - retried_before}


def idle_kill(balancer, host):
    """With no traffic only the health check can notice: its interval is
    what a dead daemon costs then."""
    struck = time.monotonic()
    host.strike("SIGKILL")
    out = balancer.wait_status(host.name, "DOWN", STATE_LIMIT, since=struck)
    assert out is not None, "%s was never taken out without traffic" % host.name
    host.wait_gone()
    return out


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


def run_failovers(balancer, hosts, profiles):
    """The stress through the balancer while each daemon is stopped with
    SIGTERM and killed with SIGKILL in turn, each time restarted."""
    events, counts = [], {}
    done = threading.Event()
    stress = threading.Thread(target=lambda: counts.update(vars(exactly_once.stress(
        profiles, [(h.HOST, balancer.port)], users=USERS, pollers=POLLERS, seconds=RUN_LIMIT,
        drain=DRAIN_LIMIT, until=done))))
    stress.start()
    try:
        for host in hosts:
            for how in ("SIGTERM", "SIGKILL"):
                events.append(failover(balancer, host, how))
        time.sleep(TRAFFIC_BEFORE_EVENT)
    finally:
        done.set()
        stress.join()
    for figures in events:
        print("failover: " + ", ".join("%s=%s" % item for item in figures.items()), flush=True)
    samples = counts.pop("wrong_samples", [])
    print("notifications: " + ", ".join("%s=%s" % (name, round(value, 1)) for name, value in counts.items()),
          flush=True)
    problems = ["%d %s" % (counts[name], name) for name in ("duplicated", "lost", "wrong") if counts[name]]
    if samples:
        problems.append("wrong answers, e.g. %s" % samples[:3])
    return problems


def main(binary):
    h.raise_descriptor_limit()
    work = tempfile.mkdtemp(prefix="zez-failover-")
    profiles = os.path.join(work, "profiles")
    os.mkdir(profiles)
    hosts = [Host(binary, "crm1", profiles), Host(binary, "crm2", profiles)]
    decoy = Decoy()
    balancer = lb.Balancer(work, [(host.name, host.port) for host in hosts] + [("decoy", decoy.port)])
    problems = []
    try:
        for host in hosts:
            host.start()
        balancer.start()
        for host in hosts:
            assert balancer.wait_status(host.name, "UP", STATE_LIMIT) is not None, host.name + " never up"
        assert balancer.wait_status("decoy", "DOWN", STATE_LIMIT) is not None, \
            "the health check let in a server that answers \"0\" to the self-test"
        print("balancer on port %d in front of %s; the decoy kept out after %d checks"
              % (balancer.port, ", ".join("%s:%d" % (host.name, host.port) for host in hosts), decoy.served),
              flush=True)
        problems += run_failovers(balancer, hosts, profiles)
        stats = balancer.stats()
        print("balancer: " + "; ".join("%s stot=%s econ=%s eresp=%s wredis=%s chkdown=%s"
                                        % (name, row["stot"], row["econ"], row["eresp"], row["wredis"],
                                           row["chkdown"]) for name, row in sorted(stats.items())), flush=True)
        out = idle_kill(balancer, hosts[0])
        print("without traffic, a killed daemon was taken out after %.3f s (a check every 1 s, then 250 ms; "
              "out after 2 failures)" % out, flush=True)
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
    print("two daemons behind the balancer: every notification delivered once, none lost")
    return 0


if __name__ == "__main__":
    h.run_script(main)
