"""The platform's REST endpoints.

Each route names its path as a template relative to the base path (or, when
it starts with "/", from the root): {practice_uri} stands for a practice's
URI (several path segments, matched unencoded), {practice_id} for a
practice id, any other {name} for one percent-decoded path segment. Routes
are tried in order; a path that no route takes is answered 404 (and noted as
a problem), also when only the method differs.
"""

import json
import re
from urllib.parse import unquote

from . import crypto, times
from .store import AesKey, ApiError

ROUTES = []


class Route:
    def __init__(self, method, template, handler, auth=True):
        self.method = method
        self.template = template
        self.handler = handler
        self.auth = auth
        self.absolute = template.startswith("/")
        regex = ""
        for piece in re.split(r"(\{\w+\})", template.lstrip("/")):
            if piece == "{practice_uri}":
                regex += r"(?P<practice_uri>.+?)"
            elif piece.startswith("{"):
                regex += r"(?P<%s>[^/]+)" % piece[1:-1]
            else:
                regex += re.escape(piece)
        self.regex = re.compile(regex + r"\Z")


def route(method, template, auth=True):
    def register(fn):
        ROUTES.append(Route(method, template, fn, auth))
        return fn
    return register


def match(store, method, path, base_path):
    """(route, params, relative path); relative is None when the path lies
    outside the base path."""
    relative = path[len(base_path):] if path.startswith(base_path) else None
    for r in ROUTES:
        if r.method != method:
            continue
        target = path.lstrip("/") if r.absolute else relative
        if target is None:
            continue
        m = r.regex.match(target)
        if not m:
            continue
        params = {}
        for k, v in m.groupdict().items():
            params[k] = v if k == "practice_uri" else unquote(v)
        if "practice_uri" in params and store.practice_by_uri(params["practice_uri"]) is None:
            continue
        return r, params, relative
    return None, None, relative


def bind_practice(req, r):
    """Sets the practice that the path names; 404 for an unknown practice,
    403 for another account's practice. Paths without one take the
    signed-in account's practice."""
    store = req.store
    p = None
    if "practice_uri" in req.params:
        p = store.practice_by_uri(req.params["practice_uri"])
    elif "practice_id" in req.params:
        p = store.practice(req.params["practice_id"])
        if p is None:
            raise ApiError(404, "no practice %s" % req.params["practice_id"])
    if req.account is None:
        return
    if p is not None and p is not req.account.practice:
        raise ApiError(403, "account %s may not act on practice %s" % (req.account.user, p.id))
    req.practice = req.account.practice


def root(*records):
    return {"root": [r for r in records if r is not None]}


def require(cond, message, status=422, code="invalid"):
    if not cond:
        raise ApiError(status, message, code)


# --- sign-in, account, keys -------------------------------------------------------

@route("POST", "login.json", auth=False)
def login(req):
    body = req.obj()
    user = body.get("user")
    require(isinstance(user, dict), "body has no object 'user'", 400, "bad_request")
    pseudonym, password = user.get("pseudonym"), user.get("password")
    require(isinstance(pseudonym, str) and isinstance(password, str),
            "user needs the texts pseudonym and password", 400, "bad_request")
    account = req.store.account_by_user(pseudonym)
    if account is None or account.password != password:
        raise ApiError(401, "invalid user name or password")
    req.account = account
    req.set_session = req.store.new_session(account)
    return {"success": True}


@route("GET", "account.json")
def account_info(req):
    a, store = req.account, req.store
    p = a.practice
    return {"user": {"pseudonym": a.user, "key_pair": json.dumps(store.render_user_key(a))},
            "config": {"practice": {"uri": p.uri, "id": store.ident(p.id),
                                    "key_pairs": [store.render_key_pair(kp, a) for kp in p.key_pairs.values()
                                                  if kp.listed]}}}


@route("GET", "practices/{id}.json")
def practice_info(req):
    store = req.store
    p = store.practice(req.params["id"])
    if p is None:
        return root()
    if p is not req.account.practice:
        raise ApiError(403, "account %s may not read practice %s" % (req.account.user, p.id))
    pair = p.key_pairs[p.sharing_pair]
    return root({"id": store.ident(p.id), "uri": p.uri,
                 "key_pair": crypto.public_key_data(pair.key, pair.id),
                 "default_institution_profile": {"practice_id": store.ident(p.institution_id)}})


def visible(account, key):
    return key.usage == "sharing" or account.visible_keys is None or key.id in account.visible_keys


@route("GET", "encryption_keys.json")
def encryption_keys(req):
    a = req.account
    return root(*[req.store.render_key(k, a) for k in a.practice.aes_keys.values()
                  if k.usage == "account" and k.listed and visible(a, k)])


@route("GET", "encryption_keys/{id}.json")
def encryption_key(req):
    a = req.account
    k = a.practice.aes_keys.get(req.params["id"])
    if k is None or not visible(a, k):
        return root()
    return root(req.store.render_key(k, a))


@route("GET", "{practice_uri}/key_pairs/{id}.json")
def key_pair(req):
    pair = req.practice.key_pairs.get(req.params["id"])
    return root(req.store.render_key_pair(pair, req.account) if pair else None)


@route("POST", "encryption_keys.json")
def create_sharing_key(req):
    store, p = req.store, req.practice
    body = req.obj()
    require(body.get("usage") == "sharing", "usage must be \"sharing\"")
    attrs = body.get("encryption_key_data_attributes")
    require(isinstance(attrs, list) and len(attrs) == 1, "encryption_key_data_attributes must hold one entry")
    entry = attrs[0]
    require(isinstance(entry, dict), "an encryption key entry is an object")
    for name in ("hashed_practice_id", "data", "owner_id", "owner_type"):
        require(isinstance(entry.get(name), str), "%s must be a text" % name)
    require(entry["owner_type"] == "Account::Practice", "owner_type must be \"Account::Practice\"")
    require(entry["owner_id"] == p.institution_id, "owner_id %r is not the practice's institution id %r"
            % (entry["owner_id"], p.institution_id))
    require(entry["hashed_practice_id"] == p.id, "hashed_practice_id %r is not the practice id %r"
            % (entry["hashed_practice_id"], p.id))
    try:
        tag, key_id, _ = crypto.parse_text(entry["data"])
    except crypto.CryptoError as e:
        raise ApiError(422, "data is no encrypted text: %s" % e) from None
    require(tag == "RSA2" and key_id == p.sharing_pair,
            "data must be RSA2 under the practice key pair %s, not %s:%s" % (p.sharing_pair, tag, key_id))
    key_id = store.new_id()
    upload = {"id": key_id, "body": body}
    try:
        plain = crypto.decrypt_rsa2(p.key_pairs[p.sharing_pair].key, crypto.decode64(entry["data"].split(":", 2)[2]))
        upload["key_hex"] = plain.hex()
        if len(plain) != 32:
            store.problem("sharing key %s is %d bytes, not 32" % (key_id, len(plain)))
    except crypto.CryptoError as e:
        plain = None
        upload["decrypt_error"] = str(e)
        store.problem("sharing key %s does not decrypt: %s" % (key_id, e))
    k = AesKey(key_id, plain, write_allowed=False, listed=False, usage="sharing")
    k.data = entry["data"]
    p.aes_keys[key_id] = k
    store.record_upload("sharing_key", p, req.account, **upload)
    return {"data": {"id": store.ident(key_id)}}


# --- integration registration and status pings ----------------------------------------

@route("POST", "api/third_party_integrations/v1/{practice_id}/registrations")
def register(req):
    store, a = req.store, req.account
    body = req.obj()
    if "application_status" not in body:
        store.problem("registration without application_status")
    given = body.get("access_token")
    token = given if given and given in a.tokens else store.new_token(a)
    store.record_upload("registration", req.practice, a, body=body, given_token=given, access_token=token,
                        application=body.get("third_party_integration"))
    return {"access_token": token}


@route("POST", "api/third_party_integrations/v1/{practice_id}/ping")
def ping(req):
    store, a = req.store, req.account
    body = req.obj()
    if "application_status" not in body:
        store.problem("ping without application_status")
    token = body.get("access_token")
    valid = bool(token) and token in a.tokens
    store.record_upload("ping", req.practice, a, body=body, access_token=token, token_valid=valid,
                        application_status=body.get("application_status"),
                        error_message=body.get("error_message"))
    if not valid:
        raise ApiError(401, "unknown access token")
    return {"ping_interval_seconds": a.ping_interval}
