"""Timestamps of the double: RFC 3339 texts, and seed times relative to now.

A seed may give any timestamp as an RFC 3339 text, which is kept exactly as
written, or relative: to the current minute ("now", "now-3h", "now+1d+30m";
units s, m, h, d, w) or to the last midnight ("today+1d+9h"), optionally
followed by "@" and the offset to write it in ("now+2h@+02:00"); without one
the time is written in UTC with "Z". Midnight is that of the offset.
"""

import re
from datetime import datetime, timedelta, timezone

_REL = re.compile(r"^(now|today)((?:[+-]\d+[smhdw])*)(?:@(Z|[+-]\d\d:\d\d))?$")
_TERM = re.compile(r"([+-])(\d+)([smhdw])")
_UNIT = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def now():
    return datetime.now(timezone.utc).replace(microsecond=0)


def fmt(dt):
    if dt.tzinfo is timezone.utc:
        return dt.strftime("%Y-%m-%dT%H:%M:%SZ") if not dt.microsecond else dt.isoformat().replace("+00:00", "Z")
    return dt.isoformat()


def parse(text):
    """An RFC 3339 text as an aware datetime; ValueError when it is none."""
    if not isinstance(text, str) or "T" not in text.upper():
        raise ValueError("not an RFC 3339 time: %r" % (text,))
    dt = datetime.fromisoformat(text.replace("z", "Z"))
    if dt.tzinfo is None:
        raise ValueError("time without offset: %r" % (text,))
    return dt


def resolve(value, base=None):
    """A seed time as the text to store; anything that is not a relative
    time is returned unchanged."""
    if not isinstance(value, str):
        return value
    m = _REL.match(value.strip())
    if not m:
        return value
    zone = timezone.utc
    if m.group(3) and m.group(3) != "Z":
        text = m.group(3)
        offset = timedelta(hours=int(text[1:3]), minutes=int(text[4:6]))
        zone = timezone(offset if text[0] == "+" else -offset)
    dt = (base or now()).astimezone(zone).replace(second=0, microsecond=0)
    if m.group(1) == "today":
        dt = dt.replace(hour=0, minute=0)
    for sign, amount, unit in _TERM.findall(m.group(2)):
        delta = timedelta(seconds=int(amount) * _UNIT[unit])
        dt = dt + delta if sign == "+" else dt - delta
    return fmt(dt)


def seconds_between(start, end):
    return int((parse(end) - parse(start)).total_seconds())


def add_seconds(text, seconds):
    dt = parse(text) + timedelta(seconds=seconds)
    return fmt(dt)
