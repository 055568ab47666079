"""The CRM's web side around a daemon of zez_harness, for the browser tests,
the nginx tests and the call-to-screen benchmark: the example CRM web site
(examples/crm/www) served by PHP's built-in server on the daemon's
throw-away tree, and, for the same-origin way, nginx in front of it over
HTTPS with the shipped /cti/ snippet pointed at the daemon, its zones, and
the shipped login check (cti-auth.php in a private php-fpm) reading the
site's PHP sessions. Everything started here is stopped by pid.
"""

import glob
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import zez_harness as h

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WWW = os.path.join(TOP, "examples", "crm", "www")
CALL = os.path.join(TOP, "examples", "crm", "bin", "call.php")
NGINX_FILES = os.path.join(TOP, "integration", "nginx")
CTI_AUTH = os.path.join(TOP, "integration", "cti-auth.php")
EXAMPLE_TEMPLATE = os.path.join(TOP, "examples", "crm", "cti", "zez_iredid.tpl")

NGINX_CONF = """\
daemon off;
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {dir}/access.log;
    include {dir}/zez_iredid-cti-zones.conf;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {dir}/cert.pem;
        ssl_certificate_key {dir}/key.pem;
        location / {{
            proxy_pass http://127.0.0.1:{www_port};
            proxy_set_header Host $http_host;
        }}
        include {dir}/zez_iredid-cti.conf;
        {check}
    }}
}}
"""

# A pool of the CRM's PHP for the login check, as Debian's php-fpm runs one,
# but private: its own socket, pid file and sessions, in the foreground.
PHP_FPM_CONF = """\
[global]
pid = {dir}/php-fpm.pid
error_log = {dir}/php-fpm.log
daemonize = no

[crm]
{user}
listen = {dir}/php-fpm.sock
pm = static
pm.max_children = 2
catch_workers_output = yes
php_admin_value[session.save_path] = {sessions}
"""


def configure_call_hook(tree, secret, extensions):
    """The call hook's settings added to the tree's conf.inc.php, as the
    example configuration documents them: the secret, and the CRM user of
    each extension."""
    with open(tree.path("config", "conf.inc.php"), "a") as conf:
        conf.write("$config['cti_hook_secret'] = '%s';\n$config['cti_extensions'] = [\n" % secret)
        conf.writelines("    '%s' => '%s',\n" % pair for pair in sorted(extensions.items()))
        conf.write("];\n")


def php_fpm_binary():
    """Debian's php-fpm, whatever PHP's version (php-fpm8.2 in Debian 12)."""
    found = sorted(glob.glob("/usr/sbin/php-fpm*"))
    return found[-1] if found else None


def missing_programs(https):
    """What the site needs and this machine lacks: nginx, openssl and
    php-fpm only for the way through nginx."""
    needed = ["php"] + (["nginx", "openssl"] if https else [])
    missing = [program for program in needed if not shutil.which(program)]
    if https and php_fpm_binary() is None:
        missing.append("php-fpm")
    return missing


def example_template():
    with open(EXAMPLE_TEMPLATE, "rb") as template:
        return template.read()


def wait_listening(port, process, what, seconds=15.0):
    """Until the port accepts; fails at once if the process has ended."""
    wait_accepting(lambda: h.exchange(port, b"", read=False, timeout=1.0), process, what, seconds)


def wait_accepting(connect, process, what, seconds=15.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited with status %s" % (what, process.returncode))
        try:
            connect()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s never accepted a connection" % what)


def connect_unix(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(path)


def install_shipped(work, name, edits):
    """A shipped nginx file copied into work, each (old, new) replaced; an
    old text the file no longer has is a failure, not a silent no-op."""
    with open(os.path.join(NGINX_FILES, name)) as shipped:
        text = shipped.read()
    for old, new in edits:
        if old not in text:
            raise RuntimeError("the shipped %s has no %r" % (name, old))
        text = text.replace(old, new)
    with open(os.path.join(work, name), "w") as copy:
        copy.write(text)


def stop_process(process):
    """SIGTERM, then SIGKILL after 10 s, to the process and to the children
    it had: PHP's built-in server with workers (PHP_CLI_SERVER_WORKERS) leaves
    them running when only it is stopped."""
    if process is None:
        return
    if process.poll() is None:
        children = [pid for pid, _ in h.children_of(process.pid)]
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        for child in children:
            h.kill_quietly(child, signal.SIGTERM)
        for child in children:
            if not h.wait_gone(child, 10):
                h.kill_quietly(child, signal.SIGKILL)
    if process.stderr:
        process.stderr.close()


class CrmSite:
    """The example site for a running daemon: site.start(https=...), then
    page_url(user, way), make_call(user, caller), and stop(). Through nginx,
    /cti/ is open to the agent the browser's session is logged in as: opening
    the agent's page logs in (login(user) does it for a test).

    cti_port: where the pages and nginx reach the daemon, when something
    stands between them (a relay); the daemon's own port by default.
    check: "php-fpm", the shipped login check; None, the snippet with no
    check location of the integrator's. check_hook: a PHP file that tells
    cti-auth.php how the CRM keeps its logged-in user."""

    def __init__(self, tree, daemon, cti_port=None, check="php-fpm", check_hook=None):
        self.tree = tree
        self.daemon = daemon
        self.cti_port = cti_port
        self.check = check
        self.check_hook = check_hook
        self.www = None
        self.nginx = None
        self.php_fpm = None
        self.www_port = None
        self.https_port = None
        # Its own files, so that several sites can stand on one tree.
        self.work = tempfile.mkdtemp(prefix="site-", dir=tree.root)
        self.sessions = os.path.join(self.work, "sessions")
        self.env = dict(os.environ, CRM_ROOT=tree.root)

    def start(self, https=False):
        # The pages read the daemon's port from the CRM's configuration.
        self.cti_port = self.cti_port or self.daemon.port
        self.tree.set_cti_port(self.cti_port)
        os.makedirs(self.sessions, mode=0o700, exist_ok=True)
        self.www_port = self._start_www()
        try:
            if https:
                self.https_port = self._start_nginx()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_www(self, attempts=3):
        for _ in range(attempts):
            port = h.free_port()
            log = open(self.tree.path("logs", "www.log"), "ab")
            self.www = subprocess.Popen(["php", "-d", "session.save_path=" + self.sessions,
                                         "-S", "%s:%d" % (h.HOST, port), "-t", WWW],
                                        env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            try:
                wait_listening(port, self.www, "php -S")
                return port
            except RuntimeError:
                stop_process(self.www)
        raise RuntimeError("php -S found no free port")

    def _start_nginx(self):
        work = self.work
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem")],
                       check=True, capture_output=True)
        # The shipped files, set up as the integration guide says: the
        # daemon's port, the check's script and socket.
        install_shipped(work, "zez_iredid-cti.conf", [("127.0.0.1:5050", "127.0.0.1:%d" % self.cti_port)])
        install_shipped(work, "zez_iredid-cti-zones.conf", [])
        check = ""
        if self.check == "php-fpm":
            self.php_fpm = self._start_php_fpm(work)
            edits = [("include fastcgi_params;", "include /etc/nginx/fastcgi_params;"),
                     ("/srv/crm/cti-auth.php", CTI_AUTH),
                     ("unix:/run/php/php-fpm.sock", "unix:%s/php-fpm.sock" % work)]
            if self.check_hook:
                edits.append(("# fastcgi_param CTI_AUTH_HOOK /srv/crm/lib/cti_auth_hook.php;",
                              "fastcgi_param CTI_AUTH_HOOK %s;" % self.check_hook))
            install_shipped(work, "zez_iredid-cti-auth.conf", edits)
            check = "include %s/zez_iredid-cti-auth.conf;" % work
        port = h.free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as conf:
            # As root, nginx's workers would become nobody, who cannot write here.
            conf.write(NGINX_CONF.format(dir=work, port=port, www_port=self.www_port, check=check,
                                         user="user root;" if os.geteuid() == 0 else ""))
        self.nginx = subprocess.Popen(["nginx", "-e", os.path.join(work, "error.log"),
                                       "-c", os.path.join(work, "nginx.conf")],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
        wait_listening(port, self.nginx, "nginx")
        return port

    def _start_php_fpm(self, work):
        root = os.geteuid() == 0
        path = os.path.join(work, "php-fpm.conf")
        with open(path, "w") as conf:
            # As root, php-fpm wants its workers' user named (and -R).
            conf.write(PHP_FPM_CONF.format(dir=work, sessions=self.sessions, user="user = root" if root else ""))
        log = open(os.path.join(work, "php-fpm.out"), "ab")
        process = subprocess.Popen([php_fpm_binary(), "--nodaemonize", "--fpm-config", path]
                                   + (["--allow-to-run-as-root"] if root else []),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        try:
            wait_accepting(lambda: connect_unix(os.path.join(work, "php-fpm.sock")), process, "php-fpm")
        except BaseException:
            stop_process(process)
            raise
        return process

    def stop_check(self):
        """The login check's php-fpm goes, as when it is down."""
        stop_process(self.php_fpm)

    def login(self, user):
        """Opens the agent's page through nginx, which logs the browser in
        as that agent: the Cookie header of the session."""
        status, headers, _ = self.https_request("GET", "/?user=%s&way=proxy" % user)
        cookie = headers.get("set-cookie", "")
        if status != 200 or not cookie:
            raise RuntimeError("no login for %s: %s %r" % (user, status, cookie))
        return {"Cookie": cookie.split(";")[0]}

    def page_url(self, user, way):
        """The agent page; 'proxy' over HTTPS through nginx's /cti/, 'direct'
        over HTTP with the daemon's port as another origin."""
        if way == "proxy":
            return "https://localhost:%d/?user=%s&way=proxy" % (self.https_port, user)
        return "http://localhost:%d/?user=%s&way=direct" % (self.www_port, user)

    def https_connection(self, timeout=30, source="127.0.0.1"):
        """A connection to nginx, from the given loopback address."""
        context = ssl.create_default_context(cafile=os.path.join(self.work, "cert.pem"))
        return http.client.HTTPSConnection("localhost", self.https_port, context=context, timeout=timeout,
                                           source_address=(source, 0))

    def https_request(self, method, path, headers=None, timeout=30, source="127.0.0.1"):
        """One request to nginx, as a client would send it: (status, headers
        as a dict with lower-case names, body)."""
        connection = self.https_connection(timeout, source)
        try:
            connection.request(method, path, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            connection.close()

    def call_command(self):
        return ["php", CALL]

    def make_call(self, user, caller):
        done = subprocess.run(self.call_command() + [user, caller, "--json"], env=self.env,
                              capture_output=True, check=True)
        return json.loads(done.stdout)

    def stop(self):
        stop_process(self.nginx)
        stop_process(self.php_fpm)
        stop_process(self.www)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
