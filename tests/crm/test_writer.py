#!/usr/bin/env python3
"""The CRM's notification writer (integration/cti_notify.php) against the
real daemon: what it puts in place is what a poll hands over, once; what it
refuses touches nothing; and writers racing pollers never let a poll see a
part of a notification.

    test_writer.py DAEMON_BINARY [unittest arguments]

With CI=true a missing php is a failure, never a skip.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "harness"))
import zez_harness as h  # noqa: E402

BINARY = None
LIBRARY = os.path.join(TOP, "integration", "cti_notify.php")
NOTIFY = ("require $argv[1]; try { exit(cti_notify($argv[2], $argv[3], $argv[4]) ? 0 : 1); }"
          " catch (InvalidArgumentException $e) { fwrite(STDERR, $e->getMessage()); exit(3); }")
CALL = re.compile(rb"^ctiIncomingCall\((.*)\);$", re.S)


def php(code, *args, **kwargs):
    # A zero byte cannot pass through argv; hex does.
    return subprocess.run(["php", "-r", code, "--", LIBRARY] + list(args), capture_output=True, **kwargs)


def notify(profiles, user, payload):
    """cti_notify's outcome: 0 in place, 1 refused by the file system, 3 refused
    as an argument. Arguments arrive hex-encoded, so any byte can be given."""
    code = NOTIFY.replace("$argv[2], $argv[3], $argv[4]", "hex2bin($argv[2]), hex2bin($argv[3]), hex2bin($argv[4])")
    return php(code, profiles.encode().hex(), user.hex(), payload.hex()).returncode


class Writer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("php") is None:
            if os.environ.get("CI") == "true":
                raise AssertionError("php is not installed; CI runs this suite, it never skips it")
            raise unittest.SkipTest("php is not installed")
        cls.tree = h.CrmTree()
        cls.daemon = h.Daemon(BINARY, cls.tree).start()
        cls.profiles = cls.tree.path("profiles") + "/"

    @classmethod
    def tearDownClass(cls):
        h.stop_and_check(cls.daemon, cls.tree)

    def poll(self, user):
        return self.daemon.request(h.notification_query(user))

    def test_what_is_written_is_delivered_once(self):
        # The user's directory does not exist yet: the writer makes it.
        payload = b'ctiIncomingCall({"caller":"+15550100","note":"caf\xc3\xa9 & 100% \'q\'"});'
        self.assertEqual(notify(self.profiles, b"31", payload), 0)
        directory = self.tree.path("profiles", "user31", "tmp")
        self.assertEqual(os.listdir(directory), ["incoming_call"])
        self.assertEqual(self.poll(b"31"), h.http_answer(payload))
        self.assertEqual(self.poll(b"31"), h.NO_NOTIFICATION_ANSWER)
        self.assertEqual(os.listdir(directory), [])

    def test_a_newer_notification_replaces_one_not_taken(self):
        self.assertEqual(notify(self.profiles, b"32", b"first"), 0)
        self.assertEqual(notify(self.profiles, b"32", b"second"), 0)
        self.assertEqual(self.poll(b"32"), h.http_answer(b"second"))
        self.assertEqual(self.poll(b"32"), h.NO_NOTIFICATION_ANSWER)

    def test_refusals_touch_nothing(self):
        # A user id that could leave the profiles directory or that no poll
        # can name; payloads the daemon could not hand over whole; a profiles
        # directory that means something else to the daemon than to PHP.
        outside = os.path.basename(self.tree.root) + "-escaped"
        cases = [(self.profiles, user, b"x") for user in (
                     b"/../../escaped", b"/../../../" + outside.encode(), b"a/b", b"/", b"", b"17&",
                     b"1\x002", b"a b", b"x#y", b"%41", b"caf\xc3\xa9", b"1\n", b"a" * 65)]
        cases += [(self.profiles, b"33", b""), (self.profiles, b"33", b"half\x00of it"),
                  ("../profiles/", b"33", b"x"), ("", b"33", b"x")]
        before = h.files_under(self.tree.root)
        for profiles, user, payload in cases:
            with self.subTest(profiles=profiles, user=user, payload=payload):
                self.assertEqual(notify(profiles, user, payload), 3)
        self.assertEqual(h.files_under(self.tree.root), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tree.root), outside)))

    def test_file_system_refusal_is_reported(self):
        # A file where the user's tmp/ directory belongs: nothing can be
        # put in place, and nothing is left behind.
        os.makedirs(self.tree.path("profiles", "user34"))
        blocker = self.tree.path("profiles", "user34", "tmp")
        with open(blocker, "w") as blocking:
            blocking.write("not a directory")
        self.assertEqual(notify(self.profiles, b"34", b"x"), 1)
        self.assertEqual(os.listdir(self.tree.path("profiles", "user34")), ["tmp"])
        with open(blocker) as blocking:
            self.assertEqual(blocking.read(), "not a directory")
        # A profiles directory that is not there (a typo in the setting) is
        # not made up: only the user's directory and its tmp/ are made.
        before = h.files_under(self.tree.root)
        self.assertEqual(notify(self.tree.path("profiles-typo") + "/", b"34", b"x"), 1)
        self.assertEqual(h.files_under(self.tree.root), before)

    def test_call_payload_is_a_script_call_holding_json(self):
        code = ("require $argv[1]; echo cti_call_payload(['caller' => '</script><b>\"&\\'', "
                "'n' => 5, 'x' => \"\\xff\"]);")
        out = php(code, check=True).stdout
        found = CALL.match(out)
        self.assertIsNotNone(found, out)
        for byte in b"<>&'":  # nothing an HTML parser would act on, even inside a page
            self.assertNotIn(byte, found.group(1))
        self.assertEqual(json.loads(found.group(1)), {"caller": "</script><b>\"&'", "n": 5, "x": "\ufffd"})

    def test_racing_writers_never_show_a_poll_part_of_a_notification(self):
        # One writer per user, so that each user's last notification is known:
        # nothing replaces it, so a poll must hand it over.
        users, count, seed = (b"41", b"42", b"43", b"44"), 250, 7
        writers = [subprocess.Popen(["php", os.path.join(HERE, "writer.php"), self.profiles,
                                     user.decode(), str(count), str(seed)])
                   for user in users]
        delivered, problems, polls = [], [], [0]
        done = threading.Event()

        def poller(user):
            while True:
                finished = done.is_set()
                answer = self.poll(user)
                polls[0] += 1
                if answer == h.NO_NOTIFICATION_ANSWER:
                    if finished:
                        return
                    continue
                head, _, body = answer.partition(b"\r\n\r\n")
                if answer != h.http_answer(body):
                    problems.append(("framing", answer[:200]))
                    continue
                delivered.append(body)

        # Two pollers per user, so that polls of one user overlap too.
        pollers = [threading.Thread(target=poller, args=(users[i % len(users)],)) for i in range(8)]
        for thread in pollers:
            thread.start()
        statuses = [writer.wait(timeout=300) for writer in writers]
        done.set()
        for thread in pollers:
            thread.join(timeout=120)

        ids = []
        for body in delivered:
            found = CALL.match(body)
            call = json.loads(found.group(1)) if found else None
            if (call is None or len(call["pad"]) != call["size"]
                    or hashlib.sha256(call["pad"].encode()).hexdigest() != call["sha"]):
                problems.append(("partial or wrong", body[:120]))
            else:
                ids.append(call["id"])
        written, taken = len(users) * count, set(ids)
        print("\nwriter race: %d written, %d delivered (%d twice), %d replaced before a poll took them, %d polls"
              % (written, len(taken), len(ids) - len(taken), written - len(taken), polls[0]), file=sys.stderr)
        self.assertEqual(statuses, [0] * len(writers))
        self.assertEqual(problems, [])
        self.assertEqual(len(ids), len(taken), "a notification was delivered twice")
        for user in users:
            self.assertIn("%s-%d-%d" % (user.decode(), seed, count - 1), taken, "the last one was lost")
        for user in users:
            self.assertEqual(os.listdir(self.tree.path("profiles", "user" + user.decode(), "tmp")), [])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
