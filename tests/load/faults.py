"""Clients that misbehave, a daemon short of processes, and a stop in the
middle of the load. Each function returns its figures in a dict and raises
AssertionError when the daemon does not hold up."""

import fcntl
import random
import select
import socket
import struct
import termios
import threading
import time

import traffic
import zez_harness as h


def wait_for(condition, limit, step=0.05):
    """Seconds until condition() held, or None if it did not within limit."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if condition():
            return time.monotonic() - started
        time.sleep(step)
    return None


def timed_poll(daemon):
    """Whether a poll is answered right, and how long it took: a figure. Its
    bound only keeps a hung poll from hanging the run."""
    started = time.monotonic()
    answer = daemon.request(h.notification_query(b"nobody"), timeout=30)
    return answer == h.NO_NOTIFICATION_ANSWER, time.monotonic() - started


def open_silent(port, count):
    sockets = []
    for _ in range(count):
        sock = socket.create_connection((h.HOST, port), timeout=10)
        sock.setblocking(False)
        sockets.append(sock)
    return sockets


def collect_answers(sockets, limit):
    """Reads every socket until the daemon ends it, closing each then, as a
    client does; returns the answers and when the last one ended."""
    answers = {sock: b"" for sock in sockets}
    open_ones = set(sockets)
    started = time.monotonic()
    while open_ones and time.monotonic() - started < limit:
        ready, _, _ = select.select(list(open_ones)[:1000], [], [], 0.5)
        for sock in ready:
            try:
                chunk = sock.recv(4096)
            except OSError:
                chunk = b""
            answers[sock] += chunk
            if not chunk:
                open_ones.discard(sock)
                sock.close()
    for sock in open_ones:
        sock.close()
    return list(answers.values()), time.monotonic() - started


def silent_connections(daemon, count=500, lingering=20):
    """count clients connect and say nothing, reading the ICNUYR that their
    timeout brings and closing then; lingering more never close at all."""
    silent = open_silent(daemon.port, count)
    stubborn = open_silent(daemon.port, lingering)
    started = time.monotonic()  # from the last connection opened
    held = wait_for(lambda: len(daemon.children()) >= count + lingering, 10)
    peak = len(daemon.children())
    ok, latency = timed_poll(daemon)
    assert ok, "a normal poll failed while %d connections were held" % count
    answers, _ = collect_answers(silent, 30)
    after_silent = time.monotonic() - started
    wrong = sum(1 for answer in answers if answer != h.UNKNOWN_ANSWER)
    # The silent clients have closed; only the stubborn ones' processes stay.
    gone = wait_for(lambda: len(daemon.children()) <= lingering, 20)
    silent_gone = time.monotonic() - started
    stubborn_gone = wait_for(lambda: not daemon.children(), 30)
    for sock in stubborn:
        sock.close()
    assert held is not None, "only %d of %d connection processes appeared" % (peak, count + lingering)
    assert wrong == 0, "%d silent clients did not get ICNUYR" % wrong
    # The 10-second read limit itself, with room for a loaded machine.
    assert gone is not None and silent_gone < 30, "silent connection processes still there after %.1f s" % silent_gone
    assert stubborn_gone is not None, "connection processes of clients that never close are still there"
    return {"silent_connections": count, "peak_children": peak, "poll_latency_s": round(latency, 3),
            "silent_answered_after_s": round(after_silent, 1), "silent_processes_gone_after_s": round(silent_gone, 1),
            "never_closing_processes_gone_after_s": round(silent_gone + stubborn_gone, 1)}


def _stalled_reader(daemon, megabytes, limit, figures, connecting):
    user = b"stalled%d" % megabytes
    body = random.Random(megabytes).randbytes(megabytes << 20).replace(b"\0", b"\1")
    daemon.tree.write_notification(user.decode(), body)
    started = time.monotonic()
    with connecting:  # one connection at a time, so each finds its own process
        before = {pid for pid, _ in daemon.children()}
        sock = socket.create_connection((h.HOST, daemon.port), timeout=10)
        victim = daemon.new_child(before)
    with sock:
        sock.sendall(h.notification_query(user))
        queued, progressed = 0, time.monotonic()
        while not h.process_gone(victim) and time.monotonic() - started < limit:
            now_queued = struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]
            if now_queued != queued:
                queued, progressed = now_queued, time.monotonic()
            time.sleep(0.02)
        ended = time.monotonic()
        figures[megabytes] = (h.process_gone(victim), ended - progressed)


def stalled_readers(daemon, sizes_mb=(16, 1), limit=40.0):
    """Clients ask for large notifications (one too large for the socket
    buffers, one that fits them) and never read. Measures the seconds from
    each answer's last progress (the last growth of what waits unread in the
    client's receive queue) to the end of its connection process; fails only
    if a process is still there after limit seconds."""
    figures, connecting = {}, threading.Lock()
    readers = [threading.Thread(target=_stalled_reader, args=(daemon, size, limit, figures, connecting))
               for size in sizes_mb]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    stuck = [size for size in sizes_mb if not figures[size][0]]
    assert not stuck, "connection processes of clients that never read (%s MB) still there after %.0f s" % (
        stuck, limit)
    return {"gone_after_last_progress_%dmb_s" % size: round(figures[size][1], 1) for size in sizes_mb}


def reset_mid_request(port, query):
    sock = socket.create_connection((h.HOST, port), timeout=10)
    sock.sendall(query)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def send_megabyte(port, head):
    """1 MB whose first bytes are a request; the daemon judges what its one
    read saw and must not choke on the rest."""
    return h.exchange(port, head + b"x" * ((1 << 20) - len(head)), timeout=30)


def misbehaving_clients(daemon, resets=200, megabytes=16, never_read=8):
    """Resets mid-request, clients that never read a large answer, and 1 MB
    requests, while a well-behaved client goes on polling."""
    big = random.Random(3).randbytes(8 << 20).replace(b"\0", b"\1")
    for n in range(never_read):
        daemon.tree.write_notification("big%d" % n, big)
    stalled = []
    for n in range(never_read):
        sock = socket.create_connection((h.HOST, daemon.port), timeout=10)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(h.notification_query(b"big%d" % n))
        stalled.append(sock)
    # A connection process each, blocked in its send: counted once they are
    # there, as the daemon gives them up 10 s after their last progress.
    held = wait_for(lambda: len(daemon.children()) >= never_read, 20)

    tally = traffic.Tally()
    stop = threading.Event()

    def well_behaved():
        while not stop.is_set():
            traffic.checked(daemon, tally, b"SELFTEST", h.SELFTEST_ANSWER)
            time.sleep(0.01)

    bystander = threading.Thread(target=well_behaved)
    bystander.start()
    wrong_big = 0
    try:
        for n in range(resets):
            reset_mid_request(daemon.port, [b"GET /?userid=", b"userid=17&", b"SELF", b""][n % 4])
        for n in range(megabytes):
            head, want = [(b"GET /?SELFTEST ", h.SELFTEST_ANSWER), (b"junk ", h.UNKNOWN_ANSWER)][n % 2]
            if send_megabyte(daemon.port, head) != want:
                wrong_big += 1
        # The bystander is served a while longer as the stalled answers stay
        # stuck; how many still are by then depends on the machine's speed.
        time.sleep(3)
        blocked = len(daemon.children())
    finally:
        stop.set()
        bystander.join()
        for sock in stalled:
            sock.close()
    assert held is not None, "the %d stalled answers did not each get a connection process" % never_read
    assert wrong_big == 0, "%d of %d 1 MB requests got a wrong answer" % (wrong_big, megabytes)
    assert tally.errors == 0, "a well-behaved client failed meanwhile: %s" % tally.samples
    settled = wait_for(lambda: not daemon.children(), 40)
    assert settled is not None, "connection processes still running: %s" % daemon.children()
    ok, _ = timed_poll(daemon)
    assert ok, "the daemon stopped serving after misbehaving clients"
    return {"resets": resets, "megabyte_requests": megabytes, "never_reading": never_read, "stalled_processes": blocked,
            "bystander_requests": tally.requests, "bystander_slowest_s": round(tally.slowest, 3),
            "children_gone_after_s": round(settled, 1)}
