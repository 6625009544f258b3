#!/usr/bin/python3
"""Writes the test vectors of the encryption library
(tests/ferrox/testdata/vectors.txt), computed with the openssl command and
Python's standard library only, so that the tests check our ciphers against
implementations we did not write.

Each line is "name = hex". The RSA key and every OAEP ciphertext are random,
so running this again gives other (equally valid) vectors.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import subprocess
import sys
import tempfile

# Constants of the formats; they must match the library.
CIPHER_KEY_LABEL = b"\x01"
MAC_KEY_LABEL = b"\x02"
CLIENT_HASH_SALT = "Kq3vN8rT2xLw6ZpD"

out = []


def put(name, value):
    if isinstance(value, str):
        value = value.encode()
    out.append("%s = %s" % (name, value.hex()))


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def aes_cbc(key, iv, data, pad=True):
    bits = len(key) * 8
    args = ["enc", "-aes-%d-cbc" % bits, "-K", key.hex(), "-iv", iv.hex()]
    if not pad:
        args.append("-nopad")
    return openssl(*args, data=data)


def aes2(key, iv, plain):
    ck = hashlib.sha256(key + CIPHER_KEY_LABEL).digest()
    mk = hashlib.sha256(key + MAC_KEY_LABEL).digest()
    body = iv + aes_cbc(ck, iv, plain)
    return hmac.new(mk, body, hashlib.sha256).digest() + body


def legacy_aes(key, iv, plain):
    return iv + aes_cbc(key, iv, plain + hashlib.sha256(plain).digest())


def simple_lower(s):
    # Each character on its own: no final-sigma rule, and the one character
    # whose full lower case is longer (U+0130) takes its first character.
    return "".join(c.lower()[0] for c in s)


def bmp(s):
    return s.encode("utf-16-be") + b"\x00\x00"


def pkcs12_kdf_py(salt, password, iterations, ident, size):
    """RFC 7292 appendix B.2 with SHA-256 (u = 32, v = 64)."""
    u, v = 32, 64
    D = bytes([ident]) * v
    def fill(b):
        if not b:
            return b""
        n = v * ((len(b) + v - 1) // v)
        return (b * (n // len(b) + 1))[:n]
    I = bytearray(fill(salt) + fill(password))
    result = b""
    while len(result) < size:
        A = hashlib.sha256(D + bytes(I)).digest()
        for _ in range(iterations - 1):
            A = hashlib.sha256(A).digest()
        result += A
        if len(result) >= size:
            break
        B = int.from_bytes((A * (v // u + 1))[:v], "big")
        for j in range(0, len(I), v):
            piece = (int.from_bytes(I[j:j + v], "big") + B + 1) % (1 << (8 * v))
            I[j:j + v] = piece.to_bytes(v, "big")
    return result[:size]


def pkcs12_kdf(salt, password):
    got = openssl("kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                  "-kdfopt", "hexpass:" + password.hex(), "-kdfopt", "hexsalt:" + salt.hex(),
                  "-kdfopt", "iter:2048", "-kdfopt", "id:1", "PKCS12KDF")
    key = bytes.fromhex(got.decode().strip().replace(":", ""))
    assert key == pkcs12_kdf_py(salt, password, 2048, 1, 32), "openssl and Python disagree"
    return key


def client_hash(user, password):
    return hashlib.sha256(("%s-%s-%s" % (simple_lower(user), password, CLIENT_HASH_SALT)).encode()).hexdigest()


def master_key(user, password):
    h = client_hash(user, password)
    try:
        salt = bmp(simple_lower(user)) if all(ord(c) <= 0xFFFF for c in user) else b""
    except UnicodeEncodeError:
        salt = b""
    return pkcs12_kdf(salt, bmp(h))


def rsa_components(pem_path):
    text = openssl("pkey", "-in", pem_path, "-text", "-noout").decode()
    names = {"modulus": "n", "privateExponent": "d", "prime1": "p", "prime2": "q",
             "exponent1": "dp", "exponent2": "dq", "coefficient": "qinv"}
    comps = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"^(\w+):\s*(.*)$", line)
        if m:
            current = names.get(m.group(1))
            if m.group(1) == "publicExponent":
                comps["e"] = int(m.group(2).split()[0])
                current = None
            continue
        if current:
            comps.setdefault(current, "")
            comps[current] += line.strip().replace(":", "")
    return {k: (int(v, 16) if isinstance(v, str) else v) for k, v in comps.items()}


def asn1_record(session_key, ciphertext, tmp):
    conf = os.path.join(tmp, "rec.cnf")
    with open(conf, "w") as f:
        f.write("asn1=SEQUENCE:rec\n[rec]\nk=FORMAT:HEX,BITSTRING:%s\nc=FORMAT:HEX,BITSTRING:%s\n"
                % (session_key.hex(), ciphertext.hex()))
    der = os.path.join(tmp, "rec.der")
    openssl("asn1parse", "-genconf", conf, "-out", der, "-noout")
    with open(der, "rb") as f:
        return f.read()


def oaep(pub, data, md):
    return openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:oaep",
                   "-pkeyopt", "rsa_oaep_md:" + md, "-pkeyopt", "rsa_mgf1_md:" + md, data=data)


def main(path):
    key32 = bytes(range(0x20, 0x40))
    key40 = bytes(range(0x80, 0xA8))
    iv = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
    plains = {"empty": b"", "short": b"hello", "block": b"0123456789abcdef", "long": bytes(range(100))}

    put("aes2.key32", key32)
    put("aes2.key40", key40)
    put("aes2.iv", iv)
    for name, plain in plains.items():
        put("plain." + name, plain)
        put("aes2.key32." + name, aes2(key32, iv, plain))
        put("aes2.key40." + name, aes2(key40, iv, plain))
    # Correct MACs over bodies with odd padding bytes: the last plaintext
    # byte 0x40 exceeds the length, and 0x00 leaves the body whole.
    ck = hashlib.sha256(key32 + CIPHER_KEY_LABEL).digest()
    mk = hashlib.sha256(key32 + MAC_KEY_LABEL).digest()
    for name, block in {"padbig": b"A" * 15 + b"\x40", "padzero": b"B" * 15 + b"\x00"}.items():
        body = iv + aes_cbc(ck, iv, block, pad=False)
        put("aes2.key32." + name, hmac.new(mk, body, hashlib.sha256).digest() + body)
        put("plain." + name, block)
    body = iv
    put("aes2.key32.headeronly", hmac.new(mk, body, hashlib.sha256).digest() + body)
    # A correct MAC over a body that is not a whole number of blocks.
    body = iv + bytes(17)
    put("aes2.key32.partial", hmac.new(mk, body, hashlib.sha256).digest() + body)

    for bits in (128, 192, 256):
        k = bytes(range(bits // 8))
        put("aes.key%d" % bits, k)
        put("aes.key%d.long" % bits, legacy_aes(k, iv, plains["long"]))
        put("aes.key%d.empty" % bits, legacy_aes(k, iv, b""))

    users = {
        "ascii": ("Alice.Example@Clinic.test", "S3cret-Pass"),
        "ascii_lower": ("alice.example@clinic.test", "S3cret-Pass"),
        "unicode": ("\u0130STANBUL-\u03a3\u039f\u03a3-\u00c4rzte", "p\u00e4ss"),
        "astral": ("doc\U0001F600tor", "pw"),
    }
    for name, (user, password) in users.items():
        put("user.%s.name" % name, user)
        put("user.%s.password" % name, password)
        put("user.%s.hash" % name, client_hash(user, password))
        put("user.%s.master" % name, master_key(user, password))
    put("user.ascii.password_upper", "S3CRET-PASS")
    put("user.ascii.hash_password_upper", client_hash("Alice.Example@Clinic.test", "S3CRET-PASS"))
    put("kdf.emptysalt", pkcs12_kdf(b"", bmp("x")))
    put("kdf.emptysalt.password", bmp("x"))
    # Empty salt and password: openssl refuses ("malloc failure"), so the
    # Python derivation alone gives these.
    put("kdf.empty", pkcs12_kdf_py(b"", b"", 2048, 1, 32))
    put("kdf.empty.long", pkcs12_kdf_py(b"", b"", 2048, 1, 70))

    with tempfile.TemporaryDirectory() as tmp:
        pem = os.path.join(tmp, "key.pem")
        pub = os.path.join(tmp, "pub.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem)
        openssl("pkey", "-in", pem, "-pubout", "-out", pub)
        comps = rsa_components(pem)
        k = (comps["n"].bit_length() + 7) // 8
        for c in ("n", "d", "p", "q", "dp", "dq", "qinv"):
            v = comps[c]
            put("rsa." + c, v.to_bytes((v.bit_length() + 7) // 8, "big"))
        put("rsa.e", comps["e"].to_bytes(3, "big"))
        with open(pem, "rb") as f:
            put("rsa.pem", f.read())

        session = bytes(range(0x40, 0x60))
        put("rsa2.session", session)
        enc_session = oaep(pub, session, "sha1")
        rec = aes2(session, iv, plains["long"])
        put("rsa2.aes2", rec)
        put("rsa2.record", asn1_record(enc_session, rec, tmp))

        # Legacy: raw RSA of a block whose last 32 bytes are the AES key; the
        # bytes in front are anything below n.
        legacy_key = bytes(range(0x60, 0x80))
        block = b"\x00\x02" + bytes([0x5A]) * (k - 2 - 32) + legacy_key
        raw = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:none",
                      data=block)
        assert raw == pow(int.from_bytes(block, "big"), comps["e"], comps["n"]).to_bytes(k, "big")
        put("rsa.legacy.record", asn1_record(raw, legacy_aes(legacy_key, iv, plains["long"]), tmp))

        wrapped_key = bytes(range(0xA0, 0xC0))
        jwk = json.dumps({"alg": "A256CBC", "ext": True,
                          "k": base64.urlsafe_b64encode(wrapped_key).rstrip(b"=").decode(),
                          "key_ops": ["encrypt", "decrypt"], "kty": "oct"}).encode()
        put("wrap.key", wrapped_key)
        put("wrap.record", oaep(pub, jwk, "sha256"))
        # Member names in another case, with a member we do not know.
        jwk2 = json.dumps({"K": base64.urlsafe_b64encode(wrapped_key[:16]).rstrip(b"=").decode(),
                           "Kty": "oct", "extra": [1, 2]}).encode()
        put("wrap.record_case", oaep(pub, jwk2, "sha256"))
        put("wrap.record_badtype", oaep(pub, json.dumps({"k": "AAAA", "ext": "yes"}).encode(), "sha256"))

    with open(path, "w") as f:
        f.write("# Generated by scripts/gen_ferrox_vectors.py; name = hex\n")
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/ferrox/testdata/vectors.txt")
