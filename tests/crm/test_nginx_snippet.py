#!/usr/bin/env python3
"""The shipped nginx snippet (integration/nginx/zez_iredid-cti.conf) in real
nginx over HTTPS, in front of the real daemon, behind a stand-in for the
CRM's login that lets agent 17 through: what a page asks passes whole; what
could take another agent's call, or take one unseen, never reaches the daemon.

    test_nginx_snippet.py DAEMON_BINARY [unittest arguments]

With CI=true a missing nginx, openssl or php is a failure, never a skip.
"""

import os
import shutil
import sys
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import crm_site  # noqa: E402
import zez_harness as h  # noqa: E402

BINARY = None
NOTE = b'ctiIncomingCall({"caller":"+15550100"});'


class Snippet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [p for p in ("nginx", "openssl", "php") if shutil.which(p) is None]
        if missing:
            if os.environ.get("CI") == "true":
                raise AssertionError("missing %s; CI runs this suite, it never skips it" % missing)
            raise unittest.SkipTest("missing %s" % missing)
        cls.tree = h.CrmTree(template=crm_site.example_template())
        cls.daemon = h.Daemon(BINARY, cls.tree).start()
        try:
            cls.site = crm_site.CrmSite(cls.tree, cls.daemon, agent="17").start(https=True)
        except BaseException:
            cls.daemon.stop()
            cls.tree.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        h.stop_and_check(cls.daemon, cls.tree)

    def get(self, path, method="GET", headers=None):
        return self.site.https_request(method, path, headers)

    def test_what_a_page_asks_passes_whole(self):
        status, headers, body = self.get("/cti/?SELFTEST")
        self.assertEqual((status, body), (200, b"OK"))
        status, headers, body = self.get("/cti/?userid=17&")
        self.assertEqual((status, body), (200, h.rendered(self.tree.template, self.daemon.port, b"17")))
        self.assertEqual(headers.get("content-type"), "text/javascript; charset=utf-8")
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertNotIn("content-encoding", headers)
        big = b"ctiIncomingCall(" + bytes(range(32, 127)) * 30000 + b");"
        for path, note in (("/cti/?userid=17&xml=1&", NOTE), ("/cti/?userid=17&xml=1&n=12", big)):
            with self.subTest(path=path):
                self.tree.write_notification("17", note)
                self.assertEqual(self.get(path)[::2], (200, note))
                self.assertEqual(self.get(path)[::2], (200, b"0"))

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

    def test_an_empty_notification_is_no_call_and_stays(self):
        self.tree.write_notification("17", b"")
        self.assertEqual(self.get("/cti/?userid=17&xml=1&")[0], 502)
        self.assertEqual(os.path.getsize(self.tree.notification_path("17")), 0)
        os.unlink(self.tree.notification_path("17"))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
