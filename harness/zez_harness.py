"""A throw-away CRM tree and the real zez_iredid daemon on a free loopback
port, for the tests that talk to the daemon from outside, the benchmarks and
the example CRM.

The daemon detaches, so it is never our child: it is found through its pid
file and stopped by that pid. Whatever a test starts is stopped again, by pid,
even when the test fails (use the objects as context managers, or rely on the
exit hook below for anything left over).

Shell scripts use the same through the command line (see main() below):

    zez_harness.py tree DIR [--template FILE] [--config FILE] [--users LIST]
    zez_harness.py start BINARY DIR [--port N] [--crm-url URL] [--user NAME]
                                    [--argv0 NAME] [-- ARG...]
    zez_harness.py stop PID
    zez_harness.py port
    zez_harness.py users PROFILES_DIR LIST
    zez_harness.py answer [BODY_FILE]
    zez_harness.py render TEMPLATE PORT USER [--crm-url URL]
"""

import argparse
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
import unittest

# No __pycache__ left in the source tree, when scripts run the command line.
sys.dont_write_bytecode = True
# The daemon's answers, for the harness's users as h.NAME.
from answers import (CRM_URL, NO_NOTIFICATION_ANSWER, SELFTEST_ANSWER, TERM_ANSWER,  # noqa: E402,F401
                     UNKNOWN_ANSWER, http_answer, notification_query, rendered, template_query)

HOST = "127.0.0.1"

# Every placeholder, twice for the user id, around text with bytes a client
# could mangle: quotes, a percent sign, CR LF, UTF-8 and a lone high byte.
DEFAULT_TEMPLATE = (
    b"// watcher for user %{USER_ID}% at %{CRM_URL}%\r\n"
    b"var host = \"%{HOST}%\", port = %{PORT}%, user = '%{USER_ID}%';\n"
    b"var note = \"100% caf\xc3\xa9 \xff <b>&amp;</b>\";\n"
)


def free_port():
    """A port nobody listens on now; someone may take it before we bind it."""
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


def require(program):
    """Skips the test when the program is not installed; under CI (CI=true)
    that is a failure instead: CI runs every suite, it never skips one."""
    if shutil.which(program):
        return
    if os.environ.get("CI") == "true":
        raise AssertionError("%s is not installed; CI runs this suite, it never skips it" % program)
    raise unittest.SkipTest("%s is not installed" % program)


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


def kill_with_children(pid):
    for child, _ in children_of(pid):
        kill_quietly(child, signal.SIGKILL)
    kill_quietly(pid, signal.SIGKILL)


def wait_gone(pid, timeout):
    """True once the process is gone, False if it is still there after
    timeout seconds."""
    deadline = time.monotonic() + timeout
    while not process_gone(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def files_under(root):
    """Every file and directory under root, as paths relative to it: what a
    test compares before and after to see that nothing was written."""
    found = set()
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), root))
    return found


def make_user_dirs(profiles, users):
    """profiles/user<id>/tmp for each user id, where notifications go."""
    for user in users:
        os.makedirs(os.path.join(profiles, "user%s" % user, "tmp"), exist_ok=True)


class CrmTree:
    """config/, logs/, profiles/, tmp/ and cti/ in a fresh temporary
    directory (or in root), laid out and configured as a CRM installation
    would be. The daemon's pid file is tmp/zez_iredid.pid in any tree this
    harness runs a daemon on.

    profiles_dir: a profiles directory outside the tree, which several trees
    (one daemon each, as on several hosts) can share; the caller owns it.
    config: the text of conf.inc.php, instead of the harness's own.
    users: user ids whose directories are made in the profiles directory."""

    def __init__(self, template=DEFAULT_TEMPLATE, cti_port=5050, owner=None, profiles_dir=None, root=None,
                 config=None, users=()):
        if root is None:
            self.root = tempfile.mkdtemp(prefix="zez-crm-")
        else:
            self.root = os.path.abspath(root)
            os.makedirs(self.root, exist_ok=True)
        self.template = template
        for part in ("config", "logs", "profiles", "tmp", "cti"):
            os.makedirs(os.path.join(self.root, part), exist_ok=True)
        self.profiles = os.path.abspath(profiles_dir) if profiles_dir else self.path("profiles")
        profiles_setting = self.profiles + "/" if profiles_dir else "../profiles/"
        if config is None:
            config = ("<?php\n"
                      "// written by the test harness\n"
                      "$config['cti_port'] = '%d';\n"
                      "$config['log_path'] = '../logs/';\n"
                      "$config['data_paths']['profiles'] = '%s';\n"
                      "$config['data_paths']['tmp'] = '../tmp/';\n" % (cti_port, profiles_setting))
        with open(self.path("config", "conf.inc.php"), "w") as conf:
            conf.write(config)
        with open(self.path("cti", "zez_iredid.tpl"), "wb") as tpl:
            tpl.write(template)
        make_user_dirs(self.profiles, users)
        if owner is not None:
            self.give_to(owner)

    @classmethod
    def existing(cls, root):
        """A tree laid out before, by this harness or by hand (the example
        CRM, say), left as it is."""
        tree = cls.__new__(cls)
        tree.root = os.path.abspath(root)
        tree.template = None
        tree.profiles = tree.path("profiles")
        return tree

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
    """The start-up process did not end in a running daemon; what it said is
    in status, out and err."""

    def __init__(self, reason, status=None, out=b"", err=b""):
        super().__init__(reason)
        self.status, self.out, self.err = status, out, err


def reachable_by_all(path):
    """Whether any user may run the file: it and every directory above it
    are open to others."""
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & 0o001:
        return False
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True


class Daemon:
    """The real binary started from tree/cti as ./zez_iredid, by default in
    the long form. start() returns once the start-up process has exited 0
    and the pid file names the daemon; stop() sends SIGTERM and waits until
    it is gone.

    args: the arguments instead of the long form, with "{port}" where the
    port goes. report_dir: where sanitizer reports go (default tree/sanitizer;
    False leaves the sanitizers' settings alone)."""

    def __init__(self, binary, tree, port=None, crm_url=CRM_URL, user=None, nproc=None,
                 report_dir=None, args=None, argv0="./zez_iredid"):
        self.binary = os.path.abspath(binary)
        self.tree = tree
        self.port = port
        self.crm_url = crm_url
        self.user = user
        self.nproc = nproc
        self.args = list(args) if args is not None else ["-p", "{port}", "-s", crm_url]
        self.argv0 = argv0
        self.report_dir = tree.path("sanitizer") if report_dir is None else report_dir
        self.pid = None
        self.startup_stderr = b""

    def _environment(self):
        # Sanitizer reports of the detached daemon and of its connection
        # processes go to files (their stderr is /dev/null); later options
        # override the caller's, so log_path always points here.
        env = dict(os.environ)
        if not self.report_dir:
            return env
        os.makedirs(self.report_dir, exist_ok=True)
        os.chmod(self.report_dir, 0o1777)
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
        /root, say); then it runs a copy of the binary from its own tree."""
        copy = self.tree.path("cti", "zez_iredid")
        if self.binary != copy and not reachable_by_all(self.binary):
            shutil.copy2(self.binary, copy)
            self.binary = copy
        self.tree.give_to(self.user)
        entry = pwd.getpwnam(self.user)
        return dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])

    def _run_startup(self, port):
        args = [self.argv0] + [arg.replace("{port}", str(port)) for arg in self.args]
        extra = self._hand_to_user() if self.user is not None else {}
        startup = subprocess.Popen(args, executable=self.binary, cwd=self.tree.path("cti"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self._environment(),
                                   preexec_fn=self._limits if self.nproc else None, **extra)
        try:
            out, err = startup.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            startup.kill()
            startup.communicate()
            raise StartFailed("start-up process still running after 60 s")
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
        deadline = time.monotonic() + 40
        while not process_gone(orphan) and time.monotonic() < deadline:
            time.sleep(0.1)
        if not process_gone(orphan):
            kill_quietly(orphan, signal.SIGKILL)

    def start(self, attempts=3):
        """A port picked here can be taken by someone else before the daemon
        binds it; only then is another one tried."""
        if self.port is None and not any("{port}" in arg for arg in self.args):
            raise StartFailed("the arguments name no {port}, and no port is given")
        for _ in range(attempts):
            port = self.port or free_port()
            status, out, err = self._run_startup(port)
            if status == 0:
                break
            self._stop_orphan()
            if self.port is not None or b"can't bind socket" not in err:
                raise StartFailed("start-up exited %d\nstdout: %r\nstderr: %r\nlog: %r"
                                  % (status, out, err, self.tree.log()), status, out, err)
        else:
            raise StartFailed("no free port after %d attempts" % attempts, status, out, err)
        self.port = port
        # Read at once: a service manager reads it as soon as the start-up
        # process has exited.
        try:
            with open(self.tree.pid_path) as pidfile:
                self.pid = int(pidfile.read())
        except (OSError, ValueError) as error:
            raise StartFailed("start-up exited 0 without a pid file: %s" % error, status, out, err)
        _running.add(self)
        return self

    def forget(self):
        """Leaves the daemon running when this process ends: it is the
        caller's to stop, by its pid."""
        _running.discard(self)

    def alive(self):
        return self.pid is not None and not process_gone(self.pid)

    def children(self):
        return children_of(self.pid)

    def new_child(self, before, limit=30.0):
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

    def wait_gone(self, timeout=40.0):
        """The daemon lingers about 10 s after a stop before it exits."""
        if wait_gone(self.pid, timeout):
            _running.discard(self)
            return True
        return False

    def stop(self, timeout=40.0):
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
        kill_with_children(self.pid)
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
        if not daemon.wait_gone(40.0):
            daemon.kill()


def _user_ids(text):
    """"17", "1-64" or "3,17,40-42" as the list of ids it names."""
    ids = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        ids += [str(n) for n in range(int(first), int(last or first) + 1)]
    return ids


def _read_file(path, mode="rb"):
    with open(path, mode) as source:
        return source.read()


def _tree_command(args):
    template = _read_file(args.template) if args.template else DEFAULT_TEMPLATE
    config = _read_file(args.config, "r") if args.config else None
    CrmTree(template=template, root=args.dir, config=config, users=_user_ids(args.users) if args.users else ())
    return 0


def _start_command(args):
    daemon = Daemon(args.binary, CrmTree.existing(args.dir), port=args.port, crm_url=args.crm_url,
                    user=args.user, report_dir=False, args=args.daemon_args, argv0=args.argv0)
    try:
        daemon.start()
    except StartFailed as failure:
        # What the start-up process said is what a person needs to see.
        sys.stdout.buffer.write(failure.out)
        sys.stderr.buffer.write(failure.err)
        sys.stderr.write("zez_harness: the daemon did not start: %s\n" % str(failure).split("\n")[0])
        return 1
    daemon.forget()
    print(daemon.port, daemon.pid)
    return 0


def _stop_command(args):
    """SIGTERM, then the wait out of the daemon's stop; killed (with its
    connection processes) and a failure when it does not go."""
    if process_gone(args.pid):
        return 0
    kill_quietly(args.pid, signal.SIGTERM)
    if wait_gone(args.pid, args.timeout):
        return 0
    kill_with_children(args.pid)
    sys.stderr.write("zez_harness: %d still running %.0f s after SIGTERM; killed\n" % (args.pid, args.timeout))
    return 1


def _users_command(args):
    make_user_dirs(args.profiles, _user_ids(args.users))
    return 0


def _answer_command(args):
    body = _read_file(args.body) if args.body else sys.stdin.buffer.read()
    sys.stdout.buffer.write(http_answer(body))
    return 0


def _render_command(args):
    sys.stdout.buffer.write(rendered(_read_file(args.template), args.port, args.user.encode(), args.crm_url))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="zez_harness.py", description="CRM trees and daemons for the scripts.")
    commands = parser.add_subparsers(dest="command", required=True)
    tree = commands.add_parser("tree", help="lay out a CRM tree in DIR")
    tree.add_argument("dir")
    tree.add_argument("--template", help="the template file to copy (default: the harness's own)")
    tree.add_argument("--config", help="the conf.inc.php to copy (default: the harness's own)")
    tree.add_argument("--users", help="user directories to make in profiles/: 17, 1-64, 3,17")
    start = commands.add_parser("start", help="start BINARY on the tree DIR; prints PORT PID")
    start.add_argument("binary")
    start.add_argument("dir")
    start.add_argument("--port", type=int, help="this port and no other (default: a free one)")
    start.add_argument("--crm-url", default=CRM_URL)
    start.add_argument("--user", help="run as this user, who is given the tree")
    start.add_argument("--argv0", default="./zez_iredid")
    stop = commands.add_parser("stop", help="stop the daemon PID and wait until it is gone")
    stop.add_argument("pid", type=int)
    stop.add_argument("--timeout", type=float, default=40.0)
    commands.add_parser("port", help="print a free loopback port")
    users = commands.add_parser("users", help="make user directories in PROFILES_DIR")
    users.add_argument("profiles", metavar="PROFILES_DIR")
    users.add_argument("users", metavar="LIST", help="17, 1-64, 3,17")
    answer = commands.add_parser("answer", help="print the daemon's HTTP answer around a body")
    answer.add_argument("body", nargs="?", metavar="BODY_FILE", help="the body (default: standard input)")
    render = commands.add_parser("render", help="print the template as the daemon renders it for USER")
    render.add_argument("template")
    render.add_argument("port", type=int)
    render.add_argument("user")
    render.add_argument("--crm-url", default=CRM_URL)
    # After "--": the daemon's arguments instead of the long form, with
    # "{port}" where the port goes.
    daemon_args = argv[argv.index("--") + 1:] if "--" in argv else None
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    args.daemon_args = daemon_args
    if args.command == "port":
        print(free_port())
        return 0
    return {"tree": _tree_command, "start": _start_command, "stop": _stop_command, "users": _users_command,
            "answer": _answer_command, "render": _render_command}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
