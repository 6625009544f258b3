#!/usr/bin/python3
"""A lean stand-in of the platform for the service benchmark.

The platform test double (tests/platform/platform_double.py) decrypts and
records everything it is sent, which makes it far slower than the service
it talks to. This stand-in sits in front of it: the sign-in, the keys and
every request it has not seen go through to the double, while the few
endpoints of the measured roads are answered from memory:

* the answer to a request matching --replay (method and path, query
  included) is fetched from the double once and then repeated;
* file chunks, files and medical-record entries are taken without being
  read (their bodies are large and the double would decrypt them) and
  answered with ids of their own.

One thread per connection, keep-alive, HTTP/1.1 with Content-Length bodies
only (what the service sends). Prints "port N" on its first line, then
serves until SIGTERM. Loopback only.
"""

import argparse
import http.client
import re
import signal
import socket
import sys
import threading
from urllib.parse import urlsplit

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "te", "trailer", "upgrade"}


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.next_id = 9000000
        self.forwarded = 0
        self.replayed = 0
        self.taken = 0
        self.body_bytes = 0

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return self.next_id


def local_answer(method, path, counts):
    """The stand-in's own answer to the upload endpoints, or None."""
    if method != "POST":
        return None
    if path.endswith("/api/files/v1/chunk.json"):
        return 200, b'{"id":"%d"}' % counts.new_id()
    if path.endswith("/api/files/v1/file.json"):
        return 200, b'{"id":%d}' % counts.new_id()
    if re.search(r"/patients/[^/]+/medical_record/entries\.json$", path):
        return 201, b"{}"
    return None


def read_request(rfile):
    line = rfile.readline(65537)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3:
        raise ValueError("bad request line")
    method, target, _ = parts
    headers = []
    length = 0
    while True:
        h = rfile.readline(65537)
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.decode("latin-1").partition(":")
        name, value = name.strip(), value.strip()
        headers.append((name, value))
        if name.lower() == "content-length":
            length = int(value)
        elif name.lower() == "transfer-encoding":
            raise ValueError("chunked request bodies are not taken")
    body = rfile.read(length) if length else b""
    return method, target, headers, body


def write_answer(sock, status, reason, headers, body):
    head = ["HTTP/1.1 %d %s" % (status, reason)]
    for name, value in headers:
        head.append("%s: %s" % (name, value))
    head.append("Content-Length: %d" % len(body))
    head.append("")
    head.append("")
    sock.sendall("\r\n".join(head).encode("latin-1") + body)


class Backend:
    def __init__(self, base):
        u = urlsplit(base)
        self.host, self.port = u.hostname, u.port
        self.conn = None

    def forward(self, method, target, headers, body):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
            try:
                self.conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
                for name, value in headers:
                    if name.lower() not in HOP_BY_HOP:
                        self.conn.putheader(name, value)
                self.conn.putheader("Content-Length", str(len(body)))
                self.conn.endheaders(body)
                r = self.conn.getresponse()
                data = r.read()
                kept = [(k, v) for k, v in r.getheaders() if k.lower() not in HOP_BY_HOP]
                return r.status, r.reason, kept, data
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        raise AssertionError("unreachable")


def serve_connection(sock, backend_base, replay, cache, cache_lock, counts):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rfile = sock.makefile("rb", buffering=1 << 16)
    backend = Backend(backend_base)
    try:
        while True:
            req = read_request(rfile)
            if req is None:
                return
            method, target, headers, body = req
            path = target.split("?", 1)[0]
            mine = local_answer(method, path, counts)
            if mine is not None:
                with counts.lock:
                    counts.taken += 1
                    counts.body_bytes += len(body)
                status, payload = mine
                write_answer(sock, status, "OK" if status == 200 else "Created",
                             [("Content-Type", "application/json; charset=utf-8")], payload)
                continue
            key = method + " " + target
            if replay is not None and replay.search(key):
                with cache_lock:
                    hit = cache.get(key)
                if hit is not None:
                    with counts.lock:
                        counts.replayed += 1
                    write_answer(sock, *hit)
                    continue
                answer = backend.forward(method, target, headers, body)
                if 200 <= answer[0] < 300:
                    # Cookies are the double's business; a repeated answer
                    # sets none.
                    kept = [(k, v) for k, v in answer[2] if k.lower() != "set-cookie"]
                    with cache_lock:
                        cache[key] = (answer[0], answer[1], kept, answer[3])
            else:
                answer = backend.forward(method, target, headers, body)
            with counts.lock:
                counts.forwarded += 1
            write_answer(sock, *answer)
    except (OSError, ValueError):
        return
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--backend", required=True, help="base URL of the platform double")
    parser.add_argument("--replay", default="", help="regular expression over 'METHOD target' of answers to repeat")
    args = parser.parse_args(argv)

    replay = re.compile(args.replay) if args.replay else None
    cache, cache_lock, counts = {}, threading.Lock(), Counts()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)

    def stop(signum, frame):
        sys.stderr.write("stand-in: forwarded %d, replayed %d, taken %d (%d body bytes)\n"
                         % (counts.forwarded, counts.replayed, counts.taken, counts.body_bytes))
        sys.stderr.flush()
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, args.backend, replay, cache, cache_lock, counts),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
