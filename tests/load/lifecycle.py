"""A daemon short of processes or descriptors, and a stop in the middle of
the load."""

import os
import pwd
import random
import resource
import socket
import threading
import time

import zez_harness as h
from faults import open_silent, wait_for

# Root ignores the process limit, so the daemon runs as a user every Debian
# system has, with its own group (nogroup); no test adds a user to the host.
FORK_USER = "nobody"
FORK_FAILED = "ERROR: can't fork subserver process"
ACCEPT_FAILED = "ERROR: ZEZ-Iredid accepted connection is terminated"


def why_no_fork_user(name=FORK_USER):
    """What running the daemon as the user needs and this run lacks; None
    when nothing."""
    if os.geteuid() != 0:
        return "needs root, to run the daemon as %s" % name
    try:
        pwd.getpwnam(name)
    except KeyError:
        return "needs the system user %s" % name
    return None


def tasks_of(name=FORK_USER):
    """The user's tasks (processes and their threads) now: what the kernel
    counts against the user's process limit, the daemon's besides."""
    uid = pwd.getpwnam(name).pw_uid
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except OSError:
            continue  # ended meanwhile
        if int(fields["Uid"].split()[0]) == uid:
            count += int(fields["Threads"])
    return count


def unanswered(daemon):
    """A request on a connection the daemon closes unserved: it ends with
    nothing, or with a reset since the daemon never read the request."""
    try:
        return daemon.request(b"SELFTEST", timeout=10)
    except ConnectionResetError:
        return b""


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class FailureWindow:
    """The daemon's CPU use and its log's growth in one failure line, from
    construction to done(); the figures are printed, never judged."""

    def __init__(self, daemon, line):
        self.daemon, self.line = daemon, line
        self.started, self.cpu, self.lines = time.monotonic(), cpu_seconds(daemon.pid), daemon.tree.log().count(line)

    def done(self):
        seconds = time.monotonic() - self.started
        cpu = cpu_seconds(self.daemon.pid) - self.cpu
        lines = self.daemon.tree.log().count(self.line) - self.lines
        return {"window_s": round(seconds, 1), "daemon_cpu_percent": round(100 * cpu / seconds, 1),
                "failure_lines": lines, "log_lines_per_s": round(lines / seconds, 1)}


def keep_polling(port, seconds, clients=4, timeout=2.0):
    """Clients that keep asking, each on one connection at a time, for
    seconds; a connection the daemon closes unserved is followed at once by
    the next. Returns how many connections were made in all."""
    made = [0]
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def client():
        while time.monotonic() < deadline:
            try:
                h.exchange(port, b"SELFTEST", timeout=timeout)
            except OSError:
                pass
            with lock:
                made[0] += 1

    workers = [threading.Thread(target=client) for _ in range(clients)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return made[0]


def fork_failure(daemon, nproc, window=3.0):
    """With nproc processes allowed to its user, the daemon plus nproc - 1
    held connections use them all: the next connection cannot be forked.
    Then clients keep asking for a while, and the daemon's CPU use and the
    log's growth meanwhile are reported."""
    tree = daemon.tree
    held = open_silent(daemon.port, nproc - 1)
    try:
        assert wait_for(lambda: len(daemon.children()) == nproc - 1, 10) is not None, \
            "expected %d connection processes, saw %s" % (nproc - 1, daemon.children())
        refused = unanswered(daemon)
        logged = wait_for(lambda: FORK_FAILED in tree.log(), 20)
        during = FailureWindow(daemon, FORK_FAILED)
        connections = keep_polling(daemon.port, window)
        figures = during.done()
        alive = daemon.alive()
    finally:
        for sock in held:
            sock.close()
    freed = wait_for(lambda: not daemon.children(), 15)
    answer = daemon.request(b"SELFTEST", timeout=20)
    assert refused == b"", "a connection the daemon could not fork for got %r" % refused
    assert logged is not None, "no fork failure in the log:\n" + tree.log()
    assert alive, "the daemon died when it could not fork"
    assert freed is not None, "held connection processes did not end"
    assert answer == h.SELFTEST_ANSWER, "not served again once processes were free: %r" % answer
    figures.update({"process_limit": nproc, "connections_meanwhile": connections,
                    "fork_failures_logged": tree.log().count(FORK_FAILED)})
    return figures


def lowest_free_descriptor(pid):
    used = {int(name) for name in os.listdir("/proc/%d/fd" % pid)}
    return next(n for n in range(len(used) + 1) if n not in used)


def descriptor_limit(daemon, window=3.0):
    """With its descriptor limit lowered to the descriptors it holds, the
    daemon cannot accept a client that waits. Reports its CPU use and the
    log's growth meanwhile; the client must be served once the limit is
    raised again, and a stop must still end the daemon while accept fails."""
    limits = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
    short = (lowest_free_descriptor(daemon.pid), limits[1])
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, short)
    try:
        waiting = socket.create_connection((h.HOST, daemon.port), timeout=20)
        waiting.sendall(b"SELFTEST")
        logged = wait_for(lambda: ACCEPT_FAILED in daemon.tree.log(), 20)
        during = FailureWindow(daemon, ACCEPT_FAILED)
        time.sleep(window)
        figures = during.done()
    finally:
        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, limits)
    with waiting:
        answer = h.read_answer(waiting)
    assert logged is not None, "no accept failure in the log:\n" + daemon.tree.log()[-500:]
    assert answer == h.SELFTEST_ANSWER, "not served once the limit was raised: %r" % answer

    failed_before = daemon.tree.log().count(ACCEPT_FAILED)
    resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, short)
    with socket.create_connection((h.HOST, daemon.port), timeout=20):
        wait_for(lambda: daemon.tree.log().count(ACCEPT_FAILED) > failed_before, 20)
        stopped = time.monotonic()
        daemon.signal_stop()
        listening_ended = wait_for(lambda: "DAEMON EXITED" in daemon.tree.log(), 20)
    gone = daemon.wait_gone(35)
    assert listening_ended is not None, "SIGTERM did not stop the listener while accept failed"
    assert gone, "the daemon did not exit after SIGTERM while accept failed"
    assert not os.path.exists(daemon.tree.pid_path), "the pid file stayed after a stop under the limit"
    figures.update({"descriptor_limit": short[0], "stop_seen_after_s": round(listening_ended, 2),
                    "gone_after_stop_s": round(time.monotonic() - stopped, 1)})
    return figures


def stop_under_load(daemon, clients=16, before_stop=1.0, limit=30.0):
    """SIGTERM while clients keep asking. Every request must end with either
    its exact answer or a refused/reset connection: none may hang (30 s, well
    past the daemon's own 10-second limits); how long they took is a figure."""
    outcomes = {"answered": 0, "refused": 0, "reset": 0, "wrong": [], "slowest": 0.0}
    lock = threading.Lock()
    stop_sent = threading.Event()
    deadline = time.monotonic() + limit
    expected = h.http_answer(h.rendered(daemon.tree.template, daemon.port, b"5", daemon.crm_url))

    def client(number):
        rng = random.Random(number)
        refusals = 0
        while time.monotonic() < deadline and refusals < 3:
            request, want = rng.choice([(b"SELFTEST", h.SELFTEST_ANSWER), (h.template_query(b"5"), expected)])
            started = time.monotonic()
            try:
                got = daemon.request(request, timeout=30)
                kind = "answered" if got == want else "wrong"
            except ConnectionRefusedError:
                kind = "refused"
            except ConnectionResetError:
                kind = "reset"
            except OSError as error:
                kind, got = "wrong", repr(error).encode()
            with lock:
                outcomes["slowest"] = max(outcomes["slowest"], time.monotonic() - started)
                if kind == "wrong":
                    outcomes["wrong"].append(got[:200])
                else:
                    outcomes[kind] += 1
            if kind == "refused" and stop_sent.is_set():
                refusals += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    time.sleep(before_stop)
    stopped_at = time.monotonic()
    daemon.signal_stop()
    stop_sent.set()
    for thread in threads:
        thread.join()
    exited = "DAEMON EXITED\n" in daemon.tree.log()
    pid_file_kept = os.path.exists(daemon.tree.pid_path)
    gone = daemon.wait_gone(35)
    gone_after = time.monotonic() - stopped_at
    pid_file_removed = not os.path.exists(daemon.tree.pid_path)
    assert not outcomes["wrong"], "clients got wrong answers or hung: %s" % outcomes["wrong"][:5]
    assert exited, "no DAEMON EXITED in the log:\n" + daemon.tree.log()
    assert pid_file_kept, "the pid file went before the daemon's 10-second wait"
    assert gone and pid_file_removed, "the daemon or its pid file is still there after the stop"
    # The 10-second wait itself, with room for a loaded machine.
    assert 9 <= gone_after <= 30, "the daemon went %.1f s after SIGTERM" % gone_after
    return {"answered": outcomes["answered"], "refused": outcomes["refused"], "reset": outcomes["reset"],
            "slowest_request_s": round(outcomes["slowest"], 2), "daemon_gone_after_s": round(gone_after, 1)}
