#!/usr/bin/env python3
"""What keeps /cti/ to its own agents, and nginx's connections to the site:
the shipped nginx files (snippet, zones, php-fpm check with cti-auth.php) in
real nginx over HTTPS, in front of the real daemon.

The login check fails closed: with no check location of the integrator's,
or with the check's php-fpm down, /cti/ refuses everything and takes no
call. The shipped check lets a session take its own agent's calls only,
with the CRM's user in the session where cti-auth.php looks by default or
where a hook says. The connection limits: waiting polls of one agent, or
from one address, beyond the snippet's limit are refused at once (429)
while the others wait, and the rest of the site, other agents and other
addresses are served meanwhile.

    test_nginx_guard.py DAEMON_BINARY [unittest arguments]

With CI=true a missing nginx, openssl, php or php-fpm is a failure, never a
skip.
"""

import contextlib
import os
import re
import select
import sys
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import crm_site  # noqa: E402
import zez_harness as h  # noqa: E402

BINARY = None
NOTE = b'ctiIncomingCall({"caller":"+15550100"});'


def shipped_limit(zone):
    """The snippet's limit in a zone: the tests hold it to what ships."""
    with open(os.path.join(crm_site.NGINX_FILES, "zez_iredid-cti.conf")) as snippet:
        return int(re.search(r"^\s*limit_conn %s ([0-9]+);" % zone, snippet.read(), re.M).group(1))


PER_AGENT = shipped_limit("zez_iredid_cti_agent")
PER_ADDRESS = shipped_limit("zez_iredid_cti_addr")
# Enough agents, each within its own limit, to fill one address's, and one more.
AGENTS = [str(17 + n) for n in range(-(-PER_ADDRESS // PER_AGENT) + 1)]

# A CRM that keeps its user elsewhere than cti-auth.php looks by default:
# another session cookie, the id deeper in the session.
HOOK = """<?php
session_name('CRMSESSION');
function cti_auth_session_user(array $session): ?string
{
    return isset($session['auth']['agent']) ? (string)$session['auth']['agent'] : null;
}
"""


class Guard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = crm_site.missing_programs(https=True)
        if missing:
            if os.environ.get("CI") == "true":
                raise AssertionError("missing %s; CI runs this suite, it never skips it" % missing)
            raise unittest.SkipTest("missing %s" % missing)
        cls.tree = h.CrmTree(template=crm_site.example_template(), users=AGENTS)
        # The daemon caps one agent's waiting polls too (8 by default, below
        # nginx's limit): raised here, so that what these tests meet is nginx's.
        with open(cls.tree.path("config", "conf.inc.php"), "a") as conf:
            conf.write("$config['cti_waits_per_user'] = '%d';\n" % (PER_ADDRESS + 1))
        cls.daemon = h.Daemon(BINARY, cls.tree).start()
        cls.hook = cls.tree.path("cti_auth_hook.php")
        with open(cls.hook, "w") as hook:
            hook.write(HOOK)

    @classmethod
    def tearDownClass(cls):
        h.stop_and_check(cls.daemon, cls.tree)

    def setUp(self):
        self.held = []
        self.addCleanup(self.let_go)

    def let_go(self):
        for connection in self.held:
            connection.close()
        for user in AGENTS:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.tree.notification_path(user))
        self.until("every poll let go at the daemon", lambda: not self.waiting(), limit=20)

    @contextlib.contextmanager
    def site(self, **options):
        site = crm_site.CrmSite(self.tree, self.daemon, **options)
        try:
            yield site.start(https=True)
        finally:
            site.stop()

    def waiting(self):
        return [pid for pid, state in self.daemon.children() if state != "Z"]

    def until(self, what, probe, limit=30.0):
        """A bound on what must happen, never a measure of speed."""
        deadline = time.monotonic() + limit
        while not probe():
            if time.monotonic() > deadline:
                self.fail("never happened: " + what)
            time.sleep(0.02)

    def hold(self, site, user, login, source="127.0.0.1", path=None):
        """A request sent and not yet read, by default a poll that waits the
        daemon's longest, 50 s: far longer than a reader waits for a refusal."""
        connection = site.https_connection(source=source)
        self.held.append(connection)
        connection.request("GET", path or "/cti/?userid=%s&xml=1&wait=50&n=1" % user, headers=login)
        return connection

    def answer(self, connection):
        response = connection.getresponse()
        return response.status, response.read()

    def note_stays(self, user):
        return os.path.exists(self.tree.notification_path(user))

    def test_the_check_passes_a_session_its_own_agent_only(self):
        def example_login(site):
            return site.login("17")

        def hook_login(site):
            # A session as the hook's CRM would have written it.
            with open(os.path.join(site.sessions, "sess_crm17session"), "w") as session:
                session.write('auth|a:1:{s:5:"agent";s:2:"17";}')
            return {"Cookie": "CRMSESSION=crm17session"}

        for layout, options, login_17 in (("the example CRM's session", {}, example_login),
                                          ("a hook's session", {"check_hook": self.hook}, hook_login)):
            with self.subTest(layout=layout), self.site(**options) as site:
                as_17 = login_17(site)
                cases = [
                    ("logged out", {}, "/cti/?userid=17&xml=1&", 403),
                    ("logged out, self-test", {}, "/cti/?SELFTEST", 403),
                    ("a session nobody logged into", {"Cookie": "PHPSESSID=nobodyloggedin0"}, "/cti/?userid=17&xml=1&", 403),
                    ("17 asks for 18", as_17, "/cti/?userid=18&xml=1&", 403),
                    ("17 asks for 18 and waits", as_17, "/cti/?userid=18&xml=1&wait=5&n=1", 403),
                    ("17's self-test", as_17, "/cti/?SELFTEST", 200),
                ]
                if options:
                    # The cookie the hook does not name: the default's session of 17.
                    cases.append(("the default's session", site.login("17"), "/cti/?userid=17&xml=1&", 403))
                for user in ("17", "18"):
                    self.tree.write_notification(user, NOTE)
                for case, headers, path, status in cases:
                    with self.subTest(case=case):
                        self.assertEqual(site.https_request("GET", path, headers)[0], status)
                        self.assertTrue(self.note_stays("17") and self.note_stays("18"), "a refused request took a call")
                self.assertEqual(site.https_request("GET", "/cti/?userid=17&xml=1&", as_17)[::2], (200, NOTE))
                self.assertFalse(self.note_stays("17"))
                self.assertTrue(self.note_stays("18"))

    def test_a_check_missing_or_down_refuses_everything(self):
        # With no check location, nginx's subrequest for /cti-auth would fall
        # to the site's own location /, whose PHP answers any path with an
        # agent page, 200: the snippet's own fallback must take it.
        for case, options, before in (("no check location", {"check": None}, lambda site: None),
                                      ("the check's php-fpm down", {}, lambda site: site.stop_check())):
            with self.subTest(case=case), self.site(**options) as site:
                login = site.login("17")
                before(site)
                self.tree.write_notification("17", NOTE)
                for path in ("/cti/?userid=17&xml=1&", "/cti/?userid=17&xml=1&wait=5&n=1", "/cti/?userid=17&",
                             "/cti/?SELFTEST"):
                    with self.subTest(path=path):
                        self.assertEqual(site.https_request("GET", path, login)[0], 500)
                        self.assertTrue(self.note_stays("17"), "a call was taken without the check")
                self.assertEqual(site.https_request("GET", "/?user=17&way=proxy")[0], 200)

    def test_one_agent_holds_no_more_than_its_share(self):
        with self.site() as site:
            logins = {user: site.login(user) for user in ("17", "18")}
            held = [self.hold(site, "17", logins["17"]) for _ in range(PER_AGENT)]
            self.until("all %d polls waiting at the daemon" % PER_AGENT, lambda: len(self.waiting()) == PER_AGENT)
            # Another tab of the agent: its poll and its client script.
            for path in ("/cti/?userid=17&xml=1&wait=50&n=1", "/cti/?userid=17&"):
                with self.subTest(path=path):
                    self.assertEqual(self.answer(self.hold(site, "17", logins["17"], path=path))[0], 429)
            self.assertEqual(len(self.waiting()), PER_AGENT)
            # The site and another agent meanwhile.
            self.assertEqual(site.https_request("GET", "/")[0], 200)
            self.tree.write_notification("18", NOTE)
            self.assertEqual(site.https_request("GET", "/cti/?userid=18&xml=1&", logins["18"])[::2], (200, NOTE))
            # The agent's own polls still wait: a call goes to one of them.
            self.tree.write_notification("17", NOTE)
            ready = select.select([connection.sock for connection in held], [], [], 20)[0]
            self.assertTrue(ready, "no waiting poll took the call")
            connection = next(connection for connection in held if connection.sock is ready[0])
            self.assertEqual(self.answer(connection), (200, NOTE))
            self.until("the others still waiting", lambda: len(self.waiting()) == PER_AGENT - 1)

    def test_one_address_holds_no_more_than_its_share(self):
        *filling, other = AGENTS
        with self.site() as site:
            logins = {user: site.login(user) for user in AGENTS}
            for n in range(PER_ADDRESS):
                user = filling[n // PER_AGENT]
                self.hold(site, user, logins[user])
            self.until("all %d polls waiting at the daemon" % PER_ADDRESS, lambda: len(self.waiting()) == PER_ADDRESS)
            held = set(self.waiting())
            # An agent within its own limit, and the self-test, from the same
            # address and from another; the site itself from the same.
            for source, status in (("127.0.0.1", 429), ("127.0.0.2", 200)):
                for path, answer in (("/cti/?userid=%s&xml=1&" % other, b"0"), ("/cti/?SELFTEST", b"OK")):
                    with self.subTest(source=source, path=path):
                        got = site.https_request("GET", path, logins[other], source=source)
                        self.assertEqual(got[0], status)
                        if status == 200:
                            self.assertEqual(got[2], answer)
            self.assertEqual(site.https_request("GET", "/")[0], 200)
            # The held polls are still held, and nothing else: the process
            # that answered the other address's poll may take a moment to go.
            self.until("the held polls alone at the daemon", lambda: set(self.waiting()) == held)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
