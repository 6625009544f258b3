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


# --- patients -----------------------------------------------------------------------------

def decrypted_attributes(req, text, what):
    """The decrypted form of an uploaded encrypted text, for the upload log;
    a text that does not decrypt, or that a read-only key encrypted, is a
    problem of the client."""
    d = req.store.decrypt_json(text, req.practice, req.account)
    if "decrypt_error" in d:
        req.store.problem("%s does not decrypt: %s" % (what, d["decrypt_error"]))
    elif d.get("write_allowed") is False:
        req.store.problem("%s is encrypted with the read-only key %s" % (what, d["key_id"]))
    return {"attributes": d.get("json"), "attributes_text": d.get("text"),
            "encryption": {k: d[k] for k in ("tag", "key_id", "write_allowed", "decrypt_error", "json_error")
                           if k in d}}


def patient_or_empty(req, rec):
    return root(req.store.render_patient(rec) if rec else None)


@route("GET", "{practice_uri}/patients/by_identifier.json")
def patient_by_identifier(req):
    system, value = req.q("system"), req.q("value")
    require(system is not None and value is not None, "system and value are both needed", 400, "bad_request")
    return patient_or_empty(req, req.store.find_patient(req.practice, identifier=(system, value),
                                                        include_deleted=False))


@route("GET", "{practice_uri}/patients/by_xref/{xref}.json")
def patient_by_xref(req):
    return patient_or_empty(req, req.store.find_patient(req.practice, xref=req.params["xref"], include_deleted=False))


@route("GET", "{practice_uri}/patients/{id}.json")
def patient_by_id(req):
    return patient_or_empty(req, req.store.find_patient(req.practice, patient_id=req.params["id"]))


def ident_text(value):
    return None if value is None or value == "" else str(value)


def upsert_patient(req, up, what):
    """Creates or updates one patient of an upload: by "id" (which must
    exist), else by a non-empty "xref", else a new patient. Returns the
    record, the action and the decrypted attributes."""
    store, p = req.store, req.practice
    now = times.fmt(times.now())
    rec = None
    pid = ident_text(up.get("id"))
    if pid is not None:
        rec = p.patients.get(pid)
        require(rec is not None, "patient %s not found" % pid, 422, "not_found")
    elif up.get("xref"):
        rec = store.find_patient(p, xref=up["xref"], include_deleted=False)
    action = "updated"
    if rec is None:
        action = "created"
        rec = {"id": store.new_id(), "practice_id": p.id, "created_at": now, "identifiers": []}
        p.patients[rec["id"]] = rec
    if "xref" in up and up["xref"] is not None:
        rec["xref"] = up["xref"]
    if up.get("data"):
        rec["data"] = up["data"]
    for ident in up.get("identifiers") or []:
        rec["identifiers"] = [i for i in rec["identifiers"] if i.get("system") != ident.get("system")] + [dict(ident)]
    for k in ("accepts_sms", "accepts_email"):
        if k in up:
            rec[k] = bool(up[k])
    rec["updated_at"] = now
    if p.echo_uploads:
        store.bump_lsn(p, rec)
    decoded = {"sent": up, "id": rec["id"], "action": action}
    if up.get("data"):
        decoded.update(decrypted_attributes(req, up["data"], "%s data" % what))
    return rec, decoded


@route("POST", "{practice_uri}/patients/bulk.json")
def bulk_patients(req):
    store = req.store
    body = req.obj()
    patients = body.get("patients")
    require(isinstance(patients, list), "patients must be a list")
    if "return_data" not in body:
        store.problem("bulk patient upload without return_data")
    for up in patients:
        require(isinstance(up, dict), "a patient is an object")
        pid = ident_text(up.get("id"))
        require(pid is None or pid in req.practice.patients, "patient %s not found" % pid, 422, "not_found")
    stored, decoded = [], []
    for i, up in enumerate(patients):
        rec, d = upsert_patient(req, up, "patient %d of a bulk upload" % i)
        stored.append(rec)
        decoded.append(d)
    store.record_upload("patients", req.practice, req.account, body=body, patients=decoded,
                        return_data=body.get("return_data"))
    data = [store.render_patient(r) for r in stored] if body.get("return_data") else []
    return {"success": True, "data": data}


@route("POST", "api/hl7/v1/{practice_id}/patient_invitations")
def patient_invitation(req):
    inv = req.obj("patient_invitation")
    pid, xref = ident_text(inv.get("patient_id")), inv.get("patient_xref")
    rec = req.store.find_patient(req.practice, patient_id=pid) if pid else None
    if rec is None and xref:
        rec = req.store.find_patient(req.practice, xref=xref, include_deleted=False)
    if rec is None:
        raise ApiError(404, "no patient %s" % (pid or xref))
    req.store.record_upload("patient_invitation", req.practice, req.account, body=req.json(), patient=rec["id"])
    return {"success": True}


@route("POST", "api/hl7/v1/{practice_id}/patient_merge")
def patient_merge(req):
    store, p = req.store, req.practice
    merge = req.obj("merge")
    for k in ("target_id", "duplicate_ids", "merged_patient_attributes"):
        if k not in merge:
            store.problem("patient merge without %s" % k)
    target = p.patients.get(ident_text(merge.get("target_id")) or "")
    if target is None:
        raise ApiError(404, "no target patient %s" % merge.get("target_id"))
    dup_ids = merge.get("duplicate_ids") or []
    require(isinstance(dup_ids, list), "duplicate_ids must be a list")
    dups = []
    for d in dup_ids:
        rec = p.patients.get(str(d))
        if rec is None:
            raise ApiError(404, "no duplicate patient %s" % d)
        dups.append(rec)
    merged = merge.get("merged_patient_attributes") or {}
    decoded = {}
    if merged.get("data"):
        decoded = decrypted_attributes(req, merged["data"], "merged patient data")
        target["data"] = merged["data"]
    if merged.get("xref"):
        target["xref"] = merged["xref"]
    now = times.fmt(times.now())
    target["updated_at"] = now
    for rec in [target] + dups:
        if rec is not target:
            rec["deleted_at"] = now
        if p.echo_uploads:
            store.bump_lsn(p, rec)
    store.record_upload("patient_merge", p, req.account, body=req.json(), target=target["id"],
                        duplicates=[d["id"] for d in dups], merged=decoded)
    return {"success": True}


def lsn_after(req):
    text = req.q("lsn", "")
    if text == "":
        return 0
    require(text.lstrip("-").isdigit(), "lsn must be an integer: %r" % text, 400, "bad_request")
    return int(text)


@route("GET", "api/hl7/v1/{practice_id}/patients/updated_after.json")
def patients_updated_after(req):
    after = lsn_after(req)
    items = sorted((r for r in req.practice.patients.values() if (r.get("lsn") or 0) > after),
                   key=lambda r: r["lsn"])
    batch = req.store.config["batch_sizes"]["patients"]
    return root(*[req.store.render_patient(r) for r in items[:batch]])
