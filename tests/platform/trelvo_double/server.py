"""The HTTP side: one threaded HTTP/1.1 server for the platform's endpoints
and, under /_test/, the control interface.

Every platform request is logged, then checked against the scripted
failures, then (except the sign-in) against the session cookie, and then
routed. Control requests are neither logged nor scriptable.
"""

import http.cookies
import json
import re
import socket
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from . import api, control, times
from .store import ApiError

SESSION_COOKIE = "_trelvo_session"


class Reply:
    def __init__(self, status=200, body=None, headers=None, raw=None, content_type="application/json"):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        self.raw = raw
        self.content_type = content_type

    def payload(self):
        if self.raw is not None:
            return self.raw
        if self.body is None:
            return b""
        return json.dumps(self.body, ensure_ascii=False).encode("utf-8")


class Request:
    """What a handler sees of one request."""

    def __init__(self, store, method, path, query, headers, raw_body):
        self.store = store
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.raw_body = raw_body
        self.account = None
        self.practice = None
        self.params = {}
        self.set_session = None  # a new session cookie to hand out
        self._body = None
        self._parsed = False

    def q(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def json(self):
        """The body as JSON; 400 when it is none."""
        if not self._parsed:
            self._parsed = True
            if not self.raw_body:
                raise ApiError(400, "request without body", "bad_json")
            try:
                self._body = json.loads(self.raw_body)
            except ValueError as e:
                raise ApiError(400, "body is not JSON: %s" % e, "bad_json") from None
        return self._body

    def obj(self, key=None):
        """The body (or its member key) as a JSON object; 400/422 otherwise."""
        body = self.json()
        if not isinstance(body, dict):
            raise ApiError(400, "body is not a JSON object", "bad_json")
        if key is None:
            return body
        inner = body.get(key)
        if not isinstance(inner, dict):
            raise ApiError(422, "body has no object %r" % key, "invalid")
        return inner


class DoubleServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, store, base_path="/", verbose=False):
        self.store = store
        self.base_path = base_path if base_path.endswith("/") else base_path + "/"
        if not self.base_path.startswith("/"):
            self.base_path = "/" + self.base_path
        self.verbose = verbose
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # Clients that give up (time-outs, dropped connections) are normal here.
        if self.verbose:
            super().handle_error(request, client_address)

    @property
    def port(self):
        return self.server_address[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "trelvo-double/1"

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this the body
        # waits for the peer's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        try:
            raw_body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        url = urlsplit(self.path)
        store = self.server.store
        query = parse_qs(url.query, keep_blank_values=True)
        headers = {k: v for k, v in self.headers.items()}
        req = Request(store, self.command, url.path, query, headers, raw_body)
        if url.path == "/_test" or url.path.startswith("/_test/"):
            self.answer(self.guard(lambda: control.handle(req, self.server)))
            return
        entry = self.log_request_entry(req, url)
        failure = take_failure(store, self.command, url.path, url.query)
        reply = None
        if failure is not None:
            entry["scripted"] = failure["id"]
            if failure.get("delay_ms"):
                time.sleep(failure["delay_ms"] / 1000.0)
            if failure.get("apply"):
                self.guard(lambda: self.platform(req, entry))
            reply = scripted_reply(failure)
        if reply is None:
            reply = self.guard(lambda: self.platform(req, entry))
        with store.lock:
            entry["status"] = reply.status if isinstance(reply, Reply) else None
            store.changed.notify_all()
        self.answer(reply)

    def guard(self, fn):
        try:
            return fn()
        except ApiError as e:
            return Reply(e.status, e.body())
        except Exception as e:  # a fault of the double itself: make it visible
            self.server.store.problem("internal error on %s %s: %s" % (self.command, self.path, e))
            if self.server.verbose:
                traceback.print_exc()
            return Reply(500, {"error": "internal error of the test double: %s" % e})

    def log_request_entry(self, req, url):
        store = self.server.store
        with store.lock:
            store.request_seq += 1
            entry = {"seq": store.request_seq, "time": times.fmt(times.now()), "method": self.command,
                     "path": url.path, "query": req.query, "raw_query": url.query,
                     "headers": req.headers, "body": req.raw_body.decode("utf-8", "replace"),
                     "status": None}
            try:
                entry["json"] = json.loads(req.raw_body) if req.raw_body else None
            except ValueError:
                entry["json"] = None
            store.requests.append(entry)
            store.changed.notify_all()
            return entry

    def platform(self, req, entry):
        store = self.server.store
        ctype = req.headers.get("Content-Type", "")
        if ctype.split(";")[0].strip().lower() != "application/json":
            store.problem("%s %s sent Content-Type %r, not application/json" % (req.method, req.path, ctype))
        route, params, relative = api.match(store, req.method, req.path, self.server.base_path)
        if route is None:
            # Without a session every unknown path is refused like any other.
            self.require_session(req)
            if relative is None:
                store.problem("%s %s is outside the base path %s" % (req.method, req.path, self.server.base_path))
            else:
                store.problem("no platform endpoint for %s %s" % (req.method, req.path))
            raise ApiError(404, "no such endpoint: %s %s" % (req.method, req.path))
        if route.auth:
            self.require_session(req)
            entry["account"] = req.account.user
        req.params = params
        with store.lock:
            api.bind_practice(req, route)
            reply = route.handler(req)
        if isinstance(reply, tuple):
            reply = Reply(*reply)
        elif not isinstance(reply, Reply):
            reply = Reply(200, reply)
        if req.set_session:
            reply.headers.append(("Set-Cookie", "%s=%s; Path=/; HttpOnly" % (SESSION_COOKIE, req.set_session)))
            entry["account"] = req.account.user
        return reply

    def require_session(self, req):
        store = self.server.store
        cookies = http.cookies.SimpleCookie()
        try:
            cookies.load(req.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            pass
        morsel = cookies.get(SESSION_COOKIE)
        with store.lock:
            account = store.sessions.get(morsel.value) if morsel else None
        if account is None:
            raise ApiError(401, "not signed in")
        req.account = account

    def answer(self, reply):
        if reply is None:
            return
        if reply.status == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if reply.status == "cut":
            payload = reply.raw
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload) + 64))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        payload = reply.payload()
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.status == 204:
            self.end_headers()
            return
        charset = "; charset=utf-8" if "json" in reply.content_type else ""
        self.send_header("Content-Type", reply.content_type + charset)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)


# --- scripted failures ------------------------------------------------------------

FAILURE_KEYS = ("method", "path", "query", "times", "status", "errors", "full_message", "body", "body_text", "delay_ms",
                "mode", "apply")
FAILURE_MODES = ("status", "drop", "cut", "nonjson")


def add_failure(store, doc):
    if not isinstance(doc, dict):
        raise ApiError(400, "a failure is a JSON object")
    unknown = set(doc) - set(FAILURE_KEYS)
    if unknown:
        raise ApiError(400, "unknown failure keys: %s" % ", ".join(sorted(unknown)))
    mode = doc.get("mode") or ("status" if "status" in doc else None)
    if mode is None and not doc.get("delay_ms"):
        raise ApiError(400, "a failure needs a status, a mode or a delay")
    if mode is not None and mode not in FAILURE_MODES:
        raise ApiError(400, "mode must be one of %s" % ", ".join(FAILURE_MODES))
    if mode == "status" and not isinstance(doc.get("status"), int):
        raise ApiError(400, "a status failure needs an integer status")
    try:
        pattern = re.compile(doc.get("path") or "")
        query = re.compile(doc.get("query") or "")
    except re.error as e:
        raise ApiError(400, "path or query is not a regular expression: %s" % e) from None
    with store.lock:
        store.failure_seq += 1
        f = dict(doc)
        f.update({"id": store.failure_seq, "mode": mode, "remaining": int(doc.get("times", 1)),
                  "used": 0, "_pattern": pattern, "_query": query})
        store.failures.append(f)
        return f


def take_failure(store, method, path, raw_query=""):
    with store.lock:
        for f in store.failures:
            if f["remaining"] <= 0:
                continue
            if f.get("method") and f["method"].upper() != method:
                continue
            if not f["_pattern"].search(path) or not f["_query"].search(raw_query):
                continue
            f["remaining"] -= 1
            f["used"] += 1
            return f
    return None


DEFAULT_BODIES = {400: None, 401: {"error": "unauthorized"}, 403: {"error": "forbidden"},
                  404: {"error": "not found"}, 422: {"errors": [{"code": "unprocessable_entity",
                                                                 "message": "scripted failure"}]},
                  500: {"error": "internal server error"}, 503: {"error": "service unavailable"}}


def scripted_reply(f):
    mode = f["mode"]
    if mode is None:
        return None  # only a delay
    if mode == "drop":
        return Reply("drop")
    if mode == "cut":
        return Reply("cut", raw=(f.get("body_text") or '{"root": [{"id": "1", "da').encode("utf-8"))
    if mode == "nonjson":
        return Reply(f.get("status", 200), raw=(f.get("body_text") or "<html>not JSON</html>").encode("utf-8"),
                     content_type="text/html")
    status = f["status"]
    if "body_text" in f:
        return Reply(status, raw=f["body_text"].encode("utf-8"))
    if "body" in f:
        return Reply(status, f["body"])
    if "errors" in f or "full_message" in f:
        body = {"errors": f.get("errors", {})}
        if "full_message" in f:
            body["full_message"] = f["full_message"]
        return Reply(status, body)
    if status == 400:
        return Reply(400, {"errors": [{"code": "bad_request", "message": "scripted failure"}]})
    if status == 204:
        return Reply(204)
    return Reply(status, DEFAULT_BODIES.get(status, {"error": "scripted failure"}))
