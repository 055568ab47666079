#!/usr/bin/env python3
"""The phone system's call hook (integration/cti-call-hook.php, as the
example CRM sets it up in www/cti-call-hook.php) over HTTP from PHP's
built-in server: what it refuses writes nothing, a call is written once
whatever repeats it, and a call not written is not remembered. Then Kamailio
with the shipped snippet: an INVITE reaches the hook with the call's fields,
a hook that does not answer holds up no INVITE, and the snippet without its
URL and secret does not start.

    test_call_hook.py [unittest arguments]

With CI=true a missing php or kamailio is a failure, never a skip.
"""

import concurrent.futures
import datetime
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
import crm_site  # noqa: E402
import sip  # noqa: E402
import zez_harness as h  # noqa: E402

SECRET = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
EXTENSIONS = {"201": "17", "202": "18", "203": "19"}
CALL = re.compile(r"^ctiIncomingCall\((.*)\);$", re.S)


def needed(*programs):
    missing = [program for program in programs
               if (sip.kamailio_binary() if program == "kamailio" else shutil.which(program)) is None]
    if missing:
        if os.environ.get("CI") == "true":
            raise AssertionError("missing %s; CI runs this suite, it never skips it" % ", ".join(missing))
        raise unittest.SkipTest("missing " + ", ".join(missing))


def new_call_id():
    return "%s@pbx.example" % os.urandom(8).hex()


def iso_seconds(text):
    """A payload's time, in Unix seconds."""
    return datetime.datetime.fromisoformat(text).timestamp()


class Hook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needed("php")
        cls.tree = h.CrmTree(users=["17", "18", "19"])
        crm_site.configure_call_hook(cls.tree, SECRET, EXTENSIONS)
        cls.site = crm_site.CrmSite(cls.tree, None, cti_port=5050)
        # Several requests at once, as from a phone system's several workers.
        cls.site.env["PHP_CLI_SERVER_WORKERS"] = "4"
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        cls.tree.remove()

    def post(self, fields, method="POST"):
        connection = http.client.HTTPConnection(h.HOST, self.site.www_port, timeout=30)
        try:
            # A field given as None is left out; one named name[] reaches PHP
            # as an array.
            given = [(name, value) for name, value in fields.items() if value is not None]
            body = urllib.parse.urlencode(given, doseq=True)
            connection.request(method, "/cti-call-hook.php", body=body,
                               headers={"Content-Type": "application/x-www-form-urlencoded"})
            answer = connection.getresponse()
            return answer.status, answer.read().decode().strip()
        finally:
            connection.close()

    def call(self, **fields):
        call = {"extension": "201", "caller": "+15550100", "call_id": new_call_id(), "time": "%.6f" % time.time(),
                "secret": SECRET}
        call.update(fields)
        return {name: value for name, value in call.items() if value is not None}

    def take(self, user):
        """The user's notification as a poll takes it: its call, and gone."""
        path = self.tree.notification_path(user)
        with open(path) as note:
            found = CALL.match(note.read())
        os.unlink(path)
        self.assertIsNotNone(found)
        return json.loads(found.group(1))

    def store(self):
        return self.tree.path("tmp", "cti-calls")

    def www_log(self):
        return h.read_text(self.tree.path("logs", "www.log"))

    def test_refusals_write_nothing(self):
        given = self.call()
        cases = [
            ("GET", given, 405),
            ("POST", dict(given, secret=None), 403),
            ("POST", dict(given, secret=""), 403),
            ("POST", dict(given, secret=SECRET[:-1]), 403),
            ("POST", dict(given, secret=SECRET + "0"), 403),
            ("POST", dict(given, secret=None, **{"secret[]": [SECRET]}), 403),
            ("POST", dict(given, extension=None), 400),
            ("POST", dict(given, extension="../201"), 400),
            ("POST", dict(given, extension="2" * 33), 400),
            ("POST", dict(given, caller="+1 555 0100"), 400),
            ("POST", dict(given, caller="alice"), 400),
            ("POST", dict(given, caller="+" + "5" * 33), 400),
            ("POST", dict(given, caller=None, **{"caller[]": ["+15550100"]}), 400),
            ("POST", dict(given, call_id=""), 400),
            ("POST", dict(given, call_id="a b@pbx"), 400),
            ("POST", dict(given, call_id="x" * 256), 400),
            ("POST", dict(given, call_id="caf\u00e9"), 400),
            ("POST", dict(given, time="yesterday"), 400),
            ("POST", dict(given, time="0"), 400),
            ("POST", dict(given, time="-1797160000"), 400),
            ("POST", dict(given, time="4102444800"), 400),
            ("POST", dict(given, extension="299"), 404),
        ]
        before = h.files_under(self.tree.root)
        for method, fields, status in cases:
            with self.subTest(method=method, fields=fields):
                self.assertEqual(self.post(fields, method)[0], status)
        self.assertEqual(h.files_under(self.tree.root) - {"logs/www.log"}, before - {"logs/www.log"})
        # The refusals for the secret are logged, and say why, without it.
        log = self.www_log()
        self.assertIn("cti-call-hook: refused 127.0.0.1: no secret", log)
        self.assertIn("cti-call-hook: refused 127.0.0.1: wrong secret", log)
        self.assertNotIn(SECRET[:-1], log)

    def test_a_call_is_written_once_for_each_extension_it_rings(self):
        rang = 1797160445.253851
        call = self.call(caller="+15550123", time="%.6f" % rang)
        before = time.time()
        self.assertEqual(self.post(call), (200, "shown"))
        written = self.take("17")
        # The time it was written, by the CRM server's clock, is what the
        # page judges the call's age by: checked apart, then compared.
        at = written.pop("at")
        self.assertEqual(written, {"id": call["call_id"], "caller": "+15550123", "extension": "201",
                                   "rang": "2026-12-13T11:14:05.253+00:00",
                                   "record": "/contact.php?number=%2B15550123"})
        self.assertTrue(at.endswith("+00:00") and before - 0.001 <= iso_seconds(at) <= time.time(), at)

        # Repeated (a retry, a retransmitted INVITE): answered as done, and
        # nothing is written again.
        for _ in range(2):
            self.assertEqual(self.post(call), (200, "already shown"))
        self.assertFalse(os.path.exists(self.tree.notification_path("17")))
        # The same call ringing another extension (a ring group) is that
        # agent's call too.
        self.assertEqual(self.post(dict(call, extension="202")), (200, "shown"))
        self.assertEqual(self.take("18")["id"], call["call_id"])

        # A withheld number: an empty caller, and no record to link.
        self.assertEqual(self.post(self.call(caller="Anonymous")), (200, "shown"))
        withheld = self.take("17")
        self.assertEqual((withheld["caller"], "record" in withheld), ("", False))

    def test_repeats_at_once_show_the_call_once(self):
        call = self.call()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = sorted(pool.map(lambda _: self.post(call), range(8)))
        self.assertEqual(answers, [(200, "already shown")] * 7 + [(200, "shown")])
        self.assertEqual(self.take("17")["id"], call["call_id"])

    def test_a_call_id_is_forgotten_after_ten_minutes(self):
        call = self.call()
        self.assertEqual(self.post(call), (200, "shown"))
        self.take("17")
        claim = os.path.join(self.store(), hashlib.sha256(b"201\0" + call["call_id"].encode()).hexdigest())
        made = os.stat(claim).st_mtime
        os.utime(claim, (made - 599, made - 599))
        self.assertEqual(self.post(call), (200, "already shown"))
        os.utime(claim, (made - 602, made - 602))
        self.assertEqual(self.post(call), (200, "shown"))
        self.take("17")

    def test_a_call_not_written_is_not_remembered(self):
        # User 19's tmp/ is a file: the writer fails, the hook says so, and
        # the phone system's retry, once the file is gone, shows the call.
        blocker = self.tree.path("profiles", "user19", "tmp")
        os.rmdir(blocker)
        with open(blocker, "w") as blocking:
            blocking.write("not a directory")
        call = self.call(extension="203")
        try:
            self.assertEqual(self.post(call), (500, "not written"))
        finally:
            os.unlink(blocker)
        self.assertIn("cti-call-hook: the call for extension 203 could not be written", self.www_log())
        self.assertEqual(self.post(call), (200, "shown"))
        self.assertEqual(self.take("19")["id"], call["call_id"])

    def test_without_a_secret_set_every_call_is_refused(self):
        conf = self.tree.path("config", "conf.inc.php")
        with open(conf) as original:
            text = original.read()
        try:
            with open(conf, "w") as unset:
                unset.write(text.replace("$config['cti_hook_secret'] = '%s';" % SECRET, ""))
            for secret in ("", SECRET):
                self.assertEqual(self.post(self.call(secret=secret)), (500, "not set up"))
        finally:
            with open(conf, "w") as restored:
                restored.write(text)
        self.assertFalse(os.path.exists(self.tree.notification_path("17")))


class StalledHook:
    """A hook that takes connections, reads what is sent and never answers."""

    def __init__(self):
        self.listener = socket.create_server((h.HOST, 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def open_connection(self, seconds=15.0):
        """The first connection once a request came on it: whether the
        client still holds it open (no end of file)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.connections:
                try:
                    data = self.connections[0].recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except BlockingIOError:
                    time.sleep(0.02)
                    continue
                return data != b""
            time.sleep(0.02)
        raise AssertionError("the hook was never asked")

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


class Snippet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needed("php", "kamailio")
        cls.tree = h.CrmTree(users=["17"])
        crm_site.configure_call_hook(cls.tree, SECRET, EXTENSIONS)
        cls.site = crm_site.CrmSite(cls.tree, None, cti_port=5050).start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        cls.tree.remove()

    def test_an_invite_to_an_extension_brings_the_call_to_the_hook(self):
        url = "http://%s:%d/cti-call-hook.php" % (h.HOST, self.site.www_port)
        with sip.Kamailio(self.tree.path("sip"), url, SECRET) as kamailio:
            before = time.time()
            sent = sip.invite(kamailio.port, "201", "+15550123")
            self.assertEqual(sent["replies"], [480])
            self.assertIn("cti hook: 200 shown", kamailio.wait_hook_answers(sent["id"], 1)[0])
        with open(self.tree.notification_path("17")) as note:
            call = json.loads(CALL.match(note.read()).group(1))
        rang = iso_seconds(call.pop("rang"))
        self.assertTrue(before - 0.001 <= rang <= time.time(), rang)
        del call["at"]
        self.assertEqual(call, {"id": sent["id"], "caller": "+15550123", "extension": "201",
                                "record": "/contact.php?number=%2B15550123"})
        self.assertNotIn(SECRET, kamailio.log())

    def test_a_hook_that_does_not_answer_holds_up_no_invite(self):
        # The hook takes the request and says nothing for as long as Kamailio
        # waits (30 s here). The INVITE is answered all the same, and while
        # Kamailio still waits for the hook: were the hook asked on the way,
        # the answer would come only once Kamailio gave up on it, and the
        # INVITE's own wait (15 s) would run out first.
        stalled = StalledHook()
        try:
            url = "http://%s:%d/cti-call-hook.php" % (h.HOST, stalled.port)
            with sip.Kamailio(self.tree.path("sip-stalled"), url, SECRET, {"CTI_HOOK_TIMEOUT": "30"}) as kamailio:
                self.assertEqual(sip.invite(kamailio.port, "201", "+15550100")["replies"], [480])
                self.assertTrue(stalled.open_connection(), "Kamailio gave up on the hook before it answered")
                stalled.close()
        finally:
            stalled.close()

    def test_a_flood_of_calls_while_the_hook_hangs_holds_up_no_sip(self):
        # More calls at once than the queue to the workers holds while the
        # hook hangs: were they all queued, the processes that handle SIP
        # would wait for room in it, and answer nothing more (not even
        # OPTIONS) for minutes. Past a backlog a call is not told to the CRM,
        # and a line says so.
        stalled = StalledHook()
        try:
            url = "http://%s:%d/cti-call-hook.php" % (h.HOST, stalled.port)
            with sip.Kamailio(self.tree.path("sip-flood"), url, SECRET, {"CTI_HOOK_TIMEOUT": "30"}) as kamailio:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                    sock.bind((h.HOST, 0))
                    for i in range(800):
                        sock.sendto(sip.request("INVITE", kamailio.port, sock.getsockname()[1], "201", "+15550100",
                                                "flood-%d@%s" % (i, h.HOST)), (h.HOST, kamailio.port))
                        if i % 50 == 49:
                            time.sleep(0.05)  # in bursts a UDP socket's buffer takes
                deadline = time.monotonic() + 30
                while not sip.answers_options(kamailio.port) and time.monotonic() < deadline:
                    pass
                self.assertTrue(sip.answers_options(kamailio.port), "Kamailio answers no SIP while the hook hangs")
                self.assertIn("cti hook: not asked", kamailio.log())
        finally:
            stalled.close()

    def test_the_snippet_needs_its_url_and_secret(self):
        kamailio = sip.Kamailio(self.tree.path("sip-unset"), "unused", "unused")
        check = kamailio.command(5060)[:1] + ["-c", "-f", os.path.join(kamailio.work, "kamailio.cfg")]
        done = subprocess.run(check, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("define CTI_HOOK_URL and CTI_HOOK_SECRET", done.stderr + done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
