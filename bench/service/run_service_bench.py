#!/usr/bin/python3
"""Service-level measurements of the built varnel, run by hand.

Starts the platform test double with a one-practice seed, the lean
stand-in in front of it (stand_in.py: the measured endpoints answered from
memory, so the platform is not the bottleneck), and varnel pinned to one
core with a configuration whose one account and listener serve them; then
drives the listener over MLLP on loopback:

* adt: ADT A08 patient updates back to back (patient read, merge, upload,
  "AA"), two messages alternating the first name so every one changes the
  patient; after a warm-up, reports varnel's CPU per message, messages per
  second and the p50/p99 round trip.
* mdm: MDM T02 documents of --mdm-mib MiB (random bytes, base64 in OBX-5),
  one at a time; reports per document varnel's CPU, the round trip and the
  peak resident size above the size before the document (VmHWM reset
  through /proc/<pid>/clear_refs), also as a multiple of the document.

varnel's CPU time is read from /proc/<pid>/stat (user + system, all its
threads); it covers everything the service does for the messages: MLLP,
parse, logging (standard error into a file), platform requests and the
answer. Needs /usr/bin/python3 with python3-cryptography (for the double)
and taskset.

  bench/service/run_service_bench.py --varnel build/release/src/varnel
  bench/service/run_service_bench.py --only mdm --mdm-count 3
"""

import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DOUBLE = os.path.join(ROOT, "tests", "platform", "platform_double.py")
STAND_IN = os.path.join(HERE, "stand_in.py")
PYTHON = "/usr/bin/python3"
TICKS = os.sysconf("SC_CLK_TCK")

SEED = {
    "practices": [{
        "id": "4711", "uri": "practices/acme-4711",
        "patients": [{"ref": "jane", "id": "3001", "xref": "12345", "lsn": 0,
                      "identifiers": [{"system": "urn:oid:1.2.276.0.76.3.1.123.2", "value": "12345"}],
                      "attributes": {"last_name": "Doe", "first_name": "Jane", "email": "jane@example.org",
                                     "city": "Berlin"}}],
        "events": [], "audits": []}],
    "accounts": [{"user": "alice", "password": "secret", "practice": "4711"}],
}

# The answers that the measured roads ask for again and again: the patient
# lookups and the patient upload. Everything else goes to the double.
REPLAY = (r"^(GET \S*/patients/by_(identifier|xref)|GET \S*/patients/\d+\.json|POST \S*/patients/bulk\.json"
          r"|POST \S*/encounter_associations)")

VT, FS, CR = b"\x0b", b"\x1c", b"\r"


def start_line_reader(cmd, cwd=None, cores=None):
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline().decode().strip()
    if not line.startswith("port "):
        p.kill()
        raise SystemExit("%s did not start: %r" % (cmd, line))
    return p, int(line.split()[1])


def stop(process):
    """Ends a child (SIGTERM, then SIGKILL after 10 s) unless it has ended."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()


def leave(scratch, keep):
    """Removes the scratch folder, or names it when it is to be kept."""
    if keep:
        print("scratch folder: %s" % scratch, file=sys.stderr)
    else:
        shutil.rmtree(scratch, ignore_errors=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


class Peer:
    """One MLLP connection to varnel; frames are written and read here."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def exchange(self, message):
        self.sock.sendall(VT + message + FS + CR)
        while True:
            end = self.buf.find(FS + CR)
            if end >= 0:
                frame, self.buf = self.buf[:end], self.buf[end + 2:]
                return frame.lstrip(VT)
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise SystemExit("varnel closed the connection")
            self.buf += chunk

    def close(self):
        self.sock.close()


def ack_code(answer):
    for seg in answer.split(CR):
        if seg.startswith(b"MSA|"):
            return seg.split(b"|")[1].decode()
    return "?"


def adt(message_id, first_name):
    return CR.join([
        b"MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ADT^A08^ADT_A01|" + message_id + b"|P|2.5",
        b"EVN|A08|20240305091500",
        b"PID|1||12345^^^HOSP^PI||Doe^" + first_name + b"||19800101|F|||Hauptstr. 1^^Berlin^^10115^DE",
        b"PV1|1|O|||||||||||||||||V-1",
    ])


def mdm(message_id, document):
    return CR.join([
        b"MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||MDM^T02^MDM_T02|" + message_id + b"|P|2.5",
        b"EVN|T02|20240305091500",
        b"PID|1||12345^^^HOSP^PI||Doe^Jane||19800101|F",
        b"TXA|1|CN|AP|20240305||20240305091500||||||DOC-" + message_id + b"||||report.pdf|||||||||Report",
        b"OBX|1|ED|||^application^pdf^Base64^" + base64.b64encode(document) + b"||||||F",
    ])


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[i]


def run_adt(pid, port, count, warmup):
    peer = Peer(port)
    names = (b"Janet", b"Jana")
    for i in range(warmup):
        code = ack_code(peer.exchange(adt(b"W%d" % i, names[i % 2])))
        if code != "AA":
            raise SystemExit("warm-up message %d answered %s" % (i, code))
    latencies = []
    cpu0, t0 = cpu_seconds(pid), time.perf_counter()
    for i in range(count):
        m = adt(b"A%d" % i, names[i % 2])
        s = time.perf_counter()
        code = ack_code(peer.exchange(m))
        latencies.append(time.perf_counter() - s)
        if code != "AA":
            raise SystemExit("message %d answered %s" % (i, code))
    wall, cpu = time.perf_counter() - t0, cpu_seconds(pid) - cpu0
    peer.close()
    latencies.sort()
    return {"messages": count, "cpu_ms_per_message": 1000 * cpu / count, "messages_per_second": count / wall,
            "p50_ms": 1000 * percentile(latencies, 50), "p99_ms": 1000 * percentile(latencies, 99),
            "vmhwm_mib": status_kib(pid, "VmHWM") / 1024}


def run_mdm(pid, port, mib, count):
    rng = random.Random(37)
    document = rng.randbytes(mib << 20)
    peer = Peer(port)
    # One small document first: the first upload signs nothing in, but it
    # fills the stand-in's answers and the service's pools.
    code = ack_code(peer.exchange(mdm(b"MW", document[:4096])))
    if code != "AA":
        raise SystemExit("warm-up document answered %s" % code)
    results = []
    for i in range(count):
        message = mdm(b"M%d" % i, document)
        idle = status_kib(pid, "VmRSS")
        reset_peak(pid)
        cpu0, t0 = cpu_seconds(pid), time.perf_counter()
        code = ack_code(peer.exchange(message))
        wall, cpu = time.perf_counter() - t0, cpu_seconds(pid) - cpu0
        if code != "AA":
            raise SystemExit("document %d answered %s" % (i, code))
        peak = status_kib(pid, "VmHWM")
        results.append({"cpu_s": cpu, "round_trip_s": wall, "idle_mib": idle / 1024,
                        "peak_above_idle_mib": (peak - idle) / 1024,
                        "peak_per_document": (peak - idle) / 1024 / mib})
        del message
    peer.close()
    return {"document_mib": mib, "message_mib": round((len(document) + 2) // 3 * 4 / (1 << 20), 1),
            "runs": results}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--varnel", default=os.path.join(ROOT, "build", "release", "src", "varnel"))
    parser.add_argument("--core", default="5", help="the core varnel is pinned to (default 5)")
    parser.add_argument("--others", default="6,7", help="cores of the double, the stand-in and this driver")
    parser.add_argument("--only", choices=["adt", "mdm"], help="run one road only")
    parser.add_argument("--adt-count", type=int, default=3000)
    parser.add_argument("--adt-warmup", type=int, default=300)
    parser.add_argument("--mdm-mib", type=int, default=50)
    parser.add_argument("--mdm-count", type=int, default=2)
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (configuration and logs)")
    parser.add_argument("--perf", metavar="FILE", help="record varnel's measured phases with perf record -g into FILE")
    args = parser.parse_args()

    os.sched_setaffinity(0, {int(c) for c in args.others.split(",")})
    scratch = tempfile.mkdtemp(prefix="varnel-bench-")
    procs = []
    varnel = None
    try:
        with open(os.path.join(scratch, "seed.json"), "w") as f:
            json.dump(SEED, f)
        double, double_port = start_line_reader(
            [PYTHON, DOUBLE, "--exit-with-stdin", "--seed", os.path.join(scratch, "seed.json")], cores=args.others)
        procs.append(double)
        stand_in, port = start_line_reader(
            [PYTHON, STAND_IN, "--backend", "http://127.0.0.1:%d/" % double_port, "--replay", REPLAY],
            cores=args.others)
        procs.append(stand_in)

        listen = free_port()
        with open(os.path.join(scratch, "varnel.toml"), "w") as f:
            f.write("[trelvo]\nendpoint = \"http://127.0.0.1:%d/\"\nstate_file = \"state.json\"\n"
                    "polling_enabled = false\n"
                    "[trelvo.accounts.alice]\npassword = \"secret\"\nhl7_facility = \"PRAXIS\"\n"
                    "[mllp.connections.default]\nlisten_address = \"127.0.0.1:%d\"\n" % (port, listen))
        err_path = os.path.join(scratch, "varnel.err")
        with open(err_path, "wb") as err:
            varnel = subprocess.Popen(["taskset", "-c", args.core, os.path.abspath(args.varnel), "run"], cwd=scratch,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 60
        while True:
            with open(err_path, "rb") as f:
                if b"listening for incoming MLLP HL7 connections" in f.read():
                    break
            if varnel.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("varnel did not start; see %s" % err_path)
            time.sleep(0.05)

        report = {"varnel": os.path.abspath(args.varnel), "core": args.core}
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-p", str(varnel.pid), "-o", args.perf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.insert(0, perf)
            time.sleep(1)  # perf attaches on its own; nothing to wait on but its start
        if args.only in (None, "adt"):
            report["adt_a08"] = run_adt(varnel.pid, listen, args.adt_count, args.adt_warmup)
        if args.only in (None, "mdm"):
            report["mdm_t02"] = run_mdm(varnel.pid, listen, args.mdm_mib, args.mdm_count)
        print(json.dumps(report, indent=2))
    finally:
        if procs and procs[0].args[0] == "perf":
            procs[0].send_signal(signal.SIGINT)
            procs.pop(0).wait(60)
        for p in [varnel] + list(reversed(procs)):
            stop(p)
        leave(scratch, args.keep)


if __name__ == "__main__":
    main()
