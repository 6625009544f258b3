#!/usr/bin/python3
"""A stand-in for iMedOne's web services in tests (see README.md).

It listens on 127.0.0.1 (port 0 unless --port is given), prints "port N"
with the bound port as the first line of standard output, and then serves:

- the login "<prefix>/API/Authentication.svc/LoginInAppServer", which hands
  out session ids that every other call must carry in the header
  "SecurityID";
- the five operations "<prefix>/PlanningService.svc/CreatePatientAppointment",
  ".../UpdatePatientAppointment", ".../CancelPatientAppointment",
  ".../GetFreeSlots" and "<prefix>/PatientManagementService.svc/RegisterPatient",
  on an in-memory set of appointment types with free slots, patients and
  appointments;
- a control interface under "/_test/": seeding, the request log, scripted
  outcomes for the next requests, and reset.

Any path prefix is accepted, so a test can check from the request log which
exact path the client formed. Standard library only.
"""

import argparse
import json
import os
import re
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOGIN = "LoginInAppServer"
ROUTES = [
    ("/API/Authentication.svc/LoginInAppServer", LOGIN),
    ("/PlanningService.svc/CreatePatientAppointment", "CreatePatientAppointment"),
    ("/PlanningService.svc/UpdatePatientAppointment", "UpdatePatientAppointment"),
    ("/PlanningService.svc/CancelPatientAppointment", "CancelPatientAppointment"),
    ("/PatientManagementService.svc/RegisterPatient", "RegisterPatient"),
    ("/PlanningService.svc/GetFreeSlots", "GetFreeSlots"),
]
OPERATIONS = [name for _, name in ROUTES]

DEFAULT_SESSION_TIMEOUT_MINUTES = 20
FIRST_APPOINTMENT_ID = 5001
FIRST_PATIENT_NUMBER = 100001

EPOCH_MILLI = re.compile(r"[+-]?[0-9]+")
DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")


class BadRequest(Exception):
    """A request body that iMedOne would not accept at all (status 400)."""


def success_outcome():
    return {"OperationOutcomeCode": "Success", "Issues": None}


def issue(code, description, severity=1):
    return [{"Code": code, "Description": description, "Severity": severity}]


def refusal(operation, issues):
    """The reply form of an operation that refuses with these issues."""
    if operation == "RegisterPatient":
        return {"Identifier": "", "IsPatientRegistered": False, "OperationOutCome": {"Issues": issues}}
    outcome = {"OperationOutcomeCode": "Error", "Issues": issues}
    if operation == "GetFreeSlots":
        return {"FreeSlotList": None, "Duration": 0, "OperationOutcome": outcome}
    return {"AppointmentID": 0, "OperationOutcome": outcome}


def need(body, key, kind, required=True):
    """The member of the request body, checked for its JSON type."""
    if key not in body:
        if required:
            raise BadRequest(f"missing member {key}")
        return None
    value = body[key]
    ok = {
        "text": isinstance(value, str),
        "integer": isinstance(value, int) and not isinstance(value, bool),
        "boolean": isinstance(value, bool),
        "object": isinstance(value, dict),
        "epochmilli": isinstance(value, str) and EPOCH_MILLI.fullmatch(value) is not None,
        "date": isinstance(value, str) and DATE.fullmatch(value) is not None,
        "number": isinstance(value, (int, float)) and not isinstance(value, bool),
    }[kind]
    if not ok:
        raise BadRequest(f"member {key} is not a valid {kind}: {json.dumps(value)}")
    return value


class State:
    """Everything the double knows, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.session_timeout = DEFAULT_SESSION_TIMEOUT_MINUTES
        self.users = []  # empty: any credentials are accepted
        self.sessions = {}  # session id -> {"UserName", "HospitalUnit", "expires"}
        self.types = {}  # appointment type -> {"Duration": int, "FreeSlots": set of epoch ms}
        self.patients = []
        self.appointments = {}  # id -> appointment
        self.next_appointment = FIRST_APPOINTMENT_ID
        self.next_patient = FIRST_PATIENT_NUMBER
        self.scripts = []
        self.log = []

    # Scripted outcomes.

    def take_script(self, operation):
        for script in self.scripts:
            if script.get("session_expired") and operation == LOGIN:
                continue
            if script["operation"] in ("*", operation):
                script["count"] -= 1
                if script["count"] <= 0:
                    self.scripts.remove(script)
                return script
        return None

    # Login and sessions.

    def login(self, body):
        user = need(body, "UserName", "text")
        password = need(body, "Password", "text")
        unit = need(body, "HospitalUnit", "text")
        if self.users and not any(
            u.get("UserName") == user
            and u.get("Password") == password
            and u.get("HospitalUnit", unit) == unit
            for u in self.users
        ):
            return 401, {"Message": "invalid user name, password or hospital unit"}
        session_id = secrets.token_hex(16)
        self.sessions[session_id] = {
            "UserName": user,
            "HospitalUnit": unit,
            "expires": time.monotonic() + 60 * self.session_timeout,
        }
        return 200, {"SessionID": session_id, "SessionTimeout": self.session_timeout}

    def session(self, session_id):
        entry = self.sessions.get(session_id or "")
        if entry is None:
            return None
        if entry["expires"] < time.monotonic():
            del self.sessions[session_id]
            return None
        return entry

    # Operations.

    def create(self, body):
        kind = need(body, "AppointmentType", "text", required=False) or ""
        start = int(need(body, "StartDateTime", "epochmilli"))
        duration = need(body, "AppointmentDuration", "integer")
        number = need(body, "PatientNumber", "text")
        need(body, "RequiredDocumentCount", "number", required=False)
        for key in ("ExternalAppointmentID", "ExternalSystemIdentifier", "ExternalSystemInstanceID", "Remarks"):
            need(body, key, "text", required=False)
        if not any(p.get("Identifier") == number for p in self.patients):
            return refusal("CreatePatientAppointment", issue("PATIENTNOTFOUND", "unknown patient number"))
        if kind:
            entry = self.types.get(kind)
            if entry is None:
                return refusal("CreatePatientAppointment", issue("APPOINTMENTTYPENOTFOUND", "unknown appointment type"))
            if start not in entry["FreeSlots"]:
                return refusal(
                    "CreatePatientAppointment",
                    issue("REQUESTEDSLOTNOTAVAILABLE", "the requested slot is not available"),
                )
            entry["FreeSlots"].discard(start)
        appointment_id = self.next_appointment
        self.next_appointment += 1
        self.appointments[appointment_id] = {
            "AppointmentID": appointment_id,
            "AppointmentType": kind,
            "StartDateTime": str(start),
            "AppointmentDuration": duration,
            "PatientNumber": number,
            "ExternalAppointmentID": body.get("ExternalAppointmentID", ""),
            "ExternalSystemIdentifier": body.get("ExternalSystemIdentifier", ""),
            "Remarks": body.get("Remarks", ""),
            "ApptConfirmedByPatient": False,
            "Cancelled": False,
        }
        return {"AppointmentID": appointment_id, "OperationOutcome": success_outcome()}

    def find_appointment(self, body, operation):
        appointment_id = need(body, "AppointmentID", "integer", required=False) or 0
        appointment = self.appointments.get(appointment_id)
        if appointment is None or appointment["Cancelled"]:
            return None, refusal(operation, issue("APPOINTMENTNOTFOUND", "unknown appointment id"))
        return appointment, None

    def update(self, body):
        start = need(body, "StartDateTime", "epochmilli")
        duration = need(body, "AppointmentDuration", "integer")
        need(body, "PatientNumber", "text")
        need(body, "RequiredDocumentCount", "number", required=False)
        confirmed = need(body, "ApptConfirmedByPatient", "boolean")
        for key in ("ExternalSystemIdentifier", "ExternalSystemInstanceID"):
            need(body, key, "text", required=False)
        appointment, refused = self.find_appointment(body, "UpdatePatientAppointment")
        if refused:
            return refused
        appointment["StartDateTime"] = str(int(start))
        appointment["AppointmentDuration"] = duration
        appointment["ApptConfirmedByPatient"] = confirmed
        return {"AppointmentID": appointment["AppointmentID"], "OperationOutcome": success_outcome()}

    def cancel(self, body):
        for key in ("ExternalSystemIdentifier", "ExternalSystemInstanceID"):
            need(body, key, "text", required=False)
        appointment, refused = self.find_appointment(body, "CancelPatientAppointment")
        if refused:
            return refused
        appointment["Cancelled"] = True
        return {"AppointmentID": appointment["AppointmentID"], "OperationOutcome": success_outcome()}

    def register(self, body):
        details = need(body, "PatientDetails", "object")
        system = need(body, "ExternalSystemIdentifier", "text", required=False) or ""
        need(body, "ExternalSystemInstanceID", "text", required=False)
        for key in ("FirstName", "LastName", "Mobile", "Telephone", "Email"):
            need(details, key, "text")
        need(details, "BirthDate", "date")
        gender = need(details, "Gender", "text", required=False)
        if gender is not None and gender not in ("M", "W", "D", "X", "U"):
            raise BadRequest(f"member Gender is not one of M, W, D, X, U: {json.dumps(gender)}")
        number = details.get("Number", "")
        for patient in self.patients:
            if number and patient.get("Number") == number and patient.get("ExternalSystemIdentifier", "") == system:
                return {
                    "Identifier": patient["Identifier"],
                    "IsPatientRegistered": True,
                    "OperationOutCome": {
                        "Issues": issue("ExternalPatientAlreadyExists", "a patient with this external number exists", 2)
                    },
                }
        identifier = str(self.next_patient)
        self.next_patient += 1
        patient = dict(details)
        patient["Identifier"] = identifier
        patient["ExternalSystemIdentifier"] = system
        self.patients.append(patient)
        return {"Identifier": identifier, "IsPatientRegistered": True, "OperationOutCome": {"Issues": None}}

    def free_slots(self, body):
        kind = need(body, "AppointmentType", "text", required=False) or ""
        need(body, "PatientNumber", "text", required=False)
        start = int(need(body, "StartDateTime", "epochmilli"))
        end = int(need(body, "EndDateTime", "epochmilli"))
        need(body, "AppointmentDuration", "integer", required=False)
        need(body, "ExternalSystemIdentifier", "text")
        need(body, "ExternalSystemInstanceID", "text", required=False)
        entry = self.types.get(kind)
        if entry is None:
            return None  # answered 404: iMedOne does not know the type
        slots = sorted(s for s in entry["FreeSlots"] if start <= s < end)
        return {
            "FreeSlotList": [str(s) for s in slots],
            "Duration": entry["Duration"],
            "OperationOutcome": success_outcome(),
        }

    # Seeding.

    def add_type(self, item):
        kind = need(item, "AppointmentType", "text")
        entry = self.types.setdefault(kind, {"Duration": 0, "FreeSlots": set()})
        if "Duration" in item:
            entry["Duration"] = need(item, "Duration", "integer")
        for slot in item.get("FreeSlots") or []:
            if not isinstance(slot, str) or not EPOCH_MILLI.fullmatch(slot):
                raise BadRequest(f"free slot is not a text of epoch milliseconds: {json.dumps(slot)}")
            entry["FreeSlots"].add(int(slot))

    def describe_types(self):
        return [
            {"AppointmentType": k, "Duration": v["Duration"], "FreeSlots": [str(s) for s in sorted(v["FreeSlots"])]}
            for k, v in sorted(self.types.items())
        ]


STATE = State()


def as_list(value):
    return value if isinstance(value, list) else [value]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body leave in one write, without waiting for acknowledgements.
    wbufsize = -1
    disable_nagle_algorithm = True
    server_version = "imedone-double"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.server.verbose:
            sys.stderr.write("imedone-double: " + (format % args) + "\n")

    # Replies.

    def reply(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        elif not isinstance(body, bytes):
            body = json.dumps(body, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return status

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    # Dispatch.

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        raw = self.read_body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_test/"):
            self.control(path[len("/_test/"):], raw)
            return
        operation = next((name for suffix, name in ROUTES if path.endswith(suffix)), None)
        text = raw.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        entry = {
            "method": self.command,
            "path": self.path,
            "operation": operation,
            "headers": {name: value for name, value in self.headers.items()},
            "body": text,
            "json": parsed,
            "status": 0,
        }
        with STATE.lock:
            STATE.log.append(entry)
            status = self.serve(operation, text, parsed)
            entry["status"] = status

    def serve(self, operation, text, body):
        """Answers an iMedOne call; runs under the state's lock."""
        if operation is None:
            return self.reply(404, {"Message": "no such service"})
        if self.command != "POST":
            return self.reply(405, {"Message": "POST only"})
        session_id = self.headers.get("SecurityID")
        if operation != LOGIN and STATE.session(session_id) is None:
            return self.reply(401, {"Message": "session is not valid"})
        script = STATE.take_script(operation)
        if script and script.get("session_expired") and operation != LOGIN:
            # iMedOne ended the session early: this and every later call
            # with it are refused.
            STATE.sessions.pop(session_id, None)
            return self.reply(401, {"Message": "session is not valid"})
        if script:
            return self.scripted(operation, script)
        if not (self.headers.get("Content-Type") or "").startswith("application/json"):
            return self.reply(415, {"Message": "Content-Type must be application/json"})
        if not isinstance(body, dict):
            return self.reply(400, {"Message": "the body is not a JSON object"})
        try:
            if operation == LOGIN:
                status, reply = STATE.login(body)
                return self.reply(status, reply)
            handler = {
                "CreatePatientAppointment": STATE.create,
                "UpdatePatientAppointment": STATE.update,
                "CancelPatientAppointment": STATE.cancel,
                "RegisterPatient": STATE.register,
                "GetFreeSlots": STATE.free_slots,
            }[operation]
            reply = handler(body)
        except BadRequest as e:
            return self.reply(400, {"Message": str(e)})
        if reply is None:
            return self.reply(404, b"")
        return self.reply(200, reply)

    def scripted(self, operation, script):
        status = script.get("status", 200)
        if "redirect" in script:
            return self.reply(script.get("status", 307), b"", headers={"Location": script["redirect"]})
        if "issues" in script:
            reply = refusal(operation, script["issues"])
            reply.update(script.get("extra") or {})
            return self.reply(status, reply)
        if "json" in script:
            return self.reply(status, json.dumps(script["json"], separators=(",", ":")).encode("utf-8"))
        return self.reply(status, script.get("body", ""), content_type="text/plain")

    # The control interface.

    def control(self, name, raw):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            self.reply(400, {"error": "body is not JSON"})
            return
        try:
            with STATE.lock:
                result = self.run_control(name, body)
        except (BadRequest, KeyError, TypeError, ValueError) as e:
            self.reply(400, {"error": str(e)})
            return
        if result is None:
            self.reply(404, {"error": f"no control {name}"})
        else:
            self.reply(200, result)

    def run_control(self, name, body):
        get = self.command == "GET"
        if name == "requests" and get:
            return STATE.log
        if name == "reset" and not get:
            STATE.reset()
            return {}
        if name == "config" and not get:
            if "session_timeout_minutes" in body:
                STATE.session_timeout = need(body, "session_timeout_minutes", "integer")
            if "users" in body:
                STATE.users = list(body["users"])
            return {}
        if name == "script" and not get:
            for item in as_list(body):
                operation = item.get("operation", "*")
                if operation != "*" and operation not in OPERATIONS:
                    raise BadRequest(f"unknown operation {operation}")
                if item.get("session_expired") and operation == LOGIN:
                    raise BadRequest("a login has no session to expire")
                script = dict(item)
                script["operation"] = operation
                script["count"] = int(item.get("count", 1))
                STATE.scripts.append(script)
            return {}
        if name == "sessions" and get:
            return [
                {"SessionID": k, "UserName": v["UserName"], "HospitalUnit": v["HospitalUnit"]}
                for k, v in STATE.sessions.items()
            ]
        if name == "expire_sessions" and not get:
            STATE.sessions.clear()
            return {}
        if name == "appointment_types":
            if not get:
                for item in as_list(body):
                    STATE.add_type(item)
            return STATE.describe_types()
        if name == "patients":
            if not get:
                for item in as_list(body):
                    need(item, "Identifier", "text")
                    STATE.patients.append(dict(item))
            return STATE.patients
        if name == "appointments" and get:
            return [STATE.appointments[k] for k in sorted(STATE.appointments)]
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--verbose", action="store_true", help="write each request to standard error")
    parser.add_argument(
        "--exit-on-stdin-eof",
        action="store_true",
        help="end when standard input closes (so the double dies with the test that started it)",
    )
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.verbose = args.verbose
    print(f"port {server.server_address[1]}", flush=True)

    if args.exit_on_stdin_eof:

        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)

        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
