"""HAProxy from the shipped configuration, on loopback in front of daemons
of this machine: the frontend's port and the servers' addresses are the
only lines changed, and a global section adds a stats socket to read the
servers' states from and sends the log to a file. HAProxy runs in the
foreground as our child and is stopped by its pid."""

import csv
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import zez_harness as h

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "zez_iredid.haproxy.cfg")
BACKEND = "zez_iredid_daemons"


def haproxy_binary():
    return shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.access("/usr/sbin/haproxy", os.X_OK) else None)


def local_config(shipped, port, servers, stats_socket):
    """The shipped text with the frontend bound to 127.0.0.1:port and one
    server line per (name, port) in place of the example servers, each
    keeping the shipped defaults."""
    text, bound = re.subn(r"(?m)^(\s*bind\s+)\S+", r"\g<1>%s:%d" % (h.HOST, port), shipped)
    assert bound == 1, "the shipped configuration has %d bind lines" % bound
    lines = [line for line in text.split("\n") if not re.match(r"\s*server\s", line)]
    assert len(lines) < len(text.split("\n")), "the shipped configuration has no server line"
    while lines and not lines[-1].strip():
        lines.pop()
    lines += ["    server %s %s:%d" % (name, h.HOST, server_port) for name, server_port in servers]
    head = ("global\n"
            "    stats socket %s level admin\n"
            "    log stdout format raw local0\n\n" % stats_socket)
    return head + "\n".join(lines) + "\n"


class Balancer:
    def __init__(self, work_dir, servers):
        self.work_dir = work_dir
        self.servers = servers  # [(name, port)]
        self.port = None
        self.process = None
        self.stats_path = os.path.join(work_dir, "haproxy.sock")
        self.config_path = os.path.join(work_dir, "haproxy.cfg")
        self.log_path = os.path.join(work_dir, "haproxy.log")

    def start(self, attempts=3):
        binary = haproxy_binary()
        assert binary, "haproxy is not installed (scripts/install-deps.sh)"
        with open(CONFIG) as shipped:
            text = shipped.read()
        for _ in range(attempts):
            self.port = h.free_port()
            with open(self.config_path, "w") as config:
                config.write(local_config(text, self.port, self.servers, self.stats_path))
            check = subprocess.run([binary, "-c", "-q", "-f", self.config_path],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            assert check.returncode == 0, "haproxy -c: %s" % check.stdout.decode()
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen([binary, "-db", "-f", self.config_path], stdin=subprocess.DEVNULL,
                                                stdout=log, stderr=subprocess.STDOUT)
            if self._wait_listening(10):
                return self
            self.stop()  # the port was taken in between: another one
        raise AssertionError("haproxy did not start: %s" % self.log()[-2000:])

    def _wait_listening(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                self.stats()
                with socket.create_connection((h.HOST, self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stats(self):
        """{server name: row of "show stat" as a dict} for the backend."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(5)
            sock.connect(self.stats_path)
            sock.sendall(b"show stat\n")
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().lstrip("# ").splitlines()
        return {row["svname"]: row for row in csv.DictReader(lines) if row["pxname"] == BACKEND}

    def status(self, name):
        return self.stats()[name]["status"]

    def wait_status(self, name, wanted, limit, since=None):
        """Seconds from since (default: now) until the server's status is
        wanted ("UP" or "DOWN", transitions excluded), or None at the limit.
        Polled every 10 ms."""
        since = time.monotonic() if since is None else since
        while time.monotonic() < since + limit:
            if self.status(name) == wanted:
                return time.monotonic() - since
            time.sleep(0.01)
        return None

    def log(self):
        return h.read_text(self.log_path)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
