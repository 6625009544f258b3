"""Helpers of the double's self-tests: the double in a thread of the test
process, and a small HTTP client that keeps the session cookie."""

import http.client
import json
import threading
import unittest
from urllib.parse import quote

from cryptography.hazmat.primitives.asymmetric import rsa

from trelvo_double import crypto
from trelvo_double.server import DoubleServer
from trelvo_double.store import Store

BASIC_SEED = {
    "practices": [{
        "id": "4711", "uri": "practices/acme-4711", "institution_id": "9001",
        "keys": [{"id": "101", "ref": "main"}, {"id": "102", "write_allowed": False, "encryption": "master"}],
        "key_pairs": [{"id": "201", "key": "rsa03"}],
        "resources": [{"id": "301", "xref": "R1", "name": "Dr. One", "is_owner": True},
                      {"id": "302", "xref": "R2", "name": "Room 2", "is_owner": False}],
    }],
    "accounts": [{"user": "Alice", "password": "secret", "practice": "4711", "user_key": "rsa01",
                  "ping_interval_seconds": 30}],
}


class Client:
    def __init__(self, port):
        self.port = port
        self.cookie = None

    def request(self, method, path, body=None, raw=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        hdrs = {"Content-Type": "application/json", "User-Agent": "selftest/1"}
        if self.cookie:
            hdrs["Cookie"] = self.cookie
        hdrs.update(headers or {})
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        try:
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            payload = resp.read()
            for name, value in resp.getheaders():
                if name.lower() == "set-cookie":
                    self.cookie = value.split(";")[0]
        finally:
            conn.close()
        try:
            parsed = json.loads(payload) if payload else None
        except ValueError:
            parsed = None
        return resp.status, parsed, payload

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body):
        return self.request("POST", path, body)

    def put(self, path, body):
        return self.request("PUT", path, body)

    def login(self, user="Alice", password="secret"):
        status, body, _ = self.post("/login.json", {"user": {"pseudonym": user, "password": password}})
        return status

    def control(self, method, path, body=None):
        status, parsed, raw = self.request(method, "/_test/" + path, body)
        if status != 200:
            raise AssertionError("control %s %s: %d %s" % (method, path, status, raw[:500]))
        return parsed


class DoubleTestCase(unittest.TestCase):
    """A double per test class, reset and seeded with BASIC_SEED per test."""

    seed = BASIC_SEED
    base_path = "/"

    @classmethod
    def setUpClass(cls):
        cls.store = Store()
        cls.server = DoubleServer(("127.0.0.1", 0), cls.store, cls.base_path)
        cls.thread = threading.Thread(target=cls.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.client = Client(self.server.port)
        self.seeded = self.client.control("POST", "reset", {"seed": self.seed} if self.seed else None).get("seeded")

    def tearDown(self):
        problems = self.store.problems
        if getattr(self, "expect_problems", False):
            return
        self.assertEqual(problems, [], "the double noted problems")

    def signed_in(self, user="Alice", password="secret"):
        c = Client(self.server.port)
        self.assertEqual(c.login(user, password), 200)
        return c

    def client_ring(self, c, user="Alice", password="secret"):
        """What a signed-in client learns at sign-in: master key, user key
        pair, the listed account keys and the practice key pairs."""
        acct = c.get("/account.json")[1]
        ring = crypto.KeyRing(master=crypto.master_key(user, password))
        ring.user_key = to_key(crypto.parse_private_key_data(json.loads(acct["user"]["key_pair"]), ring.decrypt))
        for pair in acct["config"]["practice"]["key_pairs"]:
            ring.rsa[str(pair["id"])] = to_key(crypto.parse_private_key_data(pair, ring.decrypt))
        for k in c.get("/encryption_keys.json")[1]["root"]:
            try:
                if k["data"]:
                    ring.aes[str(k["id"])] = ring.decrypt(k["data"])
            except crypto.MissingKey:
                pass  # a client would load the missing key first
        return ring

    def records(self, kind, practice="4711"):
        return self.client.control("GET", "records/%s?practice=%s" % (kind, practice))[kind]

    def uploads(self, kind):
        return self.client.control("GET", "uploads?kind=" + kind)["uploads"]


_KEYS = {}


def to_key(parts):
    """A key pair from its parts; building one checks it, which is slow, so
    each is built once per run."""
    fields = tuple(parts[k] for k in ("n", "e", "d", "p", "q", "dp", "dq", "qinv"))
    if fields not in _KEYS:
        pub = rsa.RSAPublicNumbers(parts["e"], parts["n"])
        _KEYS[fields] = rsa.RSAPrivateNumbers(parts["p"], parts["q"], parts["d"], parts["dp"], parts["dq"],
                                              parts["qinv"], pub).private_key()
    return _KEYS[fields]


def q(text):
    return quote(text, safe="")
