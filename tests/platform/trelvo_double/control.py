"""The control interface under /_test/: JSON in and out, no sign-in.

Lists that tests wait for (requests, uploads) take wait_count and
timeout_ms: the answer comes as soon as that many entries match, or when the
time is up (then with "timed_out": true).
"""

import re
import time

from . import seed, server, views
from .store import ApiError


def handle(req, srv):
    path = req.path[len("/_test"):].strip("/")
    key = (req.method, path)
    if key in ROUTES:
        return server.Reply(200, ROUTES[key](req, srv))
    for (method, prefix), fn in PREFIX_ROUTES.items():
        if req.method == method and path.startswith(prefix + "/"):
            return server.Reply(200, fn(req, srv, path[len(prefix) + 1:]))
    raise ApiError(404, "no control endpoint %s /_test/%s" % (req.method, path))


def body(req):
    if not req.raw_body:
        return {}
    return req.obj()


def health(req, srv):
    return {"ok": True, "port": srv.port, "base_path": srv.base_path}


def reset(req, srv):
    doc = body(req)
    srv.store.reset()
    if doc.get("seed"):
        return {"seeded": apply_seed(srv.store, doc["seed"])}
    return {"ok": True}


def apply_seed(store, doc):
    try:
        return seed.apply(store, doc)
    except (seed.SeedError, ValueError, KeyError, TypeError) as e:
        raise ApiError(400, "seed refused: %s" % e, "bad_seed") from None


def do_seed(req, srv):
    return apply_seed(srv.store, body(req))


def get_config(req, srv):
    return srv.store.config


def set_config(req, srv):
    try:
        with srv.store.lock:
            seed.configure(srv.store, body(req))
    except seed.SeedError as e:
        raise ApiError(400, str(e)) from None
    return srv.store.config


# --- logs ------------------------------------------------------------------------------

def wait_for(req, store, select):
    """select() -> list, run under the store's lock; waits as the query asks."""
    want = int(req.q("wait_count", "0"))
    deadline = time.monotonic() + int(req.q("timeout_ms", "5000")) / 1000.0
    with store.lock:
        while True:
            items = select()
            if len(items) >= want:
                return items, False
            left = deadline - time.monotonic()
            if left <= 0:
                return items, True
            store.changed.wait(left)


def filtered_requests(req, store):
    method = req.q("method")
    account = req.q("account")
    try:
        pattern = re.compile(req.q("path", ""))
    except re.error as e:
        raise ApiError(400, "path is not a regular expression: %s" % e) from None
    since = int(req.q("since", "0"))
    full = req.q("full") in ("1", "true")
    limit = store.config["log_body_limit"]

    def select():
        out = []
        for e in store.requests:
            if e["seq"] <= since or (method and e["method"] != method.upper()):
                continue
            if not pattern.search(e["path"]) or (account and e.get("account") != account):
                continue
            if req.q("answered") in ("1", "true") and e["status"] is None:
                continue
            out.append(e)
        return out

    items, timed_out = wait_for(req, store, select)
    result = []
    for e in items:
        e = dict(e)
        if not full and len(e["body"]) > limit:
            e["body_size"] = len(e["body"])
            e["body"] = e["body"][:limit]
            e["json"] = None
            e["body_cut"] = True
        result.append(e)
    return {"requests": result, "timed_out": timed_out}


def get_requests(req, srv):
    return filtered_requests(req, srv.store)


def clear_requests(req, srv):
    with srv.store.lock:
        srv.store.requests.clear()
    return {"ok": True}


def get_uploads(req, srv):
    store = srv.store
    kind = req.q("kind")
    account = req.q("account")
    practice = req.q("practice")

    def select():
        return [u for u in store.uploads
                if (not kind or u["kind"] == kind) and (not account or u["account"] == account)
                and (not practice or u["practice"] == practice)]

    items, timed_out = wait_for(req, store, select)
    return {"uploads": items, "timed_out": timed_out}


def clear_uploads(req, srv):
    with srv.store.lock:
        srv.store.uploads.clear()
    return {"ok": True}


def get_problems(req, srv):
    with srv.store.lock:
        return {"problems": list(srv.store.problems)}


def clear_problems(req, srv):
    with srv.store.lock:
        srv.store.problems.clear()
    return {"ok": True}


# --- scripted failures --------------------------------------------------------------

def failure_view(f):
    return {k: v for k, v in f.items() if not k.startswith("_")}


def add_failures(req, srv):
    doc = body(req)
    docs = doc.get("failures") if "failures" in doc else [doc]
    return {"failures": [failure_view(server.add_failure(srv.store, d)) for d in docs]}


def get_failures(req, srv):
    with srv.store.lock:
        return {"failures": [failure_view(f) for f in srv.store.failures]}


def clear_failures(req, srv):
    with srv.store.lock:
        srv.store.failures.clear()
    return {"ok": True}


# --- accounts and sessions ----------------------------------------------------------

def get_accounts(req, srv):
    store = srv.store
    with store.lock:
        return {"accounts": [{"user": a.user, "practice": a.practice.id, "access_tokens": list(a.tokens),
                              "sessions": sum(1 for s in store.sessions.values() if s is a),
                              "ping_interval_seconds": a.ping_interval, "user_key": a.user_key_source}
                             for a in store.accounts.values()]}


def expire_sessions(req, srv):
    """Forgets the sessions of one account ("user") or of all."""
    store = srv.store
    user = body(req).get("user")
    with store.lock:
        gone = [t for t, a in store.sessions.items() if user is None or a.user == user]
        for t in gone:
            del store.sessions[t]
    return {"expired": len(gone)}


# --- platform records, decrypted --------------------------------------------------------

def practice_of(req, store):
    pid = req.q("practice")
    if pid is None:
        if not store.practices:
            raise ApiError(404, "no practice seeded")
        return next(iter(store.practices.values()))
    p = store.practice(pid)
    if p is None:
        raise ApiError(404, "no practice %s" % pid)
    return p


def records(req, srv, kind):
    store = srv.store
    with store.lock:
        p = practice_of(req, store)
        fn = views.VIEWS.get(kind)
        if fn is None:
            raise ApiError(404, "no record kind %r (have %s)" % (kind, ", ".join(sorted(views.VIEWS))))
        return {kind: fn(store, p), "practice": p.id}


ROUTES = {
    ("GET", "health"): health,
    ("POST", "reset"): reset,
    ("POST", "seed"): do_seed,
    ("GET", "config"): get_config,
    ("POST", "config"): set_config,
    ("GET", "requests"): get_requests,
    ("DELETE", "requests"): clear_requests,
    ("POST", "requests/clear"): clear_requests,
    ("GET", "uploads"): get_uploads,
    ("DELETE", "uploads"): clear_uploads,
    ("POST", "uploads/clear"): clear_uploads,
    ("GET", "problems"): get_problems,
    ("DELETE", "problems"): clear_problems,
    ("POST", "problems/clear"): clear_problems,
    ("POST", "failures"): add_failures,
    ("GET", "failures"): get_failures,
    ("DELETE", "failures"): clear_failures,
    ("POST", "failures/clear"): clear_failures,
    ("GET", "accounts"): get_accounts,
    ("POST", "sessions/expire"): expire_sessions,
}

PREFIX_ROUTES = {
    ("GET", "records"): records,
}
