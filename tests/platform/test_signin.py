"""Sign-in, keys, registration and pings, and the control basics: request
log, scripted failures, the process itself."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from doubletest import BASIC_SEED, Client, DoubleTestCase, to_key
from trelvo_double import crypto, keys

HERE = os.path.dirname(os.path.abspath(__file__))


class SignInTest(DoubleTestCase):
    def test_every_platform_request_needs_the_session_cookie(self):
        c = Client(self.server.port)
        for method, path in (("GET", "/account.json"), ("GET", "/encryption_keys.json"),
                             ("GET", "/practices/acme-4711/patients/1.json"), ("GET", "/no/such/path"),
                             ("POST", "/api/third_party_integrations/v1/4711/ping")):
            with self.subTest(path=path):
                status, body, _ = c.request(method, path, {} if method == "POST" else None)
                self.assertEqual(status, 401)
        self.assertEqual(c.login("Alice", "wrong"), 401)
        self.assertEqual(c.login("Nobody", "secret"), 401)
        self.assertEqual(c.get("/account.json")[0], 401)
        # The user name is matched without regard to case, the password exactly.
        self.assertEqual(c.login("alice", "SECRET"), 401)
        self.assertEqual(c.login("ALICE", "secret"), 200)
        self.assertTrue(c.cookie.startswith("_trelvo_session="))
        self.assertEqual(c.get("/account.json")[0], 200)
        self.client.control("POST", "sessions/expire", {"user": "Alice"})
        self.assertEqual(c.get("/account.json")[0], 401)

    def test_account_keys_decrypt_with_the_clients_derivation(self):
        c = self.signed_in()
        status, acct, _ = c.get("/account.json")
        self.assertEqual(status, 200)
        practice = acct["config"]["practice"]
        self.assertEqual((practice["uri"], practice["id"]), ("practices/acme-4711", 4711))
        self.assertIsInstance(acct["user"]["key_pair"], str)
        # What a client derives from the sign-in data alone.
        ring = crypto.KeyRing(master=crypto.master_key("Alice", "secret"))
        user = crypto.parse_private_key_data(json.loads(acct["user"]["key_pair"]), ring.decrypt)
        want = keys.load("rsa01").private_numbers()
        self.assertEqual((user["d"], user["p"], user["qinv"]), (want.d, want.p, want.iqmp))
        ring.user_key = keys.load("rsa01")
        [pair] = practice["key_pairs"]
        self.assertEqual(pair["id"], 201)
        self.assertEqual(crypto.parse_private_key_data(pair, ring.decrypt)["d"], keys.load("rsa03").private_numbers().d)

        status, listed, _ = c.get("/encryption_keys.json")
        plain = {k["id"]: k["key_hex"] for k in self.records("keys")}
        got = {k["id"]: (ring.decrypt_info(k["data"]), k["write_allowed"]) for k in listed["root"]}
        self.assertEqual(got, {101: ((bytes.fromhex(plain["101"]), "user-RSA2", ""), True),
                               102: ((bytes.fromhex(plain["102"]), "master-AES2", ""), False)})
        status, one, _ = c.get("/encryption_keys/102.json")
        self.assertEqual([k["id"] for k in one["root"]], [102])
        self.assertEqual(c.get("/encryption_keys/999.json")[1], {"root": []})
        status, pairs, _ = c.get("/practices/acme-4711/key_pairs/201.json")
        self.assertEqual([p["modulus"] for p in pairs["root"]], [pair["modulus"]])
        self.assertEqual(c.get("/practices/acme-4711/key_pairs/999.json")[1], {"root": []})
        # The URI's "/" must go out unencoded.
        self.assertEqual(c.get("/practices%2Facme-4711/key_pairs/201.json")[0], 404)
        self.expect_problems = True

    def test_encryption_choices_and_keys_loaded_on_demand(self):
        self.client.control("POST", "seed", {"practices": [{"id": "4711", "keys": [
            {"id": "103", "encryption": "AES2:101", "listed": False},
            {"id": "104", "encryption": "RSA2:201"},
            {"id": "105", "encryption": "user-wrapped"},
            {"id": "106", "encryption": "user-legacy"},
            {"id": "107", "encryption": "master-legacy"},
            {"id": "108", "encryption": "AES:101"},
            {"id": "109", "encryption": "RSA:201"},
            {"id": "110", "encryption": "empty"}]}]})
        c = self.signed_in()
        listed = {k["id"]: k["data"] for k in c.get("/encryption_keys.json")[1]["root"]}
        self.assertNotIn(103, listed)
        self.assertEqual(listed[110], "")
        [hidden] = c.get("/encryption_keys/103.json")[1]["root"]
        listed[103] = hidden["data"]
        plain = {k["id"]: bytes.fromhex(k["key_hex"]) for k in self.records("keys")}
        ring = crypto.KeyRing(master=crypto.master_key("alice", "secret"), user_key=keys.load("rsa01"),
                              aes={"101": plain["101"]}, rsa_keys={"201": keys.load("rsa03")})
        want_tags = {103: "AES2", 104: "RSA2", 105: "user-wrapped", 106: "user-RSA", 107: "master-AES",
                     108: "AES", 109: "RSA"}
        for key_id, tag in want_tags.items():
            with self.subTest(key=key_id):
                self.assertEqual(ring.decrypt_info(listed[key_id])[:2], (plain[str(key_id)], tag))

    def test_key_pair_loaded_on_demand(self):
        self.client.control("POST", "seed", {"practices": [{
            "id": "4711", "key_pairs": [{"id": "202", "listed": False, "encryption": "AES2:101"}],
            "keys": [{"id": "111", "encryption": "RSA2:202"}]}]})
        c = self.signed_in()
        listed = c.get("/account.json")[1]["config"]["practice"]["key_pairs"]
        self.assertEqual([p["id"] for p in listed], [201])
        ring = self.client_ring(c)
        self.assertNotIn("111", ring.aes)
        [k111] = [k for k in c.get("/encryption_keys.json")[1]["root"] if k["id"] == 111]
        with self.assertRaises(crypto.MissingKey) as cm:
            ring.decrypt(k111["data"])
        self.assertEqual((cm.exception.kind, cm.exception.key_id), ("RSA", "202"))
        [pair] = c.get("/practices/acme-4711/key_pairs/202.json")[1]["root"]
        ring.rsa["202"] = to_key(crypto.parse_private_key_data(pair, ring.decrypt))
        plain = {k["id"]: k["key_hex"] for k in self.records("keys")}
        self.assertEqual(ring.decrypt(k111["data"]).hex(), plain["111"])

    def test_account_sees_only_its_keys_and_practice(self):
        self.client.control("POST", "seed", {
            "practices": [{"id": "4712"}],
            "accounts": [{"user": "bob", "password": "pw", "practice": "4712"},
                         {"user": "Alice", "keys": ["101"]}]})
        c = self.signed_in()
        self.assertEqual([k["id"] for k in c.get("/encryption_keys.json")[1]["root"]], [101])
        self.assertEqual(c.get("/encryption_keys/102.json")[1], {"root": []})
        self.assertEqual(c.get("/practices/4712.json")[0], 403)
        self.assertEqual(c.post("/api/third_party_integrations/v1/4712/registrations", {"application_status": ""})[0],
                         403)
        self.assertEqual(c.post("/api/third_party_integrations/v1/4799/registrations", {"application_status": ""})[0],
                         404)

    def test_registration_and_pings(self):
        c = self.signed_in()
        path = "/api/third_party_integrations/v1/4711/"
        status, reg, _ = c.post(path + "registrations", {
            "third_party_integration": {"application_name": "Varnel", "application_version": "1.19.0"},
            "application_status": ""})
        token = reg["access_token"]
        self.assertEqual(c.post(path + "registrations", {"access_token": token, "application_status": ""})[1],
                         {"access_token": token})
        self.assertNotEqual(c.post(path + "registrations", {"access_token": "stale", "application_status": ""})[1],
                            {"access_token": "stale"})
        self.assertEqual(c.post(path + "ping", {"access_token": token, "application_status": ""})[1],
                         {"ping_interval_seconds": 30})
        self.assertEqual(c.post(path + "ping", {"access_token": token, "application_status": "warning",
                                                "error_message": "runner: it broke"})[0], 200)
        self.assertEqual(c.post(path + "ping", {"access_token": "nope", "application_status": ""})[0], 401)
        pings = self.uploads("ping")
        self.assertEqual([(p["application_status"], p["error_message"], p["token_valid"]) for p in pings],
                         [("", None, True), ("warning", "runner: it broke", True), ("", None, False)])
        regs = self.uploads("registration")
        self.assertEqual(regs[0]["application"], {"application_name": "Varnel", "application_version": "1.19.0"})
        self.assertEqual([r["given_token"] for r in regs], [None, token, "stale"])

    def test_sharing_key(self):
        c = self.signed_in()
        status, practice, _ = c.get("/practices/4711.json")
        [record] = practice["root"]
        self.assertEqual(record["default_institution_profile"], {"practice_id": 9001})
        pub = crypto.public_key_from_strings(record["key_pair"]["public_exponent"], record["key_pair"]["modulus"])
        key = os.urandom(32)
        text = crypto.tagged("RSA2", str(record["key_pair"]["id"]), crypto.encrypt_rsa2(pub, key))
        entry = {"hashed_practice_id": "4711", "data": text, "owner_id": "9001", "owner_type": "Account::Practice"}
        status, answer, _ = c.post("/encryption_keys.json",
                                   {"usage": "sharing", "encryption_key_data_attributes": [entry]})
        self.assertEqual(status, 200)
        key_id = answer["data"]["id"]
        [shared] = [k for k in self.records("keys") if k["usage"] == "sharing"]
        self.assertEqual((shared["id"], shared["key_hex"]), (str(key_id), key.hex()))
        # Loaded on demand like any key, but not listed.
        self.assertEqual(c.get("/encryption_keys/%s.json" % key_id)[1]["root"],
                         [{"id": key_id, "data": text, "write_allowed": False}])
        self.assertNotIn(key_id, [k["id"] for k in c.get("/encryption_keys.json")[1]["root"]])
        for change in ({"owner_type": "Practice"}, {"owner_id": "4711"}, {"hashed_practice_id": "9001"},
                       {"data": "AES2:101:AAAA"}):
            with self.subTest(change=change):
                status, body, _ = c.post("/encryption_keys.json", {
                    "usage": "sharing", "encryption_key_data_attributes": [{**entry, **change}]})
                self.assertEqual(status, 422)
                self.assertIn("errors", body)


class RequestLogAndFailuresTest(DoubleTestCase):
    def test_request_log(self):
        c = self.signed_in()
        c.get("/encryption_keys/101.json?x=1&y=a%20b")
        log = self.client.control("GET", "requests")["requests"]
        self.assertEqual([(e["method"], e["path"], e["status"], e["account"]) for e in log],
                         [("POST", "/login.json", 200, "Alice"), ("GET", "/encryption_keys/101.json", 200, "Alice")])
        self.assertEqual(log[0]["json"], {"user": {"pseudonym": "Alice", "password": "secret"}})
        self.assertEqual(log[1]["query"], {"x": ["1"], "y": ["a b"]})
        self.assertEqual(log[1]["headers"]["User-Agent"], "selftest/1")
        only = self.client.control("GET", "requests?method=GET&path=encryption&account=Alice")["requests"]
        self.assertEqual([e["seq"] for e in only], [log[1]["seq"]])
        self.assertEqual(self.client.control("GET", "requests?account=bob")["requests"], [])
        self.client.control("DELETE", "requests")
        self.assertEqual(self.client.control("GET", "requests")["requests"], [])
        waited = self.client.control("GET", "requests?wait_count=1&timeout_ms=50")
        self.assertTrue(waited["timed_out"])

    def test_wait_for_requests(self):
        c = self.signed_in()
        self.client.control("DELETE", "requests")
        import threading
        t = threading.Timer(0.05, lambda: c.get("/account.json"))
        t.start()
        got = self.client.control("GET", "requests?path=account&wait_count=1&answered=1&timeout_ms=10000")
        t.join()
        self.assertFalse(got["timed_out"])
        self.assertEqual(got["requests"][0]["status"], 200)

    def test_scripted_status_failures(self):
        c = self.signed_in()
        cases = [
            ({"status": 503}, 503, {"error": "service unavailable"}),
            ({"status": 400, "errors": [{"code": "event_unavailable", "message": "taken"}]}, 400,
             {"errors": [{"code": "event_unavailable", "message": "taken"}]}),
            ({"status": 400, "full_message": "Name is bad", "errors": {"name": "is bad"}}, 400,
             {"errors": {"name": "is bad"}, "full_message": "Name is bad"}),
            ({"status": 404}, 404, {"error": "not found"}),
            ({"status": 422, "body": {"custom": 1}}, 422, {"custom": 1}),
            ({"status": 401}, 401, {"error": "unauthorized"}),
            ({"status": 204}, 204, None),
        ]
        for failure, status, body in cases:
            with self.subTest(failure=failure):
                self.client.control("POST", "failures",
                                    {"method": "GET", "path": r"^/encryption_keys\.json$", **failure})
                got = c.get("/encryption_keys.json")
                self.assertEqual(got[:2], (status, body))
                self.assertEqual(c.get("/encryption_keys.json")[0], 200)

    def test_scripted_failure_counts_methods_and_apply(self):
        c = self.signed_in()
        self.client.control("POST", "failures", {"path": "encryption_keys", "status": 500, "times": 2})
        self.client.control("POST", "failures", {"method": "POST", "path": "ping", "status": 503, "apply": True})
        self.client.control("POST", "failures", {"path": "encryption_keys", "query": "^x=1$", "status": 403})
        self.assertEqual([c.get("/encryption_keys.json")[0] for _ in range(3)], [500, 500, 200])
        self.assertEqual(c.get("/encryption_keys.json?x=1")[0], 403)
        # Applied: the platform took the ping, but the answer says otherwise.
        self.assertEqual(c.post("/api/third_party_integrations/v1/4711/ping", {"access_token": "x",
                                                                            "application_status": ""})[0], 503)
        self.assertEqual(len(self.uploads("ping")), 1)
        failures = self.client.control("GET", "failures")["failures"]
        self.assertEqual([(f["used"], f["remaining"]) for f in failures], [(2, 0), (1, 0), (1, 0)])
        statuses = [e["status"] for e in self.client.control("GET", "requests?path=keys")["requests"]]
        self.assertEqual(statuses, [500, 500, 200, 403])

    def test_broken_answers(self):
        c = self.signed_in()
        self.client.control("POST", "failures", {"path": "account", "mode": "nonjson"})
        status, body, raw = c.get("/account.json")
        self.assertEqual((status, body), (200, None))
        self.assertIn(b"not JSON", raw)
        self.client.control("POST", "failures", {"path": "account", "mode": "drop"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            c.get("/account.json")
        self.client.control("POST", "failures", {"path": "account", "mode": "cut"})
        with self.assertRaises(http.client.IncompleteRead):
            c.get("/account.json")
        self.client.control("POST", "failures", {"path": "account", "delay_ms": 150})
        start = time.monotonic()
        self.assertEqual(c.get("/account.json")[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.15)
        # Scripts apply before the sign-in check, so sign-in can fail too.
        self.client.control("POST", "failures", {"path": "login", "status": 503})
        self.assertEqual(Client(self.server.port).login(), 503)

    def test_bad_control_requests(self):
        for body in ({"path": "("}, {"mode": "explode"}, {"path": "x"}, {"status": "500"}, {"bogus": 1}):
            with self.subTest(body=body):
                status, answer, _ = self.client.request("POST", "/_test/failures", body)
                self.assertEqual(status, 400)
        status, answer, _ = self.client.request("POST", "/_test/seed", {"practices": [{"nonsense": 1}]})
        self.assertEqual(status, 400)
        self.assertIn("nonsense", answer["errors"][0]["message"])

    def test_unknown_endpoints_are_problems(self):
        c = self.signed_in()
        self.assertEqual(c.get("/account.jsn")[0], 404)
        self.assertEqual(c.request("DELETE", "/account.json")[0], 404)
        c.request("GET", "/encryption_keys.json", headers={"Content-Type": "text/plain"})
        problems = self.client.control("GET", "problems")["problems"]
        self.assertEqual(len(problems), 3)
        self.assertIn("no platform endpoint for GET /account.jsn", problems[0])
        self.assertIn("text/plain", problems[2])
        self.client.control("DELETE", "problems")


class BasePathTest(DoubleTestCase):
    base_path = "/platform/"

    def test_relative_endpoints_live_under_the_base_path(self):
        c = Client(self.server.port)
        status, _, _ = c.post("/platform/login.json", {"user": {"pseudonym": "Alice", "password": "secret"}})
        self.assertEqual(status, 200)
        self.assertEqual(c.get("/platform/account.json")[0], 200)
        self.assertEqual(c.get("/account.json")[0], 404)
        self.expect_problems = True


class ProcessTest(unittest.TestCase):
    def test_starts_quickly_prints_its_port_and_stops_on_sigterm(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(BASIC_SEED, f)
        try:
            start = time.monotonic()
            proc = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "platform_double.py"), "--seed", f.name],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = proc.stdout.readline()
            elapsed = time.monotonic() - start
            self.assertRegex(line, r"^port \d+\n$")
            port = int(line.split()[1])
            c = Client(port)
            self.assertEqual(c.login(), 200)
            self.assertEqual(c.get("/account.json")[0], 200)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=10), 0)
            proc.stdout.close()
            proc.stderr.close()
            # Generous for a loaded machine; typically well under half a second.
            self.assertLess(elapsed, 5)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
        finally:
            os.unlink(f.name)

    def test_ends_with_its_standard_input(self):
        proc = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "platform_double.py"), "--exit-with-stdin"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertRegex(proc.stdout.readline(), r"^port \d+\n$")
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=10), 0)
        proc.stdout.close()
        proc.stderr.close()

    def test_stops_on_sigterm_while_its_standard_input_is_open(self):
        proc = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "platform_double.py"), "--exit-with-stdin"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertRegex(proc.stdout.readline(), r"^port \d+\n$")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0, proc.stderr.read())
        proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()

    def test_refuses_a_bad_seed(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"practices": [{"id": "1", "colour": "red"}]}, f)
        try:
            proc = subprocess.run([sys.executable, "-B", os.path.join(HERE, "platform_double.py"), "--seed", f.name],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("colour", proc.stderr)
        finally:
            os.unlink(f.name)


if __name__ == "__main__":
    unittest.main()
