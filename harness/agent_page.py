"""The agent page of the example CRM in headless Chromium, for the browser
test and the call-to-screen benchmark: the daemon on a throw-away tree with
the example template, and a script that drives the page (node, with the
page driving of browser/agent_page.mjs) against the CRM site in front of it,
one way or the other. 'proxy' serves the site over HTTPS through nginx with
the shipped /cti/ snippet (same origin); 'direct' serves it over HTTP and the
page loads the daemon's answers as scripts from the daemon's port (another
origin). Calls are made by the example CRM's writer, or come from the phone
system: SIP INVITEs to Kamailio on loopback, whose shipped snippet asks the
CRM's call hook (the agent's extension is EXTENSION).
"""

import contextlib
import json
import os
import shutil
import subprocess
import sys

import crm_site
import sip
import zez_harness as h

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
USER = "17"
# The call hook's secret, and the agent's extension.
HOOK_SECRET = "5b1e0c7d9a2f48e6b3c1d0a9f8e7d6c5"
EXTENSION = "201"


def missing_programs(way, with_sip=False):
    """What driving the page needs and this machine lacks; with_sip: calls
    from the phone system."""
    needed = ["node", os.environ.get("CHROMIUM", "chromium")]
    missing = crm_site.missing_programs(https=way == "proxy")
    missing += [program for program in needed if shutil.which(program) is None]
    if with_sip and sip.kamailio_binary() is None:
        missing.append("kamailio")
    if not os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")):
        missing.append("playwright-core (npm ci --prefix harness/browser)")
    return missing


@contextlib.contextmanager
def page_daemon(binary, failures, with_sip=False):
    """The daemon on a throw-away tree with the example template and the
    agent's directory, and with_sip the call hook's settings. At the end it
    is stopped by pid and its tree removed; its sanitizer reports and any
    error it logged go to failures."""
    tree = h.CrmTree(template=crm_site.example_template())
    os.makedirs(tree.path("profiles", "user" + USER, "tmp"))
    if with_sip:
        crm_site.configure_call_hook(tree, HOOK_SECRET, {EXTENSION: USER})
    daemon = h.Daemon(binary, tree)
    try:
        daemon.start()
        yield daemon
    finally:
        daemon.stop()
        log = tree.log()
        reports = daemon.sanitizer_reports()
        tree.remove()
        if reports:
            failures.append("sanitizer reports:\n" + "\n".join(text for _, text in reports))
        if "ERROR" in log:
            failures.append("the daemon logged an error:\n" + log)


@contextlib.contextmanager
def phone_system(site, failures):
    """Kamailio on loopback with the shipped snippet, asking the site's call
    hook (the CRM's PHP, which it asks directly); the tree needs the hook's
    settings (page_daemon with_sip). At the end it is stopped by pid; a hook's
    answer other than 200 or 404, which the snippet logs as a warning, goes
    to failures."""
    kamailio = sip.Kamailio(site.tree.path("sip"), "http://%s:%d/cti-call-hook.php" % (h.HOST, site.www_port),
                            HOOK_SECRET).start()
    try:
        yield kamailio
    finally:
        kamailio.stop()
        if "WARNING: <script>: cti hook" in kamailio.log():
            failures.append("the hook failed a call:\n" + kamailio.log()[-3000:])


def driver_config(site, way, poll, kamailio=None):
    """What every script that drives the page is handed: the page, whether
    its polls wait (poll "wait", the client script's default) or poll once a
    second without waiting ("plain", the page's wait=0), its agent, and how
    calls are made: by the CRM's writer, and with kamailio (phone_system) by
    an INVITE to the agent's extension as well."""
    return {
        "pageUrl": site.page_url(USER, way) + ("&wait=0" if poll == "plain" else ""),
        "poll": poll,
        "user": USER,
        "call": site.call_command(),
        "env": {"CRM_ROOT": site.tree.root},
        "userTmpDir": site.tree.path("profiles", "user" + USER, "tmp"),
        "daemonPid": site.daemon.pid,
        "invite": ([sys.executable, sip.__file__, "invite", "%s:%d" % (sip.HOST, kamailio.port)]
                   if kamailio else None),
        "extension": EXTENSION,
    }


def run_driver(script, config, limit):
    """Runs the script with its config as its one argument, for at most limit
    seconds: (its status, the JSON line it printed). What it says on standard
    error is passed on."""
    # SIGTERM first: the driver then closes Chromium, which runs in a process
    # group of its own.
    driver = subprocess.Popen(["node", script, json.dumps(config)], cwd=os.path.dirname(script),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = driver.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        driver.terminate()
        try:
            out, err = driver.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            driver.kill()
            out, err = driver.communicate()
        err += "\nthe driver was stopped after %d s" % limit
    sys.stderr.write(err)
    return driver.returncode if driver.returncode >= 0 else 1, out.strip()
