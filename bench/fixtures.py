#!/usr/bin/env python3
"""Files the benchmark needs: templates of a given size, user directories,
and the exact answers the daemon must give, built independently of it."""
import os
import sys

HEAD = ("HTTP/1.1 200 OK\r\nExpires: -1\r\nServer: zez_iredid\r\nConnection: close\r\n"
        "Content-Encoding: text/plain\r\nContent-Length: %d\r\n\r\n")
CRM_URL = "http://localhost/crm/"


def template(source, size, out):
    """The example template repeated and cut to exactly size bytes."""
    text = open(source, "rb").read()
    data = (text * (size // len(text) + 1))[:size]
    open(out, "wb").write(data)


def users(profiles, count):
    for user in range(1, count + 1):
        os.makedirs(os.path.join(profiles, "user%d" % user, "tmp"), exist_ok=True)


def render(tpl, port, user, out):
    """The four placeholders filled in, in the daemon's order."""
    text = open(tpl, "rb").read()
    for key, value in (("%{HOST}%", "localhost"), ("%{PORT}%", str(port)),
                       ("%{CRM_URL}%", CRM_URL), ("%{USER_ID}%", user)):
        text = text.replace(key.encode(), value.encode())
    open(out, "wb").write(text)


def answer(body_file, out):
    """The body wrapped in the daemon's HTTP framing."""
    body = open(body_file, "rb").read()
    open(out, "wb").write((HEAD % len(body)).encode() + body)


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
