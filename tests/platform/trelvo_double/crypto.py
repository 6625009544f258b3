"""The platform's end-to-end encryption, written for the test double.

This is a second, independent implementation of the encrypted formats that
the service's encryption library speaks: it shares no code with it, so a
fault in one of them shows up as a test failure instead of cancelling out.
AES and RSA come from python3-cryptography, hashing and HMAC from the
standard library; the record layouts, the key derivation and the tagged
text form are written out here.

Formats (all integers big-endian):

* AES2 record: HMAC-SHA256 (32 bytes) over the rest, IV (16), AES-256-CBC of
  the PKCS#7-padded plaintext. The cipher key is SHA-256(key || 0x01), the
  MAC key SHA-256(key || 0x02).
* Legacy AES record: IV (16), AES-CBC under the key itself (16, 24 or 32
  bytes) of plaintext || SHA-256(plaintext) || PKCS#7 padding.
* RSA2 record: DER SEQUENCE of two BIT STRINGs (no unused bits): the
  RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label) encryption of a 32-byte session
  key, then the AES2 record of the plaintext under that session key.
* Legacy RSA record: the same SEQUENCE holding a raw RSA ciphertext of a
  block whose last 32 bytes are the AES key (2048-bit keys) and a legacy AES
  record.
* Wrapped key: RSAES-OAEP (SHA-256, MGF1-SHA-256) of a JSON Web Key whose
  member "k" is the key in unpadded base64url.
* Client password hash: SHA-256 hex of lower(user) "-" password "-" salt.
* Master key: RFC 7292 appendix B.2 derivation with SHA-256 (v = 64), salt =
  BMPString of lower(user), password = BMPString of the client hash, 2048
  iterations, ID 1, 32 bytes.
* Encrypted text: "TAG:keyid:data" with TAG one of AES, AES2, RSA, RSA2
  (base64 data) or JSON (plain data), or the base64 data alone (untagged).
"""

import base64
import hashlib
import hmac
import json
import re
import secrets

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Values that the formats leave to the implementation; the service's
# encryption library must use the same ones.
CIPHER_KEY_LABEL = b"\x01"
MAC_KEY_LABEL = b"\x02"
CLIENT_HASH_SALT = "Kq3vN8rT2xLw6ZpD"

MASTER_KEY_ITERATIONS = 2048
MASTER_KEY_SIZE = 32
SESSION_KEY_SIZE = 32
BLOCK = 16


class CryptoError(Exception):
    """A record or text that does not decrypt."""


class MissingKey(CryptoError):
    """An encrypted text names a key that the key ring does not hold."""

    def __init__(self, kind, key_id):
        super().__init__("missing key: %s,%s" % (kind, key_id))
        self.kind = kind
        self.key_id = key_id


# --- base64 -----------------------------------------------------------------

def b64e(data):
    return base64.b64encode(data).decode("ascii")


def decode64(text):
    """Standard base64 with padding; surrounding white space and line
    breaks inside are skipped."""
    cleaned = re.sub(r"[\r\n]", "", text.strip())
    try:
        return base64.b64decode(cleaned, validate=True)
    except (ValueError, TypeError) as e:
        raise CryptoError("invalid base64: %s" % e) from None


def b64url_nopad(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode_nopad(text):
    if "=" in text:
        raise CryptoError("base64url key must not be padded")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (ValueError, TypeError) as e:
        raise CryptoError("invalid base64url: %s" % e) from None


# --- AES ----------------------------------------------------------------------

def _cbc(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def pkcs7_pad(data, block=BLOCK):
    n = block - len(data) % block
    return data + bytes([n]) * n


def pkcs7_unpad_lenient(data):
    """The padding rule of the service's reader: never an error."""
    if len(data) <= 1:
        return b""
    n = data[-1]
    if n > len(data):
        return b""
    return data[:len(data) - n]


def pkcs7_unpad_strict(data):
    """What a correct writer produces: 1 to 16 bytes, all of value n."""
    if not data:
        raise CryptoError("no padding")
    n = data[-1]
    if n < 1 or n > BLOCK or n > len(data) or data[-n:] != bytes([n]) * n:
        raise CryptoError("bad padding")
    return data[:-n]


def aes2_keys(key):
    return (hashlib.sha256(bytes(key) + CIPHER_KEY_LABEL).digest(),
            hashlib.sha256(bytes(key) + MAC_KEY_LABEL).digest())


def encrypt_aes2(key, plaintext, iv=None):
    cipher_key, mac_key = aes2_keys(key)
    iv = secrets.token_bytes(BLOCK) if iv is None else iv
    body = iv + _cbc(cipher_key, iv, pkcs7_pad(plaintext), True)
    return hmac.new(mac_key, body, hashlib.sha256).digest() + body


def decrypt_aes2(key, record, strict=True):
    """strict: the padding must be exactly what a writer produces (the double
    checks what clients upload); otherwise the service's lenient rule."""
    cipher_key, mac_key = aes2_keys(key)
    if len(record) < 48:
        raise CryptoError("AES2 record too short")
    want = hmac.new(mac_key, record[32:], hashlib.sha256).digest()
    if not hmac.compare_digest(want, record[:32]):
        raise CryptoError("AES2 HMAC mismatch")
    body = record[48:]
    if len(body) % BLOCK:
        raise CryptoError("AES2 body is not a whole number of blocks")
    if strict and not body:
        raise CryptoError("AES2 record without a padding block")
    plain = _cbc(cipher_key, record[32:48], body, False) if body else b""
    return pkcs7_unpad_strict(plain) if strict else pkcs7_unpad_lenient(plain)


def encrypt_legacy_aes(key, plaintext, iv=None):
    if len(key) not in (16, 24, 32):
        raise CryptoError("legacy AES key must be 16, 24 or 32 bytes")
    iv = secrets.token_bytes(BLOCK) if iv is None else iv
    inner = plaintext + hashlib.sha256(plaintext).digest()
    return iv + _cbc(key, iv, pkcs7_pad(inner), True)


def decrypt_legacy_aes(key, record):
    if len(record) < 48:
        raise CryptoError("legacy AES record too short")
    if len(key) not in (16, 24, 32) or len(record) % BLOCK:
        raise CryptoError("legacy AES decryption failed")
    buf = _cbc(key, record[:BLOCK], record, False)
    n = buf[-1]
    length = len(buf) - n if n <= len(buf) else 0
    if length < 48:
        raise CryptoError("legacy AES record too short")
    plain, digest = buf[BLOCK:length - 32], buf[length - 32:length]
    if not hmac.compare_digest(hashlib.sha256(plain).digest(), digest):
        raise CryptoError("legacy AES digest mismatch")
    return plain


# --- DER record of the RSA formats ------------------------------------------

def _der_length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def _der(tag, content):
    return bytes([tag]) + _der_length(len(content)) + content


def der_encode_record(session_key, ciphertext):
    """SEQUENCE { BIT STRING session_key, BIT STRING ciphertext }."""
    return _der(0x30, _der(0x03, b"\x00" + session_key) + _der(0x03, b"\x00" + ciphertext))


def _der_read(data, pos, tag):
    if pos + 2 > len(data) or data[pos] != tag:
        raise CryptoError("invalid ASN1")
    first = data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise CryptoError("invalid ASN1")
        raw = data[pos:pos + count]
        length = int.from_bytes(raw, "big")
        # DER: the shortest form only.
        if raw[0] == 0 or length < 0x80:
            raise CryptoError("invalid ASN1")
        pos += count
    if pos + length > len(data):
        raise CryptoError("invalid ASN1")
    return data[pos:pos + length], pos + length


def der_decode_record(der):
    seq, end = _der_read(der, 0, 0x30)
    if end != len(der):
        raise CryptoError("invalid ASN1")
    parts = []
    pos = 0
    for _ in range(2):
        bits, pos = _der_read(seq, pos, 0x03)
        if not bits or bits[0] != 0:
            raise CryptoError("invalid ASN1: bit string with unused bits")
        parts.append(bits[1:])
    if pos != len(seq):
        raise CryptoError("invalid ASN1")
    return parts[0], parts[1]


# --- RSA ------------------------------------------------------------------------

def _oaep(digest):
    return padding.OAEP(mgf=padding.MGF1(algorithm=digest()), algorithm=digest(), label=None)


def oaep_encrypt(public_key, data, digest=hashes.SHA1):
    return public_key.encrypt(data, _oaep(digest))


def oaep_decrypt(private_key, data, digest=hashes.SHA1):
    try:
        return private_key.decrypt(data, _oaep(digest))
    except ValueError as e:
        raise CryptoError("OAEP decryption failed: %s" % e) from None


def encrypt_rsa2(public_key, plaintext, session_key=None):
    session_key = secrets.token_bytes(SESSION_KEY_SIZE) if session_key is None else session_key
    return der_encode_record(oaep_encrypt(public_key, session_key), encrypt_aes2(session_key, plaintext))


def decrypt_rsa2(private_key, record, strict=True):
    enc_session, ciphertext = der_decode_record(record)
    session_key = oaep_decrypt(private_key, enc_session)
    return decrypt_aes2(session_key, ciphertext, strict)


def key_bytes_len(public_key):
    return (public_key.public_numbers().n.bit_length() + 7) // 8


def encrypt_legacy_rsa(public_key, plaintext):
    """Raw RSA of 00 02 <random non-zero> 00 <32-byte AES key>; only 2048-bit
    keys take their AES key from the block's last 32 bytes."""
    k = key_bytes_len(public_key)
    if k != 256:
        raise CryptoError("legacy RSA records need a 2048-bit key")
    aes_key = secrets.token_bytes(32)
    filler = bytes(secrets.randbelow(255) + 1 for _ in range(k - 3 - 32))
    block = b"\x00\x02" + filler + b"\x00" + aes_key
    nums = public_key.public_numbers()
    raw = pow(int.from_bytes(block, "big"), nums.e, nums.n).to_bytes(k, "big")
    return der_encode_record(raw, encrypt_legacy_aes(aes_key, plaintext))


def decrypt_legacy_rsa(private_key, record):
    enc, ciphertext = der_decode_record(record)
    nums = private_key.private_numbers()
    n = nums.public_numbers.n
    k = (n.bit_length() + 7) // 8
    c = int.from_bytes(enc, "big")
    if k < 11 or c > n:
        raise CryptoError("legacy RSA decryption error")
    block = pow(c, nums.d, n).to_bytes(k, "big")
    aes_key = block[-32:] if k == 256 else block
    return decrypt_legacy_aes(aes_key, ciphertext)


def wrap_key_jwk(public_key, key):
    jwk = {"alg": "A256CBC", "ext": True, "k": b64url_nopad(key),
           "key_ops": ["encrypt", "decrypt"], "kty": "oct"}
    return oaep_encrypt(public_key, json.dumps(jwk).encode(), hashes.SHA256)


def unwrap_key_jwk(private_key, data):
    try:
        jwk = json.loads(oaep_decrypt(private_key, data, hashes.SHA256))
    except ValueError as e:
        raise CryptoError("wrapped key is not JSON: %s" % e) from None
    if not isinstance(jwk, dict):
        raise CryptoError("wrapped key is not a JSON object")
    k = None
    for name, value in jwk.items():
        if name.lower() == "k":
            k = value
    if not isinstance(k, str):
        raise CryptoError("wrapped key has no text member k")
    return b64url_decode_nopad(k)


def int_bytes(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def public_key_data(key, key_id=""):
    """The platform's public key JSON: base64 of exponent and modulus."""
    nums = key.public_numbers() if hasattr(key, "public_numbers") else key.public_key().public_numbers()
    data = {"public_exponent": b64e(int_bytes(nums.e)), "modulus": b64e(int_bytes(nums.n))}
    if key_id:
        data = {"id": key_id, **data}
    return data


def public_key_from_strings(e_text, n_text):
    e = int.from_bytes(decode64(e_text), "big")
    n = int.from_bytes(decode64(n_text), "big")
    return rsa.RSAPublicNumbers(e, n).public_key()


PRIVATE_PARTS = ("private_exponent", "p", "q", "dp", "dq", "qinv")


def private_key_data(key, key_id, encrypt_part, crt=True):
    """The platform's key-pair JSON; encrypt_part turns the big-endian bytes
    of each private value into an encrypted text."""
    nums = key.private_numbers()
    data = public_key_data(key, key_id)
    values = {"private_exponent": nums.d, "p": nums.p, "q": nums.q,
              "dp": nums.dmp1, "dq": nums.dmq1, "qinv": nums.iqmp}
    for name in PRIVATE_PARTS:
        if crt or name == "private_exponent":
            data[name] = encrypt_part(int_bytes(values[name]))
    return data


def parse_private_key_data(data, decrypt_text):
    """Rebuilds the key pair of a key-pair JSON; decrypt_text decrypts one
    encrypted text. Returns a dict of the integers (n, e, d and, where
    present, p, q, dp, dq, qinv)."""
    out = {"n": int.from_bytes(decode64(data["modulus"]), "big"),
           "e": int.from_bytes(decode64(data["public_exponent"]), "big")}
    short = {"private_exponent": "d"}
    for name in PRIVATE_PARTS:
        if data.get(name):
            out[short.get(name, name)] = int.from_bytes(decrypt_text(data[name]), "big")
    return out


# --- client password hash and master key -----------------------------------

def simple_lower(text):
    """Unicode simple lower-case mapping, character by character (no
    final-sigma rule; U+0130 maps to plain i)."""
    return "".join(c.lower()[0] for c in text)


def client_password_hash(user, password):
    text = "%s-%s-%s" % (simple_lower(user), password, CLIENT_HASH_SALT)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def bmp_string(text):
    if any(ord(c) > 0xFFFF for c in text):
        raise CryptoError("string contains characters that cannot be encoded in UCS-2")
    return text.encode("utf-16-be") + b"\x00\x00"


def pkcs12_kdf(salt, password, iterations, ident, size, u=32, v=64, hash_fn=hashlib.sha256):
    """RFC 7292 appendix B.2."""
    def stretch(data):
        if not data:
            return b""
        total = v * ((len(data) + v - 1) // v)
        return (data * (total // len(data) + 1))[:total]

    D = bytes([ident]) * v
    I = bytearray(stretch(salt) + stretch(password))
    out = b""
    while True:
        A = hash_fn(D + bytes(I)).digest()
        for _ in range(iterations - 1):
            A = hash_fn(A).digest()
        out += A
        if len(out) >= size:
            return out[:size]
        B = int.from_bytes((A * (v // u + 1))[:v], "big")
        for j in range(0, len(I), v):
            piece = (int.from_bytes(I[j:j + v], "big") + B + 1) % (1 << (8 * v))
            I[j:j + v] = piece.to_bytes(v, "big")


def master_key(user, password):
    try:
        salt = bmp_string(simple_lower(user))
    except CryptoError:
        salt = b""
    pw = bmp_string(client_password_hash(user, password))
    return pkcs12_kdf(salt, pw, MASTER_KEY_ITERATIONS, 1, MASTER_KEY_SIZE)


# --- tagged encrypted texts -------------------------------------------------------

KEYED_TAGS = {"AES": "AES", "AES2": "AES", "RSA": "RSA", "RSA2": "RSA"}


def tagged(tag, key_id, data):
    return "%s:%s:%s" % (tag, key_id, b64e(data))


def parse_text(text):
    """(tag, key id, data text); an untagged text has tag "" ."""
    parts = text.split(":", 2)
    if len(parts) == 1:
        return "", "", text
    if len(parts) == 2:
        raise CryptoError("malformed data")
    tag, key_id, data = parts
    if tag and tag not in KEYED_TAGS and tag != "JSON":
        raise CryptoError("unsupported algorithm: %s" % tag)
    return tag, key_id, data


class KeyRing:
    """Plain keys by identifier plus the signed-in user's master key and key
    pair: everything needed to decrypt a text the way the service does.

    aes: id -> key bytes; rsa: id -> cryptography private key. A reader
    decrypts a tagged AES2 text with the key's first 32 bytes, while a writer
    encrypts with the whole key; whole_key_too also accepts the writer's form
    of keys longer than 32 bytes.
    """

    def __init__(self, aes=None, rsa_keys=None, master=None, user_key=None, whole_key_too=False):
        self.aes = dict(aes or {})
        self.rsa = dict(rsa_keys or {})
        self.master = master
        self.user_key = user_key
        self.whole_key_too = whole_key_too

    def decrypt(self, text, strict=True):
        return self.decrypt_info(text, strict)[0]

    def decrypt_info(self, text, strict=True):
        """(plaintext, tag, key id); the tag of an untagged text names the
        step of the chain that decrypted it ("master-AES2", "user-RSA2",
        "master-AES", "user-RSA", "user-wrapped")."""
        tag, key_id, data = parse_text(text)
        if tag == "JSON":
            return data.encode("utf-8"), tag, key_id
        raw = decode64(data)
        if tag in ("AES", "AES2"):
            key = self.aes.get(key_id)
            if key is None:
                raise MissingKey("AES", key_id)
            if len(key) < 32:
                raise CryptoError("invalid key")
            if tag == "AES2":
                try:
                    return decrypt_aes2(key[:32], raw, strict), tag, key_id
                except CryptoError:
                    if not self.whole_key_too or len(key) == 32:
                        raise
                    return decrypt_aes2(key, raw, strict), tag, key_id
            return decrypt_legacy_aes(key[:32], raw), tag, key_id
        if tag in ("RSA", "RSA2"):
            key = self.rsa.get(key_id)
            if key is None:
                raise MissingKey("RSA", key_id)
            if tag == "RSA2":
                return decrypt_rsa2(key, raw, strict), tag, key_id
            return decrypt_legacy_rsa(key, raw), tag, key_id
        return self._untagged(raw, strict) + ("",)

    def _untagged(self, raw, strict):
        steps = []
        if self.master is not None:
            steps.append(("master-AES2", lambda: decrypt_aes2(self.master, raw, strict)))
        if self.user_key is not None:
            steps.append(("user-RSA2", lambda: decrypt_rsa2(self.user_key, raw, strict)))
        if self.master is not None:
            steps.append(("master-AES", lambda: decrypt_legacy_aes(self.master, raw)))
        if self.user_key is not None:
            steps.append(("user-RSA", lambda: decrypt_legacy_rsa(self.user_key, raw)))
            steps.append(("user-wrapped", lambda: unwrap_key_jwk(self.user_key, raw)))
        errors = []
        for name, step in steps:
            try:
                return step(), name
            except (CryptoError, ValueError) as e:
                errors.append("%s: %s" % (name, e))
        raise CryptoError("untagged text does not decrypt (%s)" % "; ".join(errors))
