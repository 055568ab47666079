#!/usr/bin/env python3
"""Files the benchmark needs: templates of a given size, user directories,
and the exact answers the daemon must give, built with the test harness's
model of them rather than by the daemon."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import zez_harness as h  # noqa: E402

CRM_URL = "http://localhost/crm/"


def template(source, size, out):
    """The example template repeated and cut to exactly size bytes."""
    text = open(source, "rb").read()
    data = (text * (size // len(text) + 1))[:size]
    open(out, "wb").write(data)


def users(profiles, count):
    h.make_user_dirs(profiles, range(1, count + 1))


def render(tpl, port, user, out):
    """The four placeholders filled in, in the daemon's order."""
    open(out, "wb").write(h.rendered(open(tpl, "rb").read(), port, user.encode(), CRM_URL))


def answer(body_file, out):
    """The body wrapped in the daemon's HTTP framing."""
    open(out, "wb").write(h.http_answer(open(body_file, "rb").read()))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "template":
        template(args[0], int(args[1]), args[2])
    elif command == "users":
        users(args[0], int(args[1]))
    elif command == "render":
        render(args[0], int(args[1]), args[2], args[3])
    elif command == "answer":
        answer(args[0], args[1])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
