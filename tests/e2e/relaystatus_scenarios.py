"""Relay status through the relay's binary: a child's post to "relay-status" goes up, deflated, with the
relay's own entry at the next run of the report task (set to one minute)."""

import base64
import json
import os
import subprocess
import tempfile
import zlib

import harness
from harness import COMPUTER_ID, RELAY_PORT, Scenario
from registration_scenarios import Answer

STATUS = "http://127.0.0.1:%d/relay-status" % RELAY_PORT
CHILD = [{"ComputerID": 7, "Status": [{"SiteURL": "http://h/s", "SiteVersion": 3}]}]


REPORT_EVERY_MINUTE = harness.client_setting("QRNRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus",
                                             "1")


def is_report(record):
    return record.get("target") == "/relay-status"


class RelayStatus(Scenario):
    DEADLINE_SECONDS = 150

    def sent_document(self):
        """The first report the parent got, inflated; its body starts with the zlib header."""
        self.wait_for_requests(is_report, 1, 75, "the relay status report")
        sent = [r for r in self.requests() if is_report(r)][0]
        body = base64.b64decode(sent["body_base64"])
        self.assertEqual(body[0], 0x78)
        return sent, json.loads(zlib.decompress(body))

    def computer_certificate(self, computer_id):
        """A client certificate of this deployment's agent CA naming the computer, as the agent's own."""
        base = "computer%d" % computer_id
        d = self.deployment
        if not os.path.exists(d.pem(base)):
            extensions = d.path(base + ".ext")
            with open(extensions, "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid\n")
            steps = [["openssl", "genrsa", "-out", d.key(base), "2048"],
                     ["openssl", "req", "-new", "-key", d.key(base), "-subj",
                      "/O=QRN Test/CN=QRN Test Computer/name=ComputerID:%d" % computer_id,
                      "-out", d.path(base + ".csr")],
                     ["openssl", "x509", "-req", "-in", d.path(base + ".csr"), "-CA", d.pem("clientca"),
                      "-CAkey", d.key("clientca"), "-set_serial", str(computer_id), "-days", "30", "-sha256",
                      "-extfile", extensions, "-out", d.pem(base)]]
            for step in steps:
                made = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(made.returncode, 0, made.stderr)
        return base

    def post(self, body, fields=()):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(body)
        try:
            arguments = ["-i", "-X", "POST", "-H", "Expect:", "--data-binary", "@" + f.name]
            arguments += [a for field in fields for a in ("-H", field)]
            return Answer(self.curl(*arguments, STATUS))
        finally:
            os.unlink(f.name)

    def test_a_childs_post_goes_up_deflated_at_the_next_report(self):
        self.prepare(relay_settings=REPORT_EVERY_MINUTE)
        self.start_parent(paths={"/relay-status": [{"status": 200}]})
        self.start_serving()

        a = self.post(zlib.compress(json.dumps(CHILD).encode()), ("Content-Encoding: deflate",))
        self.assertEqual((a.status, a.body), (200, b""), self.details())
        got = Answer(self.curl("-i", STATUS))
        self.assertEqual((got.status, got.body), (405, b""))

        sent, document = self.sent_document()
        self.assertEqual(sent["method"], "POST")
        names = [name.lower() for name, _ in sent["fields"]]
        self.assertLess(names.index("content-encoding"), names.index("content-type"))
        fields = {name.lower(): value for name, value in sent["fields"]}
        self.assertEqual((fields["content-encoding"], fields["content-type"]), ("deflate", "application/json"))
        ids = [entry["ComputerID"] for entry in document]
        self.assertEqual(ids, sorted(ids))
        self.assertIn(CHILD[0], document)
        self.assertIn(COMPUTER_ID, ids)
        self.assertEqual(self.stop_relay(), 0, self.details())

    def test_a_certified_child_speaks_only_for_itself_on_an_authenticating_relay(self):
        certificate = self.computer_certificate(9001)
        self.prepare(relay_settings=REPORT_EVERY_MINUTE +
                     harness.client_setting("QRNRelay", "Comm", "Authenticating", "1"))
        self.start_parent(paths={"/relay-status": [{"status": 200}]})
        # Plain HTTP is refused here: the port is up once curl gets any answer.
        self.start_relay()
        self.wait_for_log(harness.SERVING)
        url = "http://127.0.0.1:%d/hello.txt" % RELAY_PORT
        harness.wait_until(lambda: self.curl("-o", "/dev/null", url).returncode == 0, 20, "the relay's port")
        body = json.dumps([{"ComputerID": 9001, "Status": [{"SiteURL": "http://h/a", "SiteVersion": 1}]},
                           {"ComputerID": 9002, "Status": []}]).encode()
        sock = self.tls_client(certificate, source="127.0.0.2")
        sock.sendall(b"POST /relay-status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        answer = harness.read_to_close(sock)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200] + self.details().encode())
        self.wait_for_log("Relay status entry for computer 9002 dropped: not sent by it or a relay above it")
        _, document = self.sent_document()
        ids = [entry["ComputerID"] for entry in document]
        self.assertEqual(ids, [COMPUTER_ID, 9001])
        self.assertEqual(document[1], json.loads(body)[0])
        self.assertEqual(self.stop_relay(), 0, self.details())


class RelayStatusBounds(Scenario):
    DEADLINE_SECONDS = 150
    post = RelayStatus.post
    sent_document = RelayStatus.sent_document

    def test_the_map_holds_at_most_one_hundred_thousand_computers(self):
        self.prepare(relay_settings=REPORT_EVERY_MINUTE)
        self.start_parent(paths={"/relay-status": [{"status": 200}]})
        self.start_serving()
        # From loopback, trusted whole: 100,010 new computers, of which the first 100,000 are kept.
        first = COMPUTER_ID + 1
        posted = [{"ComputerID": i, "Status": []} for i in range(first, first + 100010)]
        a = self.post(zlib.compress(json.dumps(posted).encode()), ("Content-Encoding: deflate",))
        self.assertEqual(a.status, 200, self.details())
        _, document = self.sent_document()
        ids = [entry["ComputerID"] for entry in document]
        self.assertEqual(ids, [COMPUTER_ID] + list(range(first, first + 100000)))
        self.assertEqual(self.stop_relay(), 0, self.details())
