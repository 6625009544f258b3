#!/usr/bin/python3
"""Hostile and broken callers against the built varnel's iMedOne webhook
server, run by hand; reports what an allowed caller gets meanwhile.

Starts the platform and iMedOne test doubles and varnel with an `imedone`
section that listens on 127.0.0.1 and maps the appointment type MRT to its
account; the probes' creates name a type that no account handles (so they
are answered "Success" without a platform call: they measure the webhook
server alone). Then runs the attacks on loopback, each from addresses of
127.0.0.0/8 of its own:

* bodies: --connections (1,000) connections from four addresses announce
  1 MiB bodies and trickle them (16 KiB per connection at a time, a body
  taking about --trickle-seconds); closed ones are opened again. Probes
  from a fifth address; varnel's resident size before, at its peak and 15 s
  after the attackers closed.
* closes: --closes (2,048) connections from two addresses that send part of
  a request and close at once (the data and the close arrive together).
  Probes from a third address during and after the flood, and how long
  until an attacking address is served again.
* hold: two addresses open all the connections they are allowed (each
  with half a request line) and open them again when closed, for
  --hold-seconds. Probes from a third address.
* framing: requests whose framing is broken or ambiguous; the raw replies.
* descriptors: with --nofile N, varnel runs under `prlimit --nofile=N:N`;
  --idle idle connections from four addresses are held for 10 s (varnel's
  CPU time meanwhile, and whether it still runs), then closed, and a
  create must be answered.
* idle: addresses of 127.0.0.0/24 hold idle connections (nothing sent) and
  open them again when dropped: 64 x 8, 100 x 7, and 3 x 128 with 19 x 7.
  Creates from 127.0.0.2: answered within 1 s, and the worst wait.
* stalled: connections announce a body of 1,048,575 bytes, send half and
  stall (opened again when dropped): 40 addresses x 12, and 3 x 16 then
  8 x 2. Creates from 127.0.0.2: answered within 2 s, median and worst wait
  (up to 30 s).
* tinychunks: 4 addresses x 32 connections send 256 KiB bodies in chunks
  of one byte, as fast as they can, and start again. Bytes on the wire per
  second, creates from 127.0.0.2 answered within 2 s and the worst wait.
* halfclose: creates that reach the platform (appointment type MRT, mapped
  to the account), each sent whole and then half-closed (as `nc -N` does):
  the replies, and the platform's bulk appointment posts.

A probe is one create on a connection of its own from an address of its
own; unless said otherwise it must be answered within 1 s. varnel allows
127.0.0.0/24 (`imedone.allowed_peers`). Needs /usr/bin/python3 with
python3-cryptography (for the doubles).

  bench/webhooks/attack.py --varnel build/release/src/varnel
  bench/webhooks/attack.py --only framing --only closes
  bench/webhooks/attack.py --only descriptors --nofile 256
"""

import argparse
import json
import multiprocessing
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "service"))
from run_service_bench import DOUBLE, PYTHON, cpu_seconds, leave, status_kib, stop  # noqa: E402

MIB = 1 << 20

SEED = {
    "practices": [{"id": "4711", "uri": "practices/acme-4711", "events": [], "audits": [],
                   "patients": [{"ref": "max", "xref": "trelvo:P2",
                                 "attributes": {"first_name": "Max", "last_name": "Muster"}}],
                   "event_types": [{"id": "401", "xref": "MRT", "name": "MRT"}]}],
    "accounts": [{"user": "alice", "password": "secret", "practice": "4711"}],
}
IMEDONE_DOUBLE = os.path.join(ROOT, "tests", "imedone", "imedone_double.py")

CREATE = (b'{"externalAppointmentId":"77","AppointmentType":"NOT-MAPPED","StartDateTime":"1700000000000",'
          b'"EndDateTime":"1700001800000","iMedOneExternalPatientNumber":"","PatientPortalExternalPatientNumber":""}')


def request(path, body, extra=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: imedone.test\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n" + extra + b"Connection: close\r\n\r\n" + body)


def connect(port, source, timeout=1.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, source, data, limit=1.0):
    """The raw reply to data on a connection of its own, read until the
    server closes it or the limit passes; None when nothing came."""
    end = time.monotonic() + limit
    try:
        s = connect(port, source, limit)
    except OSError:
        return None
    raw = b""
    try:
        s.sendall(data)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    except OSError:
        pass
    finally:
        s.close()
    return raw or None


def probe(port, source, limit=1.0):
    raw = exchange(port, source, request(b"/CreatePatientAppointment", CREATE), limit)
    return raw is not None and raw.startswith(b"HTTP/1.1 200 ") and b'"OperationOutcomeCode":"Success"' in raw


def probe_loop(port, source, every, stop, out, limit, count):
    results = []
    while not stop.is_set() and (count is None or len(results) < count):
        t0 = time.monotonic()
        results.append((probe(port, source, limit), time.monotonic() - t0))
        stop.wait(max(0.0, every - (time.monotonic() - t0)))
    out.put(results)


class Prober:
    """Probes every `every` seconds until finished (or `count` probes), in a
    process of its own (so the attackers' loop in this one does not delay
    it); each probe waits at most `limit` seconds and counts as answered
    within `within`."""

    def __init__(self, port, source, every, limit=1.0, within=None, count=None):
        self.stop = multiprocessing.Event()
        self.out = multiprocessing.Queue()
        self.within = within if within is not None else limit
        self.process = multiprocessing.Process(target=probe_loop,
                                               args=(port, source, every, self.stop, self.out, limit, count))
        self.results = []

    def start(self):
        self.process.start()

    def done(self):
        return not self.process.is_alive()

    def finish(self):
        self.stop.set()
        self.results = self.out.get()
        self.process.join()
        waits = sorted(t for ok, t in self.results if ok)
        return {"answered": sum(ok for ok, _ in self.results), "probes": len(self.results),
                "answered_within_s": self.within,
                "answered_in_time": sum(1 for ok, t in self.results if ok and t <= self.within),
                "median_answered_s": round(waits[len(waits) // 2], 3) if waits else None,
                "slowest_answered_s": round(max(waits or [0]), 3)}


class RSSSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak = pid, 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            except (OSError, KeyError):
                return
            self.stop.wait(0.05)

    def finish(self):
        self.stop.set()
        self.join()
        return self.peak


def attack_bodies(pid, port, connections, trickle_seconds):
    sources = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
    piece = b"x" * (16 * 1024)
    head = (b"POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % MIB)
    interval = trickle_seconds / (MIB / len(piece))
    before = status_kib(pid, "VmRSS")
    sampler = RSSSampler(pid)
    sampler.start()
    socks = {}  # index -> [socket, bytes of the body sent, next send time]
    reopen = {}  # index -> when a closed connection is opened again (a second later)
    opened = 0

    def open_one(i):
        nonlocal opened
        if reopen.get(i, 0) > time.monotonic():
            return
        reopen[i] = time.monotonic() + 1.0
        try:
            s = connect(port, sources[i % len(sources)])
            s.setblocking(False)
            s.send(head)
            socks[i] = [s, 0, time.monotonic() + interval * (i % 50) / 50]
            opened += 1
        except OSError:
            socks.pop(i, None)

    for i in range(connections):
        open_one(i)
    prober = Prober(port, "127.0.0.9", 0.25)
    prober.start()
    end = time.monotonic() + trickle_seconds * 1.5
    while time.monotonic() < end:
        now = time.monotonic()
        for i in range(connections):
            entry = socks.get(i)
            if entry is None:
                open_one(i)
                continue
            s, sent, due = entry
            if due > now:
                continue
            try:
                n = s.send(piece[:min(len(piece), MIB - sent)]) if sent < MIB else 0
                entry[1] += n
                entry[2] = now + interval
                if sent >= MIB:
                    s.close()
                    del socks[i]
            except BlockingIOError:
                entry[2] = now + interval
            except OSError:
                s.close()
                del socks[i]
        time.sleep(0.01)
    probes = prober.finish()
    peak = sampler.finish()
    for entry in socks.values():
        entry[0].close()
    time.sleep(15)
    after = status_kib(pid, "VmRSS")
    return {"rss_before_mib": round(before / 1024, 1), "peak_growth_mib": round((peak - before) / 1024, 1),
            "growth_15s_after_mib": round((after - before) / 1024, 1), "connections_opened": opened,
            "probes_during_attack": probes}


def attack_closes(pid, port, count):
    partial = b"POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: 300\r\n\r\n{\"ext"
    prober = Prober(port, "127.0.0.4", 0.1)
    prober.start()
    t0 = time.monotonic()
    failed = 0
    for i in range(count):
        try:
            s = connect(port, "127.0.0.2" if i % 2 == 0 else "127.0.0.3")
            s.send(partial)
            s.close()
        except OSError:
            failed += 1
    flood = time.monotonic() - t0
    # How long until an attacking address is served again.
    t1 = time.monotonic()
    while not probe(port, "127.0.0.2") and time.monotonic() - t1 < 45:
        time.sleep(0.05)
    again = time.monotonic() - t1
    time.sleep(2)
    return {"flood_seconds": round(flood, 2), "connects_failed": failed,
            "probes_during_flood_and_2s_after": prober.finish(), "attacker_served_again_after_s": round(again, 2)}


def attack_hold(pid, port, seconds):
    sources = ["127.0.0.2", "127.0.0.3"]
    held = []
    stop = time.monotonic() + seconds
    prober = None
    counts = {}
    while time.monotonic() < stop:
        # Open as many as are taken, from both addresses, and keep them.
        for source in sources:
            for _ in range(64):
                try:
                    s = connect(port, source)
                    s.send(b"POST /CreatePatientAppointment HT")
                    held.append((source, s))
                except OSError:
                    break
        alive = []
        sel = selectors.DefaultSelector()
        for source, s in held:
            sel.register(s, selectors.EVENT_READ, (source, s))
        for key, _ in sel.select(timeout=0):
            source, s = key.data
            try:
                gone = s.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                gone = True
            if gone:
                s.close()
                sel.unregister(s)
        held = [(src, s) for src, s in held if s.fileno() >= 0]
        sel.close()
        counts = {src: sum(1 for x, _ in held if x == src) for src in sources}
        if prober is None and time.monotonic() > stop - seconds + 2:
            prober = Prober(port, "127.0.0.4", 0.5)
            prober.start()
        time.sleep(0.2)
    result = {"held_per_address_at_end": counts, "probes": prober.finish() if prober else {}}
    for _, s in held:
        s.close()
    return result


FRAMING = [
    ("NUL encoded in the path", b"POST /CreatePatientAppointment%00.json HTTP/1.1\r\nHost: x\r\nContent-Length: " +
     str(len(CREATE)).encode() + b"\r\nConnection: close\r\n\r\n" + CREATE),
    ("NUL encoded mid-path", b"POST /CancelPatientAppointment%00/anything HTTP/1.1\r\nHost: x\r\n"
     b"Content-Length: 19\r\nConnection: close\r\n\r\n{\"AppointmentID\":1}"),
    ("raw NUL in the path", b"POST /CancelPatientAppointment\x00x HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n"
     b"Connection: close\r\n\r\n{\"AppointmentID\":1}"),
    ("two differing lengths", b"POST /CancelPatientAppointment HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n"
     b"Content-Length: 5\r\nConnection: close\r\n\r\n{\"AppointmentID\":1}"),
    ("identity coding with a length", b"POST /CancelPatientAppointment HTTP/1.1\r\nHost: x\r\n"
     b"Transfer-Encoding: identity\r\nContent-Length: 19\r\n\r\n{\"AppointmentID\":1}"),
    ("gzip, chunked", b"POST /CancelPatientAppointment HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
     b"0\r\n\r\n"),
] + [("Content-Length: " + v, b"POST /CancelPatientAppointment HTTP/1.1\r\nHost: x\r\nContent-Length: " +
      v.encode() + b"\r\n\r\n{\"AppointmentID\":1}") for v in ["-1", "+24", "0x18", "24, 24", "18446744073709551616"]] + [
    ("trailer " + name, b"POST /CancelPatientAppointment HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"13\r\n{\"AppointmentID\":1}\r\n0\r\n" + trailer)
    for name, trailer in [("line without a colon", b"X\r\n\r\n"), ("with a NUL", b"X: a\x00b\r\n\r\n"),
                          ("with a bare CR", b"X: a\rb\r\n\r\n"), ("folded", b"X: a\r\n b\r\n\r\n"),
                          ("next request's head in its place",
                           b"POST /CreatePatientAppointment HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           str(len(CREATE)).encode() + b"\r\n\r\n" + CREATE)]] + [
    ("target with " + name, b"POST /CancelPatientAppointment" + byte + b" HTTP/1.1\r\nHost: x\r\n"
     b"Content-Length: 19\r\nConnection: close\r\n\r\n{\"AppointmentID\":1}")
    for name, byte in [("a control byte", b"\x01"), ("DEL", b"\x7f"), ("a byte beyond ASCII", b"\xc3\xa9")]]


def attacker_sources(layout, first=10):
    """The source address of each attacking connection, in the order they
    are opened: layout is a list of (addresses, connections each)."""
    out = []
    n = first
    for addresses, each in layout:
        for a in range(addresses):
            out += ["127.0.0.%d" % (n + a)] * each
        n += addresses
    return out


class Holders:
    """Connections that each send `opening` (as far as the socket takes it,
    the rest as it drains) and then hold still; a dropped one is opened
    again 50 ms later."""

    def __init__(self, port, sources, opening):
        self.port, self.sources, self.opening = port, sources, opening
        self.socks = {}  # index -> [socket, bytes sent]
        self.reopen = {}
        self.opened = 0

    def open(self, i):
        if self.reopen.get(i, 0) > time.monotonic():
            return
        self.reopen[i] = time.monotonic() + 0.05
        try:
            s = connect(self.port, self.sources[i])
            s.setblocking(False)
            self.socks[i] = [s, 0]
            self.opened += 1
            self.push(i)
        except OSError:
            self.socks.pop(i, None)

    def push(self, i):
        s, sent = self.socks[i]
        if sent >= len(self.opening):
            return
        try:
            self.socks[i][1] += s.send(self.opening[sent:sent + 262144])
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            del self.socks[i]

    def turn(self):
        sel = selectors.DefaultSelector()
        for i in range(len(self.sources)):
            if i not in self.socks:
                self.open(i)
                continue
            if self.socks[i][1] < len(self.opening):
                self.push(i)
            if i in self.socks:
                sel.register(self.socks[i][0], selectors.EVENT_READ, i)
        for key, _ in sel.select(timeout=0.02):
            i = key.data
            try:
                gone = key.fileobj.recv(65536) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                key.fileobj.close()
                del self.socks[i]
        sel.close()

    def close(self):
        for s, _ in self.socks.values():
            s.close()
        self.socks = {}


def hold_and_probe(port, layout, opening, probes, every, limit, within, settle=2.0):
    """Holders of the layout (opened in its order) while `probes` creates
    from 127.0.0.2 are sent, `every` seconds apart."""
    holders = Holders(port, attacker_sources(layout), opening)
    end = time.monotonic() + settle
    while time.monotonic() < end:
        holders.turn()
    prober = Prober(port, "127.0.0.2", every, limit, within, probes)
    prober.start()
    while not prober.done():
        holders.turn()
    result = prober.finish()
    result["attacking_connections_open_at_end"] = len(holders.socks)
    result["attacking_connections_opened"] = holders.opened
    holders.close()
    return result


IDLE_LAYOUTS = {"64x8": [(64, 8)], "100x7": [(100, 7)], "3x128+19x7": [(3, 128), (19, 7)]}


def attack_idle(port, probes):
    return {name: hold_and_probe(port, layout, b"", probes, 0.25, 1.0, 1.0)
            for name, layout in IDLE_LAYOUTS.items()}


STALLED_LAYOUTS = {"40x12": [(40, 12)], "3x16+8x2": [(3, 16), (8, 2)]}


def attack_stalled(port, probes):
    half = (b"POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: 1048575\r\n\r\n" +
            b"x" * (1048575 // 2))
    out = {}
    for name, layout in STALLED_LAYOUTS.items():
        out[name] = hold_and_probe(port, layout, half, probes, 0.5, 30.0, 2.0, settle=5.0)
        time.sleep(3)
    return out


def tiny_chunks_loop(port, seconds, out):
    sources = ["127.0.0.%d" % (10 + a) for a in range(4) for _ in range(32)]
    body = b"1\r\nx\r\n" * (256 * 1024) + b"0\r\n\r\n"
    head = b"POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nTransfer-Encoding: chunked\r\n\r\n"
    data = head + body
    socks = {}
    wire = 0
    requests = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sel = selectors.DefaultSelector()
        for i, source in enumerate(sources):
            if i not in socks:
                try:
                    s = connect(port, source)
                    s.setblocking(False)
                    socks[i] = [s, 0]
                    requests += 1
                except OSError:
                    continue
            sel.register(socks[i][0], selectors.EVENT_WRITE | selectors.EVENT_READ, i)
        for key, events in sel.select(timeout=0.05):
            i = key.data
            s, sent = socks[i]
            try:
                if events & selectors.EVENT_READ and s.recv(65536) == b"":
                    raise OSError("closed")
                if events & selectors.EVENT_WRITE:
                    if sent >= len(data):
                        raise OSError("done")
                    n = s.send(memoryview(data)[sent:sent + 262144])
                    socks[i][1] += n
                    wire += n
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                del socks[i]
        sel.close()
    for s, _ in socks.values():
        s.close()
    out.put({"wire_mb_per_s": round(wire / seconds / 1e6, 1), "requests_begun": requests})


def attack_tinychunks(port, seconds):
    out = multiprocessing.Queue()
    flood = multiprocessing.Process(target=tiny_chunks_loop, args=(port, seconds, out))
    flood.start()
    time.sleep(2)
    prober = Prober(port, "127.0.0.2", 0.25, 10.0, 2.0)
    prober.start()
    result = {"flood": None}
    flood_result = out.get()
    result["probes"] = prober.finish()
    flood.join()
    result["flood"] = flood_result
    return result


def read_to_end(s):
    """What the socket receives until its peer closes; the socket is closed."""
    raw = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        raw += chunk
    s.close()
    return raw


def control(port, method, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(method.encode() + b" /_test/" + path.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
              b"Connection: close\r\n\r\n")
    raw = read_to_end(s)
    body = raw.split(b"\r\n\r\n", 1)[1]
    return json.loads(body) if body else None


def attack_halfclose(port, platform_port, count):
    control(platform_port, "DELETE", "uploads")
    replies = {"200 Success": 0, "other": 0, "none": 0}
    for i in range(count):
        body = (b'{"externalAppointmentId":"hc-%d","AppointmentType":"MRT","StartDateTime":"1896082200000",'
                b'"EndDateTime":"1896084000000","iMedOneExternalPatientNumber":"P2"}' % i)
        data = (b"POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: " +
                str(len(body)).encode() + b"\r\n\r\n" + body)
        raw = b""
        try:
            s = connect(port, "127.0.0.2", 10.0)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            raw = read_to_end(s)
        except OSError:
            pass
        if raw.startswith(b"HTTP/1.1 200 ") and b'"OperationOutcomeCode":"Success"' in raw:
            replies["200 Success"] += 1
        elif raw:
            replies["other"] += 1
        else:
            replies["none"] += 1
    time.sleep(3)
    posts = control(platform_port, "GET", "uploads?kind=bulk_appointments")["uploads"]
    return {"creates_sent": count, "replies": replies, "platform_bulk_appointment_posts": len(posts)}


def attack_framing(port):
    out = []
    for name, data in FRAMING:
        t0 = time.monotonic()
        raw = exchange(port, "127.0.0.6", data, limit=5.0) or b""
        out.append({"case": name, "seconds": round(time.monotonic() - t0, 3),
                    "status_lines": raw.count(b"HTTP/1."), "reply": raw.decode("latin-1")})
    return out


def attack_descriptors(pid, port, idle):
    sources = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
    held = []
    for i in range(idle):
        try:
            held.append(connect(port, sources[i % len(sources)]))
        except OSError:
            break
    cpu0 = cpu_seconds(pid)
    time.sleep(10)
    cpu = cpu_seconds(pid) - cpu0
    alive = os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z"
    for s in held:
        s.close()
    t0 = time.monotonic()
    answered = False
    while alive and time.monotonic() - t0 < 30 and not answered:
        answered = probe(port, "127.0.0.9")
    return {"held": len(held), "cpu_seconds_in_10s": round(cpu, 2), "running_after_10s": alive,
            "create_answered_after_close": answered, "answered_after_s": round(time.monotonic() - t0, 2)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--varnel", default=os.path.join(ROOT, "build", "release", "src", "varnel"))
    parser.add_argument("--only", action="append", choices=["bodies", "closes", "hold", "framing", "descriptors", "idle",
                                                            "stalled", "tinychunks", "halfclose"])
    parser.add_argument("--probes", type=int, default=20, help="creates probed under each idle layout")
    parser.add_argument("--stalled-probes", type=int, default=10, help="creates probed under each stalled layout")
    parser.add_argument("--chunk-seconds", type=float, default=20)
    parser.add_argument("--halfcloses", type=int, default=20)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--trickle-seconds", type=float, default=20)
    parser.add_argument("--closes", type=int, default=2048)
    parser.add_argument("--hold-seconds", type=float, default=15)
    parser.add_argument("--nofile", type=int, help="run varnel under prlimit --nofile=N:N")
    parser.add_argument("--idle", type=int, default=250)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (configuration and logs)")
    args = parser.parse_args()
    only = args.only or ["framing", "closes", "hold", "idle", "stalled", "tinychunks", "bodies", "halfclose"]

    scratch = tempfile.mkdtemp(prefix="varnel-webhooks-")
    double = imedone = varnel = None
    try:
        with open(os.path.join(scratch, "seed.json"), "w") as f:
            json.dump(SEED, f)
        double = subprocess.Popen([PYTHON, DOUBLE, "--exit-with-stdin", "--seed", os.path.join(scratch, "seed.json")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = double.stdout.readline().decode().strip()
        if not line.startswith("port "):
            raise SystemExit("the platform double did not start: %r" % line)
        imedone = subprocess.Popen([PYTHON, IMEDONE_DOUBLE, "--exit-on-stdin-eof"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        imedone_line = imedone.stdout.readline().decode().strip()
        if not imedone_line.startswith("port "):
            raise SystemExit("the iMedOne double did not start: %r" % imedone_line)
        imedone_port = int(imedone_line.split()[1])
        s = socket.create_connection(("127.0.0.1", imedone_port), timeout=10)
        types = json.dumps({"AppointmentType": "MRT", "Duration": 30, "FreeSlots": []}).encode()
        s.sendall(b"POST /_test/appointment_types HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: " + str(len(types)).encode() + b"\r\nConnection: close\r\n\r\n" + types)
        while s.recv(65536):
            pass
        s.close()
        with open(os.path.join(scratch, "varnel.toml"), "w") as f:
            f.write("[trelvo]\nendpoint = \"http://127.0.0.1:%s/\"\nstate_file = \"state.json\"\n"
                    "polling_enabled = false\n[trelvo.accounts.alice]\npassword = \"secret\"\n"
                    "[mllp.connections.default]\nlisten_address = \"127.0.0.1:0\"\n"
                    "[imedone]\nusername = \"u\"\npassword = \"p\"\n"
                    "base_api_endpoint = \"http://127.0.0.1:%d/imedone/api/\"\nlisten_address = \"127.0.0.1:0\"\n"
                    "allowed_peers = [\"127.0.0.0/24\"]\npoll_delay_in_milliseconds = 60000\n"
                    "patient_identifier_system = \"urn:imedone:patient\"\n"
                    "[imedone.account.alice]\nappointment_types = [\"MRT\"]\nhospital_unit = \"HU1\"\n"
                    % (int(line.split()[1]), imedone_port))
        err_path = os.path.join(scratch, "varnel.err")
        cmd = [os.path.abspath(args.varnel), "run"]
        if args.nofile:
            cmd = ["prlimit", "--nofile=%d:%d" % (args.nofile, args.nofile)] + cmd
        with open(err_path, "wb") as err:
            varnel = subprocess.Popen(cmd, cwd=scratch, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 60
        port = None
        while port is None:
            with open(err_path, "rb") as f:
                text = f.read()
            marker = b"listening for incoming iMedOne requests on 127.0.0.1:"
            if marker in text:
                port = int(text.split(marker, 1)[1].split()[0])
            elif varnel.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("varnel did not start; see %s" % err_path)
            else:
                time.sleep(0.05)

        report = {"varnel": os.path.abspath(args.varnel)}
        for name in only:
            print("running %s ..." % name, file=sys.stderr)
            if name == "framing":
                report[name] = attack_framing(port)
            elif name == "closes":
                report[name] = attack_closes(varnel.pid, port, args.closes)
            elif name == "hold":
                report[name] = attack_hold(varnel.pid, port, args.hold_seconds)
            elif name == "bodies":
                report[name] = attack_bodies(varnel.pid, port, args.connections, args.trickle_seconds)
            elif name == "descriptors":
                report[name] = attack_descriptors(varnel.pid, port, args.idle)
            elif name == "idle":
                report[name] = attack_idle(port, args.probes)
            elif name == "stalled":
                report[name] = attack_stalled(port, args.stalled_probes)
            elif name == "tinychunks":
                report[name] = attack_tinychunks(port, args.chunk_seconds)
            elif name == "halfclose":
                report[name] = attack_halfclose(port, int(line.split()[1]), args.halfcloses)
            time.sleep(2)
        report["varnel_running_at_end"] = varnel.poll() is None
        print(json.dumps(report, indent=2))
    finally:
        stop(varnel)
        stop(imedone)
        stop(double)
        leave(scratch, args.keep)


if __name__ == "__main__":
    main()
