"""News from the parent through the relay's binary: the "notify" endpoint with plain and deflated batches,
and notifications in query form on the registration endpoint."""

import gzip
import json
import os
import tempfile
import zlib

import harness
from harness import RELAY_PORT, Scenario, heartbeats, persistent_answer
from registration_scenarios import RESET, Answer

NOTIFY = "http://127.0.0.1:%d/notify" % RELAY_PORT
REGISTER = "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % RELAY_PORT
BATCH = json.dumps({"indexedDownloads": [1, 2], "forwarded": [{"command": 4, "dest": 17}]}).encode()
UNCAUGHT = "Uncaught exception in plugin notify with client 127.0.0.1: "


class Notify(Scenario):
    DEADLINE_SECONDS = 60

    def post(self, body, fields=(), source="127.0.0.1", chunked=False):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(body)
        try:
            arguments = ["-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@" + f.name]
            arguments += [a for field in fields for a in ("-H", field)]
            if chunked:
                arguments += ["-H", "Transfer-Encoding: chunked"]
            return Answer(self.curl(*arguments, NOTIFY, source=source))
        finally:
            os.unlink(f.name)

    def test_batches_are_answered_and_bad_bodies_reset(self):
        self.prepare()
        self.start_parent()
        self.start_serving()

        got = Answer(self.curl("-i", NOTIFY))
        self.assertEqual((got.status, got.body), (405, b""))

        deflated = zlib.compress(BATCH)
        for body, fields, chunked in ((BATCH, (), False),
                                      (deflated, ("Content-Encoding: DEFLATE",), False),
                                      (deflated, ("Content-Encoding: deflate",), True)):
            a = self.post(body, fields, chunked=chunked)
            self.assertEqual((a.status, a.body), (200, b""), (fields, chunked, self.details()))

        bad = ((deflated, ()), (b"", ()), (b"[1,", ()), (b"[1,2]", ()),
               (gzip.compress(BATCH), ("Content-Encoding: gzip",)))
        for count, (body, fields) in enumerate(bad, 1):
            a = self.post(body, fields)
            self.assertIn(a.code, RESET, (body[:20], fields))
            self.wait_for_log(UNCAUGHT, count=count)
        # From another address, without a certificate: the parent need not be a descendant.
        a = self.post(BATCH, source="127.0.0.2")
        self.assertEqual(a.status, 200, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_notifications_in_query_form(self):
        # The relay's log file takes no audit lines, even when the settings name them.
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "Log", "EnabledLogs", "all;audit"))
        self.start_parent()
        self.start_serving()
        for _ in range(2):
            a = Answer(self.curl("-i", REGISTER + "?RequestType=NotifyAllClients&Body=ForceRefresh"))
            self.assertEqual((a.status, a.body), (200, b"Success\r\n1\r\n"), self.details())
        wake = "?RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLPayload=ABEiM0RV&WOLSubnet=10.0.0.0%2F"
        queries = ("?RequestType=NotifyClient&Body=ForceRefresh", "?RequestType=NotifyAllClients&Body=Nope",
                   "?RequestType=NotifyAllClients&Body=ForceRefresh&Body=ForceRefresh",
                   wake + "0" * 51 + "8")
        for query in queries:
            a = Answer(self.curl("-i", REGISTER + query))
            self.assertIn(a.code, RESET, query)
        self.wait_for_log("Uncaught exception in plugin ClientRegister with client 127.0.0.1: ",
                          count=len(queries))
        # One byte shorter (a subnet text of 60 bytes), the command is taken.
        a = Answer(self.curl("-i", REGISTER + wake + "0" * 50 + "8"))
        self.assertEqual((a.status, a.body), (200, b"Success\r\n1\r\n"), self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())
        self.assertEqual([t for t in harness.log_texts() if "sent a refresh" in t], [])


class NotifyLimits(Scenario):
    """"BodySizeLimit" 1 (MiB): the body as sent and inflated is held to it; a deflate bomb is stopped early."""

    DEADLINE_SECONDS = 90

    def resident_kib(self):
        with open("/proc/%d/status" % self.relay.pid) as f:
            return int([line for line in f if line.startswith("VmRSS:")][0].split()[1])

    def test_bodies_over_the_limit_reset(self):
        self.prepare(relay_settings=harness.client_setting("QRNRelay", "HTTPServer", "BodySizeLimit", "1"))
        self.start_parent()
        self.start_serving()
        exact = b"{" + b" " * (1048576 - 2) + b"}"
        a = Notify.post(self, exact)
        self.assertEqual(a.status, 200, (a.code, self.details()))
        self.assertIn(Notify.post(self, exact + b" ").code, RESET)
        self.wait_for_log(UNCAUGHT)

        packer = zlib.compressobj()
        pieces = [packer.compress(b"[")]
        blanks = b" " * 1048576
        for _ in range(1024):
            pieces.append(packer.compress(blanks))
        pieces.append(packer.compress(b"]") + packer.flush())
        bomb = b"".join(pieces)
        before = self.resident_kib()
        self.assertIn(Notify.post(self, bomb, ("Content-Encoding: deflate",)).code, RESET)
        self.wait_for_log(UNCAUGHT, count=2)
        self.assertLess(self.resident_kib() - before, 16 * 1024)
        self.assertEqual(self.stop_relay(), 0, self.details())


class PersistentNotifications(Scenario):
    """Notifications on the persistent connection go to the incoming queue; a bad one is logged and the
    connection reads on."""

    DEADLINE_SECONDS = 60

    def test_a_good_frame_is_queued_and_a_bad_one_logged(self):
        error = "An error occurred handling notification message: "
        received = "Notification received on persistent connection"
        program = [heartbeats(2), {"notification": {"indexedDownloads": [3]}}, heartbeats(2),
                   {"notification": [1, 2]}, heartbeats(60)]
        self.prepare()
        self.start_parent(persistent=[persistent_answer(1, program)])
        self.start_serving()
        self.wait_for_log(received, seconds=15)
        self.wait_for_log(received, count=2, seconds=15)
        self.wait_for_log(error, seconds=10)
        count = len([t for t in harness.log_texts() if t == "Heartbeat received on persistent connection"])
        self.wait_for_log("Heartbeat received on persistent connection", count=count + 1, seconds=10)
        self.assertEqual(len([t for t in harness.log_texts() if t.startswith(error)]), 1, self.details())
        self.assertEqual(self.stop_relay(), 0, self.details())
