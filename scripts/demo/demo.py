#!/usr/bin/python3
"""The main job of the README, without the set-up: varnel between a hospital
system and the platform, all on this machine.

It starts the platform test double with the practice of
tests/platform/demo_seed.json, kelmar as the hospital system's MLLP
listener and varnel in a temporary working folder; sends the hospital's ADT
A08 and SIU S12 of this folder with dovrin; and shows varnel's log, each
message with varnel's acknowledgement, what the platform now holds
(decrypted by the double), the messages that the platform's changes
produced at kelmar and the state file's indexes. Every process it started is
stopped when it ends, also when interrupted.

    demo.py [--bin DIR]     DIR holds varnel, kelmar and dovrin

It exits 0 when the patient change reached the platform and at least one
SIU reached kelmar, 1 otherwise.
"""

import argparse
import ctypes
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DOUBLE = os.path.join(ROOT, "tests", "platform", "platform_double.py")
SEED = os.path.join(ROOT, "tests", "platform", "demo_seed.json")
ADT = os.path.join(HERE, "adt_a08.hl7")
SIU = os.path.join(HERE, "siu_s12.hl7")

USER, PASSWORD = "demo@praxis-am-see.example", "demo-password"
PATIENT_XREF = "PAT-1001"     # the patient of both sample messages
APPOINTMENT_XREF = "KIS-APT-7781"  # the SIU's appointment
NEW_PHONE = "+49 7531 987654"  # what the ADT A08 changes
LIMIT = 60.0                   # seconds to wait for any one condition

CONFIG = """\
# The demo's configuration: one platform account, one MLLP connection.
[trelvo]
username = "{user}"
password = "{password}"
endpoint = "{endpoint}"
state_file = "varnel-state.json"
log_file = "varnel.log"
polling_interval_seconds = 1

[mllp.connections.default]
listen_address = "127.0.0.1:0"
peer_address = "{peer}"
receiving_application = "KIS"
receiving_facility = "KLINIKUM-NORD"
"""


class Stop(Exception):
    """A signal asked the demo to end."""


class Failed(Exception):
    """The demo could not show what it is for."""


def _on_signal(signum, frame):
    # Once: a second Ctrl-C must not cut the clean-up short.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    raise Stop(signal.Signals(signum).name)


def _die_with_parent():
    # A child that outlives a killed demo would hold its port and folder.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Demo:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.work = tempfile.mkdtemp(prefix="varnel-demo-")
        self.procs = []  # (name, Popen), in start order
        self.control = None

    # -- processes ---------------------------------------------------------

    def start(self, name, args, **kw):
        try:
            p = subprocess.Popen(args, start_new_session=True, preexec_fn=_die_with_parent, **kw)
        finally:
            for f in kw.values():
                if hasattr(f, "close"):
                    f.close()  # the child has its own copy
        self.procs.append((name, p))
        return p

    def stop_all(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if p.stdin:
                p.stdin.close()
            if p.stdout:
                p.stdout.close()
        self.procs = []
        shutil.rmtree(self.work, ignore_errors=True)

    def alive(self, name):
        for n, p in self.procs:
            if n == name and p.poll() is not None:
                raise Failed("%s ended with exit status %d%s" % (name, p.returncode, self.tail(name)))

    def tail(self, name):
        path = os.path.join(self.work, name + ".err")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return ":\n" + "".join(f.readlines()[-15:])

    def wait_for(self, what, check, names=()):
        """Polls check() until it gives something true, at most LIMIT seconds."""
        deadline = time.monotonic() + LIMIT
        while True:
            got = check()
            if got:
                return got
            for n in names:
                self.alive(n)
            if time.monotonic() > deadline:
                raise Failed("gave up waiting for " + what)
            time.sleep(0.05)

    def read(self, name):
        path = os.path.join(self.work, name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # -- the platform double's control interface ---------------------------

    def records(self, kind):
        with urllib.request.urlopen(self.control + "/_test/records/" + kind, timeout=10) as r:
            return json.load(r)[kind]

    # -- the steps ---------------------------------------------------------

    def start_platform(self):
        p = self.start("platform", ["/usr/bin/python3", DOUBLE, "--seed", SEED, "--exit-with-stdin"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=open(os.path.join(self.work, "platform.err"), "wb"))
        ready, _, _ = select.select([p.stdout], [], [], LIMIT)
        line = p.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("port "):
            p.wait()
            raise Failed("the platform test double did not start" + self.tail("platform"))
        self.control = "http://127.0.0.1:%s" % line.split()[1]
        return self.control + "/"

    def start_kelmar(self):
        out = os.path.join(self.work, "kelmar.out")
        self.start("kelmar", [os.path.join(self.bin, "kelmar"), "-address", "127.0.0.1:0"],
                   stdout=open(out, "wb"), stderr=open(os.path.join(self.work, "kelmar.err"), "wb"))
        return self.wait_for("kelmar to listen",
                             lambda: _first(r'^listening on "(.*)"$', self.read("kelmar.out")), ["kelmar"])

    def start_varnel(self, endpoint, peer):
        path = os.path.join(self.work, "varnel.toml")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(user=USER, password=PASSWORD, endpoint=endpoint, peer=peer))
        self.start("varnel", [os.path.join(self.bin, "varnel"), "run", "-workingDirectory", self.work],
                   stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "varnel.out"), "wb"),
                   stderr=open(os.path.join(self.work, "varnel.err"), "wb"))
        return self.wait_for(
            "varnel to listen",
            lambda: _first(r'listening for incoming MLLP HL7 connections.*\baddr=("?)([^" ]+)\1', self.read("varnel.err"),
                           group=2),
            ["varnel"])

    def send(self, address, path):
        r = subprocess.run([os.path.join(self.bin, "dovrin"), "-address", address, path],
                           capture_output=True, timeout=LIMIT)
        if r.returncode != 0:
            raise Failed("dovrin could not send %s: %s" % (os.path.basename(path), r.stderr.decode(errors="replace")))
        return r.stdout.decode("utf-8", errors="replace")

    def state(self):
        text = self.read("varnel-state.json")
        try:
            return json.loads(text) if text else None
        except ValueError:
            return None  # being replaced


def _first(pattern, text, group=1):
    m = re.search(pattern, text, re.M)
    return m.group(group) if m else None


def _messages(text):
    """kelmar's output: the messages, each ending in an empty line."""
    text = re.sub(r'^listening on ".*"\n', "", text, count=1)
    return [m.strip("\n") for m in text.split("\n\n") if m.strip()]


def _type(message):
    msh = message.split("\n", 1)[0].split("|")
    return msh[8] if len(msh) > 8 else "?"


def _indexes(state):
    """The feed positions of the state file: name -> value, whatever its nesting."""
    out = {}

    def walk(prefix, v):
        if isinstance(v, dict):
            for k, x in v.items():
                walk(prefix + "." + k if prefix else k, x)
        elif not re.search(r"token|password|secret", prefix, re.I):
            out[prefix] = v
    walk("", state)
    return out


def heading(text):
    print("\n=== " + text + " " + "=" * max(3, 74 - len(text)), flush=True)


def show(text, indent="    "):
    for line in text.rstrip("\n").split("\n"):
        print(indent + line)
    sys.stdout.flush()


def _records_of(log):
    """varnel's text log cut into records: the first line of each (the rest
    of a record is the message it carries, shown on its own elsewhere)."""
    return [line for line in log.split("\n") if re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z]{3} ", line)]


def _show_log(text):
    show("\n".join(_records_of(text)) or "(nothing)")


def _caught_up(demo):
    """Every change the platform holds has gone out once both feed indexes of
    the state file have passed it (varnel's own uploads included)."""
    audits = max(int(a["id"]) for a in demo.records("audits"))
    lsn = max(int(p.get("lsn") or 0) for p in demo.records("patients"))
    feeds = ((demo.state() or {}).get("data") or {}).get("default") or {}
    try:
        return int(feeds.get("audit", 0)) >= audits and int(feeds.get("patients", 0)) >= lsn
    except ValueError:
        return False


def _sent_to_kelmar(demo):
    """Waits until varnel's feeds have caught up with the platform and kelmar
    has printed every message whose answer varnel logged (kelmar prints a
    message after answering it); gives kelmar's messages."""
    demo.wait_for("varnel to send the platform's changes", lambda: _caught_up(demo), ["varnel", "kelmar"])
    answered = len(re.findall(r" received reply reply=", demo.read("varnel.err")))
    return demo.wait_for("kelmar to print the %d messages it answered" % answered,
                         lambda: [m for m in [_messages(demo.read("kelmar.out"))] if len(m) >= answered],
                         ["kelmar"])[0]


def _show_messages(messages):
    for m in messages:
        show(m)
        print()


def run(demo):
    endpoint = demo.start_platform()
    heading("the platform test double")
    show("serves %s with practice 4711 (2 patients, 3 appointments, 5 audits of the last 24 hours)" % endpoint)

    peer = demo.start_kelmar()
    heading("kelmar, the hospital system's MLLP listener")
    show("listens on " + peer)

    listen = demo.start_varnel(endpoint, peer)
    heading("varnel run, in " + demo.work)
    show(demo.read("varnel.toml"))
    log = demo.read("varnel.err")
    logged = log.index("\n", log.index("listening for incoming MLLP HL7 connections")) + 1
    heading("varnel's log until it listens")
    _show_log(log[:logged])

    # The outgoing road: the platform's changes of the last 24 hours.
    before = _sent_to_kelmar(demo)
    heading("varnel's log: the first poll of the platform's feeds")
    log = demo.read("varnel.err")
    _show_log(log[logged:])
    logged = len(log)
    heading("what the platform's changes produced at kelmar: %d SIU, %d ADT"
            % tuple(len([m for m in before if _type(m).startswith(t)]) for t in ("SIU", "ADT")))
    _show_messages(before)

    # The incoming road: the hospital's messages.
    changed = False
    for path, kind in ((ADT, "patient"), (SIU, "appointment")):
        heading("dovrin sends %s to varnel at %s" % (os.path.relpath(path, ROOT), listen))
        message, _, answer = demo.send(listen, path).strip("\n").partition("\n\n")
        show("the message:")
        show(message, "      ")
        show("varnel's acknowledgement:")
        show(answer, "      ")
        if not re.search(r"^MSA\|AA\|", answer, re.M):
            raise Failed("varnel did not accept %s" % os.path.basename(path))
        log = demo.read("varnel.err")
        heading("varnel's log meanwhile")
        _show_log(log[logged:])
        logged = len(log)
        heading("what the platform now holds for that %s (decrypted by the double)" % kind)
        if kind == "patient":
            held = [p for p in demo.records("patients") if p.get("xref") == PATIENT_XREF]
            changed = any((p.get("attributes") or {}).get("phone") == NEW_PHONE for p in held)
            show(json.dumps([{k: p.get(k) for k in ("id", "xref", "lsn", "attributes")} for p in held],
                            indent=2, ensure_ascii=False))
        else:
            held = [e for e in demo.records("events") if e.get("xref") == APPOINTMENT_XREF]
            for e in held:
                e["attendant"] = {k: e["attendant"].get(k) for k in ("id", "xref", "attributes")}
            show(json.dumps([{k: e.get(k) for k in ("id", "xref", "name", "starts_at", "ends_at", "blocks", "attendant")
                              if k in e} for e in held], indent=2, ensure_ascii=False))
    if not changed:
        raise Failed("the ADT's patient change did not reach the platform")

    # The platform announces the uploads in its feeds too; varnel sends on
    # what the hospital system does not know yet.
    after = _sent_to_kelmar(demo)[len(before):]
    heading("varnel's log: the next polls")
    _show_log(demo.read("varnel.err")[logged:])
    heading("what the uploads produced at kelmar: %d message(s)" % len(after))
    _show_messages(after)

    heading("the state file's indexes (varnel-state.json)")
    for k, v in sorted(_indexes(demo.state() or {}).items()):
        print("    %s = %s" % (k, json.dumps(v)))

    sius = [m for m in before + after if _type(m).startswith("SIU")]
    if not sius:
        raise Failed("no SIU reached kelmar")
    heading("done: the patient change reached the platform, %d SIU reached kelmar" % len(sius))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "src"),
                        help="folder with varnel, kelmar and dovrin (default build/release/src)")
    args = parser.parse_args(argv)
    for name in ("varnel", "kelmar", "dovrin"):
        if not os.access(os.path.join(args.bin, name), os.X_OK):
            print("demo: %s not found in %s: build it first" % (name, args.bin), file=sys.stderr)
            return 1
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _on_signal)
    demo = Demo(os.path.abspath(args.bin))
    try:
        run(demo)
        return 0
    except Failed as e:
        log = demo.read("varnel.err")
        if log:
            print("\n=== the end of varnel's log\n" + "\n".join(log.rstrip("\n").split("\n")[-40:]), file=sys.stderr)
        print("demo: %s" % e, file=sys.stderr)
        return 1
    except Stop as e:
        print("demo: stopped by %s" % e, file=sys.stderr)
        return 130
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        demo.stop_all()


if __name__ == "__main__":
    sys.exit(main())
