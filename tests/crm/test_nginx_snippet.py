#!/usr/bin/env python3
"""The shipped nginx snippet (integration/nginx/zez_iredid-cti.conf) in real
nginx over HTTPS, in front of the real daemon, behind the shipped login
check (cti-auth.php in php-fpm) with the browser logged in as agent 17: what
a page asks passes whole; what could take another agent's call, or take one
unseen, never reaches the daemon; a poll that waits for a call gets it, or
"0" when the longest wait is up, and one whose client goes takes nothing.

    test_nginx_snippet.py DAEMON_BINARY [unittest arguments]

With CI=true a missing nginx, openssl, php or php-fpm is a failure, never a
skip.
"""

import os
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import crm_site  # noqa: E402
import zez_harness as h  # noqa: E402

BINARY = None
NOTE = b'ctiIncomingCall({"caller":"+15550100"});'


class Snippet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = crm_site.missing_programs(https=True)
        if missing:
            if os.environ.get("CI") == "true":
                raise AssertionError("missing %s; CI runs this suite, it never skips it" % missing)
            raise unittest.SkipTest("missing %s" % missing)
        cls.tree = h.CrmTree(template=crm_site.example_template())
        cls.daemon = h.Daemon(BINARY, cls.tree).start()
        cls.site = crm_site.CrmSite(cls.tree, cls.daemon)
        try:
            cls.site.start(https=True)
            cls.login = cls.site.login("17")
        except BaseException:
            cls.site.stop()
            cls.daemon.stop()
            cls.tree.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        h.stop_and_check(cls.daemon, cls.tree)

    def get(self, path, method="GET", headers=None, timeout=30):
        return self.site.https_request(method, path, dict(self.login, **(headers or {})), timeout)

    def connection_processes(self):
        return [pid for pid, state in self.daemon.children() if state != "Z"]

    def until(self, what, probe, limit=30.0):
        """A bound on what must happen, never a measure of speed."""
        deadline = time.monotonic() + limit
        while not probe():
            if time.monotonic() > deadline:
                self.fail("never happened: " + what)
            time.sleep(0.02)

    def get_in_background(self, path):
        """The request in a thread of its own: (thread, result list)."""
        result = []
        thread = threading.Thread(target=lambda: result.append((self.get(path), time.monotonic())), daemon=True)
        thread.start()
        return thread, result

    def test_what_a_page_asks_passes_whole(self):
        status, headers, body = self.get("/cti/?SELFTEST")
        self.assertEqual((status, body), (200, b"OK"))
        status, headers, body = self.get("/cti/?userid=17&")
        self.assertEqual((status, body), (200, h.rendered(self.tree.template, self.daemon.port, b"17")))
        self.assertEqual(headers.get("content-type"), "text/javascript; charset=utf-8")
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertNotIn("content-encoding", headers)
        big = b"ctiIncomingCall(" + bytes(range(32, 127)) * 30000 + b");"
        for path, note in (("/cti/?userid=17&xml=1&", NOTE), ("/cti/?userid=17&xml=1&n=12", big),
                           ("/cti/?userid=17&xml=1&wait=25&n=3", NOTE), ("/cti/?userid=17&xml=1&wait=0&", NOTE)):
            with self.subTest(path=path):
                self.tree.write_notification("17", note)
                self.assertEqual(self.get(path)[::2], (200, note))
                self.assertEqual(self.get("/cti/?userid=17&xml=1&")[::2], (200, b"0"))

    def test_nothing_else_reaches_the_daemon(self):
        # Agent 18 (or another site) after agent 17's call, and requests that
        # would take it unseen. The call must still be there afterwards.
        attempts = [
            ("GET", "/cti/?userid=18&xml=1&", {}, 403),                  # not the session's agent
            ("GET", "/cti/?xuserid=17&userid=17&xml=1&", {}, 400),       # the daemon would see the first
            ("GET", "/cti/?USERID=18&userid=17&xml=1&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&n=1&userid=18&", {}, 400),
            ("GET", "/cti/userid=17&xml=1&?userid=17&", {}, None),       # the site's, not the daemon's
            ("GET", "/cti/?userid=17&xml=1", {}, 400),
            ("GET", "/cti/", {}, 400),
            ("HEAD", "/cti/?userid=17&xml=1&", {}, 405),                 # would take it unseen
            ("POST", "/cti/?userid=17&xml=1&", {}, 405),
            ("GET", "/cti/?userid=17&xml=1&", {"Sec-Fetch-Site": "cross-site"}, 403),
            ("GET", "/cti/?userid=17&xml=1&", {"Sec-Fetch-Site": "same-site"}, 403),
            # A wait only in its place: after xml=1&, ended by '&', before n=.
            ("GET", "/cti/?userid=17&wait=25&xml=1&", {}, 400),
            ("GET", "/cti/?userid=17&wait=25&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&wait=25", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&n=1&wait=25&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&wait=25&wait=25&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&wait=25&userid=18&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&wait=25&n=1&userid=18&", {}, 400),
            ("GET", "/cti/?xuserid=17&userid=17&xml=1&wait=25&", {}, 400),
            ("GET", "/cti/?userid=18&xml=1&wait=25&", {}, 403),
            # Not a wait the rule lets through: empty, signed, not digits, three digits.
            ("GET", "/cti/?userid=17&xml=1&wait=&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&wait=-1&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&wait=2x&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&wait=100&", {}, 400),
            ("GET", "/cti/?userid=17&xml=1&WAIT=25&", {}, 400),
            ("HEAD", "/cti/?userid=17&xml=1&wait=25&", {}, 405),
            ("GET", "/cti/?userid=17&xml=1&wait=25&", {"Sec-Fetch-Site": "cross-site"}, 403),
        ]
        self.tree.write_notification("17", NOTE)
        for method, path, headers, expected in attempts:
            with self.subTest(method=method, path=path, headers=headers):
                status = self.get(path, method, headers)[0]
                if expected is not None:
                    self.assertEqual(status, expected)
                self.assertTrue(os.path.exists(self.tree.notification_path("17")))
        self.assertEqual(self.get("/cti/?userid=17&xml=1&", headers={"Sec-Fetch-Site": "same-origin"})[::2],
                         (200, NOTE))

    def metrics_requests(self):
        """The daemon's own count of the scrapes it answered, this one's
        included, asked on its port as the monitoring host would."""
        answer = self.daemon.request(b"GET /metrics HTTP/1.0\r\n\r\n")
        line = [line for line in answer.split(b"\n") if line.startswith(b'zez_iredid_requests_total{kind="metrics"} ')]
        self.assertEqual(len(line), 1, answer[:200])
        return int(line[0].split()[1])

    def test_no_page_reaches_the_metrics(self):
        # The daemon answers "GET /metrics" with no user id; through /cti/
        # its request line always begins "GET /?", and every other path is
        # the site's. Whatever a page asks, the daemon must count no scrape.
        paths = ["/metrics", "/cti/metrics", "/cti//metrics", "/cti/%6detrics", "/cti/..%2Fmetrics",
                 "/cti/./metrics", "/cti/?metrics", "/cti/?/metrics", "/cti/?SELFTEST&/metrics",
                 "/cti/?%0D%0AGET%20/metrics", "/cti/?userid=17&/metrics", "/cti/?GET%20/metrics",
                 "https://localhost/cti/metrics", "https://localhost/metrics"]
        before = self.metrics_requests()
        for path in paths:
            with self.subTest(path=path):
                status, _, body = self.get(path)
                self.assertNotIn(b"zez_iredid_", body, "status %d" % status)
        self.assertEqual(self.metrics_requests(), before + 1, "a scrape reached the daemon through nginx")

    def test_a_waiting_poll_gets_the_call_that_comes(self):
        thread, result = self.get_in_background("/cti/?userid=17&xml=1&wait=25&n=1")
        self.until("the poll waiting at the daemon", lambda: len(self.connection_processes()) == 1)
        time.sleep(0.5)
        self.assertEqual(result, [], "the poll ended before any call")
        written = time.monotonic()
        self.tree.write_notification("17", NOTE)
        thread.join(20)
        self.assertEqual(len(result), 1, "the waiting poll did not end with the call")
        (status, _, body), ended = result[0]
        self.assertEqual((status, body), (200, NOTE))
        self.assertGreaterEqual(ended, written)
        self.assertFalse(os.path.exists(self.tree.notification_path("17")))

    def test_the_longest_wait_ends_with_no_call_not_a_proxy_error(self):
        # The daemon counts anything above 50 s as 50; nginx must outlast it.
        started = time.monotonic()
        status, _, body = self.get("/cti/?userid=17&xml=1&wait=50&n=2", timeout=120)
        self.assertEqual((status, body), (200, b"0"))
        self.assertGreaterEqual(time.monotonic() - started, 45)

    def test_a_poll_whose_client_goes_takes_nothing(self):
        # The browser's connection goes (a page closed) while its poll waits:
        # nginx lets go of the daemon's, which then takes nothing. The poll
        # would wait 50 s: ending well before, it ended for the client.
        connection = self.site.https_connection()
        try:
            connection.request("GET", "/cti/?userid=17&xml=1&wait=50&n=4", headers=self.login)
            self.until("the poll waiting at the daemon", lambda: len(self.connection_processes()) == 1)
        finally:
            connection.close()
        self.until("the daemon's process for the poll ended", lambda: not self.connection_processes(), limit=20)
        self.tree.write_notification("17", NOTE)
        time.sleep(1)
        self.assertTrue(os.path.exists(self.tree.notification_path("17")), "a poll nobody waits for took the call")
        self.assertEqual(self.get("/cti/?userid=17&xml=1&")[::2], (200, NOTE))

    def test_an_empty_notification_is_no_call_and_stays(self):
        self.tree.write_notification("17", b"")
        self.assertEqual(self.get("/cti/?userid=17&xml=1&")[0], 502)
        self.assertEqual(os.path.getsize(self.tree.notification_path("17")), 0)
        os.unlink(self.tree.notification_path("17"))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
