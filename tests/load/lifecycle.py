"""A daemon short of processes, and a stop in the middle of the load."""

import os
import pwd
import random
import subprocess
import threading
import time

import zez_harness as h
from faults import open_silent, wait_for

FORK_USER = "zezload"
FORK_FAILED = "ERROR: can't fork subserver process"


def ensure_user(name=FORK_USER):
    """Root ignores the process limit, so the daemon runs as this user."""
    try:
        pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                       check=True)
    return name


def unanswered(daemon):
    """A request on a connection the daemon closes unserved: it ends with
    nothing, or with a reset since the daemon never read the request."""
    try:
        return daemon.request(b"SELFTEST", timeout=10)
    except ConnectionResetError:
        return b""


def fork_failure(daemon, nproc):
    """With nproc processes allowed to its user, the daemon plus nproc - 1
    held connections use them all: the next connection cannot be forked."""
    tree = daemon.tree
    held = open_silent(daemon.port, nproc - 1)
    try:
        assert wait_for(lambda: len(daemon.children()) == nproc - 1, 10) is not None, \
            "expected %d connection processes, saw %s" % (nproc - 1, daemon.children())
        refused = unanswered(daemon)
        logged = wait_for(lambda: FORK_FAILED in tree.log(), 5)
        alive = daemon.alive()
    finally:
        for sock in held:
            sock.close()
    freed = wait_for(lambda: not daemon.children(), 15)
    answer = daemon.request(b"SELFTEST", timeout=10)
    assert refused == b"", "a connection the daemon could not fork for got %r" % refused
    assert logged is not None, "no fork failure in the log:\n" + tree.log()
    assert alive, "the daemon died when it could not fork"
    assert freed is not None, "held connection processes did not end"
    assert answer == h.SELFTEST_ANSWER, "not served again once processes were free: %r" % answer
    return {"process_limit": nproc, "fork_failures_logged": tree.log().count(FORK_FAILED)}


def stop_under_load(daemon, clients=16, before_stop=1.0, limit=30.0):
    """SIGTERM while clients keep asking. Every request must end at once with
    either its exact answer or a refused/reset connection: none may hang."""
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
                got = daemon.request(request, timeout=15)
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
    gone = daemon.wait_gone(25)
    gone_after = time.monotonic() - stopped_at
    pid_file_removed = not os.path.exists(daemon.tree.pid_path)
    assert not outcomes["wrong"], "clients got wrong answers or hung: %s" % outcomes["wrong"][:5]
    assert outcomes["slowest"] < 12, "a client waited %.1f s" % outcomes["slowest"]
    assert exited, "no DAEMON EXITED in the log:\n" + daemon.tree.log()
    assert pid_file_kept, "the pid file went before the daemon's 10-second wait"
    assert gone and pid_file_removed, "the daemon or its pid file is still there after the stop"
    assert 9 <= gone_after <= 20, "the daemon went %.1f s after SIGTERM" % gone_after
    return {"answered": outcomes["answered"], "refused": outcomes["refused"], "reset": outcomes["reset"],
            "slowest_request_s": round(outcomes["slowest"], 2), "daemon_gone_after_s": round(gone_after, 1)}
