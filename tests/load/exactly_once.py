#!/usr/bin/env python3
"""Exactly-once delivery of notifications, under overlapping polls of few
users and when connection processes die at random points.

stress() runs pollers against any list of addresses (one daemon, daemons on
their own trees sharing one profiles directory, or a balancer in front of
them) while one writer per user renames a new numbered notification into
place whenever the last one is gone; every answer is checked by its content:

    counts = stress(profiles_dir, [(host, port), ...], users=4, pollers=12,
                    seconds=10.0, count=None, drain=60.0, writers=None)
    counts.duplicated, counts.lost, counts.wrong    # 0 when delivery is exactly once
    print(counts.figures())

Poller n sends its k-th poll to addresses[(n + k) % len(addresses)]. Writing
stops after `seconds`, or once `count` notifications are written; the pollers
go on until every one written is delivered or `drain` seconds have passed
(a bound for a daemon that loses them, not a figure: it ends as soon as all
are in).
With many users, fewer `writers` threads can share them.
Counts:

    written       notifications renamed into place
    delivered     distinct notifications that some poll received whole
    duplicated    deliveries beyond the first of a notification
    lost          written but never delivered
    wrong         answers that are neither "0" nor a whole notification:
                  partial, foreign or malformed
    failed_polls  polls that got no answer: refused, reset, timed out, or
                  ended with nothing
    polls         polls that got an answer
    stranded      claim files (".incoming_call.taken.*") left behind: what a
                  connection process killed after taking a notification and
                  before deleting it leaves; it counts as delivered
    seconds       how long it ran

killed_polls(daemon) kills the connection process of a poll at a random
moment, round after round, and checks what is left: a notification is taken
whole by one poll, or left in place for the next, never both.

Run by hand against a binary, e.g. before and after a change:

    exactly_once.py DAEMON_BINARY [--daemons N] [--seconds S] [--pollers P] [--users U] [--waiting W]
"""

import argparse
import os
import random
import signal
import socket
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, fields

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
import zez_harness as h  # noqa: E402

CLAIM_PREFIX = ".incoming_call.taken."


def content_for(user, sequence, largest=6000):
    """Distinct, checkable content of a notification; never a zero byte,
    which would end what the daemon hands back."""
    filler = random.Random(user * 1000003 + sequence)
    body = filler.randbytes(filler.randint(0, largest)).replace(b"\0", b"\1")
    return b"<note user=%d seq=%d>" % (user, sequence) + body + b"</note>"


def identify(answer):
    """(user, sequence) of a whole notification, None for the "0" answer;
    ValueError for anything else."""
    if answer == h.NO_NOTIFICATION_ANSWER:
        return None
    _, sep, body = answer.partition(b"\r\n\r\n")
    if not sep or h.http_answer(body) != answer or not body.startswith(b"<note user="):
        raise ValueError("not a whole notification: %r" % answer[:120])
    user, sequence = body[len(b"<note user="):body.index(b">")].split(b" seq=")
    key = int(user), int(sequence)
    if body != content_for(*key):
        raise ValueError("content of %s differs" % (key,))
    return key


def user_dir(profiles_dir, user):
    return os.path.join(profiles_dir, "user%d" % user, "tmp")


def claims_in(directory):
    try:
        return [name for name in os.listdir(directory) if name.startswith(CLAIM_PREFIX)]
    except FileNotFoundError:
        return []


@dataclass
class Counts:
    written: int = 0
    delivered: int = 0
    duplicated: int = 0
    lost: int = 0
    wrong: int = 0
    failed_polls: int = 0
    polls: int = 0
    stranded: int = 0
    seconds: float = 0.0

    def figures(self):
        return {f.name: round(getattr(self, f.name), 1) for f in fields(self)}


class _Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.written = set()
        self.deliveries = {}
        self.wrong = []
        self.failed = 0
        self.polls = 0

    def all_delivered(self):
        with self.lock:
            return self.written <= self.deliveries.keys()


def _writer(profiles_dir, share, ledger, stop, budget):
    finals = {user: os.path.join(user_dir(profiles_dir, user), "incoming_call") for user in share}
    sequences = dict.fromkeys(share, 0)
    while not stop.is_set():
        wrote = False
        for user in share:
            if os.path.lexists(finals[user]):
                continue  # the last one is still waiting to be taken
            with ledger.lock:
                if budget[0] <= 0:
                    return
                budget[0] -= 1
                ledger.written.add((user, sequences[user]))
            h.write_notification(finals[user], content_for(user, sequences[user]))
            sequences[user] += 1
            wrote = True
        if not wrote:
            time.sleep(0.0005)


def waiting_query(user, seconds):
    """A poll that waits up to `seconds` for a notification to come."""
    return b"GET /?userid=" + user + b"&xml=1&wait=%d& HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % seconds


def _poller(number, addresses, users, ledger, stop, timeout, wait):
    rng = random.Random(number)
    k = 0
    while not stop.is_set():
        host, port = addresses[(number + k) % len(addresses)]
        k += 1
        user = rng.choice(users)
        query = waiting_query(b"%d" % user, wait) if wait else h.notification_query(b"%d" % user)
        try:
            answer = h.exchange(port, query, timeout=timeout, host=host)
        except OSError:
            answer = b""
        if not answer:
            with ledger.lock:
                ledger.failed += 1
            time.sleep(0.02)  # a daemon that is down is not asked at full speed
            continue
        try:
            key = identify(answer)
        except ValueError as error:
            with ledger.lock:
                ledger.polls += 1
                ledger.wrong.append(str(error))
            continue
        with ledger.lock:
            ledger.polls += 1
            if key is not None:
                ledger.deliveries[key] = ledger.deliveries.get(key, 0) + 1


def stress(profiles_dir, addresses, users=4, pollers=12, seconds=10.0, count=None, drain=60.0, timeout=30.0,
           writers=None, until=None, waiting=0):
    """Returns the Counts of one run; see the module's docstring. writers:
    how many writer threads share the users (default one per user); until:
    an Event that, once set, stops the writing before `seconds` are up;
    waiting: how many of the pollers ask to wait (5 s) for a notification
    rather than poll plainly."""
    everyone = list(range(users))
    writers = writers or users
    for user in everyone:
        os.makedirs(user_dir(profiles_dir, user), exist_ok=True)
    ledger = _Ledger()
    writing, polling = threading.Event(), threading.Event()
    budget = [count if count is not None else float("inf")]
    writing_threads = [threading.Thread(target=_writer, args=(profiles_dir, everyone[n::writers], ledger, writing,
                                                                budget))
                       for n in range(writers)]
    askers = [threading.Thread(target=_poller, args=(n, addresses, everyone, ledger, polling, timeout,
                                                     5 if n < waiting else 0))
              for n in range(pollers)]
    started = time.monotonic()
    for thread in writing_threads + askers:
        thread.start()
    stop_writing = started + seconds
    while time.monotonic() < stop_writing and any(t.is_alive() for t in writing_threads) and \
            not (until is not None and until.is_set()):
        time.sleep(0.05)
    writing.set()
    for thread in writing_threads:
        thread.join()
    drained = time.monotonic() + drain
    while time.monotonic() < drained and not ledger.all_delivered():
        time.sleep(0.05)
    polling.set()
    for thread in askers:
        thread.join()

    counts = Counts(written=len(ledger.written), delivered=len(ledger.deliveries),
                    duplicated=sum(n - 1 for n in ledger.deliveries.values()),
                    lost=len(ledger.written - ledger.deliveries.keys()), wrong=len(ledger.wrong),
                    failed_polls=ledger.failed, polls=ledger.polls,
                    stranded=sum(len(claims_in(user_dir(profiles_dir, user))) for user in everyone),
                    seconds=time.monotonic() - started)
    counts.wrong_samples = ledger.wrong[:5]
    return counts


def _answer_of(sock, limit=10.0):
    """Whatever arrives until the connection ends; a reset ends it too."""
    sock.settimeout(limit)
    chunks = []
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except (ConnectionResetError, socket.timeout):
        pass
    return b"".join(chunks)


def killed_polls(daemon, rounds=120, seed=5):
    """Each round: a new notification, a poll, and its connection process
    killed with SIGKILL before the request is sent or at a random moment up
    to 3 ms after. Returns the outcomes counted; raises AssertionError on a
    notification delivered twice, one lost in place, or a wrong answer."""
    rng = random.Random(seed)
    user = 900000 + seed
    directory = user_dir(daemon.tree.profiles, user)
    final = os.path.join(directory, "incoming_call")
    query = h.notification_query(b"%d" % user)
    outcomes = {"answered": 0, "left_in_place": 0, "stranded_claim": 0, "answered_claim_left": 0, "taken_answer_cut": 0}
    for sequence in range(rounds):
        content = content_for(user, sequence, largest=rng.choice([4000, 1 << 20]))
        expected = h.http_answer(content)
        h.write_notification(final, content)
        before = {pid for pid, _ in daemon.children()}
        with socket.create_connection((h.HOST, daemon.port), timeout=10) as sock:
            victim = daemon.new_child(before)
            if rng.random() < 0.25:
                h.kill_quietly(victim, signal.SIGKILL)  # still waiting for the request
                sock.sendall(query)
            else:
                sock.sendall(query)
                time.sleep(rng.uniform(0, 0.003))
                h.kill_quietly(victim, signal.SIGKILL)  # unless it has ended by now
            answer = _answer_of(sock)
        assert expected.startswith(answer), "round %d: wrong answer %r" % (sequence, answer[:120])
        claims = claims_in(directory)
        if os.path.lexists(final):
            with open(final, "rb") as left:
                assert left.read() == content, "round %d: the file left in place changed" % sequence
            assert answer == b"", "round %d: answered (%d bytes) and left in place" % (sequence, len(answer))
            later = daemon.request(query)
            assert later == expected, "round %d: the next poll got %r" % (sequence, later[:120])
            outcomes["left_in_place"] += 1
        elif claims:
            # Held under its claim until the client's acknowledgement: a
            # process killed in between leaves it there, answered or not,
            # and no poll serves it again.
            with open(os.path.join(directory, claims[0]), "rb") as claimed:
                assert claimed.read() == content, "round %d: the claimed file differs" % sequence
            if answer == b"":
                outcomes["stranded_claim"] += 1
            else:
                outcomes["answered_claim_left" if answer == expected else "taken_answer_cut"] += 1
        else:
            outcomes["answered" if answer == expected else "taken_answer_cut"] += 1
        for name in claims:
            os.unlink(os.path.join(directory, name))
        after = daemon.request(query)
        assert after == h.NO_NOTIFICATION_ANSWER, "round %d: then %r" % (sequence, after[:120])
    return outcomes


def main():
    parser = argparse.ArgumentParser(description="Exactly-once stress against a daemon binary.")
    parser.add_argument("binary")
    parser.add_argument("--daemons", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--pollers", type=int, default=12)
    parser.add_argument("--users", type=int, default=4)
    parser.add_argument("--waiting", type=int, default=0, help="how many of the pollers wait for a notification")
    args = parser.parse_args()
    profiles = tempfile.mkdtemp(prefix="zez-profiles-")
    trees = [h.CrmTree(profiles_dir=profiles) for _ in range(args.daemons)]
    daemons = [h.Daemon(args.binary, tree) for tree in trees]
    try:
        for daemon in daemons:
            daemon.start()
        counts = stress(profiles, [(h.HOST, d.port) for d in daemons], users=args.users,
                        pollers=args.pollers, seconds=args.seconds, waiting=args.waiting)
        print(counts.figures(), counts.wrong_samples)
    finally:
        for daemon in daemons:
            daemon.signal_stop()
        for daemon in daemons:
            if not daemon.wait_gone():
                daemon.kill()
        for tree in trees:
            tree.remove()
        h.shutil.rmtree(profiles, ignore_errors=True)
    return 1 if counts.duplicated or counts.lost or counts.wrong or counts.failed_polls else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("exactly_once.py: stopped by SIGTERM"))
    sys.exit(main())
