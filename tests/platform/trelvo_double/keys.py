"""Pre-generated RSA key pairs (tests/platform/keys/rsaNN.pem, 2048 bits).

Generating RSA keys takes a noticeable fraction of a second each, so the
double hands out these committed test keys instead and generates a new one
only when a seed needs more distinct keys than the folder holds. They are
test keys: never use them for anything else.
"""

import os
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

KEY_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "keys")

_lock = threading.Lock()
_loaded = {}


def pool_names():
    return sorted(f[:-4] for f in os.listdir(KEY_DIR) if f.startswith("rsa") and f.endswith(".pem"))


def load(name):
    """The private key of one pool entry ("rsa01"), parsed once per process."""
    with _lock:
        key = _loaded.get(name)
        if key is None:
            with open(os.path.join(KEY_DIR, name + ".pem"), "rb") as f:
                key = serialization.load_pem_private_key(f.read(), password=None)
            _loaded[name] = key
        return key


def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode("ascii")


def from_pem(text):
    return serialization.load_pem_private_key(text.encode("ascii"), password=None)


class Allocator:
    """Hands out pool keys in order, passing over those already named or
    handed out; beyond the pool, new keys."""

    def __init__(self):
        self.names = pool_names()
        self.used = set()

    def allocate(self):
        for name in self.names:
            if name not in self.used:
                self.used.add(name)
                return name, load(name)
        return "generated", rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def get(self, name):
        """A named pool key ("rsa03"), a PEM text, or None for the next one."""
        if name is None:
            return self.allocate()
        if name.startswith("-----BEGIN"):
            return "pem", from_pem(name)
        if name not in self.names:
            raise ValueError("no pool key %r (have %s)" % (name, ", ".join(self.names)))
        self.used.add(name)
        return name, load(name)
