"""The daemon's answers byte for byte, as the tests and benchmarks expect
them, and the requests that ask for them: the one place in Python where the
answers' framing is written (the daemon's own is in src/, the C++ tests' in
tests/expected_answers.h)."""

# The CRM URL the tools give a daemon unless told otherwise.
CRM_URL = "http://127.0.0.1/crm/"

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


def notification_query(user):
    return b"GET /?userid=" + user + b"&xml=1& HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def template_query(user):
    return b"GET /?userid=" + user + b"& HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
