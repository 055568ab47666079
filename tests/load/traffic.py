"""Mixed traffic: many concurrent clients, every answer checked byte for
byte against what the daemon must say."""

import random
import threading
import time

import zez_harness as h

# (kind, weight). A "notification" is two requests: the delivery and the
# "0" that must follow it.
KINDS = [("selftest", 20), ("template", 30), ("notification", 20), ("none", 10),
         ("unknown", 15), ("term", 5)]
USER_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz._- %"


def random_user(rng):
    return "".join(rng.choice(USER_CHARS) for _ in range(rng.randint(0, 12))).encode()


def random_content(rng):
    """Opaque notification bytes: anything but the zero byte, which ends
    what the daemon hands back."""
    return bytes(rng.randint(1, 255) for _ in range(rng.randint(1, 3000)))


def framed(rng, query):
    """The same query as an HTTP request line or as bare bytes."""
    if rng.random() < 0.5:
        return b"GET /?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"
    return query


class Tally:
    """Counts shared by the client threads; keeps the first few failures."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.errors = 0
        self.samples = []
        self.slowest = 0.0

    def record(self, ok, elapsed, what=""):
        with self.lock:
            self.requests += 1
            self.slowest = max(self.slowest, elapsed)
            if not ok:
                self.errors += 1
                if len(self.samples) < 5:
                    self.samples.append(what)


def checked(daemon, tally, request, expected):
    started = time.monotonic()
    try:
        got = daemon.request(request)
        ok, what = got == expected, "%r: got %r, want %r" % (request[:60], got[:160], expected[:160])
    except OSError as error:
        ok, what = False, "%r: %r" % (request[:60], error)
    tally.record(ok, time.monotonic() - started, what)
    return ok


def one_round(daemon, rng, own_user, tally):
    """One request of a randomly chosen kind (two for a notification)."""
    kind = rng.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
    if kind == "selftest":
        checked(daemon, tally, framed(rng, b"SELFTEST"), h.SELFTEST_ANSWER)
    elif kind == "template":
        user = random_user(rng)
        expected = h.http_answer(h.rendered(daemon.tree.template, daemon.port, user, daemon.crm_url))
        checked(daemon, tally, framed(rng, b"userid=" + user + b"&"), expected)
    elif kind == "notification":
        content = random_content(rng)
        daemon.tree.write_notification(own_user.decode(), content)
        query = framed(rng, b"userid=" + own_user + b"&xml=1&")
        if checked(daemon, tally, query, h.http_answer(content)):
            checked(daemon, tally, query, h.NO_NOTIFICATION_ANSWER)
    elif kind == "none":
        checked(daemon, tally, framed(rng, b"userid=nobody" + own_user + b"&xml=&"), h.NO_NOTIFICATION_ANSWER)
    elif kind == "unknown":
        # Never empty: a client that sends nothing is answered only after
        # the daemon's 10-second read timeout (tested on its own elsewhere).
        junk = bytes(rng.choice(b"abcdefgh =?/&\r\n") for _ in range(rng.randint(1, 200)))
        checked(daemon, tally, junk, h.UNKNOWN_ANSWER)
    else:
        checked(daemon, tally, b"TERM", h.TERM_ANSWER)


def run_mixed(daemon, clients, rounds, seed, deadline):
    """clients threads of rounds rounds each; returns the tally and the time
    taken. Every thread stops by itself at the deadline, which bounds the
    run: how many requests fit before it is a figure, not a failure."""
    tally = Tally()

    def client(number):
        rng = random.Random(seed * 1000 + number)
        own_user = b"mix%d" % number
        for _ in range(rounds):
            if time.monotonic() > deadline:
                return
            one_round(daemon, rng, own_user, tally)

    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return tally, time.monotonic() - started
