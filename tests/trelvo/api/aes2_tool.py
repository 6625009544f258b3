"""The platform's AES2 texts made and read with Python's cryptography
package, apart from the service's own code.

  aes2_tool.py encrypt KEYHEX IVHEX KEYID PLAINHEX  -> AES2:KEYID:<base64>
  aes2_tool.py decrypt KEYHEX TEXT                  -> plaintext as hex
"""
import base64
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def derived_keys(key):
    return hashlib.sha256(key + b"\x01").digest(), hashlib.sha256(key + b"\x02").digest()


def encrypt(key, iv, plain):
    cipher_key, mac_key = derived_keys(key)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).encryptor()
    body = enc.update(padded) + enc.finalize()
    mac = hmac.new(mac_key, iv + body, hashlib.sha256).digest()
    return mac + iv + body


def decrypt(key, record):
    cipher_key, mac_key = derived_keys(key)
    mac = hmac.new(mac_key, record[32:], hashlib.sha256).digest()
    if not hmac.compare_digest(mac, record[:32]):
        sys.exit("HMAC mismatch")
    dec = Cipher(algorithms.AES(cipher_key), modes.CBC(record[32:48])).decryptor()
    padded = dec.update(record[48:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def main():
    if sys.argv[1] == "encrypt":
        key, iv, key_id, plain = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4], bytes.fromhex(sys.argv[5])
        print("AES2:%s:%s" % (key_id, base64.b64encode(encrypt(key, iv, plain)).decode()), end="")
    else:
        key, text = bytes.fromhex(sys.argv[2]), sys.argv[3]
        tag, _, data = text.split(":", 2)
        if tag != "AES2":
            sys.exit("not an AES2 text")
        print(decrypt(key, base64.b64decode(data)).hex(), end="")


if __name__ == "__main__":
    main()
