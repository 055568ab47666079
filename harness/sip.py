"""The phone system for the tests and the call-to-screen benchmark: Kamailio
on a free loopback UDP port with the shipped snippet
(integration/kamailio/zez_iredid-cti.cfg) pointed at a call hook, and SIP
INVITEs sent to it as a phone would send them.

    sip.py invite HOST:PORT EXTENSION CALLER [--retransmit]

sends one INVITE and prints {"id": Call-ID, "sent_ms": ..., "replies": [...]}:
the wall-clock time just before it was sent, in ms since the epoch, and the
status of each final answer. --retransmit sends the same datagram twice, at
once, as a phone does whose first one seems lost.
"""

import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SNIPPET = os.path.join(TOP, "integration", "kamailio", "zez_iredid-cti.cfg")
MAIN_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kamailio.cfg")
HOST = "127.0.0.1"


def kamailio_binary():
    """Debian's, in /usr/sbin, which an ordinary user's PATH may lack."""
    return shutil.which("kamailio") or shutil.which("kamailio", path="/usr/sbin:/sbin")


def free_udp_port():
    """A UDP port nobody has now; someone may take it before Kamailio does."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def request(method, port, local_port, extension, caller, call_id):
    """A well-formed request without a body (RFC 3261, 8.1.1)."""
    user = caller or "anonymous"
    domain = "anonymous.invalid" if user == "anonymous" else HOST
    return ("%s sip:%s@%s:%d SIP/2.0\r\n"
            "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:%s@%s>;tag=%s\r\n"
            "To: <sip:%s@%s>\r\n"
            "Call-ID: %s\r\n"
            "CSeq: 1 %s\r\n"
            "Contact: <sip:%s@%s:%d>\r\n"
            "Content-Length: 0\r\n\r\n"
            % (method, extension, HOST, port, HOST, local_port, secrets.token_hex(8), user, domain,
               secrets.token_hex(4), extension, HOST, call_id, method, user, HOST, local_port)).encode()


def final_statuses(sock, count, timeout):
    """The status codes of the next count final answers (provisional ones
    are skipped)."""
    statuses = []
    deadline = time.monotonic() + timeout
    while len(statuses) < count:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        answer = sock.recv(65535).decode("latin-1")
        status = int(answer.split(" ", 2)[1])
        if status >= 200:
            statuses.append(status)
    return statuses


def invite(port, extension, caller, retransmit=False, timeout=15.0):
    """Sends an INVITE for a new call and waits for its final answers."""
    call_id = "%s@%s" % (secrets.token_hex(12), HOST)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((HOST, 0))
        datagram = request("INVITE", port, sock.getsockname()[1], extension, caller, call_id)
        sent_ms = time.time() * 1000
        sock.sendto(datagram, (HOST, port))
        if retransmit:
            sock.sendto(datagram, (HOST, port))
        replies = final_statuses(sock, 2 if retransmit else 1, timeout)
    return {"id": call_id, "sent_ms": sent_ms, "replies": replies}


def answers_options(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((HOST, 0))
        sock.sendto(request("OPTIONS", port, sock.getsockname()[1], "ping", "tests", secrets.token_hex(8)),
                    (HOST, port))
        try:
            return final_statuses(sock, 1, 0.2) == [200]
        except (socket.timeout, ConnectionRefusedError):
            return False


class Kamailio:
    """Kamailio in the foreground (-DD -E), on loopback only, with the tests'
    kamailio.cfg and the shipped snippet copied beside it in work, its own
    runtime directory and log (work/kamailio.log). Stopped by its pid, its
    worker processes with it.

    defines: more of the snippet's settings (-A NAME=VALUE), such as
    CTI_HOOK_TIMEOUT."""

    def __init__(self, work, hook_url, secret, defines=None):
        self.work = work
        self.hook_url = hook_url
        self.secret = secret
        self.defines = dict(defines or {})
        self.process = None
        self.port = None
        self.log_path = os.path.join(work, "kamailio.log")
        os.makedirs(work, exist_ok=True)
        for source in (MAIN_CONFIG, SNIPPET):
            shutil.copy(source, work)

    def command(self, port):
        defines = dict(self.defines, CTI_HOOK_URL='"%s"' % self.hook_url, CTI_HOOK_SECRET='"%s"' % self.secret)
        args = [kamailio_binary(), "-DD", "-E", "-f", os.path.join(self.work, "kamailio.cfg"),
                "-l", "udp:%s:%d" % (HOST, port), "-Y", os.path.join(self.work, "run"),
                "-P", os.path.join(self.work, "kamailio.pid"), "-m", "32", "-M", "4"]
        for name, value in sorted(defines.items()):
            args += ["-A", "%s=%s" % (name, value)]
        return args

    def start(self, attempts=3, seconds=30.0):
        """Returns once Kamailio answers a request; a port taken meanwhile
        by someone else is the only failure tried again."""
        for _ in range(attempts):
            port = free_udp_port()
            with open(self.log_path, "ab") as log:
                # A session of its own: nothing here signals its group.
                self.process = subprocess.Popen(self.command(port), cwd=self.work, stdin=subprocess.DEVNULL,
                                                stdout=log, stderr=log, start_new_session=True)
            deadline = time.monotonic() + seconds
            while self.process.poll() is None and time.monotonic() < deadline:
                if answers_options(port):
                    self.port = port
                    return self
            self.stop()
            if "bind" not in self.log():
                break
        raise RuntimeError("Kamailio did not start:\n" + self.log()[-3000:])

    def log(self):
        try:
            with open(self.log_path, "rb") as log:
                return log.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def hook_answers(self, call_id):
        """The snippet's log lines of the hook's answers for the call."""
        token = call_id.split("@")[0]
        return [line for line in self.log().splitlines() if "cti hook: " in line and token in line]

    def wait_hook_answers(self, call_id, count, seconds=30.0):
        """Until the hook has answered count times for the call; its lines."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            lines = self.hook_answers(call_id)
            if len(lines) >= count:
                return lines
            time.sleep(0.02)
        raise AssertionError("the hook answered %d times for %s, not %d:\n%s"
                             % (len(self.hook_answers(call_id)), call_id, count, self.log()[-3000:]))

    def stop(self):
        """SIGTERM to Kamailio's main process, which ends its workers; what
        is left after 15 s is killed, by the group Kamailio leads."""
        process = self.process
        if process is None:
            return
        self.process = None
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) < 4 or argv[0] != "invite" or argv[4:] not in ([], ["--retransmit"]):
        sys.exit(__doc__)
    host, port = argv[1].rsplit(":", 1)
    if host != HOST:
        sys.exit("loopback only: %s" % HOST)
    print(json.dumps(invite(int(port), argv[2], argv[3], retransmit=argv[4:] == ["--retransmit"])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
