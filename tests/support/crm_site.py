"""The CRM's web side around a daemon of zez_harness, for the browser tests
and the call-to-screen benchmark: the example CRM web site (examples/crm/www)
served by PHP's built-in server on the daemon's throw-away tree, and, for the
same-origin way, nginx in front of it over HTTPS with the shipped /cti/
snippet pointed at the daemon. Everything started here is stopped by pid.
"""

import http.client
import json
import os
import ssl
import subprocess
import time

import zez_harness as h

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WWW = os.path.join(TOP, "examples", "crm", "www")
CALL = os.path.join(TOP, "examples", "crm", "bin", "call.php")
SNIPPET = os.path.join(TOP, "integration", "nginx", "zez_iredid-cti.conf")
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
        # Stands in for the CRM's login: the session's agent is {agent}, who
        # may ask for their own calls and for the self-test (no agent named).
        location = /cti-auth {{
            internal;
            if ($cti_user ~ "^({agent})?$") {{
                return 204;
            }}
            return 403;
        }}
    }}
}}
"""


def example_template():
    with open(EXAMPLE_TEMPLATE, "rb") as template:
        return template.read()


def wait_listening(port, process, what, seconds=15.0):
    """Until the port accepts; fails at once if the process has ended."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited with status %s" % (what, process.returncode))
        try:
            h.exchange(port, b"", read=False, timeout=1.0)
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s does not listen on port %d" % (what, port))


def stop_process(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class CrmSite:
    """The example site for a running daemon: site.start(https=...), then
    page_url(user, way), make_call(user, caller), and stop(). Through nginx,
    /cti/ is open to the logged-in agent only, and that is agent.

    cti_port: where the pages and nginx reach the daemon, when something
    stands between them (a relay); the daemon's own port by default."""

    def __init__(self, tree, daemon, agent="17", cti_port=None):
        self.agent = agent
        self.tree = tree
        self.daemon = daemon
        self.cti_port = cti_port
        self.www = None
        self.nginx = None
        self.www_port = None
        self.https_port = None
        self.env = dict(os.environ, CRM_ROOT=tree.root)

    def start(self, https=False):
        # The pages read the daemon's port from the CRM's configuration.
        self.cti_port = self.cti_port or self.daemon.port
        self.tree.set_cti_port(self.cti_port)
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
            self.www = subprocess.Popen(["php", "-S", "%s:%d" % (h.HOST, port), "-t", WWW],
                                        env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            try:
                wait_listening(port, self.www, "php -S")
                return port
            except RuntimeError:
                stop_process(self.www)
        raise RuntimeError("php -S found no free port")

    def _start_nginx(self):
        work = self.tree.path("nginx")
        os.makedirs(work, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem")],
                       check=True, capture_output=True)
        # The snippet as shipped, but for the daemon's port and behind the
        # login, as the integration guide says.
        with open(SNIPPET) as shipped, open(os.path.join(work, "zez_iredid-cti.conf"), "w") as snippet:
            text = shipped.read()
            for old, new in (("127.0.0.1:5050", "127.0.0.1:%d" % self.cti_port),
                             ("# auth_request /cti-auth;", "auth_request /cti-auth;")):
                if old not in text:
                    raise RuntimeError("the shipped snippet has no %r" % old)
                text = text.replace(old, new)
            snippet.write(text)
        port = h.free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as conf:
            # As root, nginx's workers would become nobody, who cannot write here.
            conf.write(NGINX_CONF.format(dir=work, port=port, www_port=self.www_port, agent=self.agent,
                                         user="user root;" if os.geteuid() == 0 else ""))
        self.nginx = subprocess.Popen(["nginx", "-e", os.path.join(work, "error.log"),
                                       "-c", os.path.join(work, "nginx.conf")],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
        wait_listening(port, self.nginx, "nginx")
        return port

    def page_url(self, user, way):
        """The agent page; 'proxy' over HTTPS through nginx's /cti/, 'direct'
        over HTTP with the daemon's port as another origin."""
        if way == "proxy":
            return "https://localhost:%d/?user=%s&way=proxy" % (self.https_port, user)
        return "http://localhost:%d/?user=%s&way=direct" % (self.www_port, user)

    def https_request(self, method, path, headers=None, timeout=30):
        """One request to nginx, as a client would send it: (status, headers
        as a dict with lower-case names, body)."""
        context = ssl.create_default_context(cafile=self.tree.path("nginx", "cert.pem"))
        connection = http.client.HTTPSConnection("localhost", self.https_port, context=context, timeout=timeout)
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
        stop_process(self.www)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
