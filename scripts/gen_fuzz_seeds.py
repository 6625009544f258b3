#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets mllp, json, statefile, url,
ferrox and webhooks (fuzz/corpus/<name>/seed_*). The ferrox seeds are encrypted texts
under the keys of fuzz/fuzz_ferrox.cc, made with the openssl command and
Python (the helpers of gen_ferrox_vectors.py), not with the library under
test. IVs are fixed; OAEP is random, so running this again changes the
RSA seeds (equally valid).

Usage: scripts/gen_fuzz_seeds.py [fuzz/corpus]
"""
import base64
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_ferrox_vectors as fx  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

# The test key of fuzz_ferrox.cc.
KEY = {
    "n": "bc20ad338c70557d078a6b49c92c7278e8977ee536bd10e62f564ac594c808551fbb059a0e50b737cb5dbdf599f962"
         "4029e410ed8d889a2873d14d045d45f1687030f5d1cd7830903acf972922798d1dae8d2ff70b0463986a7e48ccaae9"
         "5cba997aa96b9e72f338797d8b49a92271fe2d3be772e179fe3f1f20c05c4eb7ca93",
    "e": 65537,
}
K1 = bytes(range(32))
SHORT = bytes.fromhex("00112233445566778899aabbccddeeff")
IV = bytes(range(0x10, 0x20))


def write(corpus, target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed_" + name), "wb") as f:
        f.write(data)


def b64(data):
    return base64.b64encode(data).decode()


def ferrox(corpus, tmp):
    n = int(KEY["n"], 16)
    pub = rsa.RSAPublicNumbers(KEY["e"], n).public_key()
    pub_pem = os.path.join(tmp, "pub.pem")
    with open(pub_pem, "wb") as f:
        f.write(pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    master = fx.master_key("fuzz@example.test", "fuzz")

    def rsa2(plain, session):
        return fx.asn1_record(fx.oaep(pub_pem, session, "sha1"), fx.aes2(session, IV, plain), tmp)

    seeds = {
        "json": "JSON:any:hello",
        "aes2": "AES2:k1:" + b64(fx.aes2(K1, IV, b"hello seed")),
        "aes_legacy": "AES:k1:" + b64(fx.legacy_aes(K1, IV, b"legacy seed")),
        "aes2_short_key": "AES2:short:" + b64(fx.aes2(SHORT, IV, b"short")),
        "untagged_aes2": b64(fx.aes2(master, IV, b"untagged")),
        "untagged_aes_legacy": b64(fx.legacy_aes(master, IV, b"untagged legacy")),
        "rsa2": "RSA2:r1:" + b64(rsa2(b"sealed", bytes(range(0x40, 0x60)))),
        "untagged_rsa2": b64(rsa2(b"sealed for the user", bytes(range(0x60, 0x80)))),
        # OAEP with SHA-256 under a 1024-bit key takes at most 62 bytes.
        "wrapped_key": b64(fx.oaep(pub_pem, json.dumps(
            {"k": base64.urlsafe_b64encode(SHORT).rstrip(b"=").decode(), "ext": True}).encode(), "sha256")),
        "load_aes": "AES2:Laes:" + b64(fx.aes2(b"\x42" * 32, IV, b"loaded")),
        "load_through_pair": "AES2:Lnext:" + b64(fx.aes2(b"\x43" * 32, IV, b"loaded through a pair")),
        "load_cycle": "AES2:Lself:" + b64(fx.aes2(b"\x42" * 32, IV, b"never")),
        "load_pair": "RSA2:Lrsa:" + b64(rsa2(b"loaded pair", bytes(range(0x20, 0x40)))),
        "one_colon": "AES2:AAAA",
        "two_colons": "::",
        "lower_case_tag": "aes2:k1:AAAA",
        "bad_base64": "AES2:k1:!!!!",
        "missing_key": "RSA2:nokey:AAAA",
    }
    # Legacy RSA: a raw block of the modulus's size; with a 1024-bit key the
    # whole block is the AES key, which no legacy AES key can be.
    block = b"\x00\x02" + b"\x5a" * (len(KEY["n"]) // 2 - 2)
    raw = pow(int.from_bytes(block, "big"), KEY["e"], n).to_bytes(len(KEY["n"]) // 2, "big")
    seeds["rsa_legacy"] = "RSA:r1:" + b64(fx.asn1_record(raw, fx.legacy_aes(K1, IV, b"legacy"), tmp))
    for name, data in seeds.items():
        write(corpus, "ferrox", name, data)


def frame(message, prefix=b"\x0b", suffix=b"\x1c\r"):
    return prefix + message + suffix


def mllp(corpus):
    # Byte 0: framing and size limit; byte 1: how the stream is split.
    seeds = {
        "two_frames": b"\x00\x07" + frame(b"MSH|^~\\&|A\r\r") + frame(b"MSH|^~\\&|B\rPID|1\r"),
        "double_prefix": b"\x01\x03" + frame(b"MSH|1\r", prefix=b"\x0b\x0b") + b"\x0bMSH|2\r\x1c\r",
        "long_suffix": b"\x02\x09" + frame(b"MSH|2\r", suffix=b"\x1c\x1c\r") + b"\x0bX\x1c\r\x0bY\x1c\x1c\r",
        "no_prefix": b"\x03\x01" + b"MSH|3\r\x1c\rMSH|4\x1c\r",
        "size_limit": bytes([4 | (5 << 3), 5]) + frame(b"MSH|1") + frame(b"MSH|" + b"x" * 10) + frame(b"M"),
        "no_start_byte": b"\x00\x00MSH|^~\\&|A\r\x1c\r",
        "bad_end_byte": b"\x00\x11\x0bMSH|A\r\x1c\n\x0bB\x1c\r",
        "cut_short": b"\x00\x22\x0bMSH|A\x1c",
        "empty_frame": b"\x00\x05\x0b\x1c\r",
        "large": b"\x00\x33" + frame(b"MSH|" + b"d" * 9000 + b"\r"),
    }
    for name, data in seeds.items():
        write(corpus, "mllp", name, data)


def json_seeds(corpus):
    record = {"text": "t<&>\u00e9", "flag": True, "count": -9007199254740993, "small": 255, "number": 1.5e300,
              "maybe": None, "maybe_number": 7, "list": ["a", "b"], "table": {"x": 1, "X": 2},
              "id": 42, "raw": {"any": [1, 2.5, None, False]},
              "children": [{"text": "child", "children": [{"id": "nested"}]}]}
    seeds = {
        "record": json.dumps(record),
        "record_folded_keys": '{"TEXT":"folded","text":"exact","Count":3}',
        "record_wrong_type": '{"small":256}',
        "record_fraction": '{"count":1.5}',
        "trailing": '{"text":"a"} {"text":"b"}',
        "deep_ok": "[" * 1000 + "]" * 1000,
        "deep_refused": "[" * 1001 + "]" * 1001,
        "strings": '["\\u0000", "\\ud83d\\ude00", "\\"\\\\"]',
        "numbers": "[0, -0, -0.0, 1e-400, 18446744073709551615, 18446744073709551616, -9223372036854775808]",
        "cut": '{"text":"tok',
        "null": "null",
    }
    for name, data in seeds.items():
        write(corpus, "json", name, data)


def statefile(corpus):
    seeds = {
        "v2": '{"version":"2","data":{"acc":{"access_token":"t<&>","audit":"17","audit_error":"18"}}}',
        "v1": '{"version":"1","data":{"a":"17","b":""}}',
        "v2_folded": '{"VERSION":"2","Data":{"a":{"k":"v"}},"other":[1]}',
        "v2_no_data": '{"version":"2"}',
        "v2_null_scope": '{"version":"2","data":{"a":null}}',
        "version_number": '{"version":2,"data":{}}',
        "version_3": '{"version":"3"}',
        "version_empty": '{"version":""}',
        "value_number": '{"version":"2","data":{"a":{"k":1}}}',
        "null": "null",
        "array": "[]",
        "cut_token": '{"version":"2","data":{"acc":{"access_token":"tok-9f8e7d',
        "unicode": '{"version":"2","data":{"\u00e9\u2028":{"k":"\\u003c\\ud83d\\ude00"}}}',
    }
    for name, data in seeds.items():
        write(corpus, "statefile", name, data)


def url(corpus):
    # The template or reference, then NUL and the values of a, b and id.
    seeds = {
        "slash_operator": "patients{/id}/notes\0x\0y\0..",
        "reserved_dots": "{+a}/patients.json\0../../admin",
        "reserved_url": "{+a}/patients.json\0https://h.example/practices/7",
        "reserved_host": "{+a}/x\0//evil.example",
        "plain_segment": "forms/{id}\0\0\0.",
        "absent": "forms/{id}",
        "query": "x{?a,b}\0x\0",
        "dot_operator": "x/{.a}\0",
        "all_operators": "{a}{+a}{#a}{.a}{/a}{;a}{?a}{&a}{a:2}{b*}\0v a\0",
        "bad_template": "{a:1:2}/{}",
        "absolute": "https://h.example/a/../b/./c?x=1#y",
        "authority": "//other.example:8080/x",
        "relative_dots": "../../../x/./y/..",
        "bad_escape": "%zz/x",
        "ipv6": "http://[::1]:80/x",
        "colon_path": "a:b/c",
        # The template's slash and the expansion's made a host of the value.
        "path_segment_host": "/{/a}\0x",
    }
    for name, data in seeds.items():
        write(corpus, "url", name, data)


def http(method, path, body=b"", fields=b"", version=b"HTTP/1.1"):
    return (method + b" " + path + b" " + version + b"\r\nHost: imedone.test\r\n" + fields +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def chunked(method, path, chunks, trailer=b"", fields=b""):
    out = method + b" " + path + b" HTTP/1.1\r\nHost: imedone.test\r\n" + fields + b"Transfer-Encoding: chunked\r\n\r\n"
    for c in chunks:
        out += b"%x\r\n" % len(c) + c + b"\r\n"
    return out + b"0\r\n" + trailer + b"\r\n"


def webhooks(corpus):
    # Byte 0: how the stream is cut into sends (0: at once); then the stream.
    cancel = b'{"AppointmentID":42,"Reason":"ill"}'
    create = (b'{"externalAppointmentId":"77","AppointmentType":"MRT","StartDateTime":"1700000000000",'
              b'"EndDateTime":"1700001800000"}')
    update = b'{"AppointmentID":42,"StartDateTime":"1700000000000","AppointmentDuration":30}'
    seeds = {
        "pipelined": b"\x00" + http(b"POST", b"/CreatePatientAppointment", create) +
                     http(b"PUT", b"/UpdatePatientAppointment", update) + http(b"GET", b"/nothing") +
                     http(b"POST", b"/CancelPatientAppointment", cancel),
        "chunked_trailer": b"\x00" + chunked(b"POST", b"/CancelPatientAppointment", [cancel[:10] , cancel[10:]],
                                             b"X-Trailer: t\r\n") + http(b"GET", b"/x"),
        "chunk_extension": b"\x05" + chunked(b"POST", b"/CancelPatientAppointment", [cancel]).replace(
            b"\r\n" + cancel, b";note=1\r\n" + cancel, 1),
        "in_pieces": b"\x03" + chunked(b"POST", b"/UpdatePatientAppointment", [update[i:i + 3] for i in range(0, len(update), 3)]),
        "length_and_coding": b"\x00" + http(b"POST", b"/CancelPatientAppointment", cancel, b"Transfer-Encoding: chunked\r\n"),
        "two_lengths": b"\x00" + http(b"POST", b"/CancelPatientAppointment", cancel, b"Content-Length: 5\r\n"),
        "bare_line_feeds": b"\x01" + b"\r\n\n" + http(b"POST", b"/CancelPatientAppointment", cancel).replace(b"\r\n", b"\n"),
        "no_end_of_trailer": b"\x00" + chunked(b"POST", b"/CancelPatientAppointment", [cancel])[:-2] +
                             http(b"POST", b"/CreatePatientAppointment", create),
        "bad_trailer": b"\x00" + chunked(b"POST", b"/CancelPatientAppointment", [cancel], b"X: a\x00b\r\nY\r\n"),
        "expect_continue": b"\x02" + http(b"POST", b"/CancelPatientAppointment", cancel, b"Expect: 100-continue\r\n"),
        "http10": b"\x00" + http(b"POST", b"/CancelPatientAppointment", cancel, b"Connection: keep-alive\r\n",
                                 b"HTTP/1.0") + http(b"GET", b"/a", b"", b"", b"HTTP/1.0"),
        "head_with_body": b"\x00" + http(b"HEAD", b"/CancelPatientAppointment", cancel) + http(b"GET", b"/b"),
        "tiny_chunks": b"\x07" + chunked(b"POST", b"/CancelPatientAppointment", [bytes([c]) for c in cancel]),
        "encoded_path": b"\x00" + http(b"POST", b"/Cancel%50atientAppointment?x=%00", cancel) +
                        http(b"POST", b"/CancelPatientAppointment%00", cancel),
        "gzip_chunked": b"\x00" + chunked(b"POST", b"/CancelPatientAppointment", [cancel], b"",
                                           b"Transfer-Encoding: gzip\r\n"),
        "connection_close": b"\x00" + http(b"POST", b"/CancelPatientAppointment", cancel, b"Connection: close\r\n") +
                            http(b"GET", b"/after"),
    }
    for name, data in seeds.items():
        write(corpus, "webhooks", name, data)


def main(corpus):
    with tempfile.TemporaryDirectory() as tmp:
        ferrox(corpus, tmp)
    mllp(corpus)
    json_seeds(corpus)
    statefile(corpus)
    url(corpus)
    webhooks(corpus)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus")
