"""The double's encryption against the committed vectors (made with the
openssl command and Python's standard library) and against the openssl
command itself."""

import base64
import hashlib
import json
import os
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization

from trelvo_double import crypto, keys

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, os.pardir, "ferrox", "testdata", "vectors.txt")


def load_vectors():
    out = {}
    with open(VECTORS) as f:
        for line in f:
            if line.startswith("#") or " = " not in line:
                continue
            name, _, value = line.rstrip("\n").partition(" = ")
            out[name] = bytes.fromhex(value)
    return out


V = load_vectors()


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class VectorTest(unittest.TestCase):
    def test_aes2_vectors(self):
        iv = V["aes2.iv"]
        for keyname in ("key32", "key40"):
            key = V["aes2." + keyname]
            for plain in ("empty", "short", "block", "long"):
                with self.subTest(key=keyname, plain=plain):
                    record = V["aes2.%s.%s" % (keyname, plain)]
                    self.assertEqual(crypto.decrypt_aes2(key, record), V["plain." + plain])
                    self.assertEqual(crypto.encrypt_aes2(key, V["plain." + plain], iv), record)
                    self.assertEqual(len(record), 48 + 16 * (len(V["plain." + plain]) // 16 + 1))

    def test_aes2_odd_records(self):
        key = V["aes2.key32"]
        # The service's lenient padding rule; the double's strict check refuses.
        self.assertEqual(crypto.decrypt_aes2(key, V["aes2.key32.padbig"], strict=False), b"")
        self.assertEqual(crypto.decrypt_aes2(key, V["aes2.key32.padzero"], strict=False), V["plain.padzero"])
        self.assertEqual(crypto.decrypt_aes2(key, V["aes2.key32.headeronly"], strict=False), b"")
        for name in ("padbig", "padzero", "headeronly", "partial"):
            with self.subTest(name=name), self.assertRaises(crypto.CryptoError):
                crypto.decrypt_aes2(key, V["aes2.key32." + name])
        with self.assertRaisesRegex(crypto.CryptoError, "whole number"):
            crypto.decrypt_aes2(key, V["aes2.key32.partial"], strict=False)
        record = bytearray(V["aes2.key32.long"])
        with self.assertRaisesRegex(crypto.CryptoError, "too short"):
            crypto.decrypt_aes2(key, bytes(record[:47]))
        for pos in (0, 31, 32, 47, 48, len(record) - 1):
            tampered = bytearray(record)
            tampered[pos] ^= 1
            with self.subTest(pos=pos), self.assertRaisesRegex(crypto.CryptoError, "HMAC"):
                crypto.decrypt_aes2(key, bytes(tampered))
        with self.assertRaisesRegex(crypto.CryptoError, "HMAC"):
            crypto.decrypt_aes2(V["aes2.key40"], bytes(record))

    def test_legacy_aes_vectors(self):
        iv = V["aes2.iv"]
        for bits in (128, 192, 256):
            key = V["aes.key%d" % bits]
            for plain in ("long", "empty"):
                with self.subTest(bits=bits, plain=plain):
                    record = V["aes.key%d.%s" % (bits, plain)]
                    self.assertEqual(crypto.decrypt_legacy_aes(key, record), V["plain." + plain])
                    self.assertEqual(crypto.encrypt_legacy_aes(key, V["plain." + plain], iv), record)

    def test_password_hash_and_master_key(self):
        for user in ("ascii", "ascii_lower", "unicode", "astral"):
            with self.subTest(user=user):
                name = V["user.%s.name" % user].decode()
                password = V["user.%s.password" % user].decode()
                self.assertEqual(crypto.client_password_hash(name, password), V["user.%s.hash" % user].decode())
                self.assertEqual(crypto.master_key(name, password), V["user.%s.master" % user])
        self.assertEqual(crypto.client_password_hash("Alice.Example@Clinic.test", "S3CRET-PASS"),
                         V["user.ascii.hash_password_upper"].decode())
        self.assertEqual(crypto.master_key("Alice.Example@Clinic.test", "S3cret-Pass"),
                         crypto.master_key("alice.example@clinic.test", "S3cret-Pass"))
        self.assertEqual(crypto.pkcs12_kdf(b"", V["kdf.emptysalt.password"], 2048, 1, 32), V["kdf.emptysalt"])

    def rsa_key(self):
        return serialization.load_pem_private_key(V["rsa.pem"], password=None)

    def test_rsa_vectors(self):
        key = self.rsa_key()
        nums = key.private_numbers()
        self.assertEqual(crypto.int_bytes(nums.public_numbers.n), V["rsa.n"])
        self.assertEqual(crypto.decrypt_rsa2(key, V["rsa2.record"]), V["plain.long"])
        self.assertEqual(crypto.decrypt_legacy_rsa(key, V["rsa.legacy.record"]), V["plain.long"])
        session, ciphertext = crypto.der_decode_record(V["rsa2.record"])
        self.assertEqual(ciphertext, V["rsa2.aes2"])
        self.assertEqual(crypto.der_encode_record(session, ciphertext), V["rsa2.record"])
        self.assertEqual(crypto.unwrap_key_jwk(key, V["wrap.record"]), V["wrap.key"])
        self.assertEqual(crypto.unwrap_key_jwk(key, V["wrap.record_case"]), V["wrap.key"][:16])
        with self.assertRaises(crypto.CryptoError):
            crypto.der_decode_record(V["rsa2.record"] + b"\x00")

    def test_key_ring_untagged_chain(self):
        key = self.rsa_key()
        master = crypto.master_key("alice", "pw")
        ring = crypto.KeyRing(master=master, user_key=key)
        cases = [
            ("master-AES2", crypto.b64e(crypto.encrypt_aes2(master, b"one"))),
            ("user-RSA2", crypto.b64e(V["rsa2.record"])),
            ("master-AES", crypto.b64e(crypto.encrypt_legacy_aes(master, b"one"))),
            ("user-RSA", crypto.b64e(V["rsa.legacy.record"])),
            ("user-wrapped", crypto.b64e(V["wrap.record"])),
        ]
        for step, text in cases:
            with self.subTest(step=step):
                plain, tag, _ = ring.decrypt_info(text)
                self.assertEqual(tag, step)
                self.assertIn(plain, (b"one", V["plain.long"], V["wrap.key"]))
        with self.assertRaises(crypto.CryptoError):
            crypto.KeyRing(master=master).decrypt("")


class TaggedTextTest(unittest.TestCase):
    def setUp(self):
        self.aes = bytes(range(32))
        self.pair = keys.load("rsa01")
        self.ring = crypto.KeyRing(aes={"7": self.aes}, rsa_keys={"9": self.pair})

    def test_round_trips(self):
        texts = {
            "AES2": crypto.tagged("AES2", "7", crypto.encrypt_aes2(self.aes, b"hello")),
            "AES": crypto.tagged("AES", "7", crypto.encrypt_legacy_aes(self.aes, b"hello")),
            "RSA2": crypto.tagged("RSA2", "9", crypto.encrypt_rsa2(self.pair.public_key(), b"hello")),
            "RSA": crypto.tagged("RSA", "9", crypto.encrypt_legacy_rsa(self.pair.public_key(), b"hello")),
            "JSON": "JSON:ignored:hello",
        }
        for tag, text in texts.items():
            with self.subTest(tag=tag):
                self.assertEqual(self.ring.decrypt_info(text), (b"hello", tag, text.split(":")[1]))

    def test_long_keys(self):
        long_key = bytes(range(40))
        by_writer = crypto.tagged("AES2", "7", crypto.encrypt_aes2(long_key, b"w"))
        by_reader = crypto.tagged("AES2", "7", crypto.encrypt_aes2(long_key[:32], b"r"))
        reader = crypto.KeyRing(aes={"7": long_key})
        self.assertEqual(reader.decrypt(by_reader), b"r")
        with self.assertRaisesRegex(crypto.CryptoError, "HMAC"):
            reader.decrypt(by_writer)
        both = crypto.KeyRing(aes={"7": long_key}, whole_key_too=True)
        self.assertEqual((both.decrypt(by_reader), both.decrypt(by_writer)), (b"r", b"w"))
        with self.assertRaisesRegex(crypto.CryptoError, "invalid key"):
            crypto.KeyRing(aes={"7": long_key[:16]}).decrypt(by_reader)

    def test_errors(self):
        with self.assertRaisesRegex(crypto.CryptoError, "malformed"):
            self.ring.decrypt("AES2:abc")
        with self.assertRaisesRegex(crypto.CryptoError, "unsupported algorithm: aes2"):
            self.ring.decrypt("aes2:7:AAAA")
        with self.assertRaises(crypto.MissingKey) as cm:
            self.ring.decrypt("AES2:8:AAAA")
        self.assertEqual((cm.exception.kind, cm.exception.key_id), ("AES", "8"))
        with self.assertRaises(crypto.MissingKey) as cm:
            self.ring.decrypt("RSA2:1:AAAA")
        self.assertEqual(cm.exception.kind, "RSA")

    def test_private_key_data_round_trip(self):
        master = crypto.master_key("bob", "secret")
        data = crypto.private_key_data(self.pair, "55", lambda b: crypto.b64e(crypto.encrypt_aes2(master, b)))
        self.assertEqual(set(data), {"id", "public_exponent", "modulus", "private_exponent",
                                     "p", "q", "dp", "dq", "qinv"})
        ring = crypto.KeyRing(master=master)
        parts = crypto.parse_private_key_data(data, ring.decrypt)
        nums = self.pair.private_numbers()
        self.assertEqual((parts["n"], parts["e"], parts["d"], parts["p"], parts["qinv"]),
                         (nums.public_numbers.n, nums.public_numbers.e, nums.d, nums.p, nums.iqmp))
        pub = crypto.public_key_from_strings(data["public_exponent"], data["modulus"])
        self.assertEqual(pub.public_numbers(), self.pair.public_key().public_numbers())
        only_d = crypto.private_key_data(self.pair, "55", lambda b: "x", crt=False)
        self.assertNotIn("p", only_d)

    def test_decode64_skips_white_space(self):
        self.assertEqual(crypto.decode64(" aGVs\nbG8=\r\n"), b"hello")
        with self.assertRaises(crypto.CryptoError):
            crypto.decode64("aGVsbG8")


class OpensslTest(unittest.TestCase):
    """The same operations done by the openssl command."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.key = keys.load("rsa02")
        cls.priv = os.path.join(cls.tmp.name, "key.pem")
        cls.pub = os.path.join(cls.tmp.name, "pub.pem")
        with open(cls.priv, "w") as f:
            f.write(keys.pem(cls.key))
        with open(cls.pub, "wb") as f:
            f.write(cls.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def oaep(self, op, data, md, key):
        flag = ["-pubin"] if op == "-encrypt" else []
        return openssl("pkeyutl", op, *flag, "-inkey", key, "-pkeyopt", "rsa_padding_mode:oaep",
                       "-pkeyopt", "rsa_oaep_md:" + md, "-pkeyopt", "rsa_mgf1_md:" + md, data=data)

    def test_aes2_body_is_aes_256_cbc(self):
        key = os.urandom(40)
        iv = os.urandom(16)
        plain = os.urandom(50)
        record = crypto.encrypt_aes2(key, plain, iv)
        cipher_key = hashlib.sha256(key + b"\x01").digest()
        got = openssl("enc", "-d", "-aes-256-cbc", "-K", cipher_key.hex(), "-iv", iv.hex(), data=record[48:])
        self.assertEqual(got, plain)
        mac = openssl("dgst", "-sha256", "-mac", "HMAC", "-macopt",
                      "hexkey:" + hashlib.sha256(key + b"\x02").hexdigest(), "-binary", data=record[32:])
        self.assertEqual(mac, record[:32])

    def test_rsa2_with_openssl(self):
        record = crypto.encrypt_rsa2(self.key.public_key(), b"for openssl")
        session, ciphertext = crypto.der_decode_record(record)
        plain_session = self.oaep("-decrypt", session, "sha1", self.priv)
        self.assertEqual(crypto.decrypt_aes2(plain_session, ciphertext), b"for openssl")
        # openssl's view of the DER: a SEQUENCE of two BIT STRINGs.
        path = os.path.join(self.tmp.name, "rec.der")
        with open(path, "wb") as f:
            f.write(record)
        parsed = openssl("asn1parse", "-inform", "DER", "-in", path).decode()
        self.assertEqual([l.split(":")[-1].strip() for l in parsed.splitlines()],
                         ["SEQUENCE", "BIT STRING", "BIT STRING"])
        # And the other way round: a session key that openssl encrypted.
        session_key = os.urandom(32)
        by_openssl = crypto.der_encode_record(self.oaep("-encrypt", session_key, "sha1", self.pub),
                                              crypto.encrypt_aes2(session_key, b"back"))
        self.assertEqual(crypto.decrypt_rsa2(self.key, by_openssl), b"back")

    def test_wrapped_key_with_openssl(self):
        key = os.urandom(32)
        jwk = json.loads(self.oaep("-decrypt", crypto.wrap_key_jwk(self.key.public_key(), key), "sha256", self.priv))
        self.assertEqual(base64.urlsafe_b64decode(jwk["k"] + "=="), key)

    def test_legacy_rsa_with_openssl(self):
        record = crypto.encrypt_legacy_rsa(self.key.public_key(), b"legacy")
        raw, ciphertext = crypto.der_decode_record(record)
        block = openssl("pkeyutl", "-decrypt", "-inkey", self.priv, "-pkeyopt", "rsa_padding_mode:none", data=raw)
        self.assertEqual(crypto.decrypt_legacy_aes(block[-32:], ciphertext), b"legacy")


if __name__ == "__main__":
    unittest.main()
