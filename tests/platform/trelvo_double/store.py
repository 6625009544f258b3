"""What the double holds: practices with their keys, patients, calendar,
feeds and medical records; accounts that sign in to a practice; and the
test-side records (request log, uploads, problems, scripted failures).

Everything lives in one Store behind one re-entrant lock. Keys are held in
plain form; encrypted texts are produced when a record is seeded or served,
so a key can be served to each account under that account's own keys.
Records are plain dicts whose keys are the platform's JSON keys; render_*
turn them into the JSON the platform sends.
"""

import base64
import json
import secrets
import threading

from . import crypto, keys, times

DEFAULT_CONFIG = {
    # Items per answer of the three change feeds.
    "batch_sizes": {"audits": 50, "patients": 50, "medical_records": 50},
    # Platform identifiers made of digits go out as JSON numbers, which the
    # client must read like strings; false sends every identifier as a string.
    "numeric_ids": True,
    # Request bodies longer than this are cut in GET /_test/requests unless
    # it is asked with full=1.
    "log_body_limit": 65536,
}


class ApiError(Exception):
    """An answer other than success, with the platform's error body."""

    def __init__(self, status, message, code=None):
        super().__init__(message)
        self.status = status
        self.code = code or {400: "bad_request", 401: "unauthorized", 403: "forbidden",
                             404: "not_found", 422: "unprocessable_entity"}.get(status, "error")

    def body(self):
        if self.status in (400, 422):
            return {"errors": [{"code": self.code, "message": str(self)}]}
        return {"error": str(self)}


class AesKey:
    def __init__(self, key_id, key, write_allowed=True, encryption="user", listed=True, usage="account"):
        self.id = key_id
        self.key = key
        self.write_allowed = write_allowed
        self.encryption = encryption
        self.listed = listed
        self.usage = usage
        self.data = None  # a sharing key: the text as the client uploaded it


class KeyPair:
    def __init__(self, pair_id, key, source, encryption="master", listed=True, crt=True):
        self.id = pair_id
        self.key = key
        self.source = source
        self.encryption = encryption
        self.listed = listed
        self.crt = crt


class Account:
    def __init__(self, user, password, practice, user_key, user_key_source):
        self.user = user
        self.password = password
        self.practice = practice
        self.user_key = user_key
        self.user_key_source = user_key_source
        self.user_key_encryption = "master"
        self.user_key_crt = True
        self.master = crypto.master_key(user, password)
        self.ping_interval = 60
        self.tokens = []
        self.visible_keys = None  # None: every listed key of the practice

    def ring(self):
        """The keys this account's client can reach, in plain form."""
        p = self.practice
        return crypto.KeyRing(aes={k: v.key for k, v in p.aes_keys.items()},
                              rsa_keys={k: v.key for k, v in p.key_pairs.items()},
                              master=self.master, user_key=self.user_key, whole_key_too=True)


class Practice:
    def __init__(self, practice_id, uri, institution_id):
        self.id = practice_id
        self.uri = uri
        self.institution_id = institution_id
        # Changes made through the API appear in the feeds like seeded ones.
        self.echo_uploads = True
        self.aes_keys = {}
        self.key_pairs = {}
        self.sharing_pair = None
        self.resources = []
        self.event_types = []
        self.patients = {}
        self.events = {}
        self.audits = []
        self.entries = {}
        self.changes = []
        self.chunks = {}
        self.files = {}
        self.forms = {}
        self.availabilities = {}
        self.refs = {}

    def ring(self):
        return crypto.KeyRing(aes={k: v.key for k, v in self.aes_keys.items()},
                              rsa_keys={k: v.key for k, v in self.key_pairs.items()}, whole_key_too=True)

    def writable_key(self):
        for k in self.aes_keys.values():
            if k.usage == "account" and k.write_allowed:
                return k
        raise ValueError("practice %s has no writable key" % self.id)

    def ref(self, kind, ref):
        """An id from a seed reference: a ref given at seeding, or the id."""
        if ref is None:
            return None
        ref = str(ref)
        return self.refs.get(kind, {}).get(ref, ref)

    def set_ref(self, kind, ref, record_id):
        if ref is not None:
            self.refs.setdefault(kind, {})[str(ref)] = record_id


class Store:
    def __init__(self):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.reset()

    def reset(self):
        with self.lock:
            self.config = json.loads(json.dumps(DEFAULT_CONFIG))
            self.practices = {}
            self.accounts = {}
            self.sessions = {}
            self.requests = []
            self.request_seq = 0
            self.uploads = []
            self.problems = []
            self.failures = []
            self.failure_seq = 0
            self.next_id = 1001
            self.allocator = keys.Allocator()
            self.changed.notify_all()

    # --- identifiers ---------------------------------------------------------

    def new_id(self):
        with self.lock:
            value = self.next_id
            self.next_id += 1
            return str(value)

    def saw_id(self, value):
        """Keeps generated ids above every numeric id a seed chose."""
        text = str(value)
        if text.isdigit():
            self.next_id = max(self.next_id, int(text) + 1)

    def ident(self, value):
        """An identifier as the platform writes it (see numeric_ids)."""
        if value is None:
            return None
        text = str(value)
        if self.config.get("numeric_ids") and text.isdigit() and (text == "0" or text[0] != "0") and len(text) < 16:
            return int(text)
        return text

    # --- test-side records -------------------------------------------------------

    def problem(self, text):
        with self.lock:
            self.problems.append(text)
            self.changed.notify_all()

    def record_upload(self, kind, practice, account, **fields):
        with self.lock:
            entry = {"seq": len(self.uploads) + 1, "kind": kind, "time": times.fmt(times.now()),
                     "practice": practice.id if practice else None,
                     "account": account.user if account else None}
            entry.update(fields)
            self.uploads.append(entry)
            self.changed.notify_all()
            return entry

    def account_by_user(self, user):
        return self.accounts.get(crypto.simple_lower(user or ""))

    def practice(self, practice_id):
        return self.practices.get(str(practice_id))

    def practice_by_uri(self, uri):
        for p in self.practices.values():
            if p.uri == uri:
                return p
        return None

    # --- encryption of served data -----------------------------------------------

    def encrypt(self, how, plain, practice, account=None):
        """The encrypted text of plain under an encryption choice:
        "AES2:<key id>", "AES:<key id>", "RSA2:<pair id>", "RSA:<pair id>"
        (tagged, under a practice key); "JSON" (the plain text tagged JSON);
        or untagged under the account's own keys: "master" (AES2 under the
        master key), "master-legacy" (legacy AES), "user" (RSA2 under the user
        key pair), "user-legacy" (legacy RSA), "user-wrapped" (JSON Web Key
        under OAEP-SHA-256)."""
        tag, _, key_id = how.partition(":")
        if tag in ("AES2", "AES"):
            k = practice.aes_keys.get(key_id)
            if k is None:
                raise ValueError("no AES key %s in practice %s" % (key_id, practice.id))
            fn = crypto.encrypt_aes2 if tag == "AES2" else crypto.encrypt_legacy_aes
            return crypto.tagged(tag, key_id, fn(k.key[:32], plain))
        if tag in ("RSA2", "RSA"):
            pair = practice.key_pairs.get(key_id)
            if pair is None:
                raise ValueError("no key pair %s in practice %s" % (key_id, practice.id))
            fn = crypto.encrypt_rsa2 if tag == "RSA2" else crypto.encrypt_legacy_rsa
            return crypto.tagged(tag, key_id, fn(pair.key.public_key(), plain))
        if tag == "JSON":
            return "JSON::" + plain.decode("utf-8")
        if account is None:
            raise ValueError("encryption %r needs an account" % how)
        untagged = {
            "master": lambda: crypto.encrypt_aes2(account.master, plain),
            "master-legacy": lambda: crypto.encrypt_legacy_aes(account.master, plain),
            "user": lambda: crypto.encrypt_rsa2(account.user_key.public_key(), plain),
            "user-legacy": lambda: crypto.encrypt_legacy_rsa(account.user_key.public_key(), plain),
            "user-wrapped": lambda: crypto.wrap_key_jwk(account.user_key.public_key(), plain),
        }
        if how not in untagged:
            raise ValueError("unknown encryption %r" % how)
        return crypto.b64e(untagged[how]())

    def decrypt(self, text, practice, account=None):
        """(plaintext, tag, key id) of a text the client sent; CryptoError."""
        if account is not None:
            return account.ring().decrypt_info(text)
        tag = crypto.parse_text(text)[0]
        members = [a for a in self.accounts.values() if a.practice is practice]
        if tag or not members:
            return practice.ring().decrypt_info(text)
        # An untagged text is under some account's own keys; try each.
        error = None
        for a in members:
            try:
                return a.ring().decrypt_info(text)
            except crypto.CryptoError as e:
                error = e
        raise error

    def decrypt_json(self, text, practice, account=None):
        """A text holding JSON, decrypted for a test: its fields plus the key
        that was used, or the reason it did not decrypt."""
        out = {}
        try:
            plain, tag, key_id = self.decrypt(text, practice, account)
        except (crypto.CryptoError, ValueError) as e:
            out["decrypt_error"] = str(e)
            return out
        out["tag"], out["key_id"] = tag, key_id
        key = practice.aes_keys.get(key_id)
        if key is not None and tag.startswith("AES"):
            out["write_allowed"] = key.write_allowed
        out["text"] = plain.decode("utf-8", "replace")
        try:
            out["json"] = json.loads(plain)
        except ValueError as e:
            out["json_error"] = str(e)
        return out

    # --- rendering ---------------------------------------------------------------------

    def render_key(self, k, account):
        if k.usage == "sharing":
            data = k.data
        elif k.encryption == "empty":
            data = ""
        else:
            data = self.encrypt(k.encryption, k.key, account.practice, account)
        return {"id": self.ident(k.id), "data": data, "write_allowed": k.write_allowed}

    def render_key_pair(self, pair, account):
        data = crypto.private_key_data(
            pair.key, pair.id, lambda b: self.encrypt(pair.encryption, b, account.practice, account), pair.crt)
        data["id"] = self.ident(pair.id)
        return data

    def render_user_key(self, account):
        return crypto.private_key_data(
            account.user_key, "", lambda b: self.encrypt(account.user_key_encryption, b, account.practice, account),
            account.user_key_crt)

    def render_patient(self, p):
        out = {}
        if p.get("id"):
            out["id"] = self.ident(p["id"])
        if p.get("xref") is not None:
            out["xref"] = p["xref"]
        if p.get("data"):
            out["data"] = p["data"]
        if p.get("lsn"):
            out["lsn"] = p["lsn"]
        for k in ("created_at", "updated_at", "deleted_at"):
            if p.get(k):
                out[k] = p[k]
        for k in ("accepts_sms", "accepts_email"):
            if p.get(k):
                out[k] = True
        if p.get("practice_id"):
            out["practice_id"] = str(p["practice_id"])
        if p.get("identifiers"):
            out["identifiers"] = [dict(i) for i in p["identifiers"]]
        return out

    def render_block(self, b):
        out = {}
        if b.get("id"):
            out["id"] = self.ident(b["id"])
        if b.get("resource_id"):
            out["resource_id"] = self.ident(b["resource_id"])
        for k in ("resource_xref", "resource_name", "starts_at", "ends_at"):
            if b.get(k):
                out[k] = b[k]
        return out

    EVENT_IDS = ("id", "portal_appointment_id", "practice_id", "attendant_id", "event_type_id")

    def render_event(self, e):
        out = {}
        for k, v in e.items():
            if k.startswith("_") or v is None:
                continue
            if k == "xref":
                out[k] = v
            elif k in self.EVENT_IDS:
                if v != "":
                    out[k] = self.ident(v)
            elif k == "blocks":
                out[k] = [self.render_block(b) for b in v]
            elif v != "" and v != []:
                out[k] = v
        return out

    def render_change(self, c):
        """One side of an audit's attribute changes."""
        out = self.render_event(c)
        if "blocks" in c and c["blocks"] is not None:
            out["blocks"] = [self.render_block(b) for b in c["blocks"]]
        return out

    def render_resource(self, r):
        return {"id": self.ident(r["id"]), "xref": r.get("xref", ""), "name": r.get("name", ""),
                "is_owner": bool(r.get("is_owner", True))}

    # --- patients -------------------------------------------------------------------------

    def patient_view(self, practice, p):
        """A patient for a test: the record plus its decrypted attributes."""
        out = self.render_patient(p)
        out["id"] = p["id"]
        if p.get("data"):
            d = self.decrypt_json(p["data"], practice)
            out["attributes"] = d.get("json")
            out["encryption"] = {k: d[k] for k in ("tag", "key_id", "write_allowed", "decrypt_error", "json_error")
                                 if k in d}
            out["attributes_text"] = d.get("text")
        return out

    def bump_lsn(self, practice, patient):
        patient["lsn"] = int(self.new_id())

    def find_patient(self, practice, patient_id=None, xref=None, identifier=None, include_deleted=True):
        if patient_id:
            p = practice.patients.get(str(patient_id))
            if p and (include_deleted or not p.get("deleted_at")):
                return p
            return None
        for p in practice.patients.values():
            if p.get("deleted_at") and not include_deleted:
                continue
            if xref and p.get("xref") == xref:
                return p
            if identifier and any(i.get("system") == identifier[0] and i.get("value") == identifier[1]
                                  for i in p.get("identifiers") or []):
                return p
        return None

    def find_event(self, practice, event_id=None, xref=None):
        if event_id:
            return practice.events.get(str(event_id))
        if xref:
            for e in practice.events.values():
                if e.get("xref") == xref and not e.get("deleted_at"):
                    return e
        return None

    # --- calendar ---------------------------------------------------------------------------

    def new_event(self, practice, event_id):
        ev = {"id": event_id, "practice_id": practice.id, "name": "", "blocks": [], "structured_comment": []}
        practice.events[event_id] = ev
        return ev

    def find_resource(self, practice, ref):
        """A resource by cross-reference, seed ref or id."""
        for r in practice.resources:
            if r["xref"] == ref:
                return r
        rid = practice.ref("resources", ref)
        for r in practice.resources:
            if r["id"] == rid:
                return r
        return None

    @staticmethod
    def change_of(ev):
        """An event's state as one side of an audit's attribute changes."""
        out = {k: ev[k] for k in ("starts_at", "ends_at", "attendant_state") if ev.get(k)}
        out["blocks"] = [dict(b) for b in ev.get("blocks") or []]
        return out

    def default_changes(self, ev, action):
        if action == "create":
            return {}, self.change_of(ev)
        if action == "destroy":
            return self.change_of(ev), {}
        return {}, {}

    def add_audit(self, practice, ev, action, before, after, created_at=None, audit_id=None, force=False):
        """Appends an audit to the calendar feed: always when seeded (force),
        for changes through the API only when the practice echoes uploads."""
        if not force and not practice.echo_uploads:
            return None
        audit_id = audit_id or self.new_id()
        self.saw_id(audit_id)
        audit = {"id": audit_id, "action": action, "event_id": ev["id"],
                 "created_at": created_at or times.fmt(times.now()), "before": before, "after": after}
        practice.audits.append(audit)
        practice.audits.sort(key=lambda a: (len(a["id"]), a["id"]) if a["id"].isdigit() else (99, a["id"]))
        return audit

    def render_appointment(self, practice, ev, snapshot=None):
        """An event with its attendant patient, as audits and lookups give it."""
        out = self.render_event(snapshot if snapshot is not None else ev)
        attendant = (snapshot or ev).get("attendant_id")
        patient = practice.patients.get(str(attendant)) if attendant else None
        if patient is not None:
            out["attendant"] = self.render_patient(patient)
        return out

    def event_view(self, practice, ev):
        out = self.render_event(ev)
        out["id"] = ev["id"]
        patient = practice.patients.get(str(ev.get("attendant_id"))) if ev.get("attendant_id") else None
        if patient is not None:
            out["attendant"] = self.patient_view(practice, patient)
        return out

    # --- medical records ------------------------------------------------------------------------

    def new_sharing_key(self, practice):
        """A sharing key as a client makes one: 32 random bytes, stored as
        RSA2 under the practice's sharing key pair."""
        key_id = self.new_id()
        k = AesKey(key_id, secrets.token_bytes(32), write_allowed=False, listed=False, usage="sharing")
        k.data = self.encrypt("RSA2:" + practice.sharing_pair, k.key, practice)
        practice.aes_keys[key_id] = k
        return k

    def add_chunk(self, practice, text, position, plain=None):
        chunk = {"id": "chunk-" + self.new_id(), "encrypted_data": text, "position": position, "_plain": plain}
        practice.chunks[chunk["id"]] = chunk
        return chunk

    def add_file(self, practice, chunk_ids, encrypted_name, encrypted_meta_data):
        f = {"id": self.new_id(), "chunk_ids": list(chunk_ids), "encrypted_name": encrypted_name,
             "encrypted_meta_data": encrypted_meta_data}
        practice.files[f["id"]] = f
        return f

    def add_change(self, practice, entry, event, appointments, virus_scan_result, force=False, change_id=None,
                   lsn=None):
        """Appends a change to the medical-record feed (see add_audit)."""
        if not force and not practice.echo_uploads:
            return None
        change_id = change_id or self.new_id()
        self.saw_id(change_id)
        lsn = lsn or self.new_id()
        self.saw_id(lsn)
        change = {"id": change_id, "lsn": lsn, "event": event, "entry_id": entry["id"] if entry else None,
                  "patient_id": entry["patient_id"] if entry else None,
                  "appointments": [dict(a) for a in appointments], "virus_scan_result": virus_scan_result}
        practice.changes.append(change)
        return change

    ENTRY_OPTIONAL = ("file_encrypted_name", "file_encrypted_meta_data", "xref", "id", "created_at", "entry_date",
                      "document_request_type_xref", "form_type_xref", "sharing_requested")

    def render_entry(self, practice, entry):
        out = {"type": entry.get("type", ""), "session_key": entry.get("session_key", ""),
               "encrypted_data": entry.get("encrypted_data", ""),
               "file_id": self.ident(entry.get("file_id")) if entry.get("file_id") else None}
        f = practice.files.get(str(entry.get("file_id")))
        for k in self.ENTRY_OPTIONAL:
            value = entry.get(k)
            if not value and f is not None and k == "file_encrypted_name":
                value = f["encrypted_name"]
            if not value and f is not None and k == "file_encrypted_meta_data":
                value = f["encrypted_meta_data"]
            if value not in (None, ""):
                out[k] = self.ident(value) if k == "id" else value
        out["encryption_key_id"] = self.ident(entry.get("encryption_key_id"))
        return out

    def file_content(self, practice, f):
        """(bytes, error) of a stored file: its chunks decrypted in order."""
        out = b""
        for cid in f["chunk_ids"]:
            chunk = practice.chunks.get(cid)
            if chunk is None:
                return None, "chunk %s is missing" % cid
            if chunk.get("_plain") is None:
                return None, chunk.get("_error") or "chunk %s did not decrypt" % cid
            out += chunk["_plain"]
        return out, None

    def file_view(self, practice, f):
        out = {"id": f["id"], "chunk_ids": f["chunk_ids"]}
        for field, key in (("encrypted_name", "name"), ("encrypted_meta_data", "metadata")):
            if not f.get(field):
                continue
            d = self.decrypt_json(f[field], practice)
            if key == "name":
                out["name"] = d.get("text")
            else:
                out["metadata"] = d.get("json")
                out["metadata_text"] = d.get("text")
            if "decrypt_error" in d:
                out[key + "_error"] = d["decrypt_error"]
        content, error = self.file_content(practice, f)
        if error:
            out["content_error"] = error
        else:
            out.update(content_fields(content))
        return out

    def entry_view(self, practice, entry):
        out = self.render_entry(practice, entry)
        out["id"] = entry["id"]
        out["patient_id"] = entry["patient_id"]
        key, error = self.entry_key(practice, entry)
        if error:
            out["entry_key_error"] = error
        else:
            out["entry_key_hex"] = key.hex()
            try:
                plain = crypto.decrypt_aes2(key, crypto.decode64(entry["encrypted_data"]))
                out["entry_data_text"] = plain.decode("utf-8", "replace")
                out["entry_data"] = json.loads(plain)
            except (crypto.CryptoError, ValueError) as e:
                out["entry_data_error"] = str(e)
        f = practice.files.get(str(entry.get("file_id")))
        if f is not None:
            out["file"] = self.file_view(practice, f)
        return out

    def entry_key(self, practice, entry):
        """(key bytes, error) of an entry's session key, with the rebuilding
        of a key longer than 32 bytes from its UTF-8 text."""
        if not entry.get("session_key"):
            return None, "no session key"
        try:
            plain, _, _ = self.decrypt(entry["session_key"], practice)
        except crypto.CryptoError as e:
            return None, str(e)
        if len(plain) > 32:
            plain = bytes(ord(c) & 0xFF for c in plain.decode("utf-8", "replace"))
        return plain, None

    # --- sessions ---------------------------------------------------------------------------

    def new_session(self, account):
        token = secrets.token_urlsafe(24)
        self.sessions[token] = account
        return token

    def new_token(self, account):
        token = "tok-" + secrets.token_hex(12)
        account.tokens.append(token)
        return token


def content_fields(content):
    out = {"size": len(content), "content_b64": base64.b64encode(content).decode("ascii")}
    try:
        out["content_text"] = content.decode("utf-8")
    except UnicodeDecodeError:
        pass
    return out
