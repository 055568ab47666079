"""A throw-away CRM tree and the real zez_iredid daemon on a free loopback
port, for the tests that talk to the daemon from outside.

The daemon detaches, so it is never our child: it is found through its pid
file and stopped by that pid. Whatever a test starts is stopped again, by pid,
even when the test fails (use the objects as context managers, or rely on the
exit hook below for anything left over).
"""

import atexit
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
CRM_URL = "http://127.0.0.1/crm/"

# Every placeholder, twice for the user id, around text with bytes a client
# could mangle: quotes, a percent sign, CR LF, UTF-8 and a lone high byte.
DEFAULT_TEMPLATE = (
    b"// watcher for user %{USER_ID}% at %{CRM_URL}%\r\n"
    b"var host = \"%{HOST}%\", port = %{PORT}%, user = '%{USER_ID}%';\n"
    b"var note = \"100% caf\xc3\xa9 \xff <b>&amp;</b>\";\n"
)

_HTTP_HEAD = (
    b"HTTP/1.1 200 OK\r\nExpires: -1\r\nServer: zez_iredid\r\nConnection: close\r\n"
    b"Content-Encoding: text/plain\r\nContent-Length: %d\r\n\r\n"
)
SELFTEST_ANSWER = _HTTP_HEAD % 2 + b"OK"
NO_NOTIFICATION_ANSWER = _HTTP_HEAD % 1 + b"0"
UNKNOWN_ANSWER = b"ICNUYR"
TERM_ANSWER = b"OK"


def http_answer(body):
    """The daemon's HTTP answer around a body, byte for byte."""
    return _HTTP_HEAD % len(body) + body


def rendered(template, port, user, crm_url=CRM_URL):
    """The template as the daemon renders it: one pass per placeholder, in
    the daemon's order, each pass seeing what the earlier ones inserted."""
    after = crm_url.split("//", 1)
    host = after[1].split("/", 1)[0] if len(after) == 2 else crm_url
    text = template.split(b"\0", 1)[0]
    for name, value in ((b"%{HOST}%", host.encode()), (b"%{PORT}%", b"%d" % port),
                        (b"%{CRM_URL}%", crm_url.encode()), (b"%{USER_ID}%", user)):
        text = text.replace(name, value)
    return text


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def raise_descriptor_limit(wanted=8192):
    """Load tests hold hundreds of sockets; CI shells often start at 1024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def exchange(port, request, timeout=15.0, read=True, host=HOST):
    """One connection: send the request, read the answer until the daemon
    ends it, close. Returns the answer's bytes."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        if request:
            sock.sendall(request)
        return read_answer(sock) if read else b""


def read_answer(sock):
    """Everything the daemon sends on a connection until it ends it."""
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def notification_query(user):
    return b"GET /?userid=" + user + b"&xml=1& HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def template_query(user):
    return b"GET /?userid=" + user + b"& HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def read_text(path):
    """A log's text, or "" when it is not there (yet)."""
    try:
        with open(path, "rb") as text:
            return text.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def run_script(main):
    """The entry of a test script whose one argument is the daemon binary:
    exits with main(binary)'s status. A time limit's SIGTERM still runs the
    clean-up that stops the daemons."""
    name = os.path.basename(sys.argv[0])
    if len(sys.argv) != 2:
        sys.exit("usage: %s DAEMON_BINARY" % name)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("%s: stopped by SIGTERM" % name))
    sys.exit(main(os.path.abspath(sys.argv[1])))


def write_notification(final, content):
    """Writes the file as the CRM component should: under a temporary name
    of its own first, then renamed into place, so no poll sees half of it."""
    directory = os.path.dirname(final)
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(prefix=".incoming_call.new.", dir=directory)
    with os.fdopen(fd, "wb") as note:
        note.write(content)
        os.fchmod(note.fileno(), 0o644)  # mkstemp's 0600 would keep other users out
    os.rename(temporary, final)


def process_gone(pid):
    """True once the pid is free or only a zombie waiting for its reaper."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def children_of(pid):
    """(pid, state) of every process whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


def kill_quietly(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


class CrmTree:
    """config/, logs/, profiles/, tmp/ and cti/ in a fresh temporary
    directory, laid out and configured as a CRM installation would be.

    profiles_dir: a profiles directory outside the tree, which several trees
    (one daemon each, as on several hosts) can share; the caller owns it."""

    def __init__(self, template=DEFAULT_TEMPLATE, cti_port=5050, owner=None, profiles_dir=None):
        self.root = tempfile.mkdtemp(prefix="zez-crm-")
        self.template = template
        for part in ("config", "logs", "profiles", "tmp", "cti"):
            os.mkdir(os.path.join(self.root, part))
        self.profiles = os.path.abspath(profiles_dir) if profiles_dir else self.path("profiles")
        profiles_setting = self.profiles + "/" if profiles_dir else "../profiles/"
        with open(self.path("config", "conf.inc.php"), "w") as conf:
            conf.write("<?php\n"
                       "// written by the test harness\n"
                       "$config['cti_port'] = '%d';\n"
                       "$config['log_path'] = '../logs/';\n"
                       "$config['data_paths']['profiles'] = '%s';\n"
                       "$config['data_paths']['tmp'] = '../tmp/';\n" % (cti_port, profiles_setting))
        with open(self.path("cti", "zez_iredid.tpl"), "wb") as tpl:
            tpl.write(template)
        if owner is not None:
            self.give_to(owner)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def log_path(self):
        return self.path("logs", "zez_iredid.log")

    @property
    def pid_path(self):
        return self.path("tmp", "zez_iredid.pid")

    def log(self):
        return read_text(self.log_path)

    def give_to(self, user):
        """Hands the whole tree to an unprivileged user."""
        entry = pwd.getpwnam(user)
        os.chmod(self.root, 0o755)
        for top, dirs, files in os.walk(self.root):
            for name in dirs + files + [""]:
                os.chown(os.path.join(top, name), entry.pw_uid, entry.pw_gid)

    def notification_path(self, user):
        return os.path.join(self.profiles, "user" + user, "tmp", "incoming_call")

    def write_notification(self, user, content):
        write_notification(self.notification_path(user), content)

    def set_cti_port(self, port):
        """Says in the configuration which port the daemon listens on, for
        the CRM's own pages; the daemon reads it only at its start."""
        conf = self.path("config", "conf.inc.php")
        with open(conf) as old:
            text = re.sub(r"\$config\['cti_port'\] = '[^']*';", "$config['cti_port'] = '%d';" % port, old.read())
        with open(conf, "w") as new:
            new.write(text)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


_running = set()


class StartFailed(Exception):
    pass


class Daemon:
    """The real binary started from tree/cti as ./zez_iredid in the long
    form. start() returns once the start-up process has exited 0 and the pid
    file names the daemon; stop() sends SIGTERM and waits until it is gone."""

    def __init__(self, binary, tree, port=None, crm_url=CRM_URL, user=None, nproc=None,
                 report_dir=None, extra_args=()):
        self.binary = os.path.abspath(binary)
        self.tree = tree
        self.port = port
        self.crm_url = crm_url
        self.user = user
        self.nproc = nproc
        self.extra_args = list(extra_args)
        self.report_dir = report_dir or tree.path("sanitizer")
        self.pid = None
        self.startup_stderr = b""

    def _environment(self):
        # Sanitizer reports of the detached daemon and of its connection
        # processes go to files (their stderr is /dev/null); later options
        # override the caller's, so log_path always points here.
        os.makedirs(self.report_dir, exist_ok=True)
        os.chmod(self.report_dir, 0o1777)
        env = dict(os.environ)
        for name, prefix in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
            given = env.get(name, "")
            own = "log_path=%s" % os.path.join(self.report_dir, prefix)
            env[name] = given + ":" + own if given else own
        return env

    def _limits(self):
        nproc = self.nproc
        if nproc is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))

    def _hand_to_user(self):
        """An unprivileged user may not reach the build tree (a clone under
        /root, say), so it runs a copy of the binary from its own tree."""
        copy = self.tree.path("cti", "zez_iredid")
        if self.binary != copy:
            shutil.copy2(self.binary, copy)
            self.binary = copy
        self.tree.give_to(self.user)
        entry = pwd.getpwnam(self.user)
        return dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])

    def _run_startup(self, port):
        args = ["./zez_iredid", "-p", str(port), "-s", self.crm_url] + self.extra_args
        extra = self._hand_to_user() if self.user is not None else {}
        startup = subprocess.Popen(args, executable=self.binary, cwd=self.tree.path("cti"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self._environment(),
                                   preexec_fn=self._limits if self.nproc else None, **extra)
        try:
            out, err = startup.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            startup.kill()
            startup.communicate()
            raise StartFailed("start-up process still running after 30 s")
        self.startup_stderr = err
        return startup.returncode, out, err

    def _stop_orphan(self):
        """A start-up process that failed after its daemon began listening
        (a sanitizer finding at its exit, say) leaves that daemon running."""
        try:
            with open(self.tree.pid_path) as pidfile:
                orphan = int(pidfile.read())
        except (OSError, ValueError):
            return
        kill_quietly(orphan, signal.SIGTERM)
        deadline = time.monotonic() + 25
        while not process_gone(orphan) and time.monotonic() < deadline:
            time.sleep(0.1)
        if not process_gone(orphan):
            kill_quietly(orphan, signal.SIGKILL)

    def start(self, attempts=3):
        """A port picked here can be taken by someone else before the daemon
        binds it; only then is another one tried."""
        for _ in range(attempts):
            port = self.port or free_port()
            status, out, err = self._run_startup(port)
            if status == 0:
                break
            self._stop_orphan()
            if self.port is not None or b"can't bind socket" not in err:
                raise StartFailed("start-up exited %d\nstdout: %r\nstderr: %r\nlog: %r"
                                  % (status, out, err, self.tree.log()))
        else:
            raise StartFailed("no free port after %d attempts" % attempts)
        self.port = port
        with open(self.tree.pid_path) as pidfile:
            self.pid = int(pidfile.read())
        _running.add(self)
        return self

    def alive(self):
        return self.pid is not None and not process_gone(self.pid)

    def children(self):
        return children_of(self.pid)

    def new_child(self, before, limit=5.0):
        """The pid of a live connection process not among the pids before: the
        one forked for a connection just made (an earlier one may be ending)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            new = [pid for pid, state in self.children() if state != "Z" and pid not in before]
            if new:
                return new[0]
            time.sleep(0.001)
        raise AssertionError("no connection process appeared within %.0f s" % limit)

    def descriptor_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def resident_kb(self):
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def request(self, data, **kwargs):
        return exchange(self.port, data, **kwargs)

    def signal_stop(self):
        if self.pid is not None:
            kill_quietly(self.pid, signal.SIGTERM)

    def wait_gone(self, timeout=25.0):
        """The daemon lingers about 10 s after a stop before it exits."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if process_gone(self.pid):
                _running.discard(self)
                return True
            time.sleep(0.1)
        return False

    def stop(self, timeout=25.0):
        """SIGTERM, then wait; a daemon that does not go is killed, with its
        connection processes, and that is reported as a failure."""
        if self.pid is None or self not in _running:
            return True
        self.signal_stop()
        if self.wait_gone(timeout):
            return True
        self.kill()
        raise AssertionError("daemon %d still running %.0f s after SIGTERM" % (self.pid, timeout))

    def kill(self):
        for child, _ in children_of(self.pid):
            kill_quietly(child, signal.SIGKILL)
        kill_quietly(self.pid, signal.SIGKILL)
        _running.discard(self)

    def sanitizer_reports(self):
        """Every report a sanitizer wrote for this daemon's processes."""
        reports = []
        if os.path.isdir(self.report_dir):
            for name in sorted(os.listdir(self.report_dir)):
                with open(os.path.join(self.report_dir, name), "rb") as report:
                    reports.append((name, report.read().decode("latin-1")))
        return reports

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            self.stop()
        except AssertionError:
            if exc[0] is None:
                raise


def stop_and_check(daemon, tree):
    """Stops the daemon, removes its tree, and fails on any sanitizer report
    of its processes."""
    try:
        daemon.stop()
        reports = daemon.sanitizer_reports()
    finally:
        tree.remove()
    if reports:
        raise AssertionError("sanitizer reports:\n" + "\n".join(text for _, text in reports))


@atexit.register
def _stop_leftovers():
    for daemon in list(_running):
        daemon.signal_stop()
    for daemon in list(_running):
        if not daemon.wait_gone(25.0):
            daemon.kill()
