#!/usr/bin/env python3
"""Clients nobody here wrote, against the real daemon: curl, php-cli (an
http:// fetch and a raw fsockopen exchange), Python's http.client and
headless Chromium. Each asks for every kind of request it can express, and
what it hands back is compared byte for byte with what the daemon must say.

    test_clients.py DAEMON_BINARY [unittest arguments, e.g. a class name]

With CI=true a missing client program is a failure, never a skip.
"""

import html
import http.client
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

# No __pycache__ left in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import zez_harness as h  # noqa: E402

BINARY = None
PHP_POLL = os.path.join(HERE, "poll.php")

# A notification as another CRM component might write it: markup, quotes,
# a percent sign, CR LF, a tab, UTF-8 and a byte that is not UTF-8 at all.
NOTE = (b'<call from="+15550100" to="17" at="2024-05-01T10:00:00">'
        b"caf\xc3\xa9 &amp; 100% 'quoted'\r\n\t\xff</call>")


def large_text(seed, size):
    """Printable ASCII with markup characters and line feeds; large enough
    that the answer spans many segments before the connection is reset. The
    plain first line keeps a browser from sniffing it as HTML."""
    rng = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 <>&\"'%=/\n"
    head = b"payload %d\n" % seed
    return head + "".join(rng.choice(alphabet) for _ in range(size - len(head))).encode()


class DaemonFixture(unittest.TestCase):
    """One daemon per client class; the classes run as separate tests, so
    their 10-second stops overlap."""

    program = None
    template = h.DEFAULT_TEMPLATE

    @classmethod
    def setUpClass(cls):
        if cls.program is not None:
            h.require(cls.program)
        cls.tree = h.CrmTree(template=cls.template)
        cls.daemon = h.Daemon(BINARY, cls.tree)
        try:
            cls.daemon.start()
        except Exception:
            cls.tree.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
            log = cls.tree.log()
            reports = cls.daemon.sanitizer_reports()
        finally:
            cls.tree.remove()
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(text for _, text in reports))
        if "ERROR" in log:
            raise AssertionError("the daemon logged an error:\n" + log)

    @property
    def port(self):
        return self.daemon.port

    def expected_template(self, user):
        return h.rendered(self.template, self.port, user)


class Contract:
    """What every client must see. A client class supplies fetch(path),
    which returns the bytes the client hands back, and shown(body), which
    maps a body the daemon sends to those bytes."""

    def shown(self, body):
        return body

    def test_selftest(self):
        self.assertEqual(self.fetch("/?SELFTEST"), self.shown(b"OK"))

    def test_template_for_each_user_id(self):
        for user in (b"17", b"0042", b"anna.smith"):
            with self.subTest(user=user):
                path = "/?userid=%s&" % user.decode()
                self.assertEqual(self.fetch(path), self.shown(self.expected_template(user)))

    def test_notification_delivered_once_then_zero(self):
        user = "701"
        self.tree.write_notification(user, self.note)
        path = "/?userid=%s&xml=1&" % user
        self.assertEqual(self.fetch(path), self.shown(self.note))
        self.assertFalse(os.path.exists(self.tree.notification_path(user)))
        self.assertEqual(self.fetch(path), self.shown(b"0"))

    def test_large_notification_arrives_whole(self):
        body = large_text(5, 1 << 20)
        self.tree.write_notification("900", body)
        self.assertEqual(self.fetch("/?userid=900&xml=1&"), self.shown(body))


class Curl(DaemonFixture, Contract):
    program = "curl"
    note = NOTE

    def curl(self, path, *options):
        done = subprocess.run(["curl", "-sS", "--max-time", "30"] + list(options)
                              + ["http://127.0.0.1:%d%s" % (self.port, path)],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def fetch(self, path):
        return self.curl(path)

    def test_headers_exact(self):
        # -i prints the header block as received, so the whole answer is compared.
        self.assertEqual(self.curl("/?SELFTEST", "-i"), h.SELFTEST_ANSWER)
        self.assertEqual(self.curl("/?userid=17&", "-i"), h.http_answer(self.expected_template(b"17")))

    def test_unknown_request_is_a_bare_answer(self):
        self.assertEqual(self.curl("/?nothing", "--http0.9"), h.UNKNOWN_ANSWER)


class PhpFileGetContents(DaemonFixture, Contract):
    program = "php"
    note = NOTE

    def php_get(self, path):
        done = subprocess.run(["php", PHP_POLL, "get", str(self.port), path],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout, done.stderr

    def fetch(self, path):
        body, status = self.php_get(path)
        self.assertEqual(status, b"HTTP/1.1 200 OK\n")
        return body

    def test_unknown_request_is_not_http(self):
        # PHP's http:// wrapper takes the bare answer for its status line.
        self.assertEqual(self.php_get("/?nothing"), (b"", b"ICNUYR\n"))


class PhpFsockopen(DaemonFixture, Contract):
    program = "php"
    note = NOTE

    def raw(self, request):
        done = subprocess.run(["php", PHP_POLL, "raw", str(self.port)], input=request,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def fetch(self, path):
        return self.raw(b"GET " + path.encode() + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")

    def shown(self, body):
        return h.http_answer(body)

    def test_bare_requests(self):
        cases = [
            (b"SELFTEST", h.SELFTEST_ANSWER),
            (b"TERM\n", h.UNKNOWN_ANSWER),
            (b"hello", h.UNKNOWN_ANSWER),
            (b"userid=17", h.UNKNOWN_ANSWER),
            (b"userid=17&", h.http_answer(self.expected_template(b"17"))),
            (b"userid=&xml=&", h.NO_NOTIFICATION_ANSWER),
        ]
        for request, answer in cases:
            with self.subTest(request=request):
                self.assertEqual(self.raw(request), answer)

    def test_term_from_a_client_does_not_stop(self):
        self.assertEqual(self.raw(b"TERM"), h.TERM_ANSWER)
        self.assertEqual(self.fetch("/?SELFTEST"), h.SELFTEST_ANSWER)
        self.assertIn("ZEZ-Iredid: Got TERM signal over TCP\n", self.tree.log())


class PythonHttpClient(DaemonFixture, Contract):
    note = NOTE

    def response(self, path):
        connection = http.client.HTTPConnection(h.HOST, self.port, timeout=30)
        try:
            connection.request("GET", path)
            answer = connection.getresponse()
            return answer.status, answer.getheaders(), answer.read()
        finally:
            connection.close()

    def fetch(self, path):
        status, _, body = self.response(path)
        self.assertEqual(status, 200)
        return body

    def test_headers_as_parsed(self):
        _, headers, body = self.response("/?userid=17&")
        self.assertEqual(headers, [("Expires", "-1"), ("Server", "zez_iredid"), ("Connection", "close"),
                                   ("Content-Encoding", "text/plain"), ("Content-Length", str(len(body)))])

    def test_unknown_request_is_not_http(self):
        with self.assertRaises(http.client.BadStatusLine) as raised:
            self.response("/?nothing")
        self.assertEqual(raised.exception.args, ("ICNUYR",))


class Chromium(DaemonFixture, Contract):
    """The page text is the body as the browser decoded it; without a
    charset it guesses one, so its bodies are ASCII (markup characters and
    all), and HTML's parser turns CR LF into LF."""

    program = "chromium"
    template = (b"// watcher for user %{USER_ID}% at %{CRM_URL}%\n"
                b"var host = \"%{HOST}%\", port = %{PORT}%, user = '%{USER_ID}%';\n"
                b"if (a < b && c > d) note = \"100% <b>&amp;</b>\";\n")
    note = b'<call from="+15550100" to="17">\r\n  <note>Smith &amp; Sons, 100%</note>\r\n</call>'
    PAGE = re.compile(r"<pre[^>]*>(.*)</pre>", re.S)

    def shown(self, body):
        return body.replace(b"\r\n", b"\n")

    def fetch(self, path):
        profile = tempfile.mkdtemp(prefix="zez-chromium-")
        browser = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--dump-dom", "http://127.0.0.1:%d%s" % (self.port, path)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            dom, errors = browser.communicate(timeout=90)
        finally:
            if browser.returncode is None:
                os.killpg(browser.pid, signal.SIGKILL)
                browser.communicate()
            shutil.rmtree(profile, ignore_errors=True)
        self.assertEqual(browser.returncode, 0, errors[-2000:])
        page = self.PAGE.search(dom.decode("utf-8"))
        self.assertIsNotNone(page, dom[:2000])
        return html.unescape(page.group(1)).encode("utf-8")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_clients.py DAEMON_BINARY [unittest arguments]")
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
