"""Medical records: seeded documents read back as a client would (feed,
change detail, entry key, chunks), the client's upload road (sharing key,
chunks, file, entry) decrypted by the double, and forms."""

import json
import os

from doubletest import DoubleTestCase
from trelvo_double import crypto

MR = "/api/medical_record/v1/4711/audits/"
PP = "/practices/acme-4711/patients/"
CONTENT = "Befund: alles gut. \u00c4rztin Dr. \u00d6z\n" * 3

RECORDS = {"practices": [{
    "id": "4711",
    "patients": [{"ref": "jane", "xref": "PX1", "attributes": {"last_name": "Doe"}}],
    "medical_records": [
        {"ref": "doc", "id": "701", "patient": "jane", "description": "Lab report", "file_name": "lab.txt",
         "file_type": "text/plain", "content": CONTENT, "chunk_size": 40, "piece_size": 16, "xref": "DOC-1",
         "appointments": [{"appointment_xref": "A1", "encounter_xref": "V1"}], "virus_scan_result": "passed"},
        {"ref": "long_key", "id": "702", "patient": "jane", "content": "x", "session_key_utf8": True,
         "file_name_in_entry": False, "feed": False},
    ],
    "medical_record_changes": [{"id": "801", "lsn": "9001", "entry": None, "event": "create"},
                               {"entry": "doc", "event": "update", "virus_scan_result": "infected"}],
    "forms": [
        {"ref": "f1", "id": "901", "patient": "jane", "xml": "<form><s><g><a>1</a></g></s></form>",
         "title": "Anamnesis", "state": "submitted", "accounting_state": "open", "lock_version": 3},
        {"id": "902", "xml": "<form/>", "title": "Other", "state": "draft"},
    ],
}]}


class SeededRecordTest(DoubleTestCase):
    def setUp(self):
        super().setUp()
        self.client.control("POST", "seed", RECORDS)
        self.c = self.signed_in()
        self.ring = self.client_ring(self.c)

    def load_key(self, key_id):
        """What the client does for a key it lacks."""
        [k] = self.c.get("/encryption_keys/%s.json" % key_id)[1]["root"]
        self.ring.aes[str(key_id)] = self.ring.decrypt(k["data"])

    def decrypt(self, text):
        try:
            return self.ring.decrypt(text)
        except crypto.MissingKey as e:
            self.load_key(e.key_id)
            return self.ring.decrypt(text)

    def test_feed_and_change_detail(self):
        # Generated numbers stay above those the seed chose (lsn 9001), so the
        # change without entry comes first.
        changes = self.c.get(MR + "updated_after?lsn=")[1]["changes"]
        self.assertEqual([(c["event"], c["data"]["id"], c["data"]["xref"]) for c in changes],
                         [("create", 0, ""), ("create", 701, "DOC-1"), ("update", 701, "DOC-1")])
        self.assertTrue(all(isinstance(c["lsn"], str) for c in changes))
        self.assertEqual(changes[0]["lsn"], "9001")
        self.assertEqual([c["id"] for c in self.c.get(MR + "updated_after?lsn=" + changes[0]["lsn"])[1]["changes"]],
                         [c["id"] for c in changes[1:]])
        self.client.control("POST", "config", {"batch_sizes": {"medical_records": 1}})
        self.assertEqual(len(self.c.get(MR + "updated_after?lsn=0")[1]["changes"]), 1)

        detail = self.c.get(MR + "%s" % changes[1]["id"])[1]
        self.assertEqual((detail["appointments"], detail["virus_scan_result"]),
                         ([{"appointment_xref": "A1", "encounter_xref": "V1"}], "passed"))
        self.assertEqual(detail["patient"]["xref"], "PX1")
        self.assertEqual(self.c.get(MR + "%s" % changes[0]["id"])[1],
                         {"appointments": [], "virus_scan_result": "passed"})
        self.assertEqual(self.c.get(MR + "%s" % changes[2]["id"])[1]["virus_scan_result"], "infected")
        self.assertEqual(self.c.get(MR + "999999")[0], 404)

    def test_a_client_reads_the_document(self):
        change = self.c.get(MR + "updated_after?lsn=9001")[1]["changes"][0]
        detail = self.c.get(MR + "%s" % change["id"])[1]
        entry = detail["entry"]
        self.assertEqual((entry["type"], entry["id"], entry["xref"]), ("file", 701, "DOC-1"))
        self.assertIsInstance(entry["file_id"], int)
        key = self.decrypt(entry["session_key"])
        self.assertEqual(len(key), 32)
        data = json.loads(crypto.decrypt_aes2(key, crypto.decode64(entry["encrypted_data"])))
        size = len(CONTENT.encode())
        self.assertEqual(data, {"description": "Lab report", "attachment_filename": "lab.txt",
                                "attachment_size": size, "attachment_file_type": "text/plain"})
        self.assertEqual(self.decrypt(entry["file_encrypted_name"]), b"lab.txt")
        self.assertEqual(json.loads(self.decrypt(entry["file_encrypted_meta_data"])),
                         {"file_name": "lab.txt", "file_size": size, "file_type": "text/plain",
                          "file_description": "Lab report"})
        base = PP + "%s/medical_record/entries/%s/" % (detail["patient"]["id"], entry["id"])
        chunk_ids = self.c.get(base + "file_chunks.json")[1]["chunk_ids"]
        self.assertEqual(len(chunk_ids), (size + 39) // 40)
        self.assertTrue(all(isinstance(i, str) for i in chunk_ids))
        content = b""
        for cid in chunk_ids:
            text = self.c.get(base + "file_chunks/%s.json" % cid)[1]["data"]
            self.assertTrue(text.endswith(";"))
            for piece in text.strip(";").split(";"):
                self.assertTrue(piece.startswith("AES2:%s:" % entry["encryption_key_id"]))
                content += self.decrypt(piece)
        self.assertEqual(content.decode(), CONTENT)
        self.assertEqual(self.c.get(base + "file_chunks/nope.json")[0], 404)
        self.assertEqual(self.c.get(PP + "999/medical_record/entries/%s/file_chunks.json" % entry["id"])[0], 404)

    def test_long_entry_key_and_views(self):
        [doc, long_key] = self.records("medical_records")
        self.assertEqual(doc["file"]["content_text"], CONTENT)
        self.assertEqual(doc["entry_data"]["attachment_filename"], "lab.txt")
        self.assertNotIn("file_encrypted_name", self.store.practices["4711"].entries["702"])
        plain = self.decrypt(self.store.render_entry(self.store.practices["4711"],
                                                     self.store.practices["4711"].entries["702"])["session_key"])
        self.assertGreater(len(plain), 32)
        rebuilt = bytes(ord(c) & 0xFF for c in plain.decode("utf-8"))
        self.assertEqual(rebuilt.hex(), long_key["entry_key_hex"])
        self.assertEqual(long_key["entry_data"]["attachment_size"], 1)
        # Served entries carry the file's name and metadata where the entry lacks them.
        served = self.store.render_entry(self.store.practices["4711"], self.store.practices["4711"].entries["702"])
        self.assertIn("file_encrypted_name", served)

    def test_forms(self):
        self.assertEqual(self.c.get("/api/forms/v1/forms/999")[1], {"data": []})
        [item] = self.c.get("/api/forms/v1/forms/901")[1]["data"]
        self.assertEqual((item["id"], item["type"], item["attributes"]["lock_version"], item["attributes"]["title"]),
                         (901, "form", 3, "Anamnesis"))
        self.assertEqual(self.decrypt(item["attributes"]["data"]), b"<form><s><g><a>1</a></g></s></form>")
        pid = self.records("patients")[0]["id"]
        status, listed, _ = self.c.get("/api/forms/v1/forms?fields%5Bform%5D=id%2Ctitle&filter%5Bpatient_id%5D=" + pid)
        self.assertEqual(listed["data"], [{"id": 901, "type": "form", "attributes": {"id": 901, "title": "Anamnesis"}}])
        self.assertEqual(listed["meta"]["total"], 1)
        put = {"root": {"accounting_state": "billed", "description": "done", "lock_version": 3}}
        self.assertEqual(self.c.put("/forms/forms/901", put)[0], 200)
        status, body, _ = self.c.put("/forms/forms/901", put)
        self.assertEqual((status, body["errors"][0]["code"]), (422, "stale"))
        self.assertEqual(self.c.put("/forms/forms/999", put)[0], 404)
        forms = {f["id"]: f for f in self.records("forms")}
        self.assertEqual((forms["901"]["accounting_state"], forms["901"]["lock_version"]), ("billed", 4))
        self.assertEqual(forms["902"]["xml"], "<form/>")


class UploadRoadTest(DoubleTestCase):
    """The order in which the service stores an incoming document."""

    def setUp(self):
        super().setUp()
        self.client.control("POST", "seed", RECORDS)
        self.c = self.signed_in()
        self.ring = self.client_ring(self.c)
        self.patient = self.records("patients")[0]["id"]

    def sharing_key(self):
        [practice] = self.c.get("/practices/4711.json")[1]["root"]
        pub = crypto.public_key_from_strings(practice["key_pair"]["public_exponent"], practice["key_pair"]["modulus"])
        key = os.urandom(32)
        text = crypto.tagged("RSA2", str(practice["key_pair"]["id"]), crypto.encrypt_rsa2(pub, key))
        owner = str(practice["default_institution_profile"]["practice_id"])
        status, answer, _ = self.c.post("/encryption_keys.json", {"usage": "sharing", "encryption_key_data_attributes": [
            {"hashed_practice_id": "4711", "data": text, "owner_id": owner,
             "owner_type": "Account::Practice"}]})
        self.assertEqual(status, 200)
        return str(answer["data"]["id"]), key

    def upload(self, document, session_key=None):
        key_id, key = self.sharing_key()

        def aes2(plain):
            return crypto.tagged("AES2", key_id, crypto.encrypt_aes2(key, plain))

        chunk_ids = []
        for pos, start in enumerate(range(0, len(document), 7), 1):
            end = min(start + 7, len(document))
            text = "".join(aes2(document[i:min(i + 3, end)]) + ";" for i in range(start, end, 3))
            status, answer, _ = self.c.post("/api/files/v1/chunk.json", {"chunk": {"encrypted_data": text,
                                                                                  "position": pos}})
            self.assertEqual(status, 200)
            self.assertIsInstance(answer["id"], str)
            chunk_ids.append(answer["id"])
        meta = json.dumps({"file_name": "scan.pdf", "file_size": len(document), "file_type": "application/pdf",
                           "file_description": "Scan"}).encode()
        status, f, _ = self.c.post("/api/files/v1/file.json", {"chunk_ids": chunk_ids, "file": {
            "encrypted_name": aes2(b"scan.pdf"), "encrypted_meta_data": aes2(meta)}})
        self.assertEqual(status, 200)
        entry_data = json.dumps({"description": "Scan", "attachment_filename": "scan.pdf",
                                 "attachment_size": len(document), "attachment_file_type": "application/pdf"})
        session = session_key or key
        entry = {"type": "file",
                 "session_key": crypto.tagged("AES2", "101", crypto.encrypt_aes2(self.ring.aes["101"], session)),
                 "encrypted_data": crypto.b64e(crypto.encrypt_aes2(session, entry_data.encode())),
                 "file_id": f["id"], "encryption_key_id": key_id, "xref": "DOC-9", "sharing_requested": True}
        return self.c.post(PP + "%s/medical_record/entries.json" % self.patient, {"entry": entry})

    def test_document_arrives_decrypted(self):
        document = bytes(range(256)) * 3
        status, _, _ = self.upload(document)
        self.assertEqual(status, 200)
        chunks = self.uploads("file_chunk")
        self.assertEqual([c["position"] for c in chunks], list(range(1, len(chunks) + 1)))
        self.assertEqual(chunks[0]["pieces"], 3)
        [f] = self.uploads("file")
        self.assertEqual((f["name"], f["metadata"]["file_size"], f["size"]), ("scan.pdf", len(document), len(document)))
        [entry] = self.uploads("medical_record_entry")
        self.assertEqual(entry["entry_data"]["attachment_filename"], "scan.pdf")
        self.assertEqual(entry["file"]["content_b64"], crypto.b64e(document))
        self.assertEqual((entry["sent"]["sharing_requested"], entry["patient_id"]), (True, self.patient))
        # The new entry is announced in the feed like any other.
        changes = self.c.get(MR + "updated_after?lsn=9001")[1]["changes"]
        self.assertEqual([c["data"]["xref"] for c in changes][-1], "DOC-9")

    def test_refusals_and_problems(self):
        self.expect_problems = True
        status, _, _ = self.upload(b"abc", session_key=os.urandom(32))
        self.assertEqual(status, 200)
        problems = self.client.control("GET", "problems")["problems"]
        self.assertTrue(any("is not the sharing key" in p for p in problems), problems)
        self.assertEqual(self.c.post("/api/files/v1/chunk.json", {"chunk": {"encrypted_data": "AES2:1:AAAA;",
                                                                          "position": 1}})[0], 200)
        self.assertTrue(any("chunk does not decrypt" in p for p in self.client.control("GET", "problems")["problems"]))
        self.assertEqual(self.c.post("/api/files/v1/file.json", {"chunk_ids": ["nope"], "file": {
            "encrypted_name": "", "encrypted_meta_data": ""}})[0], 422)
        self.assertEqual(self.c.post(PP + "999/medical_record/entries.json", {"entry": {}})[0], 404)
        self.assertEqual(self.c.post(PP + "%s/medical_record/entries.json" % self.patient, {"entry": {
            "type": "file", "encryption_key_id": "101", "file_id": None}})[0], 422)
