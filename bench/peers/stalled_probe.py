#!/usr/bin/python3
"""How long clients that stop reading their acknowledgements hold up the
others: starts kelmar of a build, opens three connections that send small
messages without end and never read, and meanwhile lets one ordinary client
send one message after the other. Reports, once kelmar has closed all three
(or the limit has passed), how often and how long the ordinary client waited
more than 100 ms for an acknowledgement, and the sum of those waits.

Usage: bench/peers/stalled_probe.py BUILD [LIMIT_SECONDS]
  BUILD: a build folder with src/kelmar; LIMIT_SECONDS: 300 by default.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

STALLED = 3
SLOW = 0.1

build = os.path.abspath(sys.argv[1])
limit = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0


def frame(i, prefix):
    return (b"\x0bMSH|^~\\&|S|F|R|F|20240101||ADT^A08|" + prefix + str(i).encode() +
            b"|P|2.5\rPID|1||" + str(i).encode() + b"\r\x1c\r")


with tempfile.TemporaryDirectory() as work:
    out_path = os.path.join(work, "kelmar.out")
    with open(out_path, "wb") as out:
        kelmar = subprocess.Popen([os.path.join(build, "src", "kelmar"), "-address", "127.0.0.1:0"],
                                  stdout=out, stderr=subprocess.DEVNULL, cwd=work)
    try:
        port = None
        for _ in range(1000):
            m = re.match(r'listening on "(.*):(\d+)"', open(out_path).readline())
            if m:
                port = int(m.group(2))
                break
            time.sleep(0.01)
        closed = []
        lock = threading.Lock()

        def stall(n):
            s = socket.create_connection(("127.0.0.1", port))
            batch = b"".join(frame(i, b"S%d-" % n) for i in range(1000))
            try:
                while True:
                    s.sendall(batch)
            except OSError:
                with lock:
                    closed.append(time.monotonic())

        c = socket.create_connection(("127.0.0.1", port))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for n in range(STALLED):
            threading.Thread(target=stall, args=(n,), daemon=True).start()
        start = time.monotonic()
        waits = []
        trips = 0
        i = 0
        while time.monotonic() - start < limit:
            with lock:
                if len(closed) == STALLED:
                    break
            t0 = time.monotonic()
            c.sendall(frame(i, b"OK"))
            got = b""
            while not got.endswith(b"\x1c\r"):
                chunk = c.recv(65536)
                if not chunk:
                    sys.exit("kelmar closed the ordinary client")
                got += chunk
            wait = time.monotonic() - t0
            trips += 1
            if wait > SLOW:
                waits.append(wait)
            i += 1
        elapsed = time.monotonic() - start
    finally:
        kelmar.kill()
        kelmar.wait()

print(f"build {build}")
print(f"stalled connections closed by kelmar: {len(closed)} of {STALLED}, "
      f"after {', '.join(f'{t - start:.1f}' for t in sorted(closed)) or '-'} s")
print(f"ordinary client: {trips} round trips in {elapsed:.1f} s; {len(waits)} waited more than "
      f"{SLOW * 1000:.0f} ms, {sum(waits):.2f} s in total, longest {max(waits, default=0):.2f} s")
