"""Seeding: a JSON document of practices and accounts turned into records.

Seeding adds to what is there: a practice whose id exists gets the new
records appended (and "echo_uploads" or "institution_id" changed when
given); an account whose user name exists gets the given fields changed.
Every record may carry a "ref" by which later entries of the same or a later
seed name it; wherever a seed names a record, its ref or its id will do.
The answer lists the id given to every ref.

See README.md for the full format.
"""

import base64
import json
import secrets

from . import crypto, times
from .store import AesKey, Account, KeyPair, Practice


class SeedError(ValueError):
    pass


def apply(store, doc):
    if not isinstance(doc, dict):
        raise SeedError("a seed is a JSON object")
    unknown = set(doc) - {"config", "practices", "accounts"}
    if unknown:
        raise SeedError("unknown seed keys: %s" % ", ".join(sorted(unknown)))
    with store.lock:
        now = times.now()
        summary = {"practices": {}, "accounts": {}}
        if "config" in doc:
            configure(store, doc["config"])
        _reserve_ids(store, doc)
        for pdoc in doc.get("practices") or []:
            p = _practice(store, pdoc, now)
            summary["practices"][p.id] = {"id": p.id, "uri": p.uri, "refs": p.refs}
        for adoc in doc.get("accounts") or []:
            a = _account(store, adoc)
            summary["accounts"][a.user] = {"practice": a.practice.id, "user_key": a.user_key_source,
                                           "access_tokens": list(a.tokens)}
        for pdoc in doc.get("practices") or []:
            # Records encrypted under an account's own keys need the accounts.
            _practice_records(store, store.practice(str(pdoc.get("id"))), pdoc, now)
        store.changed.notify_all()
        return summary


def _reserve_ids(store, node):
    """Generated ids stay clear of every id the seed chooses, also of those
    of records that come later in the document."""
    if isinstance(node, dict):
        for k, v in node.items():
            if k in ("id", "lsn") and isinstance(v, (str, int)) and not isinstance(v, bool):
                store.saw_id(v)
            else:
                _reserve_ids(store, v)
    elif isinstance(node, list):
        for v in node:
            _reserve_ids(store, v)


def configure(store, cfg):
    for k, v in cfg.items():
        if k not in store.config:
            raise SeedError("unknown config key %r" % k)
        if isinstance(store.config[k], dict):
            store.config[k].update(v)
        else:
            store.config[k] = v


def _check(doc, allowed, what):
    if not isinstance(doc, dict):
        raise SeedError("%s must be an object" % what)
    unknown = set(doc) - set(allowed)
    if unknown:
        raise SeedError("unknown keys of %s: %s" % (what, ", ".join(sorted(unknown))))


PRACTICE_KEYS = ("id", "uri", "institution_id", "echo_uploads", "keys", "key_pairs", "resources",
                 "event_types", "patients", "events", "audits", "medical_records",
                 "medical_record_changes", "forms")


def _practice(store, doc, now):
    _check(doc, PRACTICE_KEYS, "a practice")
    if doc.get("id") is None:
        doc["id"] = store.new_id()
    pid = str(doc["id"])
    if "/" in pid or not pid:
        raise SeedError("a practice id is one path segment: %r" % pid)
    store.saw_id(pid)
    p = store.practice(pid)
    if p is None:
        p = Practice(pid, doc.get("uri") or "practices/" + pid, str(doc.get("institution_id") or "institution-" + pid))
        store.practices[pid] = p
        fresh = True
    else:
        fresh = False
        if "institution_id" in doc:
            p.institution_id = str(doc["institution_id"])
    if "echo_uploads" in doc:
        p.echo_uploads = bool(doc["echo_uploads"])
    # Key pairs first: keys may be encrypted under them and the other way round,
    # but the pairs' own encryption is applied only when they are served.
    pairs = doc.get("key_pairs")
    if pairs is None and fresh:
        pairs = [{}]
    for kp in pairs or []:
        _check(kp, ("id", "ref", "key", "encryption", "listed", "crt", "sharing"), "a key pair")
        pair_id = str(kp.get("id") or store.new_id())
        store.saw_id(pair_id)
        source, key = store.allocator.get(kp.get("key"))
        p.key_pairs[pair_id] = KeyPair(pair_id, key, source, kp.get("encryption", "master"),
                                       kp.get("listed", True), kp.get("crt", True))
        p.set_ref("key_pairs", kp.get("ref"), pair_id)
        if kp.get("sharing") or p.sharing_pair is None:
            p.sharing_pair = pair_id
    key_docs = doc.get("keys")
    if key_docs is None and fresh:
        key_docs = [{}]
    for kd in key_docs or []:
        _check(kd, ("id", "ref", "key_hex", "write_allowed", "encryption", "listed"), "a key")
        key_id = str(kd.get("id") or store.new_id())
        store.saw_id(key_id)
        raw = bytes.fromhex(kd["key_hex"]) if kd.get("key_hex") else secrets.token_bytes(32)
        p.aes_keys[key_id] = AesKey(key_id, raw, kd.get("write_allowed", True), kd.get("encryption", "user"),
                                    kd.get("listed", True))
        p.set_ref("keys", kd.get("ref"), key_id)
    for rd in doc.get("resources") or []:
        _check(rd, ("id", "ref", "xref", "name", "is_owner"), "a resource")
        rid = str(rd.get("id") or store.new_id())
        store.saw_id(rid)
        p.resources.append({"id": rid, "xref": rd.get("xref", ""), "name": rd.get("name", ""),
                            "is_owner": rd.get("is_owner", True)})
        p.set_ref("resources", rd.get("ref"), rid)
    for td in doc.get("event_types") or []:
        _check(td, ("id", "ref", "xref", "name"), "an event type")
        tid = str(td.get("id") or store.new_id())
        store.saw_id(tid)
        p.event_types.append({"id": tid, "xref": td.get("xref", ""), "name": td.get("name", "")})
        p.set_ref("event_types", td.get("ref"), tid)
    return p


ACCOUNT_KEYS = ("user", "password", "practice", "user_key", "user_key_encryption", "user_key_crt",
                "ping_interval_seconds", "access_tokens", "keys")


def _account(store, doc):
    _check(doc, ACCOUNT_KEYS, "an account")
    if not doc.get("user"):
        raise SeedError("an account needs a user name")
    a = store.account_by_user(doc["user"])
    if a is None:
        if "password" not in doc:
            raise SeedError("account %s needs a password" % doc["user"])
        practice = _practice_for(store, doc.get("practice"))
        source, key = store.allocator.get(doc.get("user_key"))
        a = Account(doc["user"], doc["password"], practice, key, source)
        store.accounts[crypto.simple_lower(doc["user"])] = a
    else:
        if "password" in doc and doc["password"] != a.password:
            a.password = doc["password"]
            a.master = crypto.master_key(a.user, a.password)
        if "practice" in doc:
            a.practice = _practice_for(store, doc["practice"])
        if "user_key" in doc:
            a.user_key_source, a.user_key = store.allocator.get(doc["user_key"])
    if "user_key_encryption" in doc:
        a.user_key_encryption = doc["user_key_encryption"]
    if "user_key_crt" in doc:
        a.user_key_crt = bool(doc["user_key_crt"])
    if "ping_interval_seconds" in doc:
        a.ping_interval = doc["ping_interval_seconds"]
    for t in doc.get("access_tokens") or []:
        if t not in a.tokens:
            a.tokens.append(t)
    if "keys" in doc:
        a.visible_keys = None if doc["keys"] is None else {a.practice.ref("keys", k) for k in doc["keys"]}
    return a


def _practice_for(store, ref):
    if ref is None:
        if not store.practices:
            raise SeedError("no practice to put the account in")
        return next(iter(store.practices.values()))
    p = store.practice(str(ref))
    if p is None:
        raise SeedError("no practice %s" % ref)
    return p


def _practice_records(store, p, doc, now):
    for pd in doc.get("patients") or []:
        seed_patient(store, p, pd, now)
    for ed in doc.get("events") or []:
        seed_event(store, p, ed, now)
    for ad in doc.get("audits") or []:
        seed_audit(store, p, ad, now)
    for md in doc.get("medical_records") or []:
        seed_medical_record(store, p, md, now)
    for cd in doc.get("medical_record_changes") or []:
        seed_change_item(store, p, cd, now)
    for fd in doc.get("forms") or []:
        seed_form(store, p, fd, now)


PATIENT_KEYS = ("ref", "id", "xref", "identifiers", "attributes", "attributes_text", "encryption", "data",
                "created_at", "updated_at", "deleted_at", "accepts_sms", "accepts_email", "lsn")


def seed_patient(store, p, doc, now):
    """A patient given with plain attributes; the double encrypts them."""
    _check(doc, PATIENT_KEYS, "a patient")
    pid = p.ref("patients", doc.get("ref")) if doc.get("ref") else None
    existing = p.patients.get(pid) if pid else None
    if existing is None and doc.get("id") is not None:
        existing = p.patients.get(str(doc["id"]))
    if existing is None:
        pid = str(doc.get("id") or store.new_id())
        store.saw_id(pid)
        existing = {"id": pid, "practice_id": p.id, "created_at": times.fmt(now), "identifiers": []}
        p.patients[pid] = existing
    rec = existing
    if "xref" in doc:
        rec["xref"] = doc["xref"]
    if "identifiers" in doc:
        rec["identifiers"] = [dict(i) for i in doc["identifiers"]]
    for k in ("created_at", "updated_at", "deleted_at"):
        if k in doc:
            rec[k] = times.resolve(doc[k], now)
    for k in ("accepts_sms", "accepts_email"):
        if k in doc:
            rec[k] = bool(doc[k])
    if "data" in doc:
        rec["data"] = doc["data"]
    elif "attributes" in doc or "attributes_text" in doc:
        text = doc.get("attributes_text")
        if text is None:
            text = json.dumps(doc["attributes"], ensure_ascii=False)
        how = doc.get("encryption") or "AES2:" + p.writable_key().id
        rec["data"] = store.encrypt(how, text.encode("utf-8"), p, _first_account(store, p))
    rec.setdefault("updated_at", times.fmt(now))
    if "lsn" in doc:
        rec["lsn"] = int(doc["lsn"])
        store.saw_id(rec["lsn"])
    else:
        store.bump_lsn(p, rec)
    p.set_ref("patients", doc.get("ref"), rec["id"])
    return rec


def _first_account(store, p):
    for a in store.accounts.values():
        if a.practice is p:
            return a
    return None


EVENT_KEYS = ("ref", "id", "xref", "name", "kind", "starts_at", "ends_at", "duration_minutes",
              "duration_in_seconds", "attendant", "event_type_xref", "event_type_id", "attendant_state",
              "structured_comment", "blocks", "encounter_xref", "access_video_consultation_link", "waitlist_xref",
              "portal_appointment_id", "created_at", "deleted_at")
BLOCK_KEYS = ("id", "resource", "resource_id", "resource_xref", "resource_name", "starts_at", "ends_at")


def seed_event(store, p, doc, now):
    """A calendar event; blocks name their resource by cross-reference (or
    ref or id) and take the event's times unless they give their own."""
    _check(doc, EVENT_KEYS, "an event")
    eid = str(doc.get("id") or store.new_id())
    store.saw_id(eid)
    ev = store.new_event(p, eid)
    ev["created_at"] = times.resolve(doc.get("created_at", "now"), now)
    for k in ("name", "kind", "event_type_xref", "event_type_id", "attendant_state", "encounter_xref",
              "access_video_consultation_link", "waitlist_xref", "portal_appointment_id"):
        if k in doc:
            ev[k] = doc[k]
    if "xref" in doc and doc["xref"] is not None:
        ev["xref"] = doc["xref"]
    for k in ("starts_at", "ends_at", "deleted_at"):
        if doc.get(k) is not None:
            ev[k] = times.resolve(doc[k], now)
    if ev.get("starts_at") and not ev.get("ends_at") and doc.get("duration_minutes") is not None:
        ev["ends_at"] = times.add_seconds(ev["starts_at"], int(doc["duration_minutes"]) * 60)
    if "duration_in_seconds" in doc:
        ev["duration_in_seconds"] = doc["duration_in_seconds"]
    elif ev.get("starts_at") and ev.get("ends_at"):
        ev["duration_in_seconds"] = times.seconds_between(ev["starts_at"], ev["ends_at"])
    if doc.get("attendant") is not None:
        pid = p.ref("patients", doc["attendant"])
        if pid not in p.patients:
            raise SeedError("event attendant %s is no patient" % doc["attendant"])
        ev["attendant_id"] = pid
    if "structured_comment" in doc:
        ev["structured_comment"] = [list(c) for c in doc["structured_comment"]]
    ev["blocks"] = [seed_block(store, p, b, ev, now) for b in doc.get("blocks") or []]
    p.set_ref("events", doc.get("ref"), eid)
    return ev


def seed_block(store, p, doc, ev, now):
    _check(doc, BLOCK_KEYS, "a block")
    block = {"id": str(doc.get("id") or store.new_id())}
    if doc.get("resource") is not None:
        r = store.find_resource(p, doc["resource"])
        if r is None:
            raise SeedError("block resource %s is no resource" % doc["resource"])
        block.update({"resource_id": r["id"], "resource_xref": r["xref"], "resource_name": r["name"]})
    for k in ("resource_id", "resource_xref", "resource_name"):
        if k in doc:
            block[k] = doc[k]
    for k in ("starts_at", "ends_at"):
        if k in doc:
            block[k] = times.resolve(doc[k], now)
        elif ev is not None and ev.get(k):
            block[k] = ev[k]
    return {k: v for k, v in block.items() if v is not None}


AUDIT_KEYS = ("ref", "id", "event", "action", "created_at", "before", "after", "appointment")
CHANGE_KEYS = EVENT_KEYS + ("duration",)


def seed_audit(store, p, doc, now):
    """A calendar audit of an event. Without "before" and "after" a create
    lists the event's blocks after, a destroy before, and other actions list
    no blocks (so the appointment's blocks count as unchanged)."""
    _check(doc, AUDIT_KEYS, "an audit")
    eid = p.ref("events", doc.get("event"))
    ev = p.events.get(eid)
    if ev is None:
        raise SeedError("audit event %s is no event" % doc.get("event"))
    action = doc.get("action", "create")
    before, after = store.default_changes(ev, action)
    if "before" in doc:
        before = seed_change(store, p, doc["before"], now)
    if "after" in doc:
        after = seed_change(store, p, doc["after"], now)
    audit = store.add_audit(p, ev, action, before, after, times.resolve(doc.get("created_at", "now"), now),
                            audit_id=str(doc["id"]) if doc.get("id") is not None else None, force=True)
    if "appointment" in doc:
        audit["appointment"] = seed_change(store, p, doc["appointment"], now)
    p.set_ref("audits", doc.get("ref"), audit["id"])
    return audit


def seed_change(store, p, doc, now):
    """One side of an audit (or an appointment override): appointment keys
    with times resolved and blocks written as in events."""
    _check(doc, CHANGE_KEYS, "an audit change")
    out = {}
    for k, v in doc.items():
        if k == "blocks":
            out[k] = None if v is None else [seed_block(store, p, b, None, now) for b in v]
        elif k in ("starts_at", "ends_at", "created_at", "deleted_at"):
            out[k] = times.resolve(v, now)
        elif k == "attendant":
            out["attendant_id"] = p.ref("patients", v)
        else:
            out[k] = v
    return out


RECORD_KEYS = ("ref", "id", "patient", "description", "file_name", "file_type", "content", "content_b64",
               "chunk_size", "piece_size", "xref", "entry_date", "created_at", "document_request_type_xref",
               "form_type_xref", "sharing_requested", "session_key_encryption", "session_key_utf8",
               "entry_data_text", "metadata_text", "file_name_in_entry", "feed", "event", "appointments",
               "virus_scan_result")


def seed_medical_record(store, p, doc, now):
    """A document in a patient's medical record, encrypted the way a client
    uploads one: a new sharing key (RSA2 under the practice's sharing key
    pair), the entry key under an account key, entry data and file name and
    metadata under the sharing key, the content in chunks of AES2 pieces.
    Unless "feed" is false, a medical-record change announces it."""
    _check(doc, RECORD_KEYS, "a medical record")
    patient_id = p.ref("patients", doc.get("patient"))
    if patient_id not in p.patients:
        raise SeedError("medical record patient %s is no patient" % doc.get("patient"))
    content = base64.b64decode(doc["content_b64"]) if "content_b64" in doc else doc.get("content", "").encode("utf-8")
    sharing = store.new_sharing_key(p)
    key = sharing.key
    entry_id = str(doc.get("id") or store.new_id())
    store.saw_id(entry_id)

    def under_sharing(plain):
        return crypto.tagged("AES2", sharing.id, crypto.encrypt_aes2(key, plain))

    data_text = doc.get("entry_data_text")
    if data_text is None:
        data_text = json.dumps({"description": doc.get("description", ""),
                                "attachment_filename": doc.get("file_name", ""),
                                "attachment_size": len(content),
                                "attachment_file_type": doc.get("file_type", "")}, ensure_ascii=False)
    meta_text = doc.get("metadata_text")
    if meta_text is None:
        meta_text = json.dumps({"file_name": doc.get("file_name", ""), "file_size": len(content),
                                "file_type": doc.get("file_type", ""),
                                "file_description": doc.get("description", "")}, ensure_ascii=False)
    session_plain = key.decode("latin-1").encode("utf-8") if doc.get("session_key_utf8") else key
    how = doc.get("session_key_encryption") or "AES2:" + p.writable_key().id
    chunk_size = int(doc.get("chunk_size") or 5242880)
    piece_size = int(doc.get("piece_size") or chunk_size)
    chunk_ids = []
    for pos, start in enumerate(range(0, len(content), chunk_size), 1):
        part = content[start:start + chunk_size]
        text = "".join(under_sharing(part[i:i + piece_size]) + ";" for i in range(0, len(part), piece_size))
        chunk_ids.append(store.add_chunk(p, text, pos, part)["id"])
    file_rec = store.add_file(p, chunk_ids, under_sharing(doc.get("file_name", "").encode("utf-8")),
                              under_sharing(meta_text.encode("utf-8")))
    entry = {"id": entry_id, "patient_id": patient_id, "type": "file",
             "session_key": store.encrypt(how, session_plain, p, _first_account(store, p)),
             "encrypted_data": crypto.b64e(crypto.encrypt_aes2(key, data_text.encode("utf-8"))),
             "file_id": file_rec["id"], "encryption_key_id": sharing.id,
             "created_at": times.resolve(doc.get("created_at", "now"), now)}
    if doc.get("file_name_in_entry", True):
        entry["file_encrypted_name"] = file_rec["encrypted_name"]
        entry["file_encrypted_meta_data"] = file_rec["encrypted_meta_data"]
    for k in ("xref", "entry_date", "document_request_type_xref", "form_type_xref", "sharing_requested"):
        if k in doc:
            entry[k] = doc[k]
    p.entries[entry_id] = entry
    p.set_ref("medical_records", doc.get("ref"), entry_id)
    if doc.get("feed", True):
        store.add_change(p, entry, doc.get("event", "create"), doc.get("appointments") or [],
                         doc.get("virus_scan_result", "passed"), force=True)
    return entry


CHANGE_ITEM_KEYS = ("ref", "id", "lsn", "entry", "patient", "event", "appointments", "virus_scan_result")


def seed_change_item(store, p, doc, now):
    """A further medical-record change, of an entry or (entry null) of none."""
    _check(doc, CHANGE_ITEM_KEYS, "a medical-record change")
    entry = None
    if doc.get("entry") is not None:
        entry = p.entries.get(p.ref("medical_records", doc["entry"]))
        if entry is None:
            raise SeedError("change entry %s is no medical record" % doc["entry"])
    change = store.add_change(p, entry, doc.get("event", "update"), doc.get("appointments") or [],
                              doc.get("virus_scan_result", "passed"), force=True,
                              change_id=str(doc["id"]) if doc.get("id") is not None else None,
                              lsn=str(doc["lsn"]) if doc.get("lsn") is not None else None)
    if "patient" in doc:
        change["patient_id"] = p.ref("patients", doc["patient"]) if doc["patient"] is not None else None
    p.set_ref("medical_record_changes", doc.get("ref"), change["id"])
    return change


FORM_KEYS = ("ref", "id", "patient", "xml", "encryption", "state", "accounting_state",
             "accounting_state_display_name", "title", "form_type_versioned_id", "form_type_name", "lock_version",
             "created_at", "updated_at", "cancelled_at")


def seed_form(store, p, doc, now):
    """A form whose XML the double encrypts under an account key."""
    _check(doc, FORM_KEYS, "a form")
    form_id = str(doc.get("id") or store.new_id())
    store.saw_id(form_id)
    form = {"id": form_id, "patient_id": p.ref("patients", doc.get("patient")) or "",
            "lock_version": int(doc.get("lock_version", 0))}
    if "xml" in doc:
        how = doc.get("encryption") or "AES2:" + p.writable_key().id
        form["data"] = store.encrypt(how, doc["xml"].encode("utf-8"), p, _first_account(store, p))
    for k in ("state", "accounting_state", "accounting_state_display_name", "title", "form_type_versioned_id",
              "form_type_name"):
        if k in doc:
            form[k] = doc[k]
    for k in ("created_at", "updated_at", "cancelled_at"):
        if doc.get(k) is not None:
            form[k] = times.resolve(doc[k], now)
    form.setdefault("created_at", times.fmt(now))
    form.setdefault("updated_at", form["created_at"])
    p.forms[form_id] = form
    p.set_ref("forms", doc.get("ref"), form_id)
    return form
