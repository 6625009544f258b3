#!/usr/bin/python3
"""How long hostile MLLP clients make an ordinary client wait, run by hand.

Starts kelmar, or varnel with the platform test double behind it (as
run_service_bench.py does), and tries on its listener, one after the other:

* stalled: three clients each send one message whose MSH-10 is 16 MiB (the
  answer echoes it, so it cannot fit the socket buffers) and never read;
  meanwhile an ordinary client sends a message every 0.2 s for 10 s.
* unfinished: two clients hold unfinished frames of 65 MiB each, then
  (separately) eight clients try to hold 127 MiB each; meanwhile another
  client sends messages of 3 KB, 100 KB and 10 MB.
* flood: a working link (one message answered), a 20 MiB document sent at
  10 MiB/s, 1,001 new connections held and 5 s of one thread opening and
  closing connections as fast as it can; then a newcomer sends a message,
  the document ends and the working link sends again.
* standing: the hospital's link (127.0.0.2) completes a message; 999
  connections of another address (127.0.0.3) each complete a small message,
  then each sends one more, so that the hospital's link is the working link
  idle longest; one more connection of that address comes. Then, while
  that address keeps opening connections at the cap, each sending a tiny
  message and staying open, a third address (127.0.0.4) sends 20 messages
  of 3 KB, 10 of 100 KB and 5 of 10 MB at 10 MB/s, each on a connection of
  its own.
* trickle: 200 connections of one address (127.0.0.6) each complete a
  small message, then hold a 1.2 MB unfinished frame kept alive by one
  byte every 20 s; 3 s and 45 s later a 10 MB message comes from a new
  connection of another address and from established working links (one of
  another address, one of the attackers' own).
* answers: two clients send a 114 MiB frame each whose MSH-10 the answer
  echoes three times as long (a component separator of its own, so the
  default one in the id is escaped), and never read; then the same with
  an id of 8859/1 bytes (two bytes each in UTF-8). Meanwhile another client
  sends a 3 KB message every 0.2 s. Peak and final resident size.
* slow-readers: 90 clients send a 3 MB message with a 3 MB id each and read
  one byte a second; then another client sends 10 MB messages.

Reports every ordinary client's wait for its answer (seconds; null when it
got none) as JSON, and varnel's or kelmar's peak resident size (for each of
the last four attacks its own: the peak is reset before it).

  bench/service/attack_probe.py --kelmar build/release/src/kelmar
  bench/service/attack_probe.py --varnel build/release/src/varnel --only flood

The standing attack holds more than 2,000 connections: the probe raises
its own open-file limit to the hard one, which must allow that.
"""

import argparse
import json
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_service_bench as bench  # noqa: E402

VT, FS, CR = b"\x0b", b"\x1c", b"\r"
JANE = b"PID|1||12345^^^HOSP^PI||Doe^Janet"


def message(kind, mid, rest=JANE):
    return b"MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||" + kind + b"|" + mid + b"|P|2.5\r" + rest


def frame(m):
    return VT + m + CR + FS + CR


def answer_of(sock, limit):
    sock.settimeout(limit)
    buf = b""
    while FS + CR not in buf:
        chunk = sock.recv(1 << 16)
        if not chunk:
            raise OSError("closed")
        buf += chunk
    return buf


def exchange(port, m, limit=60.0, sock=None, source=None, rate=None):
    """The wait for the answer to m, on a connection of its own (from source, when given) unless one is given;
    None without one. With a rate, m is sent at about that many bytes per second."""
    own = sock is None
    start = time.monotonic()
    try:
        if own:
            sock = dial(source, port, limit) if source else socket.create_connection(("127.0.0.1", port),
                                                                                     timeout=limit)
        if rate:
            send_paced(sock, frame(m), rate)
        else:
            sock.sendall(frame(m))
        answer_of(sock, limit)
        return round(time.monotonic() - start, 3)
    except OSError:
        return None
    finally:
        if own and sock is not None:
            sock.close()


def hold(port, data, held):
    """Sends data on a new connection and keeps it open (in held)."""
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
    try:
        s.sendall(data)
    except OSError:
        pass


def stalled(port):
    held = []
    for i in range(3):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        held.append(s)
        threading.Thread(target=s.sendall, args=(frame(message(b"ORU^R01", b"%d" % i + b"i" * (16 << 20),
                                                              b"OBX|1|ST|X||Y")),), daemon=True).start()
    time.sleep(1)
    waits = []
    end = time.monotonic() + 10
    while time.monotonic() < end:
        waits.append(exchange(port, message(b"ADT^A08", b"PROBE-%d" % len(waits))))
        time.sleep(0.2)
    for s in held:
        s.close()
    answered = [w for w in waits if w is not None]
    return {"probes": len(waits), "answered": len(answered), "worst_wait": max(answered) if answered else None}


def unfinished(port, holders, mib):
    held = []
    threads = [threading.Thread(target=hold, args=(port, VT + message(b"ORU^R01", b"HOLD", b"OBX|1|ST|X||") +
                                                   b"h" * (mib << 20), held), daemon=True) for _ in range(holders)]
    for t in threads:
        t.start()
    time.sleep(3)
    waits = {}
    client = socket.create_connection(("127.0.0.1", port))
    for size in (3000, 100 * 1000, 10 * 1000 * 1000):
        waits["%d bytes" % size] = exchange(port, message(b"ORU^R01", b"SIZE-%d" % size, b"OBX|1|ST|X||" + b"s" * size),
                                            sock=client)
    client.close()
    for s in held:
        s.close()
    return waits


def flood(port):
    working = socket.create_connection(("127.0.0.1", port))
    result = {"working link first": exchange(port, message(b"ADT^A08", b"WORK-1"), sock=working)}
    document = frame(message(b"ORU^R01", b"DOC", b"OBX|1|ST|X||" + b"d" * (20 << 20)))
    doc_result = {}

    def send_document():
        s = socket.create_connection(("127.0.0.1", port))
        start = time.monotonic()
        try:
            for at in range(0, len(document), 1 << 20):
                s.sendall(document[at:at + (1 << 20)])
                time.sleep(0.1)
            answer_of(s, 60)
            doc_result["wait"] = round(time.monotonic() - start, 3)
        except OSError as e:
            doc_result["wait"] = None
            doc_result["error"] = str(e)
        s.close()

    doc = threading.Thread(target=send_document)
    doc.start()
    time.sleep(0.3)
    held = []
    for _ in range(1001):
        try:
            held.append(socket.create_connection(("127.0.0.1", port)))
        except OSError:
            break
    result["held"] = len(held)
    stop = time.monotonic() + 5
    cycles = 0
    while time.monotonic() < stop:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            cycles += 1
        except OSError:
            pass
    result["churn cycles"] = cycles
    result["newcomer"] = exchange(port, message(b"ADT^A08", b"NEWCOMER"))
    doc.join()
    result["document (2 s of sending included)"] = doc_result.get("wait")
    result["working link again"] = exchange(port, message(b"ADT^A08", b"WORK-2"), sock=working)
    for s in held:
        s.close()
    working.close()
    return result


def dial(source, port, limit=60.0, rcvbuf=None):
    """A connection to the target from a loopback address of 127.0.0.0/8."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(limit)
    if rcvbuf:
        # Set before connecting: the window offered stays that small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def send_paced(sock, data, rate):
    """Sends data at about rate bytes per second, in pieces of a tenth of it."""
    piece = max(1, rate // 10)
    start = time.monotonic()
    for at in range(0, len(data), piece):
        sock.sendall(data[at:at + piece])
        ahead = start + (at + piece) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def tally(waits):
    answered = [w for w in waits if w is not None]
    return {"answered": "%d/%d" % (len(answered), len(waits)), "worst_wait": max(answered) if answered else None}


def ready(sock, write=False):
    """Whether a read (or write) on sock would not wait."""
    poller = select.poll()
    poller.register(sock, select.POLLOUT if write else select.POLLIN)
    return bool(poller.poll(0))


def closed(sock):
    """Whether the peer has closed the connection (nothing left to read)."""
    try:
        return ready(sock) and sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def tiny(mid):
    return message(b"ORU^R01", mid, b"OBX|1|ST|X||Y")


def sized(mid, size):
    return message(b"ORU^R01", mid, b"OBX|1|ST|X||" + b"s" * size)


def standing(port):
    result = {}
    hospital = dial("127.0.0.2", port)
    result["hospital link first"] = exchange(port, tiny(b"H-1"), sock=hospital)
    others = []
    start = time.monotonic()
    for i in range(999):
        s = dial("127.0.0.3", port)
        others.append(s)
        exchange(port, tiny(b"X-%d" % i), sock=s)
    for i, s in enumerate(others):
        exchange(port, tiny(b"X-%d-again" % i), sock=s)
    result["999 connections, two messages each (s)"] = round(time.monotonic() - start, 1)
    others.append(dial("127.0.0.3", port))
    result["one more of that address"] = exchange(port, tiny(b"X-LAST"), sock=others[-1])
    result["hospital link next"] = exchange(port, tiny(b"H-2"), sock=hospital, limit=10)

    # The other address keeps opening connections at the cap, each sending
    # a tiny message and staying open.
    churning = [True]
    opened = [0]

    def churn():
        held = others
        while churning[0]:
            try:
                s = dial("127.0.0.3", port, 10)
                held.append(s)
                exchange(port, tiny(b"C-%d" % opened[0]), sock=s, limit=10)
                opened[0] += 1
            except OSError:
                pass
            # Those the target closed give their descriptors back here too.
            while len(held) > 1100:
                held.pop(0).close()

    churner = threading.Thread(target=churn)
    churner.start()
    time.sleep(1)
    for name, size, count in (("3 KB", 3000, 20), ("100 KB", 100 * 1000, 10), ("10 MB", 10 * 1000 * 1000, 5)):
        waits = [exchange(port, sized(b"FRESH-%d" % i, size), limit=30, source="127.0.0.4", rate=10 * 1000 * 1000)
                 for i in range(count)]
        result["third address, fresh connections, %s at 10 MB/s" % name] = tally(waits)
    churning[0] = False
    churner.join()
    result["churned connections"] = opened[0]
    result["hospital link at the end"] = exchange(port, tiny(b"H-3"), sock=hospital, limit=10)
    for s in others:
        s.close()
    hospital.close()
    return result


def trickle(port):
    result = {}
    working = dial("127.0.0.5", port)
    exchange(port, tiny(b"W-1"), sock=working)
    own = dial("127.0.0.6", port)
    exchange(port, tiny(b"OWN-1"), sock=own)
    attackers = []
    senders = []

    def hold_frame(s, i):
        # A target short of room stops reading: what it leaves unread stays
        # in the socket.
        s.settimeout(10)
        try:
            s.sendall(VT + message(b"ORU^R01", b"T-%d-HOLD" % i, b"OBX|1|ST|X||") + b"t" * 1200 * 1000)
        except OSError:
            pass

    for i in range(200):
        s = dial("127.0.0.6", port)
        attackers.append(s)
        if exchange(port, tiny(b"T-%d" % i), sock=s) is not None:
            senders.append(threading.Thread(target=hold_frame, args=(s, i)))
            senders[-1].start()
    for t in senders:
        t.join()
    started = time.monotonic()
    trickling = [True]

    def drip():
        while trickling[0]:
            for s in attackers:
                try:
                    if ready(s, write=True):
                        s.send(b"t")
                except OSError:
                    pass
            end = time.monotonic() + 20
            while trickling[0] and time.monotonic() < end:
                time.sleep(0.2)

    dripper = threading.Thread(target=drip)
    dripper.start()
    big = sized(b"BIG", 10 * 1000 * 1000)
    for at in (3, 45):
        time.sleep(max(0, started + at - time.monotonic()))
        # The attackers' own working link first: the others' messages make
        # room that it would find.
        result["at %d s" % at] = {
            "working link, the attackers' address": exchange(port, big, sock=own, limit=30),
            "new connection, another address": exchange(port, big, limit=30, source="127.0.0.7"),
            "working link, another address": exchange(port, big, sock=working, limit=30),
            "attackers still connected": sum(not closed(s) for s in attackers),
        }
    trickling[0] = False
    dripper.join()
    for s in attackers + [working, own]:
        s.close()
    return result


def answers(pid, port):
    result = {}
    # A component separator of its own ('!'), so that the id's '^' are plain
    # bytes, which the answer's default delimiters escape as \S\; and 8859/1
    # bytes, which the answer carries as two bytes each of UTF-8.
    ids = {
        "escaped id": (b"MSH|!~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ORU!R01|", b"^" * (114 << 20),
                       b"|P|2.5\rOBX|1|ST|X||Y"),
        "8859/1 id": (b"MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ORU^R01|", b"\xe9" * (114 << 20),
                      b"|P|2.5||||||8859/1\rOBX|1|ST|X||Y"),
    }
    for name, (head, mid, tail) in ids.items():
        bench.reset_peak(pid)
        before = bench.status_kib(pid, "VmRSS") // 1024
        held = []
        for i in range(2):
            s = dial("127.0.0.8", port, rcvbuf=4096)
            held.append(s)
            threading.Thread(target=lambda s=s, i=i: s.sendall(frame(head + b"%d" % i + mid + tail)),
                             daemon=True).start()
        waits = []
        end = time.monotonic() + 20
        while time.monotonic() < end:
            waits.append(exchange(port, sized(b"PROBE-%d" % len(waits), 3000), limit=30, source="127.0.0.9"))
            time.sleep(0.2)
        for s in held:
            s.close()
        # What the target gives back once the attackers are gone.
        time.sleep(5)
        result[name] = dict(tally(waits), **{
            "resident MiB before": before,
            "peak resident MiB": bench.status_kib(pid, "VmHWM") // 1024,
            "resident MiB after": bench.status_kib(pid, "VmRSS") // 1024,
        })
    return result


def slow_readers(pid, port):
    bench.reset_peak(pid)
    readers = []
    for i in range(90):
        s = dial("127.0.0.10", port, rcvbuf=4096)
        readers.append(s)
        threading.Thread(target=lambda s=s, i=i: s.sendall(frame(tiny(b"%d-" % i + b"i" * (3 * 1000 * 1000)))),
                         daemon=True).start()
    reading = [True]

    def read_slowly():
        while reading[0]:
            for s in readers:
                try:
                    if ready(s):
                        s.recv(1)
                except OSError:
                    pass
            time.sleep(1)

    reader = threading.Thread(target=read_slowly)
    reader.start()
    time.sleep(3)
    waits = [exchange(port, sized(b"BIG-%d" % i, 10 * 1000 * 1000), limit=30, source="127.0.0.11") for i in range(5)]
    result = tally(waits)
    result["waits"] = waits
    result["readers still connected"] = sum(not closed(s) for s in readers)
    result["peak resident MiB"] = bench.status_kib(pid, "VmHWM") // 1024
    reading[0] = False
    reader.join()
    for s in readers:
        s.close()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--kelmar", help="path of the kelmar to attack")
    what.add_argument("--varnel", help="path of the varnel to attack (with the platform double behind it)")
    parser.add_argument("--only", choices=["stalled", "unfinished", "flood", "standing", "trickle", "answers",
                                           "slow-readers"])
    args = parser.parse_args()
    # The flood's connections, and the target's, which inherits the limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    scratch = tempfile.mkdtemp(prefix="varnel-attack-")
    procs = []
    target = None
    try:
        listen = bench.free_port()
        err_path = os.path.join(scratch, "target.err")
        if args.kelmar:
            with open(err_path, "wb") as err:
                target = subprocess.Popen([os.path.abspath(args.kelmar), "-address", "127.0.0.1:%d" % listen],
                                          cwd=scratch, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=err)
            ready = b""
        else:
            with open(os.path.join(scratch, "seed.json"), "w") as f:
                json.dump(bench.SEED, f)
            double, double_port = bench.start_line_reader(
                [bench.PYTHON, bench.DOUBLE, "--exit-with-stdin", "--seed", os.path.join(scratch, "seed.json")])
            procs.append(double)
            with open(os.path.join(scratch, "varnel.toml"), "w") as f:
                f.write("[trelvo]\nendpoint = \"http://127.0.0.1:%d/\"\nstate_file = \"state.json\"\n"
                        "polling_enabled = false\n"
                        "[trelvo.accounts.alice]\npassword = \"secret\"\nhl7_facility = \"PRAXIS\"\n"
                        "[mllp.connections.default]\nlisten_address = \"127.0.0.1:%d\"\n" % (double_port, listen))
            with open(err_path, "wb") as err:
                target = subprocess.Popen([os.path.abspath(args.varnel), "run"], cwd=scratch,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            ready = b"listening for incoming MLLP HL7 connections"
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", listen)).close()
                with open(err_path, "rb") as f:
                    if ready in f.read():
                        break
            except OSError:
                pass
            if target.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the target did not start; see %s" % err_path)
            time.sleep(0.05)

        report = {"target": os.path.abspath(args.kelmar or args.varnel)}
        if args.only in (None, "stalled"):
            report["stalled readers"] = stalled(listen)
        if args.only in (None, "unfinished"):
            report["2 x 65 MiB unfinished"] = unfinished(listen, 2, 65)
            report["8 x 127 MiB unfinished"] = unfinished(listen, 8, 127)
        if args.only in (None, "flood"):
            report["flood"] = flood(listen)
        if args.only in (None, "standing"):
            report["standing"] = standing(listen)
        if args.only in (None, "trickle"):
            report["trickle"] = trickle(listen)
        if args.only in (None, "answers"):
            report["answers"] = answers(target.pid, listen)
        if args.only in (None, "slow-readers"):
            report["slow readers"] = slow_readers(target.pid, listen)
        report["running"] = target.poll() is None
        if report["running"]:
            report["peak resident MiB"] = bench.status_kib(target.pid, "VmHWM") // 1024
            report["resident MiB"] = bench.status_kib(target.pid, "VmRSS") // 1024
        print(json.dumps(report, indent=2))
    finally:
        if target is not None and target.poll() is None:
            target.send_signal(signal.SIGTERM)
            try:
                target.wait(10)
            except subprocess.TimeoutExpired:
                target.kill()
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
