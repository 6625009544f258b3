"""Reads MDM T02 messages with python-hl7 and checks them against what the
test expects, independently of the project's parser and base64.

Usage: read_mdm.py DIR. DIR holds NAME.hl7 (the message as sent) and
NAME.doc (the document bytes it must carry) pairs. Prints "ok NAME" per
message; any mismatch ends with a non-zero status.
"""

import base64
import binascii
import os
import sys

import hl7


def check(path_hl7, path_doc):
    with open(path_hl7, "rb") as f:
        text = f.read().decode("latin-1")
    with open(path_doc, "rb") as f:
        doc = f.read()
    msg = hl7.parse(text)
    msh = msg.segment("MSH")
    assert str(msh[9]) == "MDM^T02^MDM_T02", str(msh[9])
    assert str(msg.segment("EVN")[1]) == "T02"
    names = [str(s[0]) for s in msg]
    assert names[:3] == ["MSH", "EVN", "PID"], names
    assert names[-2:] == ["TXA", "OBX"], names
    assert names in (["MSH", "EVN", "PID", "TXA", "OBX"], ["MSH", "EVN", "PID", "PV1", "TXA", "OBX"]), names
    obx = msg.segment("OBX")
    assert str(obx[2]) == "ED", str(obx[2])
    value = obx[5][0]
    assert str(value[3]) == "Base64", str(value[3])
    encoded = str(value[4]) if len(value) > 4 else ""
    try:
        decoded = base64.b64decode(encoded, validate=True)
    except binascii.Error as e:
        raise AssertionError("base64: %s" % e)
    assert decoded == doc, "document differs: %d bytes, want %d" % (len(decoded), len(doc))
    assert "\n" not in encoded and "\r" not in encoded


def main():
    folder = sys.argv[1]
    names = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".hl7"))
    if not names:
        print("no messages", file=sys.stderr)
        sys.exit(2)
    for name in names:
        check(os.path.join(folder, name + ".hl7"), os.path.join(folder, name + ".doc"))
        print("ok", name)


if __name__ == "__main__":
    main()
