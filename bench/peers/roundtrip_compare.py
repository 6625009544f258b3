#!/usr/bin/python3
"""Acknowledged round trips per second over one MLLP connection on loopback:
kelmar of each build given, and npm's simple-hl7 3.3.0 listener, measured
in one run with the same small C client (roundtrip_client.c, ~1 KB ADT A08
messages one after the other, each waiting for its acknowledgement).
Prints the best of the rounds for each listener and the ratio to
simple-hl7; the first line, "floor", is a C server that only answers each
frame with a fixed acknowledgement (echo_server.c): what the machine's
loopback round trip allows. kelmar's printed messages go to a file.

Usage: bench/peers/roundtrip_compare.py BUILD [BUILD...]
  BUILD: a Release build folder with src/kelmar.
Needs cc, node and npm; simple-hl7 is installed into $PEERS_DIR (default
/tmp/varnel-bench-peers) on first use.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

ROUNDS = 5
COUNT = 20000

here = os.path.dirname(os.path.abspath(__file__))
peers = os.environ.get("PEERS_DIR", "/tmp/varnel-bench-peers")
builds = [os.path.abspath(b) for b in sys.argv[1:]]
if not builds:
    sys.exit(f"usage: {sys.argv[0]} BUILD [BUILD...]")
if not os.path.isdir(os.path.join(peers, "node_modules", "simple-hl7")):
    subprocess.run(["npm", "install", "--silent", "--no-audit", "--no-fund", "--prefix", peers,
                    "simple-hl7@3.3.0"], check=True, stdout=sys.stderr)

with tempfile.TemporaryDirectory() as work:
    client = os.path.join(work, "roundtrip_client")
    echo = os.path.join(work, "echo_server")
    for program in (client, echo):
        subprocess.run(["cc", "-O2", "-o", program, os.path.join(here, os.path.basename(program) + ".c")],
                       check=True)

    def start_kelmar(i, build):
        out_path = os.path.join(work, f"kelmar{i}.out")
        with open(out_path, "wb") as out:
            p = subprocess.Popen([os.path.join(build, "src", "kelmar"), "-address", "127.0.0.1:0"],
                                 stdout=out, stderr=subprocess.DEVNULL, cwd=work)
        for _ in range(1000):
            m = re.match(r'listening on "(.*):(\d+)"', open(out_path).readline())
            if m:
                return p, m.group(2)
            time.sleep(0.01)
        sys.exit(f"{build}: kelmar did not start")

    def start_peer():
        env = dict(os.environ, NODE_PATH=os.path.join(peers, "node_modules"))
        p = subprocess.Popen(["node", os.path.join(here, "simple_hl7_server.js")], stdout=subprocess.PIPE,
                             env=env)
        m = re.match(r"port (\d+)", p.stdout.readline().decode())
        return p, m.group(1)

    def floor():
        p = subprocess.Popen([echo], stdout=subprocess.PIPE)
        port = re.match(r"port (\d+)", p.stdout.readline().decode()).group(1)
        out = subprocess.run([client, "127.0.0.1", port, str(COUNT)], check=True, capture_output=True)
        p.wait()
        return float(out.stdout)

    servers = [(f"kelmar build{i + 1}", start_kelmar(i, b)) for i, b in enumerate(builds)]
    servers.append(("simple-hl7", start_peer()))
    best = {name: 0.0 for name, _ in servers}
    best_floor = 0.0
    try:
        for _ in range(ROUNDS):
            best_floor = max(best_floor, floor())
            for name, (_, port) in servers:
                out = subprocess.run([client, "127.0.0.1", port, str(COUNT)], check=True, capture_output=True)
                best[name] = max(best[name], float(out.stdout))
    finally:
        for _, (p, _) in servers:
            p.kill()
            p.wait()

for i, b in enumerate(builds):
    print(f"build{i + 1} {b}")
peer = best["simple-hl7"]
print(f"{'floor':<16}{best_floor:>10.0f}/s{best_floor / peer:>8.2f}")
for name, rate in best.items():
    print(f"{name:<16}{rate:>10.0f}/s{rate / peer:>8.2f}")
