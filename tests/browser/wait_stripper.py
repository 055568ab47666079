"""A relay in front of the daemon that makes it answer as a daemon too old
to wait: it takes the browser's (or nginx's) request, drops every wait=
field from it, and passes it on; the answer comes back unchanged. It strips
while its switch file exists, and passes requests through untouched once the
file is gone, so a test can watch a page find a waiting daemon again.

Threads of this process, on a loopback port of its own; close() stops it.
"""

import os
import re
import socket
import threading

import zez_harness as h

WAIT_FIELD = re.compile(rb"wait=[^&]*&")


class WaitStripper:
    def __init__(self, daemon_port, switch_path):
        self.daemon_port = daemon_port
        self.switch_path = switch_path
        self.relayed = 0
        self.stripped = 0
        self.listener = socket.socket()
        self.listener.bind((h.HOST, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        with open(switch_path, "w"):
            pass
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    @staticmethod
    def _read_head(client):
        """The request up to its blank line (all a GET has), as the daemon
        would read it in one go."""
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 4096:
            chunk = client.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def _relay(self, client):
        with client:
            try:
                client.settimeout(15)
                request = self._read_head(client)
                if os.path.exists(self.switch_path):
                    request, count = WAIT_FIELD.subn(b"", request)
                    self.stripped += count
                with socket.create_connection((h.HOST, self.daemon_port), timeout=5) as daemon:
                    # The daemon answers within its own limits (a wait it was
                    # let through: 50 s at most).
                    daemon.settimeout(70)
                    daemon.sendall(request)
                    self.relayed += 1
                    client.sendall(h.read_answer(daemon))
            except OSError:
                # The daemon is down, or the client went: the client's
                # connection closes without an answer, as the daemon's would.
                pass

    def close(self):
        self.listener.close()
        try:
            os.unlink(self.switch_path)
        except FileNotFoundError:
            pass
