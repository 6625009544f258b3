"""Prints each HL7 file named on the command line as python-hl7 reads it.

One JSON line per file: a list of segments, each a list of fields, each a
list of repetitions of components of subcomponents, the texts unescaped.
MSH-1 and MSH-2 (the delimiters) are printed as null. The files hold one
segment a line.
"""
import json
import sys

import hl7
from hl7.containers import Repetition


def components(rep, msg):
    if isinstance(rep, str):
        return [[msg.unescape(rep)]]
    return [[msg.unescape(c)] if isinstance(c, str) else [msg.unescape(str(s)) for s in c] for c in rep]


def repetitions(field, msg):
    if len(field) and all(isinstance(r, Repetition) for r in field):
        return [components(r, msg) for r in field]
    if len(field) == 1 and isinstance(field[0], str):
        return [[[msg.unescape(field[0])]]]
    return [components(field[0] if len(field) == 1 else field, msg)]


for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        text = f.read().rstrip("\n").replace("\n", "\r")
    msg = hl7.parse(text)
    out = []
    for segment in msg:
        fields = [repetitions(f, msg) for f in segment]
        if str(segment[0]) == "MSH":
            fields[1] = fields[2] = None
        out.append(fields)
    print(json.dumps(out, ensure_ascii=False))
