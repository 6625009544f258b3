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

Reports every ordinary client's wait for its answer (seconds; null when it
got none) as JSON, and varnel's or kelmar's peak resident size.

  bench/service/attack_probe.py --kelmar build/release/src/kelmar
  bench/service/attack_probe.py --varnel build/release/src/varnel --only flood
"""

import argparse
import json
import os
import resource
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


def exchange(port, m, limit=60.0, sock=None):
    """The wait for the answer to m, on a connection of its own unless one is given; None without one."""
    own = sock is None
    start = time.monotonic()
    try:
        if own:
            sock = socket.create_connection(("127.0.0.1", port), timeout=limit)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--kelmar", help="path of the kelmar to attack")
    what.add_argument("--varnel", help="path of the varnel to attack (with the platform double behind it)")
    parser.add_argument("--only", choices=["stalled", "unfinished", "flood"])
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
