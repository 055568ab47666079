#!/usr/bin/env python3
"""Prometheus itself scrapes the real daemon: a private Prometheus, set up
from the shipped scrape configuration and alert rules but pointed at a
daemon on loopback every second. The daemon's answer passes promtool's
check; after calls handed to polls that wait for them, the counters that
Prometheus scraped have grown by exactly the number of calls; the shipped
rules evaluate on the real series.

    test_prometheus.py DAEMON_BINARY [unittest arguments]

With CI=true a missing prometheus or promtool is a failure, never a skip.
"""

import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import yaml

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import zez_harness as h  # noqa: E402

BINARY = None
SHIPPED = os.path.join(HERE, "..", "..", "integration", "prometheus")
CALLS = 5
USERS = [str(n) for n in range(1, CALLS + 1)]

# The figures a call handed to a waiting poll moves, each by one.
PER_CALL = {
    "delivered": 'zez_iredid_notifications_delivered_total{job="zez_iredid"}',
    "waits ended by a call": 'zez_iredid_waits_ended_total{job="zez_iredid", reason="call"}',
    "age histogram's count": 'zez_iredid_notification_age_seconds_count{job="zez_iredid"}',
    "age histogram's +Inf bucket": 'zez_iredid_notification_age_seconds_bucket{job="zez_iredid", le="+Inf"}',
    "waits started": 'zez_iredid_waits_started_total{job="zez_iredid"}',
}
# And those it must leave alone.
UNMOVED = {
    "put back": 'zez_iredid_notifications_put_back_total{job="zez_iredid"}',
    "waits ended by time": 'zez_iredid_waits_ended_total{job="zez_iredid", reason="time_up"}',
    "waits ended by the client": 'zez_iredid_waits_ended_total{job="zez_iredid", reason="client_gone"}',
}


def until(what, probe, limit=60.0):
    """A bound on what must happen, never a measure of speed: probe's first
    true value."""
    deadline = time.monotonic() + limit
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("never happened within %.0f s: %s" % (limit, what))
        time.sleep(0.05)


def scrape(port):
    """The daemon's answer to a scrape: (head, body)."""
    answer = h.exchange(port, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def scraped_value(body, name):
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError("no %s in the answer" % name)


def scrape_configuration(daemon_port):
    """The shipped scrape configuration, as Prometheus would read it, with
    the daemon on loopback as its one target, scraped and evaluated every
    second, and the shipped rules by their full path."""
    with open(os.path.join(SHIPPED, "zez_iredid-scrape.yml")) as shipped:
        config = yaml.safe_load(shipped)
    config["global"] = {"scrape_interval": "1s", "evaluation_interval": "1s"}
    config["rule_files"] = [os.path.join(SHIPPED, name) for name in config["rule_files"]]
    (job,) = config["scrape_configs"]
    job.update(scrape_interval="1s", scrape_timeout="1s",
               static_configs=[{"targets": ["127.0.0.1:%d" % daemon_port]}])
    return config


class Prometheus:
    """Debian's prometheus in the foreground, our child, with its own
    configuration and storage in a temporary directory, on a free loopback
    port; stopped by its pid whatever happens."""

    running = set()

    def __init__(self, config):
        self.work = tempfile.mkdtemp(prefix="zez-prometheus-")
        self.config_path = os.path.join(self.work, "prometheus.yml")
        with open(self.config_path, "w") as out:
            json.dump(config, out, indent=1)  # JSON is YAML too
        self.log_path = os.path.join(self.work, "prometheus.log")
        self.process = None
        self.port = None

    def start(self, attempts=3):
        for _ in range(attempts):
            self.port = h.free_port()
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    ["prometheus", "--config.file=" + self.config_path,
                     "--storage.tsdb.path=" + os.path.join(self.work, "data"),
                     "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
                    cwd=self.work, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            Prometheus.running.add(self)
            if self._ready():
                return self
            self.stop()
            if "address already in use" not in self.log():
                break
        raise AssertionError("prometheus did not start:\n" + self.log())

    def _ready(self, limit=60.0):
        """/-/ready answers 200 once the storage is open and the
        configuration is loaded; False when the process ended first."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=5) as answer:
                    if answer.status == 200:
                        return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (self.port, path, urllib.parse.urlencode(params))
        with urllib.request.urlopen(url, timeout=10) as answer:
            reply = json.load(answer)
        if reply.get("status") != "success":
            raise AssertionError("prometheus: %s" % reply)
        return reply["data"]

    def last_sample(self, selector):
        """(time, value) of the series' latest scraped sample, by the
        sample's own time stamp; None while it has none."""
        data = self.api("query", query="%s[1m]" % selector)
        if not data["result"]:
            return None
        (series,) = data["result"]
        stamp, value = series["values"][-1]
        return stamp, float(value)

    def values_scraped_after(self, moment, selectors):
        """The latest values of the series, once Prometheus holds for every
        one of them a sample scraped after moment (the wall clock's
        seconds): a scrape that began after everything before moment."""
        def fresh():
            samples = {name: self.last_sample(selector) for name, selector in selectors.items()}
            if all(sample is not None and sample[0] > moment for sample in samples.values()):
                return {name: sample[1] for name, sample in samples.items()}
            return None
        return until("a scrape after %.3f" % moment, fresh)

    def log(self):
        return h.read_text(self.log_path)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        Prometheus.running.discard(self)

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


@atexit.register
def _stop_leftovers():
    for prometheus in list(Prometheus.running):
        prometheus.stop()


class Scraped(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.require("prometheus")
        h.require("promtool")
        cls.tree = h.CrmTree(users=USERS + ["warm"])
        cls.daemon = h.Daemon(BINARY, cls.tree)
        cls.prometheus = None
        try:
            cls.daemon.start()
            cls.prometheus = Prometheus(scrape_configuration(cls.daemon.port)).start()
            until("the daemon scraped and up", lambda: (cls.prometheus.last_sample('up{job="zez_iredid"}') or (0, 0))[1]
                  == 1)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.prometheus is not None:
                cls.prometheus.stop()
                said = cls.prometheus.log()
                if said:
                    sys.stderr.write("prometheus said:\n" + said)
                cls.prometheus.remove()
        finally:
            h.stop_and_check(cls.daemon, cls.tree)

    def settle(self):
        """Until every connection process alive now has ended, and with it
        its counting; the wall clock's time then."""
        alive = [pid for pid, state in self.daemon.children() if state != "Z"]
        until("the connection processes ended", lambda: all(h.process_gone(pid) for pid in alive))
        return time.time()

    def test_the_answer_passes_promtool(self):
        head, body = scrape(self.daemon.port)
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.0 200 OK")
        self.assertIn("Content-Type: text/plain; version=0.0.4; charset=utf-8", lines)
        self.assertIn("Content-Length: %d" % len(body), lines)
        checked = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, b""))

    def test_calls_to_waiting_polls_count_once_each(self):
        # One call taken by a poll that does not wait first, so that the
        # figures before differ: the waits' count must not follow it.
        self.tree.write_notification("warm", b"ctiIncomingCall({});")
        self.assertEqual(self.daemon.request(h.notification_query(b"warm")), h.http_answer(b"ctiIncomingCall({});"))
        all_figures = dict(PER_CALL, **UNMOVED)
        before = self.prometheus.values_scraped_after(self.settle(), all_figures)

        polls = []
        try:
            for user in USERS:
                poll = socket.create_connection((h.HOST, self.daemon.port), timeout=30)
                polls.append(poll)
                poll.sendall(b"GET /?userid=%s&xml=1&wait=25& HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % user.encode())
            until("all %d polls waiting" % CALLS,
                  lambda: scraped_value(scrape(self.daemon.port)[1], "zez_iredid_waits_in_progress") == CALLS)
            for user, poll in zip(USERS, polls):
                note = b'ctiIncomingCall({"caller":"+1555010%s"});' % user.encode()
                self.tree.write_notification(user, note)
                self.assertEqual(h.read_answer(poll), h.http_answer(note), "user %s" % user)
        finally:
            for poll in polls:
                poll.close()
        after = self.prometheus.values_scraped_after(self.settle(), all_figures)

        print("\nscraped by Prometheus, before and after %d calls:" % CALLS)
        for name in all_figures:
            print("  %-28s %6g -> %g" % (name, before[name], after[name]))
        self.assertEqual(before["delivered"] - before["waits ended by a call"], 1, "the warm-up call")
        for name in PER_CALL:
            self.assertEqual(after[name] - before[name], CALLS, name)
        for name in UNMOVED:
            self.assertEqual(after[name], before[name], name)
        for user in USERS:
            self.assertFalse(os.path.exists(self.tree.notification_path(user)))
        # Printed, never judged: how long the calls lay, by the histogram.
        quantile = self.prometheus.api(
            "query", query="histogram_quantile(0.99, sum by (le) (zez_iredid_notification_age_seconds_bucket))")
        print("  p99 of the age histogram: %s s" % [sample["value"][1] for sample in quantile["result"]])

    def test_the_shipped_rules_evaluate_on_the_real_series(self):
        # Every rule evaluated again once the daemon was up (setUpClass waits
        # for that), without an error; and none fires, or is about to, on a
        # healthy daemon.
        def rules():
            return {rule["name"]: rule for group in self.prometheus.api("rules")["groups"] for rule in group["rules"]}
        earlier = {name: rule["lastEvaluation"] for name, rule in rules().items()}
        self.assertEqual(sorted(earlier), ["ZezIredidCallsSlowToScreen", "ZezIredidDown", "ZezIredidForksFailing",
                                           "ZezIredidNotificationsUndeliverable", "ZezIredidWaitsRefused"])

        def evaluated_again():
            now = rules()
            return now if all(now[name]["lastEvaluation"] != earlier[name] for name in earlier) else None
        later = until("every rule evaluated again", evaluated_again)
        for name, rule in sorted(later.items()):
            self.assertEqual((name, rule["health"], rule.get("lastError", ""), rule["alerts"]), (name, "ok", "", []))

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_prometheus.py DAEMON_BINARY [unittest arguments]")
    BINARY = os.path.abspath(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("test_prometheus.py: stopped by SIGTERM"))
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
