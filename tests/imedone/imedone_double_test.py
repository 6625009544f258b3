"""Self-test of the iMedOne test double: it is started as a process and
spoken to over HTTP, as the C++ tests do."""

import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

DOUBLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "imedone_double.py")
BASE = "/imedone/api"


class DoubleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen(
            [sys.executable, DOUBLE, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        cls.port = int(cls.proc.stdout.readline().removeprefix(b"port "))

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=30)
        cls.proc.stdout.close()

    def setUp(self):
        self.control("POST", "reset", {})

    # Helpers.

    def call(self, method, path, body=None, headers=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        request.add_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def control(self, method, name, body=None):
        status, text = self.call(method, "/_test/" + name, body)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def login(self, user="u", password="p", unit="HU1"):
        status, text = self.call(
            "POST",
            BASE + "//API/Authentication.svc/LoginInAppServer",
            {"UserName": user, "Password": password, "HospitalUnit": unit},
        )
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def op(self, name, body, session):
        service = "PatientManagementService.svc" if name == "RegisterPatient" else "PlanningService.svc"
        status, text = self.call("POST", f"{BASE}/{service}/{name}", body, {"SecurityID": session})
        return status, (json.loads(text) if text else None)

    # Tests.

    def test_login_hands_out_sessions_that_operations_need(self):
        reply = self.login()
        self.assertEqual(reply["SessionTimeout"], 20)
        self.assertTrue(reply["SessionID"])
        status, _ = self.op("GetFreeSlots", {"StartDateTime": "0", "EndDateTime": "1"}, "not-a-session")
        self.assertEqual(status, 401)

        self.control("POST", "config", {"session_timeout_minutes": 5, "users": [{"UserName": "u", "Password": "p"}]})
        self.assertEqual(self.login()["SessionTimeout"], 5)
        status, _ = self.call(
            "POST", "/API/Authentication.svc/LoginInAppServer", {"UserName": "u", "Password": "x", "HospitalUnit": "H"}
        )
        self.assertEqual(status, 401)
        self.assertEqual(len(self.control("GET", "sessions")), 2)

    def test_free_slots_and_booking(self):
        session = self.login()["SessionID"]
        self.control(
            "POST",
            "appointment_types",
            {"AppointmentType": "MRT", "Duration": 30, "FreeSlots": ["1738312200000", "1738314000000"]},
        )
        self.control("POST", "patients", {"Identifier": "4711", "Number": "p-1"})
        status, reply = self.op(
            "GetFreeSlots",
            {
                "AppointmentType": "MRT",
                "StartDateTime": "1738310000000",
                "EndDateTime": "1738314000000",
                "ExternalSystemIdentifier": "trelvo",
            },
            session,
        )
        self.assertEqual(status, 200)
        self.assertEqual(reply["FreeSlotList"], ["1738312200000"])
        self.assertEqual(reply["Duration"], 30)

        status, reply = self.op(
            "GetFreeSlots",
            {"AppointmentType": "CT", "StartDateTime": "0", "EndDateTime": "1", "ExternalSystemIdentifier": "t"},
            session,
        )
        self.assertEqual(status, 404)

        create = {
            "AppointmentType": "MRT",
            "StartDateTime": "1738312200000",
            "AppointmentDuration": 30,
            "PatientNumber": "4711",
        }
        status, reply = self.op("CreatePatientAppointment", create, session)
        self.assertEqual(status, 200)
        appointment_id = reply["AppointmentID"]
        self.assertGreater(appointment_id, 0)
        status, reply = self.op("CreatePatientAppointment", create, session)
        self.assertEqual(reply["AppointmentID"], 0)
        self.assertEqual(reply["OperationOutcome"]["Issues"][0]["Code"], "REQUESTEDSLOTNOTAVAILABLE")

        status, reply = self.op(
            "UpdatePatientAppointment",
            {
                "AppointmentID": appointment_id,
                "StartDateTime": "1738314000000",
                "AppointmentDuration": 45,
                "PatientNumber": "4711",
                "ApptConfirmedByPatient": False,
            },
            session,
        )
        self.assertIsNone(reply["OperationOutcome"]["Issues"])
        status, reply = self.op("CancelPatientAppointment", {"AppointmentID": appointment_id}, session)
        self.assertEqual(reply["AppointmentID"], appointment_id)
        [stored] = self.control("GET", "appointments")
        self.assertEqual((stored["AppointmentDuration"], stored["Cancelled"]), (45, True))
        status, reply = self.op("CancelPatientAppointment", {"AppointmentID": appointment_id}, session)
        self.assertEqual(reply["OperationOutcome"]["Issues"][0]["Code"], "APPOINTMENTNOTFOUND")

    def test_register_reports_an_existing_patient(self):
        session = self.login()["SessionID"]
        patient = {
            "PatientDetails": {
                "FirstName": "Ada",
                "LastName": "Lovelace",
                "Number": "p-9",
                "BirthDate": "1815-12-10",
                "Mobile": "",
                "Telephone": "",
                "Email": "",
            },
            "ExternalSystemIdentifier": "trelvo",
        }
        status, first = self.op("RegisterPatient", patient, session)
        self.assertEqual(status, 200)
        self.assertIsNone(first["OperationOutCome"]["Issues"])
        status, second = self.op("RegisterPatient", patient, session)
        self.assertEqual(second["Identifier"], first["Identifier"])
        self.assertEqual(second["OperationOutCome"]["Issues"][0]["Code"], "ExternalPatientAlreadyExists")

        del patient["PatientDetails"]["Email"]
        status, _ = self.op("RegisterPatient", patient, session)
        self.assertEqual(status, 400)

    def test_request_checks_catch_wrong_forms(self):
        session = self.login()["SessionID"]
        self.control("POST", "appointment_types", {"AppointmentType": "MRT"})
        for body in (
            {"StartDateTime": 1738312200000, "EndDateTime": "1", "ExternalSystemIdentifier": "t"},
            {"StartDateTime": "1.5", "EndDateTime": "1", "ExternalSystemIdentifier": "t"},
            {"StartDateTime": "0", "EndDateTime": "1"},
        ):
            body["AppointmentType"] = "MRT"
            status, _ = self.op("GetFreeSlots", body, session)
            self.assertEqual(status, 400, body)

    def test_scripted_outcomes_apply_to_the_next_requests(self):
        self.control(
            "POST",
            "script",
            [
                {"operation": "LoginInAppServer", "status": 500, "body": "down"},
                {"operation": "GetFreeSlots", "count": 2, "issues": [{"Code": "X"}]},
                {"operation": "CreatePatientAppointment", "body": ""},
            ],
        )
        status, text = self.call(
            "POST", "/API/Authentication.svc/LoginInAppServer", {"UserName": "u", "Password": "p", "HospitalUnit": "H"}
        )
        self.assertEqual((status, text), (500, "down"))
        session = self.login()["SessionID"]
        body = {"AppointmentType": "T", "StartDateTime": "0", "EndDateTime": "1", "ExternalSystemIdentifier": "t"}
        for _ in range(2):
            status, reply = self.op("GetFreeSlots", body, session)
            self.assertEqual(reply["OperationOutcome"]["Issues"], [{"Code": "X"}])
        status, _ = self.op("GetFreeSlots", body, session)
        self.assertEqual(status, 404)
        status, text = self.call("POST", BASE + "/PlanningService.svc/CreatePatientAppointment", {}, {"SecurityID": session})
        self.assertEqual((status, text), (200, ""))

    def test_scripted_session_end_refuses_the_session_from_then_on(self):
        session = self.login()["SessionID"]
        self.control("POST", "script", {"operation": "*", "session_expired": True})
        body = {"AppointmentID": 1}
        self.assertEqual(self.op("CancelPatientAppointment", body, session)[0], 401)
        self.assertEqual(self.op("CancelPatientAppointment", body, session)[0], 401)
        session = self.login()["SessionID"]
        self.assertEqual(self.op("CancelPatientAppointment", body, session)[0], 200)
        self.control("POST", "expire_sessions", {})
        self.assertEqual(self.op("CancelPatientAppointment", body, session)[0], 401)

    def test_redirect_script(self):
        self.control("POST", "script", {"operation": "LoginInAppServer", "redirect": "http://127.0.0.2:1/x"})
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/API/Authentication.svc/LoginInAppServer", data=b"{}", method="POST"
        )
        opener = urllib.request.build_opener(NoRedirect)
        with self.assertRaises(urllib.error.HTTPError) as caught:
            opener.open(request, timeout=30)
        self.assertEqual(caught.exception.code, 307)
        self.assertEqual(caught.exception.headers["Location"], "http://127.0.0.2:1/x")

    def test_request_log_and_reset(self):
        self.login()
        self.call("POST", "/elsewhere", {})
        log = self.control("GET", "requests")
        self.assertEqual([e["path"] for e in log], [BASE + "//API/Authentication.svc/LoginInAppServer", "/elsewhere"])
        self.assertEqual(log[0]["operation"], "LoginInAppServer")
        self.assertEqual(log[0]["json"]["UserName"], "u")
        self.assertEqual(log[0]["headers"]["Content-Type"], "application/json")
        self.assertEqual([e["status"] for e in log], [200, 404])
        self.control("POST", "reset", {})
        self.assertEqual(self.control("GET", "requests"), [])
        self.assertEqual(self.control("GET", "sessions"), [])


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


if __name__ == "__main__":
    unittest.main()
