"""Notification integrity: writers hand notifications to many users the way
the CRM component should (temporary name, then rename), each user's next one
only once the last is consumed, while pollers query random users at once.
Every notification must arrive whole; two overlapping polls of one user may
both deliver it, and those duplicates are counted, not failed."""

import os
import random
import threading
import time

import zez_harness as h


def content_for(user, sequence):
    """Distinct, checkable content; its length varies with the pair."""
    filler = random.Random(user * 100003 + sequence)
    body = bytes(filler.choice(b"abcdefghij<>&\"' \r\n\t\xc3\xa9\xff") for _ in range(filler.randint(0, 4000)))
    return b"<call user=%d seq=%d>" % (user, sequence) + body + b"</call>"


def parse(answer):
    """(user, sequence, content) of a delivered notification, or None for
    the "0" answer; raises ValueError on anything else."""
    if answer == h.NO_NOTIFICATION_ANSWER:
        return None
    head, sep, body = answer.partition(b"\r\n\r\n")
    if not sep or h.http_answer(body) != answer or not body.startswith(b"<call user="):
        raise ValueError("malformed answer %r" % answer[:200])
    fields = body[len(b"<call user="):body.index(b">")].split(b" seq=")
    return int(fields[0]), int(fields[1]), body


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.written = set()
        self.delivered = {}
        self.corrupt = []
        self.polls = 0
        self.errors = []

    def note_delivery(self, user, sequence, body):
        with self.lock:
            key = (user, sequence)
            self.delivered[key] = self.delivered.get(key, 0) + 1
            if body != content_for(user, sequence):
                self.corrupt.append(key)

    @property
    def duplicates(self):
        return sum(count - 1 for count in self.delivered.values())


def writer(tree, users, per_user, ledger, stop, deadline):
    next_sequence = {user: 0 for user in users}
    while not stop.is_set() and time.monotonic() < deadline:
        pending = False
        for user in users:
            if next_sequence[user] >= per_user:
                continue
            pending = True
            if os.path.exists(tree.notification_path(str(user))):
                continue  # the last one is still waiting to be consumed
            sequence = next_sequence[user]
            with ledger.lock:
                ledger.written.add((user, sequence))
            tree.write_notification(str(user), content_for(user, sequence))
            next_sequence[user] += 1
        if not pending:
            return
        time.sleep(0.002)


def poller(daemon, users, seed, ledger, stop, deadline):
    rng = random.Random(seed)
    while not stop.is_set() and time.monotonic() < deadline:
        user = rng.choice(users)
        try:
            delivered = parse(daemon.request(h.notification_query(b"%d" % user)))
        except (OSError, ValueError) as error:
            with ledger.lock:
                ledger.errors.append(repr(error)[:300])
            continue
        with ledger.lock:
            ledger.polls += 1
        if delivered is not None:
            ledger.note_delivery(*delivered)


def run_integrity(daemon, users=200, per_user=10, writers=8, pollers=32, seed=11, limit=120.0):
    """Returns the ledger once every written notification is delivered, or
    when the time limit is reached."""
    ledger = Ledger()
    stop = threading.Event()
    deadline = time.monotonic() + limit
    everyone = list(range(users))
    shares = [everyone[n::writers] for n in range(writers)]
    writer_threads = [threading.Thread(target=writer, args=(daemon.tree, share, per_user, ledger, stop, deadline))
                      for share in shares]
    poller_threads = [threading.Thread(target=poller, args=(daemon, everyone, seed + n, ledger, stop, deadline))
                      for n in range(pollers)]
    started = time.monotonic()
    for thread in writer_threads + poller_threads:
        thread.start()
    for thread in writer_threads:
        thread.join()
    # The writers are done; the pollers collect what is still pending.
    while time.monotonic() < deadline:
        with ledger.lock:
            if ledger.written <= set(ledger.delivered):
                break
        time.sleep(0.05)
    stop.set()
    for thread in poller_threads:
        thread.join()
    ledger.seconds = time.monotonic() - started
    return ledger
