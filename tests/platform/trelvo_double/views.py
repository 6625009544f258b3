"""The practice's records as tests read them: GET /_test/records/<kind>.

Encrypted fields come with their decrypted form, decrypted by the double's
own code; binary content is given in base64 (and as text when it is UTF-8).
"""


def keys_view(store, p):
    out = []
    for k in p.aes_keys.values():
        out.append({"id": k.id, "usage": k.usage, "write_allowed": k.write_allowed, "listed": k.listed,
                    "encryption": k.encryption if k.usage == "account" else None,
                    "key_hex": k.key.hex() if k.key is not None else None, "data": k.data})
    return out


def key_pairs_view(store, p):
    return [{"id": kp.id, "source": kp.source, "encryption": kp.encryption, "listed": kp.listed, "crt": kp.crt,
             "sharing": kp.id == p.sharing_pair} for kp in p.key_pairs.values()]


def patients_view(store, p):
    return [store.patient_view(p, rec) for rec in p.patients.values()]


def events_view(store, p):
    return [store.event_view(p, ev) for ev in p.events.values()]


def audits_view(store, p):
    return [{"id": a["id"], "action": a["action"], "event_id": a["event_id"], "created_at": a["created_at"],
             "before": store.render_change(a["before"]), "after": store.render_change(a["after"])}
            for a in p.audits]


def availabilities_view(store, p):
    return p.availabilities


def resources_view(store, p):
    return p.resources


def medical_records_view(store, p):
    return [store.entry_view(p, e) for e in p.entries.values()]


def changes_view(store, p):
    return [{k: v for k, v in c.items()} for c in p.changes]


def files_view(store, p):
    return [store.file_view(p, f) for f in p.files.values()]


def forms_view(store, p):
    out = []
    for form in p.forms.values():
        view = dict(form)
        if form.get("data"):
            d = store.decrypt_json(form["data"], p)
            view["xml"] = d.get("text")
            if "decrypt_error" in d:
                view["decrypt_error"] = d["decrypt_error"]
        out.append(view)
    return out


VIEWS = {
    "medical_records": medical_records_view,
    "medical_record_changes": changes_view,
    "files": files_view,
    "forms": forms_view,
    "events": events_view,
    "audits": audits_view,
    "availabilities": availabilities_view,
    "resources": resources_view,
    "keys": keys_view,
    "key_pairs": key_pairs_view,
    "patients": patients_view,
}
