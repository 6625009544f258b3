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
                 "key_pair": dict(crypto.public_key_data(pair.key, pair.id), id=store.ident(pair.id)),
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


# --- calendar -------------------------------------------------------------------------------

ATTENDANT_STATES = ("", "waiting", "in_treatment", "done", "no_show")


def event_or_404(req, event_id=None, xref=None):
    ev = req.store.find_event(req.practice, ident_text(event_id), xref or None)
    if ev is None:
        raise ApiError(404, "no event %s" % (event_id or xref))
    return ev


def echo_change(req, ev, action, before):
    after = req.store.change_of(ev)
    req.store.add_audit(req.practice, ev, action, before, after)


@route("GET", "{practice_uri}/calendar/resources.json")
def resources(req):
    return root(*[req.store.render_resource(r) for r in req.practice.resources])


def blocks_from_resources(req, resources, ev):
    blocks = []
    for r in resources:
        require(isinstance(r, dict) and "xref" in r, "a resource is an object with xref")
        res = req.store.find_resource(req.practice, r["xref"]) if r["xref"] else None
        if res is None and ident_text(r.get("id")):
            res = next((x for x in req.practice.resources if x["id"] == ident_text(r.get("id"))), None)
        require(res is not None, "no resource %r in practice %s" % (r["xref"], req.practice.id), 422, "not_found")
        block = {"id": req.store.new_id(), "resource_id": res["id"], "resource_xref": res["xref"],
                 "resource_name": res["name"], "starts_at": r.get("starts_at") or ev.get("starts_at"),
                 "ends_at": r.get("ends_at") or ev.get("ends_at")}
        blocks.append({k: v for k, v in block.items() if v})
    return blocks


def apply_event_fields(req, ev, doc):
    for k in ("name", "starts_at", "ends_at", "event_type_xref"):
        if doc.get(k) is not None:
            ev[k] = doc[k]
    if doc.get("event_type_xref"):
        t = next((t for t in req.practice.event_types if t["xref"] == doc["event_type_xref"]), None)
        ev["event_type_id"] = t["id"] if t else None
    if doc.get("xref") is not None:
        ev["xref"] = doc["xref"]
    if ev.get("starts_at") and ev.get("ends_at"):
        try:
            ev["duration_in_seconds"] = times.seconds_between(ev["starts_at"], ev["ends_at"])
        except ValueError:
            raise ApiError(422, "starts_at and ends_at must be RFC 3339 times") from None
    comments = doc.get("structured_comment")
    if comments is not None:
        require(isinstance(comments, dict), "structured_comment must be an object of names to values")
        merge_comments(ev, comments)
    if doc.get("resources") is not None:
        ev["blocks"] = blocks_from_resources(req, doc["resources"], ev)
    encounter = doc.get("encounter")
    if isinstance(encounter, dict) and encounter.get("xref"):
        ev["encounter_xref"] = encounter["xref"]


def merge_comments(ev, comments):
    existing = ev.setdefault("structured_comment", [])
    for name, value in comments.items():
        for c in existing:
            if c and c[0] == name:
                c[1:] = [value]
                break
        else:
            existing.append([name, value])


def apply_bulk_event(req, doc, index):
    store, p = req.store, req.practice
    require(isinstance(doc, dict), "an event is an object")
    event_id = ident_text(doc.get("id"))
    ev = None
    if event_id is not None:
        ev = p.events.get(event_id)
        require(ev is not None, "event %s not found" % event_id, 422, "not_found")
    elif doc.get("xref"):
        ev = store.find_event(p, xref=doc["xref"])
    decoded = {"sent": {k: v for k, v in doc.items() if k != "attendant"}}
    attendant = doc.get("attendant")
    if attendant is not None:
        require(isinstance(attendant, dict), "attendant must be a patient object")
        rec, decoded["attendant"] = upsert_patient(req, attendant, "attendant of event %d" % index)
    now = times.fmt(times.now())
    if doc.get("delete"):
        if ev is None or ev.get("deleted_at"):
            decoded["action"] = "not_found"
            return decoded
        before = store.change_of(ev)
        ev["deleted_at"] = now
        if doc.get("remove_xref_on_delete"):
            ev.pop("xref", None)
        store.add_audit(p, ev, "destroy", before, {})
        decoded.update(action="deleted", id=ev["id"])
        return decoded
    if ev is not None and doc.get("recreate_if_exists"):
        before = store.change_of(ev)
        ev["deleted_at"] = now
        store.add_audit(p, ev, "destroy", before, {})
        ev = None
    if ev is None:
        ev = store.new_event(p, store.new_id())
        ev["created_at"] = now
        action, before = "created", None
    else:
        action, before = "updated", store.change_of(ev)
    apply_event_fields(req, ev, doc)
    if attendant is not None:
        ev["attendant_id"] = rec["id"]
    if before is None:
        store.add_audit(p, ev, "create", {}, store.change_of(ev))
    else:
        after = store.change_of(ev)
        moved = {k: before.get(k) for k in ("starts_at", "ends_at", "blocks")} != \
            {k: after.get(k) for k in ("starts_at", "ends_at", "blocks")}
        store.add_audit(p, ev, "reschedule" if moved else "update", before, after)
    decoded.update(action=action, id=ev["id"])
    return decoded


@route("POST", "{practice_uri}/calendar/events/bulk.json")
def bulk_events(req):
    body = req.obj()
    events = body.get("events")
    require(isinstance(events, dict) and isinstance(events.get("event"), list),
            "body must be {\"events\": {\"event\": [...]}}")
    for doc in events["event"]:
        require(isinstance(doc, dict), "an event is an object")
        event_id = ident_text(doc.get("id"))
        require(event_id is None or event_id in req.practice.events, "event %s not found" % event_id,
                422, "not_found")
        attendant = doc.get("attendant")
        patient_id = ident_text(attendant.get("id")) if isinstance(attendant, dict) else None
        require(patient_id is None or patient_id in req.practice.patients, "patient %s not found" % patient_id,
                422, "not_found")
    decoded = [apply_bulk_event(req, doc, i) for i, doc in enumerate(events["event"])]
    req.store.record_upload("bulk_appointments", req.practice, req.account, body=body, events=decoded)
    return {"success": True}


@route("PUT", "{practice_uri}/calendar/events/{id}.json")
def update_event(req):
    ev = event_or_404(req, req.params["id"])
    doc = req.obj("event")
    before = req.store.change_of(ev)
    before["structured_comment"] = [list(c) for c in ev.get("structured_comment", [])]
    if doc.get("structured_comment") is not None:
        require(isinstance(doc["structured_comment"], dict), "structured_comment must be an object")
        merge_comments(ev, doc["structured_comment"])
    if "xref" in doc and doc["xref"] is not None:
        ev["xref"] = doc["xref"]
    after = req.store.change_of(ev)
    after["structured_comment"] = [list(c) for c in ev["structured_comment"]]
    req.store.add_audit(req.practice, ev, "update", before, after)
    req.store.record_upload("event_update", req.practice, req.account, body=req.json(), event=ev["id"])
    return root(req.store.render_event(ev))


@route("PUT", "/api/calendar/v1/{practice_id}/events/{id}/attendant_state")
def attendant_state(req):
    ev = event_or_404(req, req.params["id"])
    status = req.obj().get("status")
    require(status in ATTENDANT_STATES, "status must be one of %s, not %r" % (ATTENDANT_STATES, status))
    before = req.store.change_of(ev)
    ev["attendant_state"] = status
    echo_change(req, ev, "update", before)
    req.store.record_upload("attendant_state", req.practice, req.account, body=req.json(), event=ev["id"],
                            status=status)
    return {"success": True}


@route("GET", "api/calendar/v1/{practice_id}/events/by_xref.json")
def event_by_xref(req):
    xref = req.q("xref")
    require(xref, "xref is needed", 400, "bad_request")
    ev = event_or_404(req, xref=xref)
    patient = req.practice.patients.get(str(ev.get("attendant_id"))) if ev.get("attendant_id") else None
    return {"attendant_xref": (patient or {}).get("xref") or ""}


@route("GET", "api/hl7/v1/{practice_id}/attendant_for_appointment")
def attendant_for_appointment(req):
    event_id, xref = req.q("id", ""), req.q("xref", "")
    require(event_id or xref, "id or xref is needed", 400, "bad_request")
    ev = event_or_404(req, event_id, xref)
    patient = req.practice.patients.get(str(ev.get("attendant_id"))) if ev.get("attendant_id") else None
    return {"attendant": req.store.render_patient(patient) if patient else None}


@route("POST", "api/hl7/v1/{practice_id}/request_rescheduling")
def request_rescheduling(req):
    appt = req.obj("appointment")
    ev = event_or_404(req, appt.get("id"), appt.get("xref"))
    req.store.record_upload("reschedule", req.practice, req.account, body=req.json(), event=ev["id"])
    return {"success": True}


@route("POST", "{practice_uri}/calendar/event_types/{xref}/external_availabilities/replace.json")
def replace_availabilities(req):
    xref = req.params["xref"]
    if not any(t["xref"] == xref for t in req.practice.event_types):
        raise ApiError(404, "no event type %s" % xref)
    body = req.obj()
    for k in ("starts_at", "ends_at", "times"):
        require(k in body, "%s is missing" % k)
    require(isinstance(body["times"], list) or body["times"] is None, "times must be a list or null")
    req.practice.availabilities.setdefault(xref, []).append(body)
    req.store.record_upload("external_availabilities", req.practice, req.account, body=body, event_type=xref)
    return {"success": True}


def audit_entry(store, a):
    return {"id": store.ident(a["id"]), "action": a["action"], "event_id": store.ident(a["event_id"]),
            "created_at": a["created_at"]}


@route("GET", "{practice_uri}/calendar/audits.json")
def audits(req):
    store = req.store
    index = req.q("id", "0") or "0"
    require(index.isdigit(), "id must be an audit id: %r" % index, 400, "bad_request")
    after = req.q("after")
    since = None
    if after is not None:
        try:
            since = times.parse(after)
        except ValueError as e:
            raise ApiError(400, "after: %s" % e) from None
    items = []
    for a in req.practice.audits:
        if not a["id"].isdigit() or int(a["id"]) <= int(index):
            continue
        if since is not None and times.parse(a["created_at"]) < since:
            continue
        items.append(audit_entry(store, a))
    return root(*items[:store.config["batch_sizes"]["audits"]])


@route("GET", "{practice_uri}/calendar/audits/{id}.json")
def audit_detail(req):
    store, p = req.store, req.practice
    a = next((a for a in p.audits if a["id"] == req.params["id"]), None)
    if a is None:
        return root()
    ev = p.events[a["event_id"]]
    out = audit_entry(store, a)
    out.update({"appointment": store.render_appointment(p, ev, a.get("appointment")),
                "attribute_changes": {"before": store.render_change(a["before"]),
                                      "after": store.render_change(a["after"])}})
    return root(out)


# --- encounters -----------------------------------------------------------------------------------

@route("POST", "api/hl7/v1/{practice_id}/encounter_associations")
def encounter_association(req):
    store, p = req.store, req.practice
    assoc = req.obj("encounter_association")
    if "encounter_xref" not in assoc:
        store.problem("encounter association without encounter_xref")
    target = {}
    if assoc.get("appointment_id") or assoc.get("appointment_xref"):
        ev = event_or_404(req, assoc.get("appointment_id"), assoc.get("appointment_xref"))
        ev["encounter_xref"] = assoc.get("encounter_xref") or ""
        target["event"] = ev["id"]
    elif assoc.get("patient_id") or assoc.get("patient_xref"):
        rec = store.find_patient(p, patient_id=assoc.get("patient_id")) if assoc.get("patient_id") \
            else store.find_patient(p, xref=assoc.get("patient_xref"), include_deleted=False)
        if rec is None:
            raise ApiError(404, "no patient %s" % (assoc.get("patient_id") or assoc.get("patient_xref")))
        target["patient"] = rec["id"]
    else:
        raise ApiError(422, "an encounter association names an appointment or a patient")
    store.record_upload("encounter_association", p, req.account, body=req.json(), **target)
    return {"success": True}


# --- medical records and files ------------------------------------------------------------------

def split_pieces(text):
    return text.strip(";").split(";")


@route("POST", "api/files/v1/chunk.json")
def post_chunk(req):
    store, p = req.store, req.practice
    chunk = req.obj("chunk")
    text, position = chunk.get("encrypted_data"), chunk.get("position")
    require(isinstance(text, str) and text, "encrypted_data must be a text")
    require(isinstance(position, int) and not isinstance(position, bool), "position must be an integer")
    plain, key_ids, error = b"", [], None
    try:
        for i, piece in enumerate(split_pieces(text)):
            data, tag, key_id = store.decrypt(piece, p, req.account)
            key_ids.append(key_id)
            plain += data
            if tag != "AES2" or p.aes_keys[key_id].usage != "sharing":
                store.problem("chunk piece %d is %s under key %s, not AES2 under a sharing key" % (i, tag, key_id))
    except (crypto.CryptoError, KeyError) as e:
        plain, error = None, "chunk does not decrypt: %s" % e
        store.problem(error)
    if not text.endswith(";"):
        store.problem("chunk text does not end with \";\"")
    rec = store.add_chunk(p, text, position, plain)
    rec["_error"] = error
    decoded = {"id": rec["id"], "position": position, "pieces": len(split_pieces(text)), "key_ids": key_ids}
    if error:
        decoded["decrypt_error"] = error
    else:
        decoded["size"] = len(plain)
    store.record_upload("file_chunk", p, req.account, **decoded)
    return {"id": rec["id"]}


@route("POST", "api/files/v1/file.json")
def post_file(req):
    store, p = req.store, req.practice
    body = req.obj()
    chunk_ids = body.get("chunk_ids")
    require(isinstance(chunk_ids, list) and all(isinstance(c, str) for c in chunk_ids),
            "chunk_ids must be a list of texts")
    for cid in chunk_ids:
        require(cid in p.chunks, "no chunk %s" % cid, 422, "not_found")
    positions = [p.chunks[c]["position"] for c in chunk_ids]
    if positions != list(range(1, len(chunk_ids) + 1)):
        store.problem("file chunks come in the positions %s" % positions)
    f = req.obj("file")
    for k in ("encrypted_name", "encrypted_meta_data"):
        require(isinstance(f.get(k), str), "file.%s must be a text" % k)
    rec = store.add_file(p, chunk_ids, f["encrypted_name"], f["encrypted_meta_data"])
    view = store.file_view(p, rec)
    for k in ("name_error", "metadata_error", "content_error"):
        if k in view:
            store.problem("file %s: %s" % (rec["id"], view[k]))
    store.record_upload("file", p, req.account, body=body, **view)
    return {"id": store.ident(rec["id"])}


@route("POST", "{practice_uri}/patients/{patient_id}/medical_record/entries.json")
def post_entry(req):
    store, p = req.store, req.practice
    patient = p.patients.get(req.params["patient_id"])
    if patient is None:
        raise ApiError(404, "no patient %s" % req.params["patient_id"])
    doc = req.obj("entry")
    for k in ("type", "session_key", "encrypted_data", "file_id", "encryption_key_id"):
        if k not in doc:
            store.problem("medical record entry without %s" % k)
    file_id = ident_text(doc.get("file_id"))
    require(file_id is None or file_id in p.files, "no file %s" % file_id, 422, "not_found")
    key_id = ident_text(doc.get("encryption_key_id"))
    sharing = p.aes_keys.get(key_id or "")
    require(sharing is not None and sharing.usage == "sharing", "encryption_key_id %s is no sharing key" % key_id,
            422, "not_found")
    entry = {k: v for k, v in doc.items() if k in ("type", "session_key", "encrypted_data", "xref", "entry_date",
                                                  "document_request_type_xref", "form_type_xref",
                                                  "sharing_requested", "file_encrypted_name",
                                                  "file_encrypted_meta_data")}
    entry.update({"id": store.new_id(), "patient_id": patient["id"], "file_id": file_id, "encryption_key_id": key_id,
                  "created_at": times.fmt(times.now())})
    p.entries[entry["id"]] = entry
    view = store.entry_view(p, entry)
    for k in ("entry_key_error", "entry_data_error"):
        if k in view:
            store.problem("medical record entry %s: %s" % (entry["id"], view[k]))
    if view.get("entry_key_hex") and sharing.key is not None and view["entry_key_hex"] != sharing.key.hex():
        store.problem("medical record entry %s: the entry key is not the sharing key %s" % (entry["id"], key_id))
    store.add_change(p, entry, "create", [], "passed")
    store.record_upload("medical_record_entry", p, req.account, body=req.json(), sent=doc, **view)
    return {"id": store.ident(entry["id"])}


def entry_of(req):
    entry = req.practice.entries.get(req.params["entry_id"])
    if entry is None or entry["patient_id"] != req.params["patient_id"]:
        raise ApiError(404, "no entry %s of patient %s" % (req.params["entry_id"], req.params["patient_id"]))
    return entry


def entry_chunk_ids(req, entry):
    f = req.practice.files.get(str(entry.get("file_id")))
    return list(f["chunk_ids"]) if f else []


@route("GET", "{practice_uri}/patients/{patient_id}/medical_record/entries/{entry_id}/file_chunks.json")
def entry_chunks(req):
    return {"chunk_ids": entry_chunk_ids(req, entry_of(req))}


@route("GET", "{practice_uri}/patients/{patient_id}/medical_record/entries/{entry_id}/file_chunks/{id}.json")
def entry_chunk(req):
    cid = req.params["id"]
    if cid not in entry_chunk_ids(req, entry_of(req)):
        raise ApiError(404, "no chunk %s in this entry" % cid)
    return {"data": req.practice.chunks[cid]["encrypted_data"]}


def change_item(store, c, entry):
    entry_id = c.get("entry_id")
    return {"id": store.ident(c["id"]), "lsn": c["lsn"], "event": c["event"],
            "data": {"id": int(entry_id) if entry_id and entry_id.isdigit() else 0,
                     "xref": (entry or {}).get("xref", "")}}


@route("GET", "api/medical_record/v1/{practice_id}/audits/updated_after")
def medical_record_changes(req):
    store, p = req.store, req.practice
    after = lsn_after(req)
    items = sorted((c for c in p.changes if c["lsn"].isdigit() and int(c["lsn"]) > after), key=lambda c: int(c["lsn"]))
    return {"changes": [change_item(store, c, p.entries.get(c.get("entry_id") or ""))
                        for c in items[:store.config["batch_sizes"]["medical_records"]]]}


@route("GET", "api/medical_record/v1/{practice_id}/audits/{id}")
def medical_record_change(req):
    store, p = req.store, req.practice
    c = next((c for c in p.changes if c["id"] == req.params["id"]), None)
    if c is None:
        raise ApiError(404, "no medical record change %s" % req.params["id"])
    out = {}
    entry = p.entries.get(c.get("entry_id") or "")
    if entry is not None:
        out["entry"] = store.render_entry(p, entry)
    patient = p.patients.get(c.get("patient_id") or "")
    if patient is not None:
        out["patient"] = store.render_patient(patient)
    out["appointments"] = c["appointments"]
    out["virus_scan_result"] = c["virus_scan_result"]
    return out


# --- forms -------------------------------------------------------------------------------------

FORM_FIELDS = ("id", "data", "created_at", "updated_at", "cancelled_at", "state", "accounting_state",
               "accounting_state_display_name", "title", "form_type_versioned_id", "form_type_name", "lock_version",
               "patient_id")


def form_item(store, form, fields=FORM_FIELDS):
    attrs = {}
    for k in fields:
        if k == "lock_version":
            attrs[k] = form.get("lock_version", 0)
        elif k == "patient_id":
            attrs[k] = store.ident(form.get("patient_id") or "") if form.get("patient_id") else ""
        elif k == "id":
            attrs[k] = store.ident(form["id"])
        elif form.get(k) not in (None, ""):
            attrs[k] = form[k]
    return {"id": store.ident(form["id"]), "type": "form", "attributes": attrs}


@route("GET", "api/forms/v1/forms/{id}")
def get_form(req):
    form = req.practice.forms.get(req.params["id"])
    return {"data": [form_item(req.store, form)] if form else []}


@route("GET", "api/forms/v1/forms")
def get_forms(req):
    store = req.store
    fields_text = req.q("fields[form]")
    if fields_text is None:
        store.problem("forms query without fields[form]")
    fields = [f for f in (fields_text or "").split(",") if f] or list(FORM_FIELDS)
    filters = {k[len("filter["):-1]: v[0] for k, v in req.query.items() if k.startswith("filter[") and k.endswith("]")}
    items = []
    for form in req.practice.forms.values():
        if all(str(form.get(k, "")) == v for k, v in filters.items()):
            items.append(form_item(store, form, fields))
    return {"data": items, "meta": {"per_page": 100, "total": len(items), "current_page": 1}}


@route("PUT", "forms/forms/{id}")
def update_form_accounting(req):
    store = req.store
    form = req.practice.forms.get(req.params["id"])
    if form is None:
        raise ApiError(404, "no form %s" % req.params["id"])
    body = req.obj("root")
    for k in ("accounting_state", "description", "lock_version"):
        require(k in body, "%s is missing" % k)
    require(body["lock_version"] == form.get("lock_version", 0),
            "lock_version %r is stale (now %r)" % (body["lock_version"], form.get("lock_version", 0)), 422, "stale")
    form["accounting_state"] = body["accounting_state"]
    form["lock_version"] = form.get("lock_version", 0) + 1
    form["updated_at"] = times.fmt(times.now())
    store.record_upload("form_accounting", req.practice, req.account, body=req.json(), form=form["id"])
    return {"data": [form_item(store, form)]}
